/*
 * Implements a horizontal command bar widget and its picture buttons. The bar's look comes from a
 * small table of named styles, and items are laid out either from the left margin or packed
 * against the right margin. Painting, hit testing and ItemRect all walk the visible items in the
 * same order, adding each one's width, so they agree on where an item lies. The bar tracks active,
 * hot, pressed and keyboard-focus items as plain pointers. Item changes call ItemStateChanged,
 * which clears stale pointers, resizes and updates the focus policy. A mouse release or key press
 * calls Activate, which paints the pressed state, runs the click handler and survives the bar
 * being destroyed by that handler.
 */
#include "Visual/UnitFlatStyle.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <array>

#include "Visual/UnitFlatStyleAccessible.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

// ---- styles -------------------------------------------------------------------------

namespace {

// A named style reduced to raw colours and sizes. FontCellHeight is passed to VisualFont, and
// Flags become the bar's TModernBar flags.
struct TNamedBarStyle {
  std::string_view Name;
  QRgb Back, Hot, Active;
  int FocusBarHeight, LeftMargin, RightMargin, FontCellHeight;
  QRgb CaptionDefault, CaptionDisabled, CaptionSelected;
  unsigned Flags;
};

constexpr QRgb White = qRgb(255, 255, 255);
constexpr QRgb BadgeText = White;

// The main window's top bar and the two command-bar looks of the frames.
constexpr std::array<TNamedBarStyle, 3> NamedBarStyles{{
    {"VardaneTop", TopBarBackColor, TopBarHotColor, TopBarActiveColor, 8, 32, 0, 14,
     White, qRgb(117, 151, 172), White, 0},
    {"VardaneButtons", qRgb(228, 228, 228), qRgb(202, 202, 202), qRgb(78, 137, 200), 0, 0, 45, 12,
     qRgb(127, 127, 127), qRgb(179, 179, 179), White,
     TModernBar::FlagMomentary | TModernBar::FlagFromRight},
    {"VardaneButtonsLeft", qRgb(228, 228, 228), qRgb(202, 202, 202), qRgb(78, 137, 200), 0, 0, 0, 12,
     qRgb(127, 127, 127), qRgb(179, 179, 179), White, TModernBar::FlagMomentary},
}};

TModernBarLook LookOf(const TNamedBarStyle& Style) {
  TModernBarLook look;
  // One background colour feeds three look colours, so idle and disabled buttons paint the same
  // background until a setter changes them.
  look.FBackColor = look.FInactiveColor = look.FUnfocussedColor = QColor(Style.Back);
  look.FFocussedColor = QColor(Style.Hot);
  look.FActiveColor = QColor(Style.Active);
  look.FFocusBarHeight = Style.FocusBarHeight;
  look.FLeftMargin = Style.LeftMargin;
  look.FRightMargin = Style.RightMargin;
  look.FFont = VisualFont(Style.FontCellHeight);
  look.FFontDefaultColor = QColor(Style.CaptionDefault);
  look.FFontDisabledColor = QColor(Style.CaptionDisabled);
  look.FFontSelectedColor = QColor(Style.CaptionSelected);
  // The badge colours are the same for every named style.
  look.FNumberTextColor = QColor(BadgeText);
  look.FNumberBackColor = QColor(BadgeBackColor);
  look.FFlags = Style.Flags;
  return look;
}

// Space between the items and the logo.
constexpr int LogoGap = 32;

}  // namespace

// ---- items --------------------------------------------------------------------------

void TModernBarItem::Click() {
  // A copy: the handler may destroy the bar, this item and the stored handler with it.
  TClickHandler handler = FOnClick;
  if (handler) handler(*this);
}

void TModernBarItem::SetEnabled(bool Value) {
  // An unchanged value returns early, so no re-layout or accessibility event is sent.
  if (FEnabled == Value) return;
  FEnabled = Value;
  FOwner.ItemStateChanged();
  NotifyModernBarState(FOwner, *this);
}

void TModernBarItem::SetVisible(bool Value) {
  // There is no early return here, so every call re-lays out the bar even if visibility did not
  // change.
  FVisible = Value;
  FOwner.ItemStateChanged();
}

TModernBarButton::TModernBarButton(TModernBar& Owner, const QString& Caption, const QImage& Image)
    : TModernBarItem(Owner), FImage(Image), FCaption(Caption) {}

// The flags are ignored. The width is 4 less than the item area height, so an area of 60 gives
// buttons 56 wide.
int TModernBarButton::Width(const TModernBar& Bar, unsigned) const { return Bar.ItemAreaHeight() - 4; }

