/*
 * A collapsible block: a painted header button opens and closes a panel of rows below it, sliding
 * when asked. TCountBlockFrame holds the header, the pnlCoins panel and a timer. OpenClose
 * computes the target height from the row count and either jumps there or lets the timer step
 * toward it. The grid is made on the first show once a view is set, and SetView and SetEditable
 * pass on to it once it exists. TfraCountDetailBlock fills the texts and view from a TCountBlock
 * and opens the block when it has rows.
 */
#include "App/UnitCountDetailBlock.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "App/UnitImages.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

// The header: a button that paints its colour and texts, checked while the block is open, so
// screen readers hear an open state; Space and Enter press it.
class TCountBlockHeader final : public QAbstractButton {
public:
  static constexpr int Margin = 12, CountWidth = 70, SumWidth = 110;

  explicit TCountBlockHeader(QWidget* Parent) : QAbstractButton(Parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
  }
  // With these constants the width is 12*2 + 70 + 110 + 100 = 304.
  QSize sizeHint() const override { return {Margin * 2 + CountWidth + SumWidth + 100, TCountBlockFrame::HeaderHeight}; }

  void SetTexts(const QString& Title, const QString& Count, const QString& Sum) {
    FTitle = Title;
    FCount = Count;
    FSum = Sum;
    setAccessibleName(Title);
    // The description is left empty when there is no count, so a screen reader reads no lone sum.
    setAccessibleDescription(Count.isEmpty() ? QString() : Count + QLatin1Char(' ') + Sum);
    update();
  }
  const QString& Title() const { return FTitle; }
  const QString& Count() const { return FCount; }
  const QString& Sum() const { return FSum; }

protected:
  void paintEvent(QPaintEvent*) override {
    const bool open = isChecked();
    const QColor text = open ? QColor(Qt::white) : QColor(Qt::black);
    QPainter painter(this);
    painter.fillRect(rect(), open ? QColor(18, 141, 205) : QColor(204, 204, 204));
    painter.setPen(text);
    const QRect area = rect().adjusted(Margin, 0, -Margin, 0);
    // Sum and count sit flush right inside the margins. For a width of 400 the area runs 12..387,
    // the sum 278..387, the count 208..277, and the title gets 376 - 192 = 184 pixels, elided to
    // fit.
    const QRect sum(area.right() - SumWidth + 1, area.top(), SumWidth, area.height());
    const QRect count(sum.left() - CountWidth, area.top(), CountWidth, area.height());
    painter.setFont(VisualFont(14, true));
    painter.drawText(area.adjusted(0, 0, -(SumWidth + CountWidth + Margin), 0), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(FTitle, Qt::ElideRight, area.width() - SumWidth - CountWidth - Margin));
    painter.drawText(sum, Qt::AlignRight | Qt::AlignVCenter, FSum);
    painter.setFont(VisualFont(14));
    painter.drawText(count, Qt::AlignRight | Qt::AlignVCenter, FCount);
    // This paintEvent draws everything the button shows, so focus gets its own dotted frame.
    if (hasFocus()) {
      painter.setPen(QPen(text, 1, Qt::DotLine));
      painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
  }
  void keyPressEvent(QKeyEvent* Event) override {
    // Return and Enter click the button; Space is left to QAbstractButton, which handles it.
    if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(Event);
  }

private:
  QString FTitle, FCount, FSum;
};

TCountBlockFrame::TCountBlockFrame(QWidget* Owner, bool Slides) : QWidget(Owner), FSlides(Slides) {
  auto* layout = new QVBoxLayout(this);
  // The bottom margin Gap is part of every height OpenClose computes.
  layout->setContentsMargins(0, 0, 0, Gap);
  layout->setSpacing(0);
  pnlDenominations = new TCountBlockHeader(this);
  pnlDenominations->setObjectName(QStringLiteral("pnlDenominations"));
  pnlDenominations->setFixedHeight(HeaderHeight);
  layout->addWidget(pnlDenominations);
  pnlCoins = new QWidget(this);
  pnlCoins->setObjectName(QStringLiteral("pnlCoins"));
  pnlCoins->hide();
  layout->addWidget(pnlCoins, 1);
  tmrExpandCollapse.setInterval(SlideInterval);
  QObject::connect(&tmrExpandCollapse, &QTimer::timeout, this, [this] { tmrExpandCollapseTimer(); });
  QObject::connect(pnlDenominations, &QAbstractButton::clicked, this, [this] { pnlDenominationsClick(); });
  SetHeight(FTargetHeight);
}

QWidget* TCountBlockFrame::Header() const noexcept { return pnlDenominations; }
QString TCountBlockFrame::GetTitle() const { return pnlDenominations->Title(); }
QString TCountBlockFrame::CountText() const { return pnlDenominations->Count(); }
QString TCountBlockFrame::SumText() const { return pnlDenominations->Sum(); }

void TCountBlockFrame::SetTexts(const QString& Title, const QString& Count, const QString& Sum) {
  pnlDenominations->SetTexts(Title, Count, Sum);
}

void TCountBlockFrame::SetView(const IMemDataView& View, int Rows) {
  FView = View;
  FRows = Rows;
  if (FList) FList->SetDataView(View);
}

void TCountBlockFrame::SetEditable(bool Value) {
  FEditable = Value;
  if (FList) FList->SetEditable(Value);
}

void TCountBlockFrame::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // The grid is built on the first show once a view exists, so hidden blocks cost no grid.
  if (!FList && FView) MakeGrid();
}

