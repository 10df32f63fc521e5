/*
 * Implements the frameless pop-up window that carries one control. SetControl puts the control in
 * a zero-margin layout inside the frame's box line. A size grip sits over it in the corner chosen
 * by FResizePosition, and PlaceGrip moves it on every resize. Popup computes the opening size and
 * place, shows the window and focuses the control. Escape or any other close hides it, and
 * hideEvent then runs FOnClose.
 */
#include "Visual/UnitLumoEditComboContainer.h"

#include <QKeyEvent>
#include <QScreen>
#include <QSizeGrip>
#include <QVBoxLayout>

#include <algorithm>

namespace kvt {

namespace {
constexpr int ContainerBorder = 1;
}

TComboContainer::TComboContainer(QWidget* Owner) : QFrame(Owner, Qt::Popup | Qt::FramelessWindowHint) {
  setFrameShape(QFrame::Box);
  setLineWidth(ContainerBorder);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);  // the frame's own line keeps the control inside
  layout->setSpacing(0);
  // QSizeGrip resizes its window from the corner it sits nearest to.
  FGrip = new QSizeGrip(this);
  FGrip->resize(FGrip->sizeHint());
}

void TComboContainer::SetControl(QWidget* Control) {
  // The container owns its control, so a replaced control is deleted.
  if (FControl) delete FControl;
  FControl = Control;
  if (FControl) {
    FControl->setParent(this);
    layout()->addWidget(FControl);
  }
  // A control added after the grip would cover it, so the grip is raised again.
  FGrip->raise();
}

void TComboContainer::SetResizePosition(TComboContainerResizePosition Position) {
  FResizePosition = Position;
  PlaceGrip();
}

void TComboContainer::SetSizeLimits(int MinWidth, int MaxWidth, int MinHeight, int MaxHeight) {
  FMinWidth = MinWidth;
  FMaxWidth = MaxWidth;
  FMinHeight = MinHeight;
  FMaxHeight = MaxHeight;
  // The limits become the widget's own minimum and maximum, so dragging the grip keeps within them
  // too.
  setMinimumSize(FMinWidth, FMinHeight);
  setMaximumSize(FMaxWidth, FMaxHeight);
}

void TComboContainer::Popup(QWidget* Anchor) {
  QSize size = FControl ? FControl->minimumSizeHint() : QSize();
  size += QSize(2 * frameWidth(), 2 * frameWidth());
  // A calendar with a minimum of 250 by 180 and a one-pixel frame opens at 252 by 182, then is
  // clamped to the limits.
  size = size.expandedTo(QSize(FMinWidth, FMinHeight)).boundedTo(QSize(FMaxWidth, FMaxHeight));
  QPoint at = Anchor->mapToGlobal(QPoint(0, Anchor->height()));
  if (const QScreen* screen = Anchor->screen()) {
    const QRect free = screen->availableGeometry();
    // bottom() is inclusive, hence +1. With a free bottom of 1079, y 900 and height 200, 1100
    // exceeds 1080, so the window opens above the anchor's top instead.
    if (at.y() + size.height() > free.bottom() + 1)
      at.setY(Anchor->mapToGlobal(QPoint(0, 0)).y() - size.height());
    // The right edge is kept on screen. The std::max keeps the upper bound at or above the left
    // edge when the window is wider than the screen, so it then starts at the left edge.
    at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() + 1 - size.width())));
  }
  setGeometry(QRect(at, size));
  show();
  // The pop-up reason lets the anchoring edit tell this focus change from the user leaving it.
  if (FControl) FControl->setFocus(Qt::PopupFocusReason);
}

void TComboContainer::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) hide();
  else QFrame::keyPressEvent(Event);
}

void TComboContainer::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  PlaceGrip();
}

void TComboContainer::hideEvent(QHideEvent* Event) {
  QFrame::hideEvent(Event);
  if (FOnClose) FOnClose();
}

void TComboContainer::PlaceGrip() {
  const QSize grip = FGrip->size();
  // The grip stays inside the one-pixel border. In a 300 by 200 window a 16 by 16 grip at
  // BottomRight goes to (283, 183).
  const int left = ContainerBorder, top = ContainerBorder;
  const int right = width() - ContainerBorder - grip.width();
  const int bottom = height() - ContainerBorder - grip.height();
  switch (FResizePosition) {
    case TComboContainerResizePosition::None: FGrip->hide(); return;
    case TComboContainerResizePosition::TopLeft: FGrip->move(left, top); break;
    case TComboContainerResizePosition::TopRight: FGrip->move(right, top); break;
    case TComboContainerResizePosition::BottomLeft: FGrip->move(left, bottom); break;
    case TComboContainerResizePosition::BottomRight: FGrip->move(right, bottom); break;
  }
  FGrip->show();
  FGrip->raise();
}

}  // namespace kvt
