#include "App/UnitLiveCount.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "App/UnitCountDetailsFrame.h"
#include "App/UnitFrameParts.h"
#include "App/UnitLiveCountSession.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitDataSetIO.h"
#include "Visual/UnitFlatStyle.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

const QColor LiveRowColour(228, 228, 228);
const QColor LiveTotalColour(183, 205, 221);
const QColor LiveTitleColour(18, 141, 205);
constexpr int LiveDisplayWidth = 235;
constexpr int LiveRowHeight = 64;
const QKeySequence LiveAcceptKeys[] = {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)};

void FillLiveRow(QWidget* Widget, const QColor& Colour) {
  Widget->setAutoFillBackground(true);
  QPalette palette = Widget->palette();
  palette.setColor(QPalette::Window, Colour);
  Widget->setPalette(palette);
}

QString LiveText(const std::string& Text) { return QString::fromStdString(Text); }

}  // namespace

TfraLivecount::TfraLivecount(QWidget* Owner, const TFrameContext& Context) : QWidget(Owner), FContext(Context) {
  setObjectName(QStringLiteral("fraLivecount"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addWidget(FrameTitle(QStringLiteral("[Live_Count]"), this));
  auto* pnlMain = new QHBoxLayout;
  pnlMain->setContentsMargins(0, 0, 0, 0);
  pnlMain->setSpacing(0);
  page->addLayout(pnlMain, 1);

  // The details show the count; of their commands only Accept, which is this frame's.
  FDetails = new TfraCountDetails(this, Context);
  FDetails->FExport->SetVisible(false);
  FDetails->FPrint->SetVisible(false);
  FDetails->FClose->SetVisible(false);
  FDetails->FAccept->SetVisible(Context.Intake != nullptr);
  FDetails->FOnAccept = [this] { DoAcceptCount(); };
  pnlMain->addWidget(FDetails, 1);
  pnlMain->addWidget(MakeDisplay());
  // Ctrl+Enter accepts from anywhere in the frame (the frame takes the focus when shown); it
  // presses the button, so a disabled or hidden Accept does nothing.
  for (const QKeySequence& keys : LiveAcceptKeys) {
    auto* acceptKey = new QShortcut(keys, this);
    acceptKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(acceptKey, &QShortcut::activated, this, [this] {
      if (FDetails->FAccept->Visible() && FDetails->FAccept->Enabled()) FDetails->FAccept->Click();
    });
  }

  FSession = std::make_unique<TLiveCountSession>(TLiveCountOptions{
      .Router = Context.Router,
      .Intake = Context.Intake,
      .UI = &Context.Services(),
      .Parent = this,
      .Format = CurrentFormatSettings(),
      .Clock = [this] { return FClock ? FClock() : Now(); },
  });
  FSession->FOnChange = [this](unsigned Changes) { Changed(Changes); };
  TranslateComponent(this);
  ShowDisplay();
  ShowCount();

  tmrCheckDisconnect.setInterval(1000);
  connect(&tmrCheckDisconnect, &QTimer::timeout, this, [this] { tmrCheckDisconnectTimer(); });
  tmrCheckDisconnect.start();
}

TfraLivecount::~TfraLivecount() = default;

// The keyboard starts in the count: the frame's keys (Ctrl+Enter) work only with the focus
// inside it, and a frame that replaces another finds the focus on the one that went (or
// nowhere). The scroll box of the details scrolls the count and Tab goes on down the page.
void TfraLivecount::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (isAncestorOf(QApplication::focusWidget())) return;
  if (FDetails->sbMain) FDetails->sbMain->setFocus(Qt::OtherFocusReason);
  else setFocus(Qt::OtherFocusReason);
}

// The display area: one row per value, its title above the value; the total's row in blue.
QWidget* TfraLivecount::MakeDisplay() {
  pnlDisplay = new QWidget(this);
  pnlDisplay->setObjectName(QStringLiteral("pnlDisplay"));
  pnlDisplay->setFixedWidth(LiveDisplayWidth);
  auto* column = new QVBoxLayout(pnlDisplay);
  column->setContentsMargins(0, 8, 12, 8);
  column->setSpacing(4);
  const auto addRow = [&](const char* Title, QLabel*& Value, const QColor& Colour) -> QGridLayout* {
    auto* row = new QWidget(pnlDisplay);
    row->setFixedHeight(LiveRowHeight);
    FillLiveRow(row, Colour);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(10, 4, 10, 4);
    grid->setSpacing(0);
    auto* title = new QLabel(QString::fromLatin1(Title), row);
    title->setFont(VisualFont(12, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(LiveTitleColour.name()));
    grid->addWidget(title, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    Value = new QLabel(row);
    Value->setTextFormat(Qt::PlainText);
    Value->setFont(VisualFont(22, true));
    Value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(Value, 1, 0, 1, 3);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(1, 1);
    column->addWidget(row);
    return grid;
  };
  addRow("[Counting]", lblDisplayCounting, LiveRowColour);
  lblDisplayCounting->setFont(VisualFont(16, true));
  QGridLayout* id = addRow("[ID]", lblDisplayID, LiveRowColour);
  lblTitleVersion = new QLabel(lblDisplayID->parentWidget());
  lblTitleVersion->setTextFormat(Qt::PlainText);
  lblTitleVersion->setFont(VisualFont(11));
  lblTitleVersion->setContentsMargins(6, 0, 0, 0);
  id->addWidget(lblTitleVersion, 0, 1, Qt::AlignLeft | Qt::AlignTop);
  addRow("[Quantity]", lblDisplayQuantity, LiveRowColour);
  addRow("[Value]", lblDisplayValue, LiveRowColour);
  addRow("[Total]", lblDisplayTotal, LiveTotalColour);
  column->addStretch(1);
  return pnlDisplay;
}

void TfraLivecount::Changed(unsigned Changes) {
  if (Changes & lvDisplay) ShowDisplay();
  if (Changes & lvCount) ShowCount();
  if (Changes & lvAccept) FDetails->FAccept->SetEnabled(FSession->AcceptEnabled());
}

void TfraLivecount::ShowDisplay() {
  const TLiveDisplayRows& rows = FSession->Display();
  QString counting;
  if (rows.ItemType) {
    const std::string_view key = LiveItemTypeKeys[std::size_t(*rows.ItemType)];
    counting = Translate(QString::fromLatin1(key.data(), qsizetype(key.size())));
  }
  lblDisplayCounting->setText(counting);
  lblDisplayID->setText(LiveText(rows.ID));
  lblTitleVersion->setText(LiveText(rows.VersionMark));
  lblDisplayQuantity->setText(LiveText(rows.Quantity));
  lblDisplayValue->setText(LiveText(rows.Value));
  lblDisplayTotal->setText(LiveText(rows.Total));
}

// The details keep what they are given: a copy, so the session folds on into its own count.
void TfraLivecount::ShowCount() { FDetails->SetData({.Count = CopyDataSet(FSession->Count().Data())}); }

void TfraLivecount::tmrCheckDisconnectTimer() { FSession->CheckDisconnect(); }

void TfraLivecount::DoAcceptCount() { FSession->Accept(); }

bool TfraLivecount::IsBusy() {
  if (!FSession->Busy()) return false;
  FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("LiveCount_Busy")));
  return true;
}

}  // namespace kvt
