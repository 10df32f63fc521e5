#pragma once
// TModernBar: the painted navigation and command bar. One bar is the main window's top
// bar (large icon buttons, a number badge, a logo); the frames use smaller ones as
// command bars. Items are laid out side by side without gaps, from the left margin or
// packed against the right margin, and the bar paints them itself so the look is the
// same on every machine.
//
// The items are no widgets, so the bar gives them what widgets have: Tab and Shift+Tab
// stop at each enabled item, the arrow keys move among them and Space or Enter presses
// the one with the focus (a dotted frame marks it); and screen readers see the bar as a
// tool bar whose items are buttons with a name, a checked state and a press action
// (UnitFlatStyleAccessible).

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

class QPainter;
struct QMetaObject;

namespace kvt {

class TModernBar;

// Bits of the flags handed to an item's painting and measuring.
struct TModernItemFlag {
  static constexpr unsigned Small = 1;
  static constexpr unsigned Hot = 2;
  static constexpr unsigned Disabled = 4;
  static constexpr unsigned Selected = 8;
  static constexpr unsigned Focussed = 16;
};

// An index outside the bar's items.
class EModernBarError : public std::out_of_range {
public:
  using std::out_of_range::out_of_range;
};

// A violated precondition of the bar (a programming error).
class EModernBarAssertion : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

class TModernBarItem {
public:
  using TClickHandler = std::function<void(TModernBarItem& Sender)>;

  explicit TModernBarItem(TModernBar& Owner) : FOwner(Owner) {}
  virtual ~TModernBarItem() = default;
  TModernBarItem(const TModernBarItem&) = delete;
  TModernBarItem& operator=(const TModernBarItem&) = delete;

  // The item's rectangle when it starts at x = Left.
  virtual QRect GetRect(const TModernBar& Bar, int Left, unsigned Flags) const = 0;
  virtual void Paint(const TModernBar& Bar, QPainter& Canvas, int Left, unsigned Flags) const = 0;
  virtual int Width(const TModernBar& Bar, unsigned Flags) const = 0;

  // Runs the click handler. The handler may destroy the bar and with it this item:
  // nothing of the item is touched after the call.
  void Click();
  // What a screen reader calls the item (empty: nothing to say).
  virtual QString AccessibleName() const { return {}; }

  bool Enabled() const { return FEnabled; }
  bool Visible() const { return FVisible; }
  // Both repaint the bar and fit its width to the items.
  void SetEnabled(bool Value);
  void SetVisible(bool Value);

  TModernBar& Owner() const { return FOwner; }
  int LastLeft() const { return FLastLeft; }

  TClickHandler FOnClick;
  int FTag = 0;
  // The frame this item stands for (none for command buttons).
  const QMetaObject* FTagControlClass = nullptr;

private:
  friend class TModernBar;
  TModernBar& FOwner;
  bool FEnabled = true;
  bool FVisible = true;
  mutable int FLastLeft = 0;
};

class TModernBarButton : public TModernBarItem {
public:
  TModernBarButton(TModernBar& Owner, const QString& Caption, const QImage& Image);

  QRect GetRect(const TModernBar& Bar, int Left, unsigned Flags) const override;
  void Paint(const TModernBar& Bar, QPainter& Canvas, int Left, unsigned Flags) const override;
  int Width(const TModernBar& Bar, unsigned Flags) const override;

  void SetImage(const QImage& Image);
  void SetImageDisabled(const QImage& Image);
  void SetImagePressed(const QImage& Image);
  void SetCaption(const QString& Caption);
  // The badge number (0: no badge). Repaints only when the number changes.
  void SetNumberOverlay(int Number);
  // The caption on one line, and the badge's number after it when there is one.
  QString AccessibleName() const override;

  const QString& Caption() const { return FCaption; }
  int Number() const { return FNumber; }

private:
  const QImage& PictureFor(unsigned Flags) const;
  void PaintBadge(const TModernBar& Bar, QPainter& Canvas, const QRect& Rect, int PictureInset) const;

  QImage FImage;
  QString FCaption;
  QImage FImageDisabled;
  int FNumber = 0;
  QImage FImagePressed;
};

// Colours, margins, font and flags of a bar; SetStyle fills them from a named style.
struct TModernBarLook {
  QColor FBackColor;
  QColor FFocussedColor;
  QColor FActiveColor;
  QColor FInactiveColor;
  QColor FUnfocussedColor;
  int FFocusBarHeight = 0;
  int FLeftMargin = 0;
  int FRightMargin = 0;
  QFont FFont;
  QColor FFontDefaultColor;
  QColor FFontDisabledColor;
  QColor FFontSelectedColor;
  QColor FNumberTextColor;
  QColor FNumberBackColor;
  unsigned FFlags = 0;
};

class TModernBar : public QWidget {
public:
  // Bits of SetFlags.
  static constexpr unsigned FlagMomentary = 1;   // no item stays selected after a click
  static constexpr unsigned FlagFromRight = 2;   // items are packed against the right margin