QRect TModernBarButton::GetRect(const TModernBar& Bar, int Left, unsigned Flags) const {
  return QRect(Left, 0, Width(Bar, Flags), Bar.ItemAreaHeight());
}

const QImage& TModernBarButton::PictureFor(unsigned Flags) const {
  // Disabled wins over selected, and a missing variant falls back to the main image.
  if ((Flags & TModernItemFlag::Disabled) && !FImageDisabled.isNull()) return FImageDisabled;
  if ((Flags & TModernItemFlag::Selected) && !FImagePressed.isNull()) return FImagePressed;
  return FImage;
}

void TModernBarButton::Paint(const TModernBar& Bar, QPainter& Canvas, int Left, unsigned Flags) const {
  const TModernBarLook& look = Bar.Look();
  const QRect rect = GetRect(Bar, Left, Flags);
  const bool disabled = Flags & TModernItemFlag::Disabled;
  const bool selected = Flags & TModernItemFlag::Selected;
  // Background precedence is disabled, then selected, then hot or focused, then idle.
  QColor back = look.FUnfocussedColor;
  if (disabled) back = look.FInactiveColor;
  else if (selected) back = look.FActiveColor;
  else if (Flags & (TModernItemFlag::Hot | TModernItemFlag::Focussed)) back = look.FFocussedColor;
  Canvas.fillRect(rect, back);

  const QImage& picture = PictureFor(Flags);
  // One inset centres the picture horizontally and is reused vertically, lifted by 3. A 56-wide
  // rect with a 32-wide picture gives inset 12, so the picture is drawn at Left + 12, top + 9.
  const int inset = (rect.width() - picture.width()) / 2;
  Canvas.drawImage(Left + inset, rect.top() + inset - 3, picture);

  // The caption area starts below the picture; each line break lifts it by one text
  // height less 3 so two-line captions stay clear of the bottom.
  const QFontMetrics metrics(look.FFont);
  const int lineBreaks = static_cast<int>(FCaption.count(QLatin1Char('\n')));
  // With top 0, inset 12 and a 32-high picture, the caption starts at 0 + 12 - 3 + 32 + 12 - 8 =
  // 45. One line break with a 15-high font lifts it by 12, to 33.
  const int captionTop =
      rect.top() + inset - 3 + picture.height() + inset - 8 - lineBreaks * (metrics.height() - 3);
  Canvas.setFont(look.FFont);
  Canvas.setPen(disabled ? look.FFontDisabledColor : selected ? look.FFontSelectedColor : look.FFontDefaultColor);
  Canvas.drawText(QRect(Left, captionTop, rect.width(), rect.bottom() + 1 - captionTop),
                  Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, FCaption);

  // The badge is shown for any nonzero number, negative ones included.
  if (FNumber != 0) PaintBadge(Bar, Canvas, rect, inset);
  if (Flags & TModernItemFlag::Focussed) {
    Canvas.save();
    Canvas.setPen(QPen(selected ? look.FFontSelectedColor : look.FFontDefaultColor, 1, Qt::DotLine));
    Canvas.setBrush(Qt::NoBrush);
    // The focus frame is inset 2 on the left and top and 3 on the right and bottom, which keeps it
    // inside the button's fill.
    Canvas.drawRect(rect.adjusted(2, 2, -3, -3));
    Canvas.restore();
  }
}

QString TModernBarButton::AccessibleName() const {
  // simplified() turns a two-line caption into one line with single spaces. A nonzero badge number
  // is then appended in parentheses.
  QString name = FCaption.simplified();
  if (FNumber != 0) name += QStringLiteral(" (%1)").arg(FNumber);
  return name;
}

