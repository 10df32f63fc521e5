#pragma once
// TfraCountOverview: where counts are reviewed. Two lists over the stored counts: the counts
// waiting for approval (view, approve, delete; comment and user edited in place) and the
// approved counts of a period, narrowed by a search (view, export, print, the total of the
// checked ones). While it is shown it also downloads the counts stored in the scale's memory
// (TCountDownload) and keeps the user on the frame until the scale is unlocked again.
//
// Nothing long runs on the GUI thread: the lists are read without DETAILS by a store of the
// frame's own on a worker (TStoreReader), and so are the searches of the serial numbers and
// users; a count's details are read when it is viewed, exported or printed. The rules (the
// periods, the search, the checks and their total) are in UnitCountOverviewLogic.
//
// The store's "COUNT" events (this desk's writes, other desks' on a shared database, the
// intake's stored counts) reload the lists after the writer's call has returned; checks are
// kept by count ID across every reload and search.

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitBusy.h"
#include "App/UnitCountOverviewLogic.h"
#include "App/UnitFrameContext.h"
#include "DataSet/UnitFormat.h"
#include "DataView/UnitDataView.h"
#include "MessageSystem/UnitMessageGUI.h"
#include "MessageSystem/UnitMessageTimer.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace kvt {

class TCountDownload;
class TDataSetList;
class TfraCountDetails;
class TDI4720ResponseMessage;
class TLumoDateEdit;
class TModernBar;
class TModernBarButton;
class TMSDatabase4720;
class TStoreReader;

class TfraCountOverview : public QWidget, public TGUIMessageTarget, public IBusy {
public:
  using TTodaySource = std::function<TDateTime()>;

  // Uses the context's store, intake, router, UI services and settings; without a store the
  // lists stay empty, without a router and an intake nothing is downloaded.
  TfraCountOverview(QWidget* Owner, const TFrameContext& Context);
  ~TfraCountOverview() override;

  // True (after telling the user) while the scale is locked by the download.
  bool IsBusy() override;

  // The date and number formats of the period and the total (by default the user's locale);
  // the period is applied again.
  void SetFormatSettings(const TFormatSettings& Settings);
  // Where "today" comes from (the local clock unless a test sets another); the period is
  // applied again.
  void SetTodaySource(TTodaySource Source);

  // ---- what the frame shows (for tests and the support desk's status)
  // The counts the lists show, in their order.
  std::vector<int32_t> WaitingIDs() const;
  std::vector<int32_t> ApprovedIDs() const;
  // The checked counts of each list, in their order.
  std::vector<int32_t> CheckedWaitingIDs() const;
  std::vector<int32_t> CheckedApprovedIDs() const;
  // A reload or a search is running (their results are not shown yet).
  bool Loading() const;
  // The number of lists read since the frame was made.
  int LoadCount() const noexcept { return FLoads; }
  // The period's WHEN bounds.
  const TWhenRange& Period() const noexcept { return FPeriod; }

  // ---- events of the form (also what tests and keys call)
  void cmbRangeMethodChange();
  void DatesChanged();
  void edSearchChange();
  void tmrRefreshFilterTimer();
  void pnlCommandsAproveDblClick();
  void pnlToBeApprovedHeaderDblClick();
  void DoApprove();
  void DoDelete();
  // The focused count of the list of counts waiting (Waiting) or of the approved counts, in
  // the count details laid over the frame until they are closed.
  void DoView(bool Waiting);
  // The checked approved counts: their rows as the list shows them, to a file the export
  // options choose; their details, one after the other, on paper.
  void DoExport();
  void DoPrint();
  // The details shown by View (null when closed), the export and the print started last.
  TfraCountDetails* DetailsView() const noexcept;
  const TJob<void>& ExportJob() const noexcept { return FExportJob; }
  const TJob<void>& PrintJob() const noexcept { return FPrintJob; }
  // Reads the lists again (a running read is followed by one more).
  void Reload();

  void ProcessPingMessage(TPingMessage& M);

  QLabel* lblToBeApproved = nullptr;
  QWidget* pnlNew = nullptr;
  QWidget* pnlCommandsAprove = nullptr;
  QLabel* lblCounts = nullptr;
  QWidget* pnlCommands = nullptr;
  QComboBox* cmbRangeMethod = nullptr;
  TLumoDateEdit* dtpReportFrom = nullptr;
  TLumoDateEdit* dtpReportTo = nullptr;
  QLineEdit* edSearch = nullptr;
  QLineEdit* edTotalSum = nullptr;
  QTimer tmrRefreshFilter;
  TModernBar* FApproveBar = nullptr;
  TModernBarButton* FViewAppr = nullptr;
  TModernBarButton* FApprove = nullptr;
  TModernBarButton* FDelete = nullptr;
  TModernBar* FCountsBar = nullptr;
  TModernBarButton* FView = nullptr;
  TModernBarButton* FExport = nullptr;
  TModernBarButton* FPrint = nullptr;
  TDataSetList* FCountsListNew = nullptr;
  TDataSetList* FCountsListDone = nullptr;
  // The scale's download (null without a router or an intake).
  TCountDownload* Download() const noexcept { return FDownload.get(); }

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  QWidget* MakeCommandsPanel();
  void MakeGrids();
  IMemDataView MakeView(const IMemDataSet& Data, bool Waiting);
  void ShowLists(IMemDataSet Data);
  void RefreshApproved();
  void FillPeriods();
  void CountsChanged(TMSDatabase4720* Sender, std::string_view Event);
  void UsersChanged(TMSDatabase4720* Sender, std::string_view Event);
  void LoadUsers();
  void CheckChanged(TDataSetList& Grid, TMemRecord* Rec);
  void UpdateButtons();
  void ShowTotal();
  void ChangeStatus(int32_t Status);
  void WriteEdit(TMemRecord* Rec, int Column);
  void ShowApproveHeader(const QString& State);
  void StartDownload();
  void RunSearch(const QString& Text);

  TFrameContext FContext;
  TFormatSettings FFormat;
  TTodaySource FToday;
  TGUID FID;
  TGUID FPingID;
  std::shared_ptr<TStoreReader> FReader;
  std::unique_ptr<TCountDownload> FDownload;
  IMemDataSet FCountsData;
  IMemDataSet FUsers;
  std::unique_ptr<TCountListFields> FFields;
  IMemDataView FCountsViewNew;
  IMemDataView FCountsViewDone;
  TCheckedCounts FChecked;
  TCountSearch FSearch;
  QString FSearchShown;     // the text FSearch holds
  QString FSearchPending;   // the text of the search box
  TWhenRange FPeriod;
  TJob<IMemDataSet> FLoadJob;
  bool FReloadAgain = false;
  TJob<std::pair<std::vector<int32_t>, std::vector<int32_t>>> FSearchJob;
  QPointer<TfraCountDetails> FDetailsView;
  TJob<void> FExportJob;
  TJob<void> FPrintJob;
  bool FEventsRegistered = false;
  int FLoads = 0;
};

}  // namespace kvt
