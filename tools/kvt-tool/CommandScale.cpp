// kvt-tool scale: talks to the money-counting scale the way the application does, through
// the serial port service and the scale protocol handler, which find the scale by its USB
// identity (04D8:000A or 000B) among the machine's ports and the declared ones.
//
//   kvt-tool scale info [--json]              device code, protocol, versions, hardware id, port
//   kvt-tool scale display [--json]           the four display texts and the item type
//   kvt-tool scale counts [--slot N] [--json] the stored counts as count datasets
//   kvt-tool scale live --seconds S           one JSON line per live-count packet; Ctrl+C stops it
//   kvt-tool scale weights --out FILE         the weight table: .bin image, .mds table, .json
//   kvt-tool scale write-weights FILE         writes a table's changed bytes, then restarts the scale
//   kvt-tool scale lock|unlock|clear-count|clear-current|reset|machine-data|key NAME
//
// --timeout SECONDS (default 10) bounds finding the scale and each answer; when no scale
// answers the tool says so in one line, with the port and the reason when the scale's port
// could not be opened, and exits with 1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "CountText.h"
#include "DatasetJson.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "Platform/UnitFileDescriptor.h"
#include "Platform/UnitQuitSignals.h"
#include "PortFailure.h"
#include "ToolCommands.h"
#include "ToolCommon.h"
#include "WeightTables.h"

namespace kvt::tool {

namespace {

using namespace std::chrono_literals;
using TResponse = std::unique_ptr<TDI4720ResponseMessage>;
using TScaleAnswer = std::unique_ptr<TDI4720ResponseMessage>;
using json = nlohmann::ordered_json;

// What a failed request means to the user; the state's name goes to the log (and with
// --verbose to stderr).
const char* StateWords(TDI4720CommandState State) {
  switch (State) {
    case csInProcess: return "it is still in progress";
    case csSuccess: return "done";
    case csFailedOnDevice: return "the scale refused it";
    case csFailedWrongState: return "the scale is busy with another request";
    case csFailedNotConnected: return "the scale is not connected";
    case csFailedData: return "the scale's answer could not be read";
    case csFailedNoAnswer: return "the scale did not answer";
    case csFailedCancelled: return "it was cancelled";
  }
  return "it failed";
}

// Receives the scale's answers on the main thread; a download's progress reports (state
// csInProcess) are counted apart and handed to OnProgress.
class TScaleToolCaller : public TMessageHandler {
public:
  TScaleToolCaller() { KVT_PROCESS(DI4720ResponseMessage); }
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
    if (M.State() == csInProcess) {
      ++FProgressReports;
      if (OnProgress) OnProgress(M);
    } else {
      FAnswers.emplace_back(static_cast<TDI4720ResponseMessage*>(M.Clone().release()));
    }
    FArrived.Signal();
  }
  std::function<void(const TDI4720ResponseMessage&)> OnProgress;  // main thread only
  int FProgressReports = 0;
  // Readable once an answer has arrived, so the main thread waits rather than polls.
  const platform::TEventFd& Arrived() const { return FArrived; }
  // The answers that arrived since the last call, in order.
  std::vector<TScaleAnswer> Take() { return std::exchange(FAnswers, {}); }

private:
  std::vector<TScaleAnswer> FAnswers;  // main thread only
  platform::TEventFd FArrived;
};

struct TScaleOptions {
  int Timeout = 10;
  bool Json = false;
  bool Progress = false;  // downloads print "done/total" reads on stderr
};

// The serial port service and the scale handler, started for one subcommand; the
// framework's shutdown ends them.
class TScaleSession {
public:
  explicit TScaleSession(const TScaleOptions& Options) : FTimeout(std::chrono::seconds(Options.Timeout)) {
    StartSerialService();
    TDI4720HandlerOptions handler;
    handler.ConnectDelay = 100ms;
    FHandler = StartDI4720Handler(std::move(handler));
    FCaller = TMessageHandler::CreateAndAttach<TScaleToolCaller>(MessageSystem().MainThreadEndPoint());
    MessageSystem().AddMessageHandler(FCaller);
    if (!Wait([] { return TDI4720::GetState() == msReady; }, FTimeout, 10ms)) throw TUserError(NotFoundText());
  }

