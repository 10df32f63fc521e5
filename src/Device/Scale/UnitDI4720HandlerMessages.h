#pragma once
// How the program talks to the scale: command and response messages, the published
// device status, and TDI4720, the static operations every frame calls.
//
// A caller creates a TDI4720ResponseMessage addressed to itself and hands it to an
// operation of TDI4720; the operation posts a TDI4720CmdMessage (owning the response) to
// SID_DI4720, the scale protocol handler, which runs one command at a time and sends the
// response back, on the caller's thread, with its state set:
//
//   auto response = std::make_unique<TDI4720ResponseMessage>(GetID());
//   TDI4720::GetCount(5, std::move(response));
//   ...
//   void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& r) {
//     if (r.State() == csSuccess && r.Command() == cmdGetCount)
//       if (auto block = r.Count()) Store(block->ToCountResult(version));
//   }
//
// Operations that need a fact the handler has not learnt yet (device code, protocol
// mode) stack themselves on the operation that finds it out (see ResumeStacked).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitGUID.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "Device/Scale/UnitDI4720WritePlan.h"
#include "MessageSystem/UnitMessageSystem.h"

namespace kvt {

// The scale protocol handler's service: commands go here.
inline constexpr TGUID SID_DI4720{0x7F6EBB02, 0xB086, 0x4EC8, {0x85, 0x83, 0xE8, 0x52, 0x12, 0x2F, 0x18, 0x23}};

// ---- messages ---------------------------------------------------------------------------------

// The answer to one command. Its receiver is chosen by whoever creates it.
class TDI4720ResponseMessage : public TBaseMessage {
  KVT_MESSAGE(TDI4720ResponseMessage, TBaseMessage)
  TDI4720ResponseMessage() noexcept = default;
  explicit TDI4720ResponseMessage(const TGUID& Receiver) noexcept : TBaseMessage(Receiver) {}

  TDI4720CommandState FState = csInProcess;
  TDi4720Command FCommand = cmdVersionSoftware;
  double FVersion = 0;                  // firmware version, table date, or device code
  TDI4720Display FDisplay{};
  TCountRecord4720Live FCount{};
  TRefBankRecordLive FRefBank{};
  std::vector<uint8_t> FData;
  uint16_t FStart = 0;                  // scale address of FData
  IMemDataSet FDataset;                 // shared by clones
  // A request waiting for this response's answer (see TDI4720::ResumeStacked): the
  // operation to run again, and the caller's response it answers. Set on responses that
  // the handler sends to itself.
  std::optional<TDi4720Command> FStackedCommand;
  TOwned<TDI4720ResponseMessage> FStackedResponse;
  // A download's progress, on the copies of its response sent while it runs (state
  // csInProcess): reads done and reads in all. A weight table's total is an estimate
  // until its regular entries are in (the package entries are sized by them).
  uint16_t FBlocksDone = 0;
  uint16_t FBlocksTotal = 0;
  // The answer of a weight-table write that failed after a memory write had gone on the
  // line: the table in the scale may be partly old and partly new (FBlocksDone writes
  // were acknowledged).
  bool FIncomplete = false;
  // Free for the receiver's own bookkeeping (the handler tags the reads of a download);
  // copied by Clone.
  int32_t FTag = 0;

  TDI4720CommandState State() const noexcept { return FState; }
  TDi4720Command Command() const noexcept { return FCommand; }
  double Version() const noexcept { return FVersion; }
  uint16_t Start() const noexcept { return FStart; }
  const std::vector<uint8_t>& Data() const noexcept { return FData; }
  const TDI4720Display& Display() const noexcept { return FDisplay; }
  const TCountRecord4720Live& CountLine() const noexcept { return FCount; }
  const TRefBankRecordLive& RefBank() const noexcept { return FRefBank; }
  const IMemDataSet& DataSet() const noexcept { return FDataset; }
  bool IsStacked() const noexcept { return FStackedCommand.has_value(); }
  // The stored count when this is the successful answer of a count download.
  std::optional<TCountBlock4720> Count() const;