void TCountBlockFrame::MakeGrid() {
  FList = CreateDataSetList(FView, pnlCoins);
  FList->SetEditable(FEditable);
  // The block is as tall as its rows: the frame's scroll box scrolls, the grid never does.
  FList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabOrder(pnlDenominations, FList);
}

void TCountBlockFrame::OpenClose(bool Open) {
  FOpen = Open;
  // Open, the height is HeaderHeight + Gap + GridHeaderHeight + RowHeight per row; closed, it is
  // the header and the gap only.
  FTargetHeight = HeaderHeight + Gap + (Open ? GridHeaderHeight + RowHeight * FRows : 0);
  pnlCoins->setVisible(Open);
  {
    // Syncs the header's checked state without emitting its signals for this change.
    const QSignalBlocker block(pnlDenominations);
    pnlDenominations->setChecked(Open);
  }
  // A block that does not slide, or is hidden, jumps to its height and stops any slide still
  // running.
  if (!FSlides || !isVisible()) {
    tmrExpandCollapse.stop();
    SetHeight(FTargetHeight);
  } else if (FHeight != FTargetHeight) {
    tmrExpandCollapse.start();
  }
}

void TCountBlockFrame::tmrExpandCollapseTimer() {
  // Moves at most SlideStep a tick toward the target; the last step is the remainder, so FHeight
  // lands on FTargetHeight exactly and the timer stops.
  SetHeight(FHeight + std::clamp(FTargetHeight - FHeight, -SlideStep, SlideStep));
  if (FHeight == FTargetHeight) tmrExpandCollapse.stop();
}

void TCountBlockFrame::SetHeight(int Height) {
  FHeight = Height;
  // A fixed height makes the parent layout give the block exactly this size during the slide.
  setFixedHeight(Height);
}

TfraCountDetailBlock::TfraCountDetailBlock(QWidget* Owner) : TCountBlockFrame(Owner, true) {
  setObjectName(QStringLiteral("fraCountDetailBlock"));
}

void TfraCountDetailBlock::SetData(const TCountBlock& Block, const QString& Value) {
  SetTexts(QString::fromStdString(Block.Title), QString::number(Block.Pieces), Value);
  SetView(Block.View, Block.Rows);
  // A block without rows is hidden; one with rows opens.
  setVisible(Block.Rows > 0);
  OpenClose(Block.Rows > 0);
}

}  // namespace kvt