  // Runs an operation and returns its answer; a failure (other than AlsoAccepted) or
  // silence is the user's error.
  TScaleAnswer Ask(const std::function<void(TResponse)>& Operation, const char* What,
                   TDI4720CommandState AlsoAccepted = csSuccess) {
    Operation(std::make_unique<TDI4720ResponseMessage>(FCaller->GetID()));
    TScaleAnswer answer;
    Wait(
        [&] {
          for (TScaleAnswer& a : FCaller->Take()) answer = std::move(a);
          return answer != nullptr;
        },
        FTimeout);
    if (!answer) throw TUserError(Format("the scale did not answer %s within %d s", What, int(FTimeout.count())));
    if (answer->State() != csSuccess && answer->State() != AlsoAccepted) {
      TLogging::LogMessage(llNormal, lcWarning, "kvt-tool: %s failed: %s", std::string(What),
                           std::string(CommandStateName(answer->State())));
      throw TUserError(Format("%s failed: %s", What, StateWords(answer->State())));
    }
    return answer;
  }

  // A download: Ctrl+C (or SIGTERM) cancels it, which leaves the scale unlocked and ends
  // the command; with Progress each read is reported on stderr. The time-out counts from
  // the last sign of progress, as a weight table may take longer than one answer.
  TScaleAnswer Download(const std::function<void(TResponse)>& Operation, const char* What, bool Progress) {
    TScaleAnswer answer = Track(Operation, What, Progress, "reads");
    if (answer->State() == csFailedCancelled) throw TUserError(Format("%s cancelled", What));
    if (answer->State() != csSuccess) throw TUserError(Format("%s failed: %s", What, CommandStateName(answer->State())));
    return answer;
  }

  // Runs a download or a write to its answer, whatever its state (Download above).
  TScaleAnswer Track(const std::function<void(TResponse)>& Operation, const char* What, bool Progress,
                     const char* Steps) {
    const platform::TEventFd& quit = platform::QuitSignalDescriptor();
    quit.Consume();
    struct TRestore {
      TScaleToolCaller& Caller;
      ~TRestore() {
        Caller.OnProgress = nullptr;
        platform::RestoreDefaultQuitSignals();
      }
    } restore{*FCaller};
    if (Progress)
      FCaller->OnProgress = [What, Steps](const TDI4720ResponseMessage& R) {
        std::cerr << "kvt-tool: " << What << ": " << R.FBlocksDone << "/" << R.FBlocksTotal << " " << Steps << "\n";
      };
    Operation(std::make_unique<TDI4720ResponseMessage>(FCaller->GetID()));
    TScaleAnswer answer;
    bool cancelled = false;
    for (;;) {
      const int reports = FCaller->FProgressReports;
      const bool moved = Wait(
          [&] {
            for (TScaleAnswer& a : FCaller->Take()) answer = std::move(a);
            if (!cancelled && quit.Consume() != 0) {
              cancelled = true;
              TDI4720::CancelDownload();
            }
            return answer != nullptr || FCaller->FProgressReports != reports;
          },
          FTimeout);
      if (answer || !moved) break;
    }
    if (!answer) throw TUserError(Format("the scale did not answer %s within %d s", What, int(FTimeout.count())));
    return answer;
  }

  TScaleToolCaller& Caller() { return *FCaller; }
  std::string PortPath() const {
    return platform::TPortNumbers::Global().PathOf(FHandler->ConnectedPort()).value_or("");
  }

  // Serves the main thread's messages until Condition holds or the time is up, looking
  // again after every answer and at least every Poll.
  bool Wait(const std::function<bool()>& Condition, std::chrono::milliseconds Limit,
            std::chrono::milliseconds Poll = 100ms) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      AlertableWait({FCaller->Arrived().Fd()}, std::min(left, Poll));
      FCaller->Arrived().Consume();
    }
    return true;
  }

private:
  // Why no scale became ready: the port the search found but could not open, and why;
  // else that none answered.
  std::string NotFoundText() const {
    const TDI4720Handler::TConnectFailure failure = FHandler->LastConnectFailure();
    if (failure.Error != 0)
      return PortOpenFailureText(
          "the scale's",
          platform::TPortNumbers::Global().PathOf(failure.Port).value_or(Format("number %d", failure.Port)),
          failure.Error);
    return Format("no scale answered within %d s (looked for USB 04D8:000A/000B among the serial ports and the "
                  "declared ports)",
                  int(FTimeout.count()));
  }

  std::chrono::seconds FTimeout;
  TRef<TDI4720Handler> FHandler;
  TRef<TScaleToolCaller> FCaller;
};

