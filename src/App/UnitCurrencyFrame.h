#pragma once
// TfraCurrency: the scale's denomination weight table. The operator reads it from the scale
// (at once when the scale is there) or from a file (".mds" table file, ".bin" memory image
// or weight-table file), merges it with the region's official table, chooses the active
// currencies and denominations, sets calibrated weights and package contents, saves it to
// a file and writes it back to the scale.
//
// Left column: the status of the table, the currencies (multi-select, a check box each: all,
// none or some of the currency's denominations active), the CC option of the 4720, and two
// command bars ("[File]": Backup, Restore; "[Vardane_4720]": SaveToMS, LoadFromMS). Right:
// the denominations of the focused currency (one row per version) and, below, the details
// of the focused row (own calibration and package contents, editable).
//
// Talking to the scale: the frame is a GUI component (its own 250 ms pings tell it whether
// the scale is there) and calls TDI4720's operations with responses addressed to itself.
// Reading locks the scale, reads the machine data and the table, installs the table
// (merging it, with the scale kept locked while the operator answers) and unlocks. Writing
// checks the firmware against MinWriteVersions and builds the new image before the lock (a
// table that cannot be built, or whose entries would be left out, is refused or shown
// before anything happens), then locks, reads the table the scale holds, and hands the
// write plan of the changed bytes to the scale handler as one command; a success resets
// the scale. No failure after the lock leaves the scale locked: the handler unlocks after
// a failed write (once the scale is back when the line was lost), and the frame unlocks
// after anything else. A write that failed after its first block tells the operator the
// table on the scale is incomplete and offers to write it again.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/UnitBusy.h"
#include "App/UnitCurrencyMerge.h"
#include "App/UnitFrameContext.h"
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitGUID.h"
#include "MessageSystem/UnitMessageGUI.h"
#include "DataView/UnitDataView.h"

class QCheckBox;
class QLabel;

namespace kvt {

class TDataSetList;
class TDenom4720;
class TDI4720ResponseMessage;
class TModernBarButton;
class TPingMessage;

enum TCurrencyState : uint8_t { dcUnconnected, dcConnected, dcReadTable, dcWriteTable };

class TfraCurrency : public QWidget, public TGUIMessageTarget, public IBusy {
public:
  // Uses the context's GUI router (none: no scale), UI services and settings.
  TfraCurrency(QWidget* Owner, const TFrameContext& Context);
  ~TfraCurrency() override;

  // Busy while the table is read or written: leaving would abandon a locked scale.
  bool IsBusy() override;
  bool IsBusyClosing() override { return IsBusy(); }
  bool StopForClose(std::function<void()> Stopped) override;

  // Installs Data (a weight table, or none), merging it with the official table if asked.
  void SetData(IMemDataSet Data, TSetDataOptions Options);
  // Button states and the status text; starts the first read once the scale is there.
  void UpdateCommands();

  void ProcessPingMessage(TPingMessage& M);
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M);

  // The four commands.
  void DoBackup();
  void DoRestore();
  void DoSaveToMS();
  void DoLoadFromMS();

  TCurrencyState State() const noexcept { return FState; }
  bool NotSaved() const noexcept { return FNotSaved; }
  const IMemDataSet& Denominations() const noexcept { return FDenoms; }
  const TOfficialTable& Official() const noexcept { return FOfficial; }
  // Focuses the currency's row (and so shows its denominations).
  void FocusCurrency(std::string_view Currency);

  QLabel* lblStatus = nullptr;
  QLabel* lblDenominations = nullptr;
  QWidget* pnlSettings = nullptr;  // the CC option with its header; shown for a 4720
  QCheckBox* cbCCChecques = nullptr;
  TModernBarButton* FSaveToFile = nullptr;
  TModernBarButton* FLoadFromFile = nullptr;
  TModernBarButton* FSaveToDevice = nullptr;
  TModernBarButton* FLoadFromDevice = nullptr;
  TDataSetList* FCurrencyList = nullptr;
  TDataSetList* FDenomList = nullptr;
  TDataSetList* FDetailList = nullptr;

private:
  // What the frame waits for from the scale.
  enum class TStep : uint8_t { None, Lock, MachineData, Download, Unlock, Version, HardwareID, Write, Reset };

  void BuildLayout();
  void BuildGrids(QWidget* Currencies, QWidget* Denominations, QWidget* Details);
  void BuildCurrencies();
  void BuildDenomView();
  IMemDataView MakeDenomView();
  void ShowDetails();
  void CurrencyFocused();
  void CurrencyChecked(TMemRecord* Rec);
  void DenominationChecked(TMemRecord* Rec);
  void DetailEdited(TMemRecord* Rec, int Column);
  // The text of a detail row: the denomination and its version (Kind 1 or 2), or the package.
  QString DetailDescription(int Kind) const;
  // The currency's check box from its denominations: checked, unchecked, or null (mixed).
  void UpdateCurrencyCheck(const std::string& Currency);
  // The denomination a row of the denomination grid shows, and the row's version.
  TDenom4720* DenomOf(TMemRecord* Row) const;
  // Writes every pending active flag into its key (the keys change; the rows follow).
  void ApplyPendingActive();
  QString StatusWithProgress() const;
  void SetBaseStatus(TSetDataOptions Options);

  // Scale exchange.
  std::unique_ptr<TDI4720ResponseMessage> Request(TStep Step);
  void ContinueWrite(bool AskedModel);
  bool BuildImageForWrite();
  void WriteTable(const TDI4720ResponseMessage& Read);
  void TableRead(TDI4720ResponseMessage& M);
  void ExchangeFailed(const TDI4720ResponseMessage& M);
  void WriteFailed(const TDI4720ResponseMessage& M);
  // Ends the exchange in State; runs what waits for the stop.
  void Finish(TCurrencyState State);
  void Unlock();
  bool Ask(const QString& Text);
  void Tell(const QString& Text);

  TFrameContext FContext;
  TGUID FID;
  TGUID FPingID;
  bool FAttached = false;
  TCurrencyState FState = dcUnconnected;
  TStep FStep = TStep::None;
  int32_t FTag = 0;          // tag of the response awaited
  bool FLocked = false;      // this frame locked the scale and has not seen it unlocked
  bool FUnlockWhenBack = false;
  bool FWriteWhenBack = false;
  int FProgressDone = 0, FProgressTotal = 0;
  std::function<void()> FStopped;  // a close waits for the exchange to stop

  TOfficialTable FOfficial;
  IMemDataSet FDenoms;
  IMemDataSet FDenom2;       // "DenomView": one row per denomination and version
  IMemDataView FDenomView;
  IMemDataSet FDenomTypes;
  IMemDataSet FCurrency;     // "Currencies"
  IMemDataView FCurrencyView;
  IMemDataSet FDetails;
  IMemDataView FDetailView;
  std::vector<uint8_t> FData;            // the image last read from the scale
  std::vector<uint8_t> FGeneratedData;   // the image to write
  std::vector<uint8_t> FMachineData;
  double FFirmware = 0;
  bool FCCKnown = false;     // the CC option was read from the scale or chosen
  std::string FCurrencyActive;
  bool FDoNotRecurse = false;
  QString FBaseStatus;
  QString FShownStatus;
  bool FNotSaved = false;
  bool FAutoLoaded = false;
};

}  // namespace kvt
