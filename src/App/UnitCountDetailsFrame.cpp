/*
 * Shows one count as a page of totals, group blocks, serial numbers and history above a command
 * bar. The constructor makes only the command bar, with a stretch holding the page's place. The
 * first show calls MakePage, which builds the page and puts it in that place. SetData builds a
 * TCountDetails and, once the page exists, ShowDetails copies its texts into the labels and blocks
 * and then redoes the Tab chain. Export and Print give background jobs their own copy of the
 * count, so a worker never reads the datasets the grids show.
 */
#include "App/UnitCountDetailsFrame.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/UnitCountDetailBlock.h"
#include "App/UnitImages.h"
#include "App/UnitCountHistory.h"
#include "App/UnitSerialList.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "CountDetails/UnitCountDetailsReport.h"
#include "DataSet/Text/UnitLocales.h"
#include "DataSet/UnitDataSetIO.h"
#include "PDF/Print/UnitCupsQueue.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

// QString::fromStdString reads the bytes as UTF-8; the details' texts and amounts are std::string.
QString FromUtf8(const std::string& Text) { return QString::fromStdString(Text); }

// Every totals label is centred vertically; only the horizontal alignment varies, and the font
// follows the cell height.
QLabel* TotalsLabel(QWidget* Parent, const QString& Caption, int CellHeight, bool Bold, Qt::Alignment Align) {
  auto* label = new QLabel(Caption, Parent);
  label->setFont(VisualFont(CellHeight, Bold));
  label->setAlignment(Align | Qt::AlignVCenter);
  return label;
}

}  // namespace

// The cache starts with an empty name, so the first call always looks the settings up. Later calls
// look them up again only when the environment's locale name has changed.
const TFormatSettings& CurrentFormatSettings() {
  static std::string name;
  static TFormatSettings settings;
  const std::string now = TLocales::EnvironmentLocaleName();
  if (now != name || name.empty()) {
    settings = TLocales::FormatSettingsOf(now);
    name = now;
  }
  return settings;
}

// The key comes as a string_view, which need not end in a null, so its length is passed
// explicitly.
TCountDetailsTexts TranslatedCountDetailsTexts() {
  return TCountDetailsTexts([](std::string_view Key) {
    return Translate(QString::fromUtf8(Key.data(), static_cast<qsizetype>(Key.size()))).toStdString();
  });
}