std::string VersionText(double Version) { return Format("%.2f", Version); }
std::string DateText(TDateTime Value) { return IsoMoment(Value); }

// JSON in the order the fields are given.
void PrintOrdered(const json& Value, bool Compact = false) {
  std::cout << (Compact ? Value.dump() : Value.dump(2)) << '\n' << std::flush;
}

void PrintFields(const json& Fields, bool Json) {
  if (Json) return PrintOrdered(Fields);
  for (const auto& [key, value] : Fields.items())
    std::cout << key << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
  std::cout << std::flush;
}

json DisplayJson(const TDI4720Display& D) {
  return {{"count", D.GetCountText()},     {"value", D.GetValueText()}, {"message", D.GetMessageText()},
          {"total", D.GetTotalText()},     {"currency", D.GetCurrText()},
          {"item_type", ItemTypeName(uint8_t((D.Symbols.Value() >> 20) & 0x0F))}};
}

// One live-count response as a JSON line.
json LiveJson(const TDI4720ResponseMessage& R) {
  json line = {{"command", CommandName(R.Command())}, {"state", CommandStateName(R.State())}};
  switch (R.Command()) {
    case cmdDisplay: line.update(DisplayJson(R.Display())); break;
    case cmdCountLine: {
      const TCountRecord4720Live& c = R.CountLine();
      // The names of a stored count's line; `total` is the count's running sum so far.
      const int64_t denom = c.DenomValue.Value(), pieces = c.Count.Value(), package = c.Content.Value();
      line.update(json{{"type", ItemTypeName(c.Typ)},
                       {"currency", c.Currency()},
                       {"denom", denom},
                       {"count", pieces},
                       {"package_count", package},
                       {"value", LineAmount(denom, pieces, package)},
                       {"version", c.Version},
                       {"total", c.SubTotal.Value()}});
      break;
    }
    case cmdRefBank:
      line.update(json{{"reference", R.RefBank().Reference.Value()}, {"bank", R.RefBank().Bank.Value()},
                       {"currency", R.RefBank().Currency()}});
      break;
    default: break;
  }
  return line;
}

// ---- subcommands --------------------------------------------------------------------------------------

int Info(const TScaleOptions& O) {
  TScaleSession scale(O);
  const TScaleAnswer software = scale.Ask(TDI4720::GetSoftwareVersion, "the software version");
  const TScaleAnswer hardware = scale.Ask(TDI4720::GetHardwareID, "the hardware id");
  // A table without a valid date (one never dated holds six zero bytes) answers
  // csFailedData: the scale is fine, and the table's date is shown empty.
  const TScaleAnswer table = scale.Ask(TDI4720::GetWeightTableVersion, "the weight-table version", csFailedData);
  PrintFields({{"device_code", TDI4720::ConnectedDeviceCode()},
               {"protocol_mode", ProtocolModeName(TDI4720::ProtocolMode())},
               {"software_version", VersionText(software->Version())},
               {"weight_table_version", DateText(table->State() == csSuccess ? table->Version() : 0)},
               {"hardware_id", int(hardware->Version())},
               {"port", scale.PortPath()}},
              O.Json);
  return exitOk;
}

int Display(const TScaleOptions& O) {
  TScaleSession scale(O);
  PrintFields(DisplayJson(scale.Ask(TDI4720::GetDisplay, "the display")->Display()), O.Json);
  return exitOk;
}

