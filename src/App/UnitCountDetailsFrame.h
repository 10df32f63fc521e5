#pragma once
// TfraCountDetails: one count on screen. The totals (reference, bank, cash, non cash, total,
// currency) on top; under them a block per group of items (coins, banknotes, coin and
// banknote packages, payment cards, cheques, vouchers, tokens, coin containers), each with
// its grid, and the block of the banknote serial numbers; at the bottom the commands
// Export, Print, Close and Accept. Everything shown comes from TCountDetails (the Qt-free
// core the report, the files and kvt-tool share): the frame is a page over it.
//
// Used by other frames, never from the bar or the menus:
//
//   auto* details = new TfraCountDetails(this, Context);     // the live count embeds one
//   details->FExport->SetVisible(false);                     // ... and hides what it does not offer
//   details->FAccept->SetVisible(true);
//   details->FOnAccept = [this] { AcceptCount(); };
//   details->SetData({.Count = CopyDataSet(FCurrentCount)});  // again on every change
//
//   auto* view = new TfraCountDetails(this, Context);        // the overview lays one over itself
//   view->SetData({.Count = count, .Serials = store.SerialList(id), .When = when,
//                  .User = user, .Comment = comment});
//   view->SetHistory(store.CountHistory(id));                 // the block "History"
//   view->FOnClose = [this] { ... };                         // Close then deletes the frame
//
//   TfraCountDetails hidden(nullptr, Context);               // printing several counts: one
//   hidden.SetData(...); hidden.BuildReport(report);         // report, a page group per count
//
// The page (totals, blocks, grids) is made when the frame is first shown: a frame kept
// hidden to add its count to a report costs little more than the count's details. Until
// then the labels and blocks below are null and empty; Details() has the numbers.
//
// Export writes a PDF report when the chosen name ends in ".pdf" (any letter case), else the
// details file (CSV); Print asks for the printer and prints the count's report. Both run as
// background work; their failures are shown to the user.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitFrameContext.h"
#include "App/UnitReportOutput.h"
#include "CountDetails/UnitCountDetails.h"

class QLabel;
class QScrollArea;

namespace kvt {

class TModernBarButton;
class TfraCountDetailBlock;
class TfraCountHistory;
class TfraSerialList;

// The number formats of the user's locale (LC_ALL, LC_NUMERIC, LANG; C and POSIX are
// en-US), looked up again only when the environment names another locale.
const TFormatSettings& CurrentFormatSettings();
// The details' texts in the program's language.
TCountDetailsTexts TranslatedCountDetailsTexts();

class TfraCountDetails : public QWidget {
public:
  // Uses the context's UI services.
  TfraCountDetails(QWidget* Owner, const TFrameContext& Context);
  ~TfraCountDetails() override;

  // Shows the count. Raises ECountDetailsError for a dataset that is no count or lacks one
  // of its fixed rows; what was shown before stays. The blocks (made when the frame is
  // first shown) are filled again on every call.
  void SetData(TCountDetailsData Data);
  // What is shown; null before the first SetData.
  const TCountDetails* Details() const noexcept { return FDetails.get(); }
  // The number formats of the next SetData (by default CurrentFormatSettings()).
  void SetFormatSettings(const TFormatSettings& Settings) { FSettings = Settings; }
  // The count's audit rows (TMSDatabase4720::CountHistory) for the block "History", shown
  // under the serial numbers; none: the block is hidden.
  void SetHistory(IMemDataSet AuditRows);
  // Lets the grids be edited.
  void SetEditable(bool Value);

  // Appends the count's pages (a new page first) to a report, as printing several counts
  // into one document does. Nothing before the first SetData.
  void BuildReport(TRawTableReport& Report) const;
  // The same pages for a report made on a worker (PrintReportInBackground): it holds
  // copies of the count and its serial numbers, so it runs on any thread.
  TReportFill ReportFill() const;

  // The commands.
  void DoExport();
  void DoPrint();
  void DoAccept();
  void DoClose();
  // The export and the print started last (not running when there was none).
  const TJob<void>& ExportJob() const noexcept { return FExportJob; }
  const TJob<void>& PrintJob() const noexcept { return FPrintJob; }

  // Accept's action (hidden and disabled until a caller shows it); without one, a beep.
  std::function<void()> FOnAccept;
  // Runs when Close is pressed, before the frame deletes itself.
  std::function<void()> FOnClose;

  QWidget* pnlCommands = nullptr;
  QScrollArea* sbMain = nullptr;
  QLabel* lblRef = nullptr;
  QLabel* lblValue = nullptr;
  QLabel* lblBankValue = nullptr;
  QLabel* lblCashValue = nullptr;
  QLabel* lblNonCashValue = nullptr;
  QLabel* lblTotalValue = nullptr;
  QLabel* lblCurrency = nullptr;
  TModernBarButton* FExport = nullptr;
  TModernBarButton* FPrint = nullptr;
  TModernBarButton* FClose = nullptr;
  TModernBarButton* FAccept = nullptr;
  // The scroll box of the blocks: one per group of the details, in their order, and the
  // serial numbers' block (shown when the count has serial numbers). Made when the frame
  // is first shown; until then empty.
  std::vector<TfraCountDetailBlock*> FBlocks;
  TfraSerialList* FSerials = nullptr;
  TfraCountHistory* FHistory = nullptr;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  void MakePage();
  QWidget* MakeTotals();
  void ShowDetails();
  void ShowTotals();
  void SetTabOrder();
  // A copy of the shown count's data that a worker may own.
  TCountDetailsData DataCopy() const;
  void ShowFailure(const QString& Why);

  TFrameContext FContext;
  TFormatSettings FSettings;
  std::unique_ptr<TCountDetails> FDetails;
  IMemDataSet FHistoryRows;
  bool FEditable = false;
  QWidget* FBar = nullptr;
  TJob<void> FExportJob;
  TJob<void> FPrintJob;
};

}  // namespace kvt
