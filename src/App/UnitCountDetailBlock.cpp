#include "App/UnitCountDetailBlock.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "App/UnitImages.h"
#include "App/UnitQtText.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

// The header: a button that paints itself in the block's colour (its labels are its
// children), checked while the block is open, so screen readers hear an open state.
class THeaderButton final : public QAbstractButton {
public:
  explicit THeaderButton(QWidget* Parent) : QAbstractButton(Parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
  }
  QSize sizeHint() const override { return {200, TCountBlockFrame::HeaderHeight}; }

  // Blue with white text while open, grey with black text while closed.
  void SetOpenLook(bool Open) {
    FBack = Open ? QColor(18, 141, 205) : QColor(204, 204, 204);
    FText = Open ? QColor(Qt::white) : QColor(Qt::black);
    // The labels' colour: under the program's style sheet a palette does not reach them.
    setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(FText.name()));
    update();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), FBack);
    if (hasFocus()) {
      QPen pen(FText, 1, Qt::DotLine);
      painter.setPen(pen);
      painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
  }
  void keyPressEvent(QKeyEvent* Event) override {
    if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QAbstractButton::keyPressEvent(Event);
  }

private:
  QColor FBack, FText;
};

QLabel* HeaderLabel(QWidget* Parent, bool Bold, Qt::Alignment Align) {
  auto* label = new QLabel(Parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(VisualFont(14, Bold));
  label->setAlignment(Align | Qt::AlignVCenter);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

}  // namespace

TCountBlockFrame::TCountBlockFrame(QWidget* Owner, bool Slides) : QWidget(Owner), FSlides(Slides) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, Gap);
  layout->setSpacing(0);
  auto* header = new THeaderButton(this);
  pnlDenominations = header;
  pnlDenominations->setObjectName(QStringLiteral("pnlDenominations"));
  pnlDenominations->setFixedHeight(HeaderHeight);
  auto* row = new QHBoxLayout(pnlDenominations);
  row->setContentsMargins(12, 0, 12, 0);
  lblDenominations = HeaderLabel(pnlDenominations, true, Qt::AlignLeft);
  row->addWidget(lblDenominations, 1);
  layout->addWidget(pnlDenominations);
  pnlCoins = new QWidget(this);
  pnlCoins->setObjectName(QStringLiteral("pnlCoins"));
  pnlCoins->hide();
  layout->addWidget(pnlCoins, 1);
  tmrExpandCollapse.setInterval(SlideInterval);
  QObject::connect(&tmrExpandCollapse, &QTimer::timeout, this, [this] { tmrExpandCollapseTimer(); });
  QObject::connect(header, &QAbstractButton::clicked, this, [this] { pnlDenominationsClick(); });
  SetHeight(FTargetHeight);
  PaintHeader();
}

QString TCountBlockFrame::GetTitle() const { return lblDenominations->text(); }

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
  FTargetHeight = HeaderHeight + Gap + (Open ? GridHeaderHeight + RowHeight * FRows : 0);
  pnlCoins->setVisible(Open);
  PaintHeader();
  if (!FSlides || !isVisible()) {
    tmrExpandCollapse.stop();
    SetHeight(FTargetHeight);
  } else if (FHeight != FTargetHeight) {
    tmrExpandCollapse.start();
  }
}

void TCountBlockFrame::tmrExpandCollapseTimer() {
  SetHeight(FHeight + std::clamp(FTargetHeight - FHeight, -SlideStep, SlideStep));
  if (FHeight == FTargetHeight) tmrExpandCollapse.stop();
}

void TCountBlockFrame::SetHeight(int Height) {
  FHeight = Height;
  setFixedHeight(Height);
}

void TCountBlockFrame::PaintHeader() {
  auto* header = static_cast<THeaderButton*>(pnlDenominations);
  {
    const QSignalBlocker block(header);
    header->setChecked(FOpen);
  }
  if (FPaintedOpen == FOpen) return;
  FPaintedOpen = FOpen;
  header->SetOpenLook(FOpen);
}

TfraCountDetailBlock::TfraCountDetailBlock(QWidget* Owner) : TCountBlockFrame(Owner, true) {
  setObjectName(QStringLiteral("fraCountDetailBlock"));
  auto* row = static_cast<QHBoxLayout*>(pnlDenominations->layout());
  lblCount = HeaderLabel(pnlDenominations, false, Qt::AlignRight);
  lblSum = HeaderLabel(pnlDenominations, true, Qt::AlignRight);
  lblCount->setMinimumWidth(70);
  lblSum->setMinimumWidth(110);
  row->addWidget(lblCount);
  row->addWidget(lblSum);
}

void TfraCountDetailBlock::SetData(const TCountBlock& Block, const QString& Value) {
  lblDenominations->setText(QString::fromStdString(Block.Title));
  pnlDenominations->setAccessibleName(lblDenominations->text());
  lblCount->setText(QString::number(Block.Pieces));
  lblSum->setText(Value);
  SetView(Block.View, Block.Rows);
  setVisible(Block.Rows > 0);
  OpenClose(Block.Rows > 0);
}

}  // namespace kvt