int Counts(const TScaleOptions& O, int Slot, bool Raw) {
  TScaleSession scale(O);
  const double firmware = scale.Ask(TDI4720::GetSoftwareVersion, "the software version")->Version();
  // A slot beyond the stored counts holds what an earlier count or nothing left there:
  // no count to show.
  const TScaleAnswer machine = scale.Ask(TDI4720::GetMachineData, "the machine data");
  const int stored = std::min<int>(TDI4720MachineData::FromBytes(machine->Data()).SummaryCount, MSCountPositionCount);
  if (Slot >= stored)
    throw TUserError(stored == 0 ? Format("slot %d is empty: the scale holds no counts", Slot)
                                 : Format("slot %d is empty: the scale holds %d count%s (slots 0 to %d)", Slot, stored,
                                          stored == 1 ? "" : "s", stored - 1));
  std::vector<int> slots;
  if (Slot >= 0) {
    slots.push_back(Slot);
  } else {
    for (int i = 0; i < stored; ++i) slots.push_back(i);
  }
  if (slots.empty() && !O.Json) std::cout << "no counts stored\n";
  json all = json::array();
  for (int slot : slots) {
    const TScaleAnswer answer = scale.Download([slot](TResponse r) { TDI4720::GetCount(slot, std::move(r)); },
                                               "the count download", O.Progress);
    const IMemDataSet count = answer->Count()->ToCountResult(firmware);
    if (O.Json) {
      json entry = {{"slot", slot}};
      if (Raw)
        entry["count"] = DataSetToJson(count);
      else
        entry.update(CountJson(count));
      all.push_back(std::move(entry));
    } else if (Raw) {
      std::cout << "Slot " << slot << ":\n" << FormatDataSetJson(DataSetToJson(count)) << '\n';
    } else {
      std::cout << "Slot " << slot << ": ";
      PrintCountTable(count, std::cout);
    }
  }
  if (O.Json) PrintOrdered(all);
  std::cout << std::flush;
  return exitOk;
}

// A copy the live count sends for one packet; anything else is its end (an error packet,
// a packet of an unknown kind, the scale unplugged, the start refused).
bool IsLivePacket(const TDI4720ResponseMessage& R) {
  switch (R.Command()) {
    case cmdDisplay:
    case cmdCountLine:
    case cmdRefBank:
    case cmdClearCurrentCount: return true;
    default: return false;
  }
}

// Why the live count ended before its time, in one line.
std::string LiveEndText(const TDI4720ResponseMessage& R) {
  if (R.Command() == cmdLiveCountError) {
    const int code = R.Data().size() == 2 ? R.Data()[0] | (R.Data()[1] << 8) : 0;
    return Format("the scale ended the live count with error %d (0x%4.4X)", code, code);
  }
  switch (R.State()) {
    case csFailedNotConnected: return "the live count ended: the scale was disconnected";
    case csFailedOnDevice: return "the live count ended: the scale sent a packet of an unknown kind and was stopped";
    default: return Format("the live count failed: %s", StateWords(R.State()));
  }
}

// Prints each packet as one JSON line until the time is up or Ctrl+C (SIGTERM) comes, then
// stops the live count, so the scale is not left counting live. A live count that ends by
// itself is one line on stderr and exit code 1; its end is never printed as a packet.
int Live(const TScaleOptions& O, double Seconds) {
  TScaleSession scale(O);
  const platform::TEventFd& quit = platform::QuitSignalDescriptor();
  quit.Consume();
  struct TQuitRestored {
    ~TQuitRestored() { platform::RestoreDefaultQuitSignals(); }
  } restored;
  // The live count answers with a copy of its response for every packet.
  TDI4720::LiveCountStart(std::make_unique<TDI4720ResponseMessage>(scale.Caller().GetID()));
  TScaleAnswer end;
  scale.Wait(
      [&] {
        for (TScaleAnswer& a : scale.Caller().Take()) {
          if (end) break;
          if (IsLivePacket(*a)) PrintOrdered(LiveJson(*a), true);
          else end = std::move(a);
        }
        return end != nullptr || quit.Consume() != 0;
      },
      std::chrono::milliseconds(int64_t(Seconds * 1000)));
  if (end) {
    TLogging::LogMessage(llNormal, lcWarning, "kvt-tool: the live count ended: %s %s",
                         std::string(CommandName(end->Command())), std::string(CommandStateName(end->State())));
    throw TUserError(LiveEndText(*end));
  }
  scale.Ask(TDI4720::LiveCountStop, "the live-count stop");
  return exitOk;
}

// JSON keeps the request's and the state's names for scripts; text says it in words.
void PrintDone(const TScaleAnswer& Answer, const char* What, const json& Extra, bool Json) {
  if (!Json) {
    std::cout << What << ": " << StateWords(Answer->State()) << '\n' << std::flush;
    return;
  }
  json fields = {{"command", CommandName(Answer->Command())}};
  fields.update(Extra);
  fields["state"] = CommandStateName(Answer->State());
  PrintOrdered(fields);
}

