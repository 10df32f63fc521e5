/*
 * A framed panel that paints its own title row and border and holds a row of tool buttons at the
 * right end of the title. Setters that change the title row's height go through Relayout, which
 * reserves the border and title row as contents margins and places the buttons. Setters that
 * change only colours, font or text just repaint. Enter, leave and left-button press and release
 * set two flags, which CurrentBorderColor turns into the border colour on the next paint.
 */
#include "Visual/LumoControls.h"

#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {
constexpr int PanelBorder = 1;
constexpr int PanelTitleIndent = 8;
}  // namespace

TCustomLumoPanel::TCustomLumoPanel(QWidget* Owner) : QFrame(Owner), FTitleFont(VisualFont(14, true)) {
  setAttribute(Qt::WA_Hover);
  // Sets the margins from the start, so children get the inset before any resize.
  Relayout();
}

int TCustomLumoPanel::TitleRowHeight() const {
  return (FTitleVisible || !FButtonWidgets.empty()) ? FTitleHeight : 0;
}

void TCustomLumoPanel::Relayout() {
  setContentsMargins(PanelBorder, PanelBorder + TitleRowHeight(), PanelBorder, PanelBorder);
  int right = width() - PanelBorder;
  // Buttons are placed right to left, each as wide as its size hint, two pixels shorter than the
  // title row and one pixel apart. In a panel 200 wide with two buttons 40 wide, the last starts
  // at x 158 and the first at 117, both at y 2.
  for (auto it = FButtonWidgets.rbegin(); it != FButtonWidgets.rend(); ++it) {
    QToolButton* button = *it;
    const QSize size(button->sizeHint().width(), FTitleHeight - 2);
    right -= size.width() + 1;
    button->setGeometry(QRect(QPoint(right, PanelBorder + 1), size));
  }
  update();
}

void TCustomLumoPanel::SetTitleVisible(bool Visible) {
  FTitleVisible = Visible;
  Relayout();
}

void TCustomLumoPanel::SetTitleHeight(int Height) {
  FTitleHeight = Height;
  Relayout();
}

void TCustomLumoPanel::SetTitleColor(const QColor& Colour) {
  FTitleColor = Colour;
  update();
}

void TCustomLumoPanel::SetTitleFont(const QFont& Font) {
  FTitleFont = Font;
  update();
}

void TCustomLumoPanel::SetTitle(const QString& Title) {
  FTitle = Title;
  update();
}

void TCustomLumoPanel::SetBorderColor(const QColor& Colour) {
  FBorderColor = Colour;
  update();
}

void TCustomLumoPanel::SetHiliteBorder(const QColor& Colour) {
  FHiliteBorder = Colour;
  update();
}

void TCustomLumoPanel::SetDownBorder(const QColor& Colour) {
  FDownBorder = Colour;
  update();
}

QColor TCustomLumoPanel::CurrentBorderColor() const {
  // The pressed state wins over hover, and an invalid colour in either falls through to the plain
  // border.
  if (FDown && FDownBorder.isValid()) return FDownBorder;
  if (FHot && FHiliteBorder.isValid()) return FHiliteBorder;
  return FBorderColor;
}

void TCustomLumoPanel::SetButtons(std::vector<TLumoButtonItem> Buttons) {
  // The old widgets are deleted before the new list is built, so Button indices always match
  // FButtons.
  for (QToolButton* button : FButtonWidgets) delete button;
  FButtonWidgets.clear();
  FButtons = std::move(Buttons);
  for (std::size_t i = 0; i < FButtons.size(); ++i) {
    auto* button = new QToolButton(this);
    button->setText(FButtons[i].FCaption);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { color: white; padding: 0 6px; }"));
    QObject::connect(button, &QToolButton::clicked, this, [this, i] {
      // A copy: the handler may replace the buttons.
      auto handler = FButtons[i].FOnClick;
      if (handler) handler();
    });
    button->show();
    FButtonWidgets.push_back(button);
  }
  Relayout();
}

void TCustomLumoPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int titleRow = TitleRowHeight();
  // The row is filled even with the title hidden while buttons exist, but the text is drawn only
  // when the title is visible.
  if (titleRow > 0) {
    const QRect title(PanelBorder, PanelBorder, width() - 2 * PanelBorder, titleRow);
    p.fillRect(title, FTitleColor);
    if (FTitleVisible && !FTitle.isEmpty()) {
      p.setFont(FTitleFont);
      p.setPen(Qt::white);
      p.drawText(title.adjusted(PanelTitleIndent, 0, -PanelTitleIndent, 0), Qt::AlignLeft | Qt::AlignVCenter, FTitle);
    }
  }
  p.setPen(CurrentBorderColor());
  p.setBrush(Qt::NoBrush);
  // Shrinking the rectangle by one pixel keeps the one-pixel pen inside the widget on the right
  // and bottom.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TCustomLumoPanel::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  Relayout();
}

void TCustomLumoPanel::enterEvent(QEnterEvent* Event) {
  QFrame::enterEvent(Event);
  FHot = true;
  update();
}

void TCustomLumoPanel::leaveEvent(QEvent* Event) {
  QFrame::leaveEvent(Event);
  FHot = false;
  update();
}

void TCustomLumoPanel::mousePressEvent(QMouseEvent* Event) {
  QFrame::mousePressEvent(Event);
  // Only the left button changes the pressed state.
  if (Event->button() != Qt::LeftButton) return;
  FDown = true;
  update();
}

void TCustomLumoPanel::mouseReleaseEvent(QMouseEvent* Event) {
  QFrame::mouseReleaseEvent(Event);
  if (Event->button() != Qt::LeftButton) return;
  FDown = false;
  update();
}

}  // namespace kvt