void TModernBarButton::PaintBadge(const TModernBar& Bar, QPainter& Canvas, const QRect& Rect,
                                  int PictureInset) const {
  const TModernBarLook& look = Bar.Look();
  const QString text = QString::number(FNumber);
  // save and restore keep the badge's font, pen, brush and antialiasing from leaking into the
  // items painted after it.
  Canvas.save();
  if (!Bar.NumberImage().isNull()) {
    // The number picture covers the button picture; its disc sits at (47, 11) of it.
    Canvas.drawImage(Rect.left() + PictureInset, Rect.top() + PictureInset - 3, Bar.NumberImage());
    Canvas.setFont(look.FFont);
    const QFontMetrics metrics(look.FFont);
    const QSize size(metrics.horizontalAdvance(text), metrics.height());
    Canvas.setPen(look.FNumberTextColor);
    // The number's text box is centred horizontally on x = 47 of the number picture.
    Canvas.drawText(QRect(QPoint(Rect.left() + PictureInset + 47 - size.width() / 2,
                                 Rect.top() + PictureInset + 8 - size.height() / 2),
                          size),
                    Qt::AlignCenter, text);
  } else {
    // A disc in the upper right third of the button, shrunk by an eighth on each side.
    const int right = Rect.left() + Rect.width();
    const int bottom = Rect.top() + Rect.height();
    // For a 60 by 60 button at (0, 0), the third spans x 40 to 60 and y 0 to 20. Shrinking it by 2
    // on each side gives a 16 by 16 disc at (42, 2).
    const int discLeft = (2 * right + Rect.left()) / 3;
    const int discBottom = (2 * Rect.top() + bottom) / 3;
    QRect disc(discLeft, Rect.top(), right - discLeft, discBottom - Rect.top());
    const int dx = disc.width() / 8, dy = disc.height() / 8;
    disc.adjust(dx, dy, -dx, -dy);
    Canvas.setRenderHint(QPainter::Antialiasing);
    Canvas.setPen(Qt::NoPen);
    Canvas.setBrush(look.FNumberBackColor);
    Canvas.drawEllipse(disc);
    QFont bold = look.FFont;
    bold.setBold(true);
    bold.setPixelSize(look.FFont.pixelSize() + 1);
    Canvas.setFont(bold);
    Canvas.setPen(look.FNumberTextColor);
    Canvas.drawText(disc, Qt::AlignCenter, text);
  }
  Canvas.restore();
}

void TModernBarButton::SetImage(const QImage& Image) {
  FImage = Image;
  // Changing a picture only repaints, because it does not change the button's width.
  Owner().update();
}

void TModernBarButton::SetImageDisabled(const QImage& Image) {
  FImageDisabled = Image;
  Owner().update();
}

void TModernBarButton::SetImagePressed(const QImage& Image) {
  FImagePressed = Image;
  Owner().update();
}

void TModernBarButton::SetCaption(const QString& Caption) {
  FCaption = Caption;
  Owner().update();
  // The caption feeds the accessible name, so assistive tools are told of the change as well.
  NotifyModernBarName(Owner(), *this);
}

void TModernBarButton::SetNumberOverlay(int Number) {
  if (Number == FNumber) return;
  FNumber = Number;
  Owner().update();
  NotifyModernBarName(Owner(), *this);
}

// ---- bar ----------------------------------------------------------------------------

TModernBar::TModernBar(QWidget* Owner) : QWidget(Owner) {
  // Mouse tracking lets the hot item follow the pointer while no button is held. The opaque
  // attribute fits paintEvent filling its own background. The look defaults to the first named
  // style.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  FLook = LookOf(NamedBarStyles[0]);
  InstallModernBarAccessibility();
  UpdateFocusPolicy();
}

TModernBar::~TModernBar() = default;

bool TModernBar::SetStyle(std::string_view Name) {
  const auto style = std::find_if(NamedBarStyles.begin(), NamedBarStyles.end(),
                                  [&](const TNamedBarStyle& S) { return S.Name == Name; });
  // An unknown name returns false and leaves the look and flags unchanged.
  if (style == NamedBarStyles.end()) return false;
  FLook = LookOf(*style);
  // SetFlags also drops the active item when the new style is momentary.
  SetFlags(style->Flags);
  update();
  return true;
}

TModernBarButton& TModernBar::AddButton(const QString& Caption, const QImage& Image,
                                        TModernBarItem::TClickHandler OnClick) {
  auto button = std::make_unique<TModernBarButton>(*this, Caption, Image);
  // The handler is set before AddItem, so the item is complete by the time the bar paints it.
  button->FOnClick = std::move(OnClick);
  return static_cast<TModernBarButton&>(AddItem(std::move(button)));
}

TModernBarItem& TModernBar::AddItem(std::unique_ptr<TModernBarItem> Item) {
  // An item must have been built with this bar as its owner. The bar then owns it, and the
  // returned reference stays valid as more items are added, since the vector holds pointers.
  if (!Item || &Item->FOwner != this) throw EModernBarAssertion("Assertion failure (UnitFlatStyle)");
  FItems.push_back(std::move(Item));
  update();
  UpdateFocusPolicy();
  return *FItems.back();
}