int Simple(const TScaleOptions& O, void (*Operation)(TResponse), const char* What) {
  TScaleSession scale(O);
  PrintDone(scale.Ask(Operation, What), What, json::object(), O.Json);
  return exitOk;
}

int Key(const TScaleOptions& O, const std::string& Name) {
  const std::optional<TDI4720Key> key = KeyByName(Name);
  if (!key) throw TUsageError("unknown key: " + Name + " (kMENU, kOK, kCLR, ... or MENU, OK, CLR, ...)");
  TScaleSession scale(O);
  const TScaleAnswer answer = scale.Ask([&](TResponse r) { TDI4720::KeyPress(*key, std::move(r)); }, "the key press");
  PrintDone(answer, (std::string("the key press ") + KeyName(*key)).c_str(), {{"key", KeyName(*key)}}, O.Json);
  return exitOk;
}

int MachineData(const TScaleOptions& O) {
  TScaleSession scale(O);
  const TScaleAnswer answer = scale.Ask(TDI4720::GetMachineData, "the machine data");
  const TDI4720MachineData m = TDI4720MachineData::FromBytes(answer->Data());
  PrintFields({{"device_code", TDI4720::ConnectedDeviceCode()},
               {"address", Format("%4.4X", answer->Start())},
               {"stored_counts", m.SummaryCount},
               {"serial", m.Serial.Value()},
               {"status", m.Status.Value()},
               {"version", m.Version.Value()},
               {"operating_hours", m.OnTime.Value()},
               {"power_ups", m.PowerUP.Value()},
               {"discharges", m.DisChrg.Value()},
               {"cc_enabled", m.CCEnabled()}},
              O.Json);
  return exitOk;
}

int Weights(const TScaleOptions& O, const std::string& Out) {
  CheckOutputPath(Out);  // before a download of seconds
  TScaleSession scale(O);
  // The table's layout depends on the model.
  scale.Ask(TDI4720::GetHardwareID, "the hardware id");
  const TScaleAnswer answer = scale.Download(TDI4720::GetWeightTable, "the weight-table download", O.Progress);
  const IMemDataSet& table = answer->DataSet();
  try {
    if (EndsWith(Out, ".bin")) WriteBytesToFile(Out, answer->Data());
    else if (EndsWith(Out, ".json")) WriteAnsiStringToFile(Out, FormatDataSetJson(DataSetToJson(table)));
    else SaveDataSetToFile(table, Out);
  } catch (const std::exception& e) {
    throw TUserError(Out + ": " + e.what());
  }
  // The table's date is named as `scale info` names it; the keys of the table file
  // itself are the dataset's own (its JSON form), which this summary does not touch.
  PrintFields({{"region", table->GetName()},
               {"weight_table_version", DateText(answer->Version())},
               {"entries", table->GetRecordCount()},
               {"device_code", TDI4720::ConnectedDeviceCode()},
               {"file", Out}},
              O.Json);
  return exitOk;
}

// ---- writing the weight table ------------------------------------------------------------------

struct TWriteOptions {
  std::string File;
  bool AllowLoss = false;
  std::string CC;  // "on", "off", or empty: as the scale has it
};

// The image of Table for the connected model, refused (before the scale is locked) when it
// cannot be built or leaves entries out without AllowLoss.
TDenom4720Image ImageToWrite(const IMemDataSet& Table, uint32_t DeviceCode, const TWriteOptions& W) {
  TDenom4720Image image;
  try {
    image = TDenom4720::BuildImage(Table, Table->GetTimestamp(), DeviceCode);
  } catch (const EDenom4720Error& e) {
    throw TUserError(Format("%s cannot be written to the %d: %s; nothing written", W.File, DeviceCode, e.what()));
  }
  const std::vector<std::string> lost = LostInImage(Table, image);
  for (const std::string& entry : lost)
    std::cerr << "kvt-tool: left out of the " << DeviceCode << " image: " << entry << '\n';
  if (!lost.empty() && !W.AllowLoss)
    throw TUserError(Format("%d entries of the table do not fit the %d; nothing written (--allow-loss writes it "
                            "without them)",
                            lost.size(), DeviceCode));
  return image;
}