  explicit TModernBar(QWidget* Owner = nullptr);
  ~TModernBar() override;

  // "VardaneTop", "VardaneButtons" or "VardaneButtonsLeft"; another name changes nothing
  // and answers false.
  bool SetStyle(std::string_view Name);

  TModernBarButton& AddButton(const QString& Caption, const QImage& Image,
                              TModernBarItem::TClickHandler OnClick = {});
  // The bar takes the item; it must have been made for this bar.
  TModernBarItem& AddItem(std::unique_ptr<TModernBarItem> Item);
  TModernBarItem& GetItem(int Index) const;
  int GetItemCount() const { return static_cast<int>(FItems.size()); }
  // The item's index, -1 when it is not one of this bar's.
  int IndexOf(const TModernBarItem* Item) const;
  // Where the item is painted now (empty while it is hidden).
  QRect ItemRect(const TModernBarItem& Item) const;

  // What a click of the mouse on the item does (selects it, paints, runs its click); a
  // hidden or disabled item does nothing. The keyboard and screen readers press through it.
  void Press(TModernBarItem& Item);

  // Keyboard access to the items (on by default). The main window's bar turns it off:
  // its menus and shortcuts reach every frame, so Tab stays within the frame shown.
  void SetKeyboardFocus(bool On);
  // The item the keyboard acts on (null when no item can take it).
  TModernBarItem* FocusItem() const { return FFocusItem; }

  // Selects an item of this bar (null: none) without running its click.
  void SetActiveItem(TModernBarItem* Item);
  TModernBarItem* ActiveItem() const { return FActiveItem; }
  TModernBarItem* HotItem() const { return FHotItem; }
  TModernBarItem* DownItem() const { return FDownItem; }

  unsigned Flags() const { return FLook.FFlags; }
  // Bit 0 (momentary) clears the active item.
  void SetFlags(unsigned Flags);

  const TModernBarLook& Look() const { return FLook; }
  void SetLeftMargin(int Value);
  void SetRightMargin(int Value);
  void SetNumberBackColor(const QColor& Value);

  // Pictures are kept as copies.
  void SetLogo(const QImage& Logo);
  void SetLogoXPos(int X);                 // -1: placed automatically
  void SetLogoLineColor(const QColor& Colour);  // invalid colour: no line
  void SetNumberImage(const QImage& Image);
  const QImage& NumberImage() const { return FNumberImage; }

  // Which edges of the parent the bar keeps its distance to when AutoSize changes its
  // width (left only by default).
  void SetAnchors(bool Left, bool Right);
  // Width := margins of the anchored sides + the widths of the visible items. A bar
  // placed in a layout keeps the width the layout gives it (its size hint changes).
  void AutoSize();

  // Height of the area above the focus strip, where items are painted.
  int ItemAreaHeight() const { return height() - FLook.FFocusBarHeight; }
  // The x of the first visible item.
  int FirstItemX() const;
  // The first visible, enabled item whose rectangle holds the point.
  TModernBarItem* ItemAt(const QPoint& Point) const;

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  // Tab moves to the next enabled item while there is one, then on to the next widget.
  bool focusNextPrevChild(bool Next) override;

private:
  friend class TModernBarItem;
  unsigned ItemFlags(const TModernBarItem& Item) const;
  int ItemsWidth() const;
  void SetHotItem(TModernBarItem* Item);
  void ItemStateChanged();
  void PaintLogo(QPainter& Canvas, int FirstX, int ItemsEnd) const;
  // Selects the item, paints the selection at once, then runs its click; false when the
  // click destroyed the bar.
  bool Activate(TModernBarItem& Item);
  static bool CanTakeFocus(const TModernBarItem& Item) { return Item.FVisible && Item.FEnabled; }
  // The next item from From (null: from the edge) that can take the focus, -1 or +1 apart.
  TModernBarItem* NextFocusable(const TModernBarItem* From, int Direction) const;
  void SetFocusItem(TModernBarItem* Item);
  // Tab stops at the bar only while it has an item that can take the focus.
  void UpdateFocusPolicy();

  TModernBarLook FLook;
  QPoint FMousePointer{-1, -1};
  bool FMouseDown = false;
  TModernBarItem* FActiveItem = nullptr;
  TModernBarItem* FHotItem = nullptr;
  TModernBarItem* FDownItem = nullptr;
  std::vector<std::unique_ptr<TModernBarItem>> FItems;
  QImage FLogo;
  int FLogoXPos = -1;
  QColor FLogoLineColor;
  QImage FNumberImage;
  bool FAnchorLeft = true;
  bool FAnchorRight = false;
  bool FKeyboardFocus = true;
  TModernBarItem* FFocusItem = nullptr;
};

}  // namespace kvt