// The format settings are fixed here; SetFormatSettings changes them only for later SetData calls.
TfraCountDetails::TfraCountDetails(QWidget* Owner, const TFrameContext& Context)
    : QWidget(Owner), FContext(Context), FSettings(CurrentFormatSettings()) {
  setObjectName(QStringLiteral("fraCountDetails"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addStretch(1);  // the page's place until it is made

  pnlCommands = new QWidget(this);
  pnlCommands->setObjectName(QStringLiteral("pnlCommands"));
  pnlCommands->setFixedHeight(73);
  pnlCommands->setAutoFillBackground(true);
  QPalette commands = pnlCommands->palette();
  commands.setColor(QPalette::Window, QColor(228, 228, 228));
  pnlCommands->setPalette(commands);
  page->addWidget(pnlCommands);
  TModernBar* bar = CreateCommandBar(pnlCommands, false);
  FBar = bar;
  FExport = &CreateCommandButton(*bar, QStringLiteral("Export"), Icon::Export, 50, true, true, [this](auto&) { DoExport(); });
  FPrint = &CreateCommandButton(*bar, QStringLiteral("Print"), Icon::Print, 50, true, true, [this](auto&) { DoPrint(); });
  FClose = &CreateCommandButton(*bar, QStringLiteral("Close"), Icon::Undo, 50, true, true, [this](auto&) { DoClose(); });
  FAccept = &CreateCommandButton(*bar, QStringLiteral("Accept"), Icon::Approve, 50, false, false, [this](auto&) { DoAccept(); });
}

TfraCountDetails::~TfraCountDetails() = default;

// Row 0 has the reference in column 0 and four titles in columns 1 to 4. Row 1 has six labels in
// columns 0 to 5. Column 0 takes all spare width, the amount columns keep at least 100 px and the
// currency column 40 px.
QWidget* TfraCountDetails::MakeTotals() {
  auto* totals = new QWidget(this);
  totals->setObjectName(QStringLiteral("pnlTotals"));
  auto* grid = new QGridLayout(totals);
  grid->setContentsMargins(24, 12, 24, 8);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(2);
  // The titles' row, then the amounts' row under them.
  lblRef = TotalsLabel(totals, QString(), 12, false, Qt::AlignLeft);
  grid->addWidget(lblRef, 0, 0);
  // Captions translated as they are made: a walk over the frame's widgets would cost a frame
  // kept hidden to print more than its count's pages.
  const char* const titles[] = {"[Bank]", "[Cash]", "[Non_Cash]", "[Total]"};
  for (int i = 0; i < 4; ++i)
    grid->addWidget(TotalsLabel(totals, TranslateCaption(QString::fromLatin1(titles[i])), 12, false, Qt::AlignRight), 0,
                    i + 1);
  lblValue = TotalsLabel(totals, TranslateCaption(QStringLiteral("[Totals]")), 16, true, Qt::AlignLeft);
  lblBankValue = TotalsLabel(totals, QString(), 16, false, Qt::AlignRight);
  lblCashValue = TotalsLabel(totals, QString(), 16, false, Qt::AlignRight);
  lblNonCashValue = TotalsLabel(totals, QString(), 16, false, Qt::AlignRight);
  lblTotalValue = TotalsLabel(totals, QString(), 16, true, Qt::AlignRight);
  lblCurrency = TotalsLabel(totals, QString(), 16, true, Qt::AlignLeft);
  QLabel* row[] = {lblValue, lblBankValue, lblCashValue, lblNonCashValue, lblTotalValue, lblCurrency};
  for (int i = 0; i < 6; ++i) grid->addWidget(row[i], 1, i);
  for (int i = 1; i < 5; ++i) grid->setColumnMinimumWidth(i, 100);
  grid->setColumnStretch(0, 1);
  grid->setColumnMinimumWidth(5, 40);
  return totals;
}

void TfraCountDetails::SetData(TCountDetailsData Data) {
  // If this constructor throws, the swap below never runs, so FDetails and the screen keep the
  // previous count.
  auto details = std::make_unique<TCountDetails>(std::move(Data), FSettings, TranslatedCountDetailsTexts());
  // The grids take the new views before the old details (whose views they showed) go.
  std::swap(FDetails, details);
  if (sbMain) ShowDetails();
}

// Needs FDetails and the labels; only ShowDetails calls it, once both exist.
void TfraCountDetails::ShowTotals() {
  const TCountDetails& details = *FDetails;
  const TCountTotals& totals = details.Totals();
  lblRef->setText(FromUtf8(details.ReferenceText()));
  lblCurrency->setText(FromUtf8(totals.Currency));
  lblBankValue->setText(FromUtf8(details.AmountText(totals.Bank)));
  lblCashValue->setText(FromUtf8(details.AmountText(totals.Cash)));
  lblNonCashValue->setText(FromUtf8(details.AmountText(totals.NonCash)));
  lblTotalValue->setText(FromUtf8(details.AmountText(totals.Total())));
}

// Runs once, on the first show; sbMain being non-null marks the page as made.
void TfraCountDetails::MakePage() {
  QWidget* totals = MakeTotals();
  sbMain = new QScrollArea(this);
  sbMain->setObjectName(QStringLiteral("sbMain"));
  sbMain->setFrameShape(QFrame::NoFrame);
  sbMain->setWidgetResizable(true);
  sbMain->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* blocks = new QWidget(sbMain);
  auto* column = new QVBoxLayout(blocks);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(0);
  // One hidden block per count group. ShowDetails later reads details.Blocks()[i] for each of
  // them, so the details need at least this many blocks.
  for (std::size_t i = 0; i < CountGroups().size(); ++i) {
    auto* block = new TfraCountDetailBlock(blocks);
    block->SetEditable(FEditable);
    block->hide();
    column->addWidget(block);
    FBlocks.push_back(block);
  }
  FSerials = new TfraSerialList(blocks);
  FSerials->SetEditable(FEditable);
  FSerials->hide();
  column->addWidget(FSerials);
  FHistory = new TfraCountHistory(blocks);
  FHistory->hide();
  column->addWidget(FHistory);
  column->addStretch(1);
  sbMain->setWidget(blocks);
  // In the stretch's place, above the commands.
  auto* page = static_cast<QVBoxLayout*>(layout());
  // takeAt(0) removes the placeholder stretch from the layout; the item is then deleted because
  // the layout no longer owns it.
  delete page->takeAt(0);
  page->insertWidget(0, totals);
  page->insertWidget(1, sbMain, 1);
  // A SetData that came before the first show is applied now.
  if (FDetails) ShowDetails();
  // Widgets added to a parent that is already visible stay hidden until they are shown explicitly.
  totals->show();
  sbMain->show();
}

// Needs both the page and FDetails; SetData and MakePage call it only when both exist.
void TfraCountDetails::ShowDetails() {
  ShowTotals();
  const TCountDetails& details = *FDetails;
  for (std::size_t i = 0; i < FBlocks.size(); ++i) {
    const TCountBlock& block = details.Blocks()[i];
    FBlocks[i]->SetData(block, FromUtf8(details.AmountText(block.Value)));
  }
  FSerials->SetData(details);
  FSerials->setVisible(details.HasSerials());
  FHistory->SetData(FHistoryRows);
  SetTabOrder();
}

// Before the page exists, the rows are only kept; ShowDetails passes them to the history block
// later.
void TfraCountDetails::SetHistory(IMemDataSet AuditRows) {
  FHistoryRows = std::move(AuditRows);
  if (FHistory) FHistory->SetData(FHistoryRows);
  SetTabOrder();
}

// Tab goes down the page: each block's header and grid, the serial numbers, the commands.
void TfraCountDetails::SetTabOrder() {
  // Each non-null widget is linked after the one before it. Null ones are skipped, so the chain
  // works before the page is made or before a grid exists.
  QWidget* previous = nullptr;
  auto chain = [&](QWidget* Next) {
    if (!Next) return;
    if (previous) setTabOrder(previous, Next);
    previous = Next;
  };
  std::vector<TCountBlockFrame*> blocks(FBlocks.begin(), FBlocks.end());
  blocks.push_back(FSerials);
  blocks.push_back(FHistory);
  for (TCountBlockFrame* block : blocks) {
    if (!block) continue;
    chain(block->Header());
    chain(block->Grid());
  }
  chain(FBar);
}

// Every show redoes the Tab chain, since a block's grid appears only when that block is first
// shown.
void TfraCountDetails::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (!sbMain) MakePage();
  SetTabOrder();  // the grids are made as the blocks are first shown
}

// The flag is kept for the blocks and serial list that MakePage creates later.
void TfraCountDetails::SetEditable(bool Value) {
  FEditable = Value;
  for (TfraCountDetailBlock* block : FBlocks) block->SetEditable(Value);
  if (FSerials) FSerials->SetEditable(Value);  // (made with the flag when the frame is first shown)
}

// Works from FDetails alone, so a frame that is never shown can still add its pages.
void TfraCountDetails::BuildReport(TRawTableReport& Report) const {
  if (FDetails) kvt::BuildReport(Report, *FDetails);
}

// Callers make sure FDetails exists. The datasets are deep-copied, and Serials only when present,
// so a worker owns its data.
TCountDetailsData TfraCountDetails::DataCopy() const {
  TCountDetailsData copy = FDetails->Data();
  copy.Count = CopyDataSet(copy.Count);
  if (copy.Serials) copy.Serials = CopyDataSet(copy.Serials);
  return copy;
}

TReportFill TfraCountDetails::ReportFill() const {
  // With no count, the fill adds nothing to the report.
  if (!FDetails) return [](TRawTableReport&) {};
  // The lambda holds copies of the data, settings and texts, and builds a fresh TCountDetails each
  // time it runs.
  return [data = DataCopy(), settings = FDetails->Settings(), texts = FDetails->Texts()](TRawTableReport& Report) {
    kvt::BuildReport(Report, TCountDetails(data, settings, texts));
  };
}

void TfraCountDetails::DoExport() {
  if (!FDetails) return;
  TFileChoice choice;
  choice.Title = Translate(QStringLiteral("SaveCSVTitle"));
  choice.Filters = {Translate(QStringLiteral("Filter_CSV")) + QStringLiteral(" (*.csv)"),
                    Translate(QStringLiteral("Filter_PDF")) + QStringLiteral(" (*.pdf)"),
                    Translate(QStringLiteral("Filter_All")) + QStringLiteral(" (*)")};
  choice.DefaultSuffix = QStringLiteral("csv");
  const QString file = FContext.Services().ChooseFile(this, choice);
  // An empty name means the dialog was cancelled.
  if (file.isEmpty()) return;
  // The name decides, whatever filter was chosen: ".pdf" in any letter case is a report.
  const bool pdf = QFileInfo(file).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
  // A new export replaces the job kept in FExportJob. For example, "count.PDF" is saved as a PDF,
  // and "count.pdf.csv" as CSV.
  FExportJob = RunInBackground(this, [data = DataCopy(), settings = FDetails->Settings(), texts = FDetails->Texts(),
                                      name = file.toStdString(), pdf](TJobControl&) {
    const TCountDetails details(data, settings, texts);
    if (pdf) {
      TRawTableReportOptions options;
      options.Report.PageSize = QueuePageSize({});  // the default printer's paper
      SaveCountDetailsPDF(details, name, std::move(options));
    } else {
      SaveCountDetailsCSV(details, name);
    }
  });
  FExportJob.OnFailed([this](const QString& Why) { ShowFailure(Why); });
}

void TfraCountDetails::DoPrint() {
  if (!FDetails) return;
  TPrintChoice choice;
  // If the print dialog is cancelled, nothing is printed.
  if (!FContext.Services().ChoosePrint(this, choice)) return;
  FPrintJob = PrintReportInBackground(this, FDetails->Texts()["Counting_Result"], ReportFill(), choice);
  FPrintJob.OnFailed([this](const QString& Why) { ShowFailure(Why); });
}

void TfraCountDetails::DoAccept() {
  // With no accept action set, the press only beeps.
  if (FOnAccept) FOnAccept();
  else FContext.Services().Beep();
}

void TfraCountDetails::DoClose() {
  // The callback runs while the frame still exists; deleteLater frees the frame only once control
  // is back in the event loop.
  if (FOnClose) FOnClose();
  deleteLater();
}

void TfraCountDetails::ShowFailure(const QString& Why) { FContext.Services().ShowError(this, Why); }

}  // namespace kvt