  // Sets the state (and the command) and hands the response to the bus; does nothing
  // without a response.
  static void Answer(std::unique_ptr<TDI4720ResponseMessage> Response, TDI4720CommandState State);
  static void Answer(std::unique_ptr<TDI4720ResponseMessage> Response, TDi4720Command Command,
                     TDI4720CommandState State);
};

// One command for the scale protocol handler. It owns its response until the handler
// takes it; destroying the command frees a response it still owns.
class TDI4720CmdMessage : public TBaseMessage {
  KVT_MESSAGE(TDI4720CmdMessage, TBaseMessage)
  TDI4720CmdMessage() noexcept : TBaseMessage(SID_DI4720) {}

  TDi4720Command FCommand = cmdVersionSoftware;
  TOwned<TDI4720ResponseMessage> FResponse;
  TDI4720Key FKey = kMENU;
  std::vector<uint8_t> FData;
  uint16_t FLength = 0;
  uint16_t FStart = 0;                  // a scale address
  // cmdWriteWeightTable: the writes, and the CC option set before them on a 4720.
  std::optional<TWritePlan> FWritePlan;
  bool FEnableCC = false;

  TDi4720Command Command() const noexcept { return FCommand; }
  TDI4720ResponseMessage* ResponseMessage() const noexcept { return FResponse.get(); }
  const std::vector<uint8_t>& Data() const noexcept { return FData; }
  TDI4720Key Key() const noexcept { return FKey; }
  uint16_t Start() const noexcept { return FStart; }
  uint16_t Length() const noexcept { return FLength; }

  // Sets the owned response's state, sends it and gives it up (nothing without one).
  void SendResponse(TDI4720CommandState State);
  // The owned response, given up.
  std::unique_ptr<TDI4720ResponseMessage> TakeResponse() noexcept { return FResponse.release(); }
};

// ---- device status ------------------------------------------------------------------------------

struct TDI4720Status {
  TDI4720MachineState MachineState = msDisconnected;
  uint32_t DeviceCode = 0;  // 0: not yet known; else 4700, 4710 or 4720
  TProtocolMode ProtocolMode = pmUnknown;
  std::string LastCommand;
  friend bool operator==(const TDI4720Status&, const TDI4720Status&) = default;
};

// The scale's status as the protocol handler last published it. The handler writes;
// every thread reads. The three numbers are single atomic words; the text and a whole
// snapshot are read under a lock, so a reader never sees half a string.
class TDI4720DeviceStatus {
public:
  TDI4720DeviceStatus() = delete;
  static TDI4720Status Snapshot();
  static TDI4720MachineState MachineState() noexcept;
  static uint32_t DeviceCode() noexcept;
  static TProtocolMode ProtocolMode() noexcept;
  static std::string LastCommand();

  static void SetMachineState(TDI4720MachineState Value);
  static void SetDeviceCode(uint32_t Value);
  static void SetProtocolMode(TProtocolMode Value);
  static void SetLastCommand(std::string_view Value);
  static void Publish(const TDI4720Status& Value);
  // Back to the state before any connection: disconnected, code 0, mode unknown, no text.
  static void Reset();
};

// ---- the scale operations -------------------------------------------------------------------------

// Static operations through which every component talks to the scale; callable from any
// thread, each returns at once without pausing the calling thread. "Post": set the
// response's command, send a TDI4720CmdMessage owning it to SID_DI4720.
class TDI4720 {
public:
  using TResponse = std::unique_ptr<TDI4720ResponseMessage>;
  TDI4720() = delete;