// Unlocks the scale after a failure that left it locked; a second failure is only logged,
// the first one is what the user hears of.
void UnlockAfterFailure(TScaleSession& Scale) {
  try {
    Scale.Ask(TDI4720::Unlock, "the unlock");
  } catch (const std::exception& e) {
    TLogging::LogMessage(llNormal, lcWarning, "kvt-tool: %s", std::string(e.what()));
  }
}

// Everything that can be checked without the scale is checked before it is locked; from
// the lock on, every failure leaves it unlocked (the scale handler unlocks after a write
// that failed, at once or, when the line was lost, as soon as the scale is back).
int WriteWeights(const TScaleOptions& O, const TWriteOptions& W) {
  const IMemDataSet table = ReadWeightTable(W.File);
  TScaleSession scale(O);
  const double firmware = scale.Ask(TDI4720::GetSoftwareVersion, "the software version")->Version();
  scale.Ask(TDI4720::GetHardwareID, "the hardware id");
  const uint32_t device = TDI4720::ConnectedDeviceCode();
  if (!FirmwareCanWrite(device, firmware))
    throw TUserError(Format("the %d needs firmware %.2f or later to take a weight table, this scale has %.2f; "
                            "nothing written",
                            device, MinWriteVersion(device), firmware));
  TDenom4720Image image = ImageToWrite(table, device, W);

  scale.Ask(TDI4720::Lock, "the lock");
  std::optional<TWritePlan> plan;
  bool enableCC = W.CC == "on";
  try {
    if (W.CC.empty())
      enableCC = TDI4720MachineData::FromBytes(scale.Ask(TDI4720::GetMachineData, "the machine data")->Data()).CCEnabled();
    const TScaleAnswer read = scale.Download(TDI4720::GetWeightTable, "the weight-table download", O.Progress);
    if (read->Data().size() != WeightTableImageSize)
      throw TUserError(Format("the weight-table download gave %d bytes instead of %d; nothing written",
                              int(read->Data().size()), int(WeightTableImageSize)));
    // A table without a region name of its own (the image carries none) keeps the scale's.
    const auto name = image.Bytes.begin() + RegionNameAddress;
    if (std::all_of(name, name + RegionNameLength, [](uint8_t b) { return b == 0; }))
      std::copy_n(read->Data().begin() + RegionNameAddress, RegionNameLength, name);
    plan = TWritePlan::Make(read->Data(), image.Bytes);
  } catch (...) {
    UnlockAfterFailure(scale);
    throw;
  }
  const int writes = plan->BlocksTotal(), bytes = plan->Bytes();
  const TScaleAnswer written = scale.Track(
      [&](TResponse r) { TDI4720::WriteWeightTable(std::move(*plan), enableCC, std::move(r)); },
      "the weight-table write", O.Progress, "writes");
  if (written->State() != csSuccess) {
    const std::string what = written->State() == csFailedCancelled
                                 ? std::string("the weight-table write was cancelled")
                                 : Format("the weight-table write failed: %s", StateWords(written->State()));
    const std::string unlocked = written->State() == csFailedNotConnected
                                     ? "the scale is unlocked as soon as it is back"
                                     : "the scale is unlocked";
    if (!written->FIncomplete) throw TUserError(Format("%s; nothing written, %s", what, unlocked));
    throw TUserError(Format("%s after %d of %d writes; the weight table on the scale is incomplete, %s: write it "
                            "again",
                            what, written->FBlocksDone, written->FBlocksTotal, unlocked));
  }
  // The scale takes the table (and the CC option) as it restarts.
  scale.Ask(TDI4720::Reset, "the reset");
  PrintFields({{"region", table->GetName()},
               {"weight_table_version", DateText(table->GetTimestamp())},
               {"entries", table->GetRecordCount()},
               {"device_code", device},
               {"file", W.File},
               {"writes", writes},
               {"bytes", bytes}},
              O.Json);
  return exitOk;
}

}  // namespace