TModernBarItem& TModernBar::GetItem(int Index) const {
  if (Index < 0 || Index >= GetItemCount()) throw EModernBarError("Item Index out of range");
  return *FItems[static_cast<std::size_t>(Index)];
}

int TModernBar::IndexOf(const TModernBarItem* Item) const {
  const auto found = std::find_if(FItems.begin(), FItems.end(), [Item](const auto& I) { return I.get() == Item; });
  return found == FItems.end() ? -1 : static_cast<int>(found - FItems.begin());
}

QRect TModernBar::ItemRect(const TModernBarItem& Item) const {
  // A hidden or foreign item gives an empty rect.
  int x = FirstItemX();
  for (const auto& item : FItems) {
    if (!item->FVisible) continue;
    const unsigned flags = ItemFlags(*item);
    if (item.get() == &Item) return item->GetRect(*this, x, flags);
    x += item->Width(*this, flags);
  }
  return {};
}

void TModernBar::Press(TModernBarItem& Item) {
  // An item from another bar throws. An item that CanTakeFocus refuses is ignored without error.
  if (IndexOf(&Item) < 0) throw EModernBarAssertion("Assertion failure (UnitFlatStyle)");
  if (CanTakeFocus(Item)) Activate(Item);
}

void TModernBar::SetActiveItem(TModernBarItem* Item) {
  if (Item && &Item->FOwner != this) throw EModernBarAssertion("Assertion failure (UnitFlatStyle)");
  if (Item == FActiveItem) return;
  // Both the old and the new active item get a state notification, so assistive tools see the
  // selection move.
  TModernBarItem* before = std::exchange(FActiveItem, Item);
  update();
  if (before) NotifyModernBarState(*this, *before);
  if (Item) NotifyModernBarState(*this, *Item);
}

void TModernBar::SetFlags(unsigned Flags) {
  FLook.FFlags = Flags;
  // The active item is cleared directly here, without a state notification.
  if (Flags & FlagMomentary) FActiveItem = nullptr;
  update();
}

void TModernBar::SetLeftMargin(int Value) {
  FLook.FLeftMargin = Value;
  update();
}

void TModernBar::SetRightMargin(int Value) {
  FLook.FRightMargin = Value;
  update();
}

void TModernBar::SetNumberBackColor(const QColor& Value) {
  FLook.FNumberBackColor = Value;
  update();
}

void TModernBar::SetLogo(const QImage& Logo) {
  FLogo = Logo;
  update();
}

void TModernBar::SetLogoXPos(int X) {
  FLogoXPos = X;
  update();
}

void TModernBar::SetLogoLineColor(const QColor& Colour) {
  FLogoLineColor = Colour;
  update();
}

void TModernBar::SetNumberImage(const QImage& Image) {
  FNumberImage = Image;
  update();
}

void TModernBar::SetAnchors(bool Left, bool Right) {
  FAnchorLeft = Left;
  // The anchors take effect only at the next AutoSize.
  FAnchorRight = Right;
}

unsigned TModernBar::ItemFlags(const TModernBarItem& Item) const {
  unsigned flags = 0;
  if (&Item == FActiveItem) flags |= TModernItemFlag::Selected;
  if (&Item == FHotItem) flags |= TModernItemFlag::Hot;
  // Focussed is set only while the bar itself has keyboard focus. A hidden item counts as
  // disabled.
  if (&Item == FFocusItem && hasFocus()) flags |= TModernItemFlag::Focussed;
  if (!Item.FEnabled || !Item.FVisible) flags |= TModernItemFlag::Disabled;
  return flags;
}

int TModernBar::ItemsWidth() const {
  int width = 0;
  for (const auto& item : FItems)
    if (item->FVisible) width += item->Width(*this, ItemFlags(*item));
  return width;
}

int TModernBar::FirstItemX() const {
  // A bar 400 wide with right margin 45 and three 56-wide items starts at 400 - 45 - 168 = 187.
  if (FLook.FFlags & FlagFromRight) return width() - FLook.FRightMargin - ItemsWidth();
  return FLook.FLeftMargin;
}

TModernBarItem* TModernBar::ItemAt(const QPoint& Point) const {
  int x = FirstItemX();
  for (const auto& item : FItems) {
    if (!item->FVisible) continue;
    const unsigned flags = ItemFlags(*item);
    // Disabled items are never hit but still take up their width, so later items keep their
    // positions.
    if (item->FEnabled && item->GetRect(*this, x, flags).contains(Point)) return item.get();
    x += item->Width(*this, flags);
  }
  return nullptr;
}