  static void GetSoftwareVersion(TResponse Response);
  static void GetWeightTableVersion(TResponse Response);
  static void GetDisplay(TResponse Response);
  static void Lock(TResponse Response);
  static void Unlock(TResponse Response);
  static void ClearCount(TResponse Response);
  static void ClearCurrentCount(TResponse Response);
  static void Reset(TResponse Response);
  static void LiveCountStart(TResponse Response);
  static void LiveCountStop(TResponse Response);
  static void ResetState(TResponse Response);
  static void KeyPress(TDI4720Key Key, TResponse Response);
  // Reads Length bytes at Start (at most 247 in practice).
  static void GetData(uint16_t Start, uint8_t Length, TResponse Response);
  // Writes Data at Start (at most 55 bytes, within one 32 KiB half).
  static void SetData(uint16_t Start, std::vector<uint8_t> Data, TResponse Response);
  // Downloads the count in a slot; the response is required (an assertion).
  static void GetCount(TMSCountPosition Position, TResponse Response);
  // Downloads the weight table; the response is required and the device code must be
  // known (assertions).
  static void GetWeightTable(TResponse Response);
  // Ends the download that runs (count or weight table): it is answered with
  // csFailedCancelled and the scale is unlocked once the line is free. A weight-table
  // write stops after the write on the line and is answered csFailedCancelled once the
  // scale has acknowledged its unlock. The response, if any, is answered csSuccess, or
  // csFailedWrongState when neither runs.
  static void CancelDownload(TResponse Response = nullptr);
  // Writes the weight table as Plan says, in one command: on a 4720 first the CC option
  // (EnableCC or DisableCC), then each memory write as soon as the previous one is
  // acknowledged; progress copies (csInProcess) count the writes. The caller has locked
  // the scale and resets it after a success. A write that fails (refused, unanswered,
  // cancelled) unlocks the scale before it is answered; one cut by a lost connection is
  // answered csFailedNotConnected at once and the scale is unlocked as soon as it is back.
  // FIncomplete on a failed answer: the table in the scale may be partly written. The
  // response is required (an assertion).
  static void WriteWeightTable(TWritePlan Plan, bool EnableCC, TResponse Response);
  static void KeepLocked(bool Flag);
  // Answered at once with device code 4720 in the 4720 protocol; asked of the scale in
  // the 4700 protocol; stacked on GetSoftwareVersion while the protocol is unknown.
  static void GetHardwareID(TResponse Response);
  // A 49-byte memory read at the model's machine-data address (answered as cmdGetData);
  // stacked on GetHardwareID while the device code is unknown; csFailedOnDevice for a
  // device code without machine data.
  static void GetMachineData(TResponse Response);
  // Posted on a 4720; answered at once with csSuccess on a 4700 and a 4710; stacked on
  // GetHardwareID while the code is unknown; csFailedOnDevice for any other code.
  static void EnableCC(TResponse Response);
  static void DisableCC(TResponse Response);

  static TDI4720MachineState GetState() noexcept { return TDI4720DeviceStatus::MachineState(); }
  static uint32_t ConnectedDeviceCode() noexcept { return TDI4720DeviceStatus::DeviceCode(); }
  static TProtocolMode ProtocolMode() noexcept { return TDI4720DeviceStatus::ProtocolMode(); }
  // The last command text while the machine is busy, else empty.
  static std::string LastCommandDescription();
  static TKVTMemoryLayout GetMemoryLayout() noexcept { return MemoryLayoutOf(ConnectedDeviceCode()); }
  // 0x8031 + 1044 x Position (Position 0..29, an assertion otherwise).
  static uint16_t GetStartOfCount(TMSCountPosition Position);
  static IMemDataSet CreateCountDataset(TDateTime Timestamp) { return kvt::CreateCountDataset(Timestamp); }

  // The handler's side of stacking: called with a response it sent to itself. Returns
  // false when the response carries no stacked request. Otherwise the stacked request
  // is taken out of Carrier and resumed: when Carrier failed, the caller's response is
  // answered with Carrier's state; else the stacked operation runs again with the
  // caller's response. A fact that is still unknown then answers csFailedOnDevice
  // instead of stacking again, so a request never circles.
  static bool ResumeStacked(TDI4720ResponseMessage& Carrier);

  // Posts a command (the operations above are built on it).
  static void Post(TDi4720Command Command, TResponse Response, TDI4720Key Key = kMENU, std::vector<uint8_t> Data = {},
                   uint16_t Length = 0, uint16_t Start = 0);

};

}  // namespace kvt