void RegisterScaleCommands(CLI::App& app) {
  CLI::App* scale = app.add_subcommand("scale", "Talk to the money-counting scale (found by its USB identity)");
  scale->require_subcommand(1);
  auto options = std::make_shared<TScaleOptions>();
  auto trace = std::make_shared<std::string>();
  auto add = [&](const char* Name, const char* Help) {
    CLI::App* sub = scale->add_subcommand(Name, Help);
    sub->add_option("--timeout", options->Timeout, "Seconds for finding the scale and for each answer (10)")
        ->check(GreaterThanZero());
    sub->add_flag("--json", options->Json, "Print JSON");
    AddTraceOption(sub, *trace);
    return sub;
  };
  // Every scale command writes its protocol trace when --trace asks for it.
  auto SetAction = [&](CLI::App* Command, TAction Action) {
    tool::SetAction(Command, WithTrace(trace, "kvt-tool scale " + Command->get_name(), std::move(Action)));
  };

  SetAction(add("info", "Device code, protocol mode, software and weight-table versions, hardware id, port"),
            [options] { return Info(*options); });
  SetAction(add("display", "The four display texts and the item type"), [options] { return Display(*options); });

  CLI::App* counts = add("counts", "Download the stored counts (or one) as count datasets");
  auto slot = std::make_shared<int>(-1);
  auto raw = std::make_shared<bool>(false);
  counts->add_option("--slot", *slot, "Only this slot (0..29)")->check(CLI::Range(0, MSCountPositionCount - 1));
  counts->add_flag("--raw", *raw, "The count datasets in the dataset's own JSON form");
  counts->add_flag("--progress", options->Progress, "Report each read on stderr");
  SetAction(counts, [options, slot, raw] { return Counts(*options, *slot, *raw); });

  CLI::App* live = add("live", "Run a live count and print each response as one JSON line");
  auto seconds = std::make_shared<double>(10);
  live->add_option("--seconds", *seconds, "How long the live count runs (10)")->check(CLI::NonNegativeNumber);
  SetAction(live, [options, seconds] { return Live(*options, *seconds); });

  CLI::App* weights = add("weights", "Download the weight table into FILE (.bin image, .json, else a table file)");
  auto out = std::make_shared<std::string>();
  weights->add_option("--out", *out, "File to write")->required();
  weights->add_flag("--progress", options->Progress, "Report each read on stderr");
  SetAction(weights, [options, out] { return Weights(*options, *out); });

  CLI::App* write = add("write-weights", "Write the weight table in FILE (.mds, .bin, .json) to the scale: only "
                                         "the changed bytes, then the scale restarts");
  auto writeOptions = std::make_shared<TWriteOptions>();
  write->add_option("FILE", writeOptions->File, "Table to write")->required()->check(CLI::ExistingFile);
  write->add_flag("--allow-loss", writeOptions->AllowLoss,
                  "Write even when entries or packages of the table do not fit the scale's model");
  write->add_option("--cc", writeOptions->CC, "Set the CC option (on, off); default: as the scale has it")
      ->check(CLI::IsMember({"on", "off"}));
  write->add_flag("--progress", options->Progress, "Report each write on stderr");
  SetAction(write, [options, writeOptions] { return WriteWeights(*options, *writeOptions); });

  CLI::App* key = add("key", "Press a key on the scale");
  auto name = std::make_shared<std::string>();
  key->add_option("NAME", *name, "Key name (MENU, OK, CLR, ...)")->required();
  SetAction(key, [options, name] { return Key(*options, *name); });

  SetAction(add("machine-data", "The machine data: stored counts, serial, status, hours, CC option"),
            [options] { return MachineData(*options); });
  SetAction(add("lock", "Lock the scale's keyboard"), [options] { return Simple(*options, TDI4720::Lock, "the lock"); });
  SetAction(add("unlock", "Unlock the scale's keyboard"),
            [options] { return Simple(*options, TDI4720::Unlock, "the unlock"); });
  SetAction(add("clear-count", "Erase the counts stored in the scale"),
            [options] { return Simple(*options, TDI4720::ClearCount, "the clearing of the stored counts"); });
  SetAction(add("clear-current", "Clear the scale's current count"),
            [options] { return Simple(*options, TDI4720::ClearCurrentCount, "the clearing of the current count"); });
  SetAction(add("reset", "Restart the scale; answered once it is back"),
            [options] { return Simple(*options, TDI4720::Reset, "the reset"); });
}

}  // namespace kvt::tool
