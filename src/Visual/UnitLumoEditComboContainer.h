#pragma once
// TComboContainer: the borderless pop-up window that carries a drop-down part of an edit
// (the date edit's month calendar). It opens under its edit (above it when the screen has
// no room below), closes on a click outside like any pop-up, and can be resized from one
// corner within fixed limits.

#include <QFrame>

#include <functional>

class QSizeGrip;

namespace kvt {

enum class TComboContainerResizePosition { None, TopLeft, TopRight, BottomLeft, BottomRight };

class TComboContainer : public QFrame {
public:
  explicit TComboContainer(QWidget* Owner);

  // The container takes the control as its only child.
  void SetControl(QWidget* Control);
  QWidget* Control() const { return FControl; }

  void SetResizePosition(TComboContainerResizePosition Position);
  TComboContainerResizePosition ResizePosition() const { return FResizePosition; }
  // Limits of resizing; the size the container opens with is clamped to them too.
  void SetSizeLimits(int MinWidth, int MaxWidth, int MinHeight, int MaxHeight);

  // Opens at the control's minimal size, under Anchor's bottom-left corner.
  void Popup(QWidget* Anchor);

  // Runs whenever the container closes (a pick, Escape or a click outside).
  std::function<void()> FOnClose;

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

private:
  void PlaceGrip();

  QWidget* FControl = nullptr;
  QSizeGrip* FGrip = nullptr;
  TComboContainerResizePosition FResizePosition = TComboContainerResizePosition::BottomRight;
  int FMinWidth = 0;
  int FMaxWidth = QWIDGETSIZE_MAX;
  int FMinHeight = 0;
  int FMaxHeight = QWIDGETSIZE_MAX;
};

}  // namespace kvt