QSize TModernBar::sizeHint() const {
  // Margins count only on anchored sides, and the height stays as it is.
  return QSize((FAnchorLeft ? FLook.FLeftMargin : 0) + (FAnchorRight ? FLook.FRightMargin : 0) + ItemsWidth(),
               height());
}

void TModernBar::AutoSize() {
  updateGeometry();
  // A bar in a layout (the main window's top bar) gets its width from the layout.
  const QWidget* parent = parentWidget();
  if (parent && parent->layout() && parent->layout()->indexOf(this) >= 0) return;
  const int newWidth = sizeHint().width();
  QRect geometry = this->geometry();
  // Anchored right only: the right edge stays where it is.
  if (FAnchorRight && !FAnchorLeft) geometry.setLeft(geometry.right() + 1 - newWidth);
  else geometry.setWidth(newWidth);
  setGeometry(geometry);
}

void TModernBar::ItemStateChanged() {
  // A hidden or disabled item can be neither hot nor pressed any more.
  if (FHotItem && (!FHotItem->FEnabled || !FHotItem->FVisible)) FHotItem = nullptr;
  if (FDownItem && (!FDownItem->FEnabled || !FDownItem->FVisible)) FDownItem = nullptr;
  // Focus moves to the next focusable item to the right, or, failing that, to the left. If neither
  // exists, no item is focused.
  if (FFocusItem && !CanTakeFocus(*FFocusItem)) {
    TModernBarItem* next = NextFocusable(FFocusItem, 1);
    SetFocusItem(next ? next : NextFocusable(FFocusItem, -1));
  }
  update();
  AutoSize();
  UpdateFocusPolicy();
}

void TModernBar::SetHotItem(TModernBarItem* Item) {
  if (Item == FHotItem) return;
  FHotItem = Item;
  update();
}

void TModernBar::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  const int area = ItemAreaHeight();
  canvas.fillRect(0, 0, width(), area, FLook.FBackColor);
  if (FLook.FFocusBarHeight > 0) canvas.fillRect(0, area, width(), FLook.FFocusBarHeight, FLook.FActiveColor);

  const int firstX = FirstItemX();
  int x = firstX;
  for (const auto& item : FItems) {
    if (!item->FVisible) continue;
    const unsigned flags = ItemFlags(*item);
    // FLastLeft records each item's left edge as of the latest paint.
    item->FLastLeft = x;
    item->Paint(*this, canvas, x, flags);
    x += item->Width(*this, flags);
  }
  if (FLogoLineColor.isValid()) canvas.fillRect(FLook.FLeftMargin - 1, 0, 1, height(), FLogoLineColor);
  PaintLogo(canvas, firstX, x);
}

void TModernBar::PaintLogo(QPainter& Canvas, int FirstX, int ItemsEnd) const {
  if (FLogo.isNull()) return;
  const int y = (ItemAreaHeight() - FLogo.height()) / 2;
  // An explicit logo position wins. Otherwise the logo goes on the side opposite the items, and
  // only if it fits with LogoGap to spare, so it is dropped rather than overlap a button.
  if (FLogoXPos >= 0) {
    Canvas.drawImage(FLogoXPos, y, FLogo);
  } else if (FLook.FFlags & FlagFromRight) {
    if (FLogo.width() + FLook.FLeftMargin + LogoGap < FirstX) Canvas.drawImage(FLook.FLeftMargin, y, FLogo);
  } else {
    const int right = width() - FLook.FRightMargin;
    // With width 400, right margin 0, items ending at 200 and a 100-wide logo, 200 + 32 + 100 <
    // 400, so the logo is drawn at x 300.
    if (ItemsEnd + LogoGap + FLogo.width() < right) Canvas.drawImage(right - FLogo.width(), y, FLogo);
  }
}

void TModernBar::mouseMoveEvent(QMouseEvent* Event) {
  FMousePointer = Event->position().toPoint();
  SetHotItem(ItemAt(FMousePointer));
}

void TModernBar::leaveEvent(QEvent*) {
  FMousePointer = QPoint(-1, -1);
  SetHotItem(nullptr);
}

void TModernBar::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) return;
  FMouseDown = true;
  FMousePointer = Event->position().toPoint();
  FDownItem = ItemAt(FMousePointer);
}

void TModernBar::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) return;
  FMouseDown = false;
  FMousePointer = Event->position().toPoint();
  TModernBarItem* item = ItemAt(FMousePointer);
  TModernBarItem* down = std::exchange(FDownItem, nullptr);
  // A click needs press and release on the same enabled item. If Activate returns false, the
  // handler destroyed the bar, so no member may be touched.
  if (item && item == down && !Activate(*item)) return;
  SetHotItem(ItemAt(FMousePointer));
}

bool TModernBar::Activate(TModernBarItem& Item) {
  // The QPointer turns null if the click handler deletes the bar, which Activate checks after
  // Click.
  QPointer<TModernBar> alive(this);
  SetActiveItem(&Item);
  // Painted now, not later: a momentary button's flash must be seen before the click
  // runs (the click may open a dialog or take long).
  repaint();
  Item.Click();
  if (!alive) return false;
  // Momentary bars drop the selection after the click, so the pressed look shows only during the
  // repaint above.
  if (FLook.FFlags & FlagMomentary) SetActiveItem(nullptr);
  return true;
}

// ---- keyboard -----------------------------------------------------------------------

TModernBarItem* TModernBar::NextFocusable(const TModernBarItem* From, int Direction) const {
  const int count = GetItemCount();
  // A null From starts at one end. The scan stops at the ends instead of wrapping around.
  int index = From ? IndexOf(From) + Direction : (Direction > 0 ? 0 : count - 1);
  for (; index >= 0 && index < count; index += Direction)
    if (CanTakeFocus(*FItems[std::size_t(index)])) return FItems[std::size_t(index)].get();
  return nullptr;
}

void TModernBar::SetFocusItem(TModernBarItem* Item) {
  if (Item == FFocusItem) return;
  FFocusItem = Item;
  update();
  if (Item && hasFocus()) NotifyModernBarFocus(*this, *Item);
}

void TModernBar::SetKeyboardFocus(bool On) {
  FKeyboardFocus = On;
  UpdateFocusPolicy();
}

void TModernBar::UpdateFocusPolicy() {
  // The bar takes Tab focus only if keyboard focus is switched on and at least one item can take
  // it.
  const bool focusable = FKeyboardFocus && NextFocusable(nullptr, 1) != nullptr;
  setFocusPolicy(focusable ? Qt::TabFocus : Qt::NoFocus);
  // The focus moves on rather than staying on a bar where nothing can be pressed.
  if (!focusable && hasFocus()) QWidget::focusNextPrevChild(true);
}

void TModernBar::focusInEvent(QFocusEvent* Event) {
  // Tab focuses the first focusable item and Backtab the last. Any other reason keeps the current
  // focus item if it can still take focus.
  if (Event->reason() == Qt::TabFocusReason) SetFocusItem(NextFocusable(nullptr, 1));
  else if (Event->reason() == Qt::BacktabFocusReason) SetFocusItem(NextFocusable(nullptr, -1));
  else if (!FFocusItem || !CanTakeFocus(*FFocusItem)) SetFocusItem(NextFocusable(nullptr, 1));
  if (FFocusItem) NotifyModernBarFocus(*this, *FFocusItem);
  update();
  QWidget::focusInEvent(Event);
}

void TModernBar::focusOutEvent(QFocusEvent* Event) {
  update();
  QWidget::focusOutEvent(Event);
}

bool TModernBar::focusNextPrevChild(bool Next) {
  // Tab moves between items inside the bar before leaving it. At the last item, it falls through
  // to the normal widget chain.
  if (hasFocus() && FFocusItem)
    if (TModernBarItem* item = NextFocusable(FFocusItem, Next ? 1 : -1)) {
      SetFocusItem(item);
      return true;
    }
  return QWidget::focusNextPrevChild(Next);
}

void TModernBar::keyPressEvent(QKeyEvent* Event) {
  const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
  switch (Event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
      // The arrows swap in right-to-left layouts. At an end, focus stays where it is.
      const int direction = (Event->key() == Qt::Key_Right) != rightToLeft ? 1 : -1;
      if (TModernBarItem* item = NextFocusable(FFocusItem, direction)) SetFocusItem(item);
      return;
    }
    case Qt::Key_Home:
      SetFocusItem(NextFocusable(nullptr, 1));
      return;
    case Qt::Key_End:
      SetFocusItem(NextFocusable(nullptr, -1));
      return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Auto-repeat is ignored, so holding the key down does not click again and again.
      if (FFocusItem && !Event->isAutoRepeat()) Press(*FFocusItem);
      return;
    default:
      QWidget::keyPressEvent(Event);
  }
}

}  // namespace kvt
