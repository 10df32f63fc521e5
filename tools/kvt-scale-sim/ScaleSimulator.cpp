/*
 * Ties a simulated scale to a port and the event loop. The constructor builds the device from the
 * options, loads the weight table, stored counts, live script, faults and replay trace, and hooks
 * the port's callbacks. Host bytes enter through OnReceive, wait in FInbound until their line time
 * has passed, and TakeInput cuts them into frames for HandleFrame, which asks the device or the
 * replay for an answer. Every reply and live packet passes Emit, where armed faults alter, drop,
 * prefix or split it before the paced writer queues it. Live scripts and restarts run on timers
 * that the destructor cancels.
 */
#include "ScaleSimulator.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#ifndef KVT_SIM_RESOURCE_DIR
#define KVT_SIM_RESOURCE_DIR "."
#endif
// Where an installed simulator finds its resources, relative to its own directory.
#ifndef KVT_SIM_INSTALLED_RESOURCE_DIR
#define KVT_SIM_INSTALLED_RESOURCE_DIR "../share/kvt/sim"
#endif

namespace kvt::sim::scale {

namespace {

// Rogue bytes repeat these four in turn.
constexpr std::array<std::uint8_t, 4> kRoguePattern{0xA5, 0x5A, 0xC3, 0x3C};
// Written over a live packet's first byte, with the second set to zero, when that fault fires.
constexpr std::uint8_t kUnknownLiveHeader = 0x20;

// The bundled weight table of a model: beside an installed program first, then in the
// source tree the program was built from; empty when neither has it.
std::string BundledTable(int model) {
  // Looks beside the running program first, then in KVT_SIM_RESOURCE_DIR. The error_code overloads
  // do not throw; if /proc/self/exe cannot be read, the first candidate becomes relative to the
  // working directory.
  const std::string name = "weight-table-" + std::to_string(model) + ".bin";
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  for (const std::filesystem::path& dir :
       {self.parent_path() / KVT_SIM_INSTALLED_RESOURCE_DIR, std::filesystem::path(KVT_SIM_RESOURCE_DIR)}) {
    if (std::filesystem::exists(dir / name, error)) return (dir / name).string();
  }
  return {};
}

const TScaleModel& ModelOrThrow(int code) {
  const TScaleModel* model = FindModel(code);
  if (!model) throw std::invalid_argument("models are 4700, 4710 and 4720");
  return *model;
}

std::uint16_t InitialVersionWord(const TScaleOptions& options) {
  const TScaleModel& model = ModelOrThrow(options.model);
  return VersionWord(options.firmware, options.versionFamily.value_or(model.defaultVersionFamily));
}

TPortIdentity Identity(const TScaleOptions& options) {
  // Only product ids 000A and 000B pass; the port's serial text is "SIM" followed by the serial
  // option.
  if (options.pid != "000A" && options.pid != "000B") throw std::invalid_argument("the scale's product id is 000A or 000B");
  return TPortIdentity{std::string(kVendorId), options.pid, std::string(kManufacturer),
                       "Vardane " + std::to_string(options.model) + " money scale (simulated)",
                       "SIM" + std::to_string(options.serial)};
}

std::optional<std::filesystem::path> DeclareDir(const TCommonOptions& common) {
  if (common.noDeclare) return std::nullopt;
  return DeclaredPortsDir(common.portsDir);
}

// Reads the whole file as bytes; a file that cannot be opened throws invalid_argument naming the
// path.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Cycles the pattern for count bytes: 6 gives the four, then the first two again; zero or less
// gives none.
TBytes RogueBytes(int count) {
  TBytes bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(kRoguePattern[static_cast<std::size_t>(i) % kRoguePattern.size()]);
  return bytes;
}

TScaleSimulator::TScaleSimulator(TEventLoop& loop, const TScaleOptions& options)
    : FLoop(loop),
      FOptions(options),
      FDevice(ModelOrThrow(options.model), InitialVersionWord(options), static_cast<std::uint16_t>(options.serial)),
      FPort(loop, Identity(options), "kvt-scale-sim", DeclareDir(options.common)) {
  // An empty table option falls back to the bundled table, "none" loads nothing, and a missing
  // bundled table leaves no table loaded.
  std::string table = options.table;
  if (table.empty()) table = BundledTable(options.model);
  if (!table.empty() && table != "none") LoadTableFile(table);
  if (!options.counts.empty()) FDevice.LoadCounts(ParseCounts(LoadJsonArgument(options.counts)));
  // A script given at start stays after it ends, so every later live start plays it again from the
  // first event.
  if (!options.liveScript.empty()) {
    FScript = ParseLiveScript(LoadJsonArgument(options.liveScript));
    FScriptRepeats = true;
  }
  for (const std::string& spec : options.faults) ArmFault(ParseFaultSpec(spec));
  // With a trace loaded, HandleFrame sends every frame to the replay and the device never answers.
  if (!options.replay.empty()) {
    const TBytes trace = ReadFile(options.replay);
    FReplay.emplace(ReadReplayTrace(std::string_view(reinterpret_cast<const char*>(trace.data()), trace.size())));
  }
  FPort.Writer().SetFast(options.common.fast);
  // The callbacks capture this; the destructor clears OnPlugChange and cancels every timer so none
  // runs on a destroyed simulator.
  FPort.OnReceive = [this](std::span<const std::uint8_t> bytes) { OnReceive(bytes); };
  FPort.OnPlugChange = [this](bool plugged, const std::string& path) {
    DropInbound();  // what was still on its way went with the cable
    if (FUnplugTimer) FLoop.Cancel(*FUnplugTimer);
    FUnplugTimer.reset();
    Broadcast(std::string(plugged ? "plugged " : "unplugged ") + path);
  };
  if (!options.common.control.empty())
    FControl = std::make_unique<TControlServer>(loop, options.common.control,
                                                [this](const std::string& line) { return Control(line); });
}

TScaleSimulator::~TScaleSimulator() {
  DropInbound();
  if (FScriptTimer) FLoop.Cancel(*FScriptTimer);
  for (auto id : FRestartTimers) FLoop.Cancel(id);
  if (FUnplugTimer) FLoop.Cancel(*FUnplugTimer);
  FPort.OnPlugChange = nullptr;
}

void TScaleSimulator::Start() { FPort.Plug(); }

void TScaleSimulator::LoadTableFile(const std::string& path) { FDevice.LoadTable(ReadFile(path)); }

void TScaleSimulator::Broadcast(const std::string& text) {
  if (FControl) FControl->Broadcast(text);
}

void TScaleSimulator::Note(const std::string& line) {
  FHistory.push_back(line);
  if (FOptions.verbose) std::cerr << "kvt-scale-sim: " << line << '\n';
}

// The host's bytes cross the line at its pace as the scale's own do: the scale acts on a
// frame once its last byte has arrived (a 64-byte memory write takes 67 ms), not the
// moment the terminal hands it over. Fast mode takes them at once.
void TScaleSimulator::OnReceive(std::span<const std::uint8_t> bytes) {
  // Chunks are due back to back from the later of the previous chunk's end and now: two 10-byte
  // chunks handed over together are due after 10 and 20 byte times. In fast mode a chunk goes
  // straight through unless earlier ones still wait; then it queues as due now to keep the order.
  const TTime now = TClock::now();
  if (FPort.Writer().Fast() && FInbound.empty()) return TakeInput(bytes);
  FInboundFree = FPort.Writer().Fast() ? now : std::max(FInboundFree, now) + kByteTime * static_cast<long>(bytes.size());
  FInbound.push_back({FInboundFree, TBytes(bytes.begin(), bytes.end())});
  // A running timer delivers this chunk in turn; otherwise ReleaseInbound delivers what is due and
  // sets the timer for the rest.
  if (!FInboundTimer) ReleaseInbound();
}

void TScaleSimulator::ReleaseInbound() {
  // Reset first: this may be the timer's own callback, and the handle must be free for the re-arm
  // below.
  FInboundTimer.reset();
  while (!FInbound.empty() && FInbound.front().due <= TClock::now()) {
    const TBytes bytes = std::move(FInbound.front().bytes);
    FInbound.pop_front();
    TakeInput(bytes);
  }
  if (!FInbound.empty()) FInboundTimer = FLoop.At(FInbound.front().due, [this] { ReleaseInbound(); });
}

void TScaleSimulator::DropInbound() {
  if (FInboundTimer) FLoop.Cancel(*FInboundTimer);
  FInboundTimer.reset();
  FInbound.clear();
}

void TScaleSimulator::TakeInput(std::span<const std::uint8_t> bytes) {
  TTime now = TClock::now();
  // Bytes of an unfinished frame older than kFrameTimeout are discarded before the new ones join
  // them.
  if (!FInput.empty() && now - FLastInput > kFrameTimeout) {
    Note("dropped " + std::to_string(FInput.size()) + " bytes of an unfinished frame");
    FInput.clear();
  }
  FLastInput = now;
  FInput.insert(FInput.end(), bytes.begin(), bytes.end());
  std::size_t junk = 0;
  auto reportJunk = [&] {
    if (junk) Note("ignored " + std::to_string(junk) + " stray bytes");
    junk = 0;
  };
  // Frames are cut from the front until only a partial frame is left; a run of stray bytes is
  // noted once, before the next frame or at the end.
  while (!FInput.empty()) {
    TFrameScan scan = ScanHostInput(FInput);
    if (scan.status == fsNeedMore) break;
    std::vector<std::uint8_t> bytes(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(scan.length));
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(scan.length));
    if (scan.status == fsJunk) {
      junk += scan.length;
      continue;
    }
    reportJunk();
    HandleFrame(scan.request, bytes);
  }
  reportJunk();
}

void TScaleSimulator::HandleFrame(TScaleRequest request, std::span<const std::uint8_t> frame) {
  // A stop drops live packets still queued before the reply goes out; a start or restart comes
  // after the reply is queued, so script packets and the unplug follow it.
  if (FReplay) return ReplayFrame(request, frame);
  TAnswer answer = FDevice.Answer(request, frame);
  Note(answer.note);
  if (answer.stopLive) StopLive();
  Emit(std::move(answer.reply), RequestInfo(request).name, kTagReply);
  if (answer.startLive) StartLive();
  if (answer.restart) BeginRestart();
}

// The recorded replies, with their recorded pauses (none in fast mode); the faults apply to
// them as to the scale's own.
void TScaleSimulator::ReplayFrame(TScaleRequest request, std::span<const std::uint8_t> frame) {
  const TReplay::TAnswer answer = FReplay->Answer(request, frame);
  Note(answer.note);
  // A request the replay cannot match gets no bytes at all.
  if (!answer.exchange) return;
  const std::string step(RequestInfo(request).name);
  for (const TReplayExchange::TReply& reply : answer.exchange->replies)
    Emit(reply.bytes, step, kTagReply, FPort.Writer().Fast() ? TMillis(0) : reply.pause);
}

void TScaleSimulator::Emit(TBytes bytes, std::string_view step, int tag, TMillis gap) {
  // Empty replies send nothing and leave every armed fault unused.
  if (bytes.empty()) return;
  // Faults are taken in this order, each only on the step it is armed for; a dropped reply returns
  // here after any unplug budget was already set.
  if (auto budget = FFaults.Take(sfUnplugAfter, step)) UnplugAfter(static_cast<std::size_t>(*budget));
  if (FFaults.Take(sfDropReply, step)) return Note("fault: dropped the " + std::string(step) + " bytes");
  if (FFaults.Take(sfShortReply, step)) bytes.pop_back();
  // Overwrites the third byte from the end, and only in replies of at least four bytes.
  if (bytes.size() >= 4 && FFaults.Take(sfCorruptTrailer, step)) bytes[bytes.size() - 3] = 'X';
  if (step == RequestInfo(rqDisplay).name && FFaults.Take(sfBadDisplayHeader, step)) bytes[1] = 0x01;
  if (step == RequestInfo(rqTableVersion).name && FFaults.Take(sfBadTableDate, step)) bytes[1] = 0x13;
  // Sets the big-endian word at bytes 3-4 to one below the word at bytes 1-2: a first address
  // 0x8031 makes the last 0x8030.
  if (step == RequestInfo(rqRead).name && FFaults.Take(sfBlockOutOfRange, step)) {
    std::uint16_t first = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    std::uint16_t last = static_cast<std::uint16_t>(first - 1);
    bytes[3] = static_cast<std::uint8_t>(last >> 8);
    bytes[4] = static_cast<std::uint8_t>(last);
  }
  if (step == "packet" && bytes.size() >= 2 && FFaults.Take(sfUnknownLiveHeader, step)) {
    bytes[0] = kUnknownLiveHeader;
    bytes[1] = 0x00;
  }
  // A stray trailer goes before the rogue bytes, and both before the reply.
  TBytes prefix;
  if (step == "packet" && FFaults.Take(sfStrayTrailers, step)) prefix.assign(kOkTrailer.begin(), kOkTrailer.end());
  if (auto count = FFaults.Take(sfRogueBytes, step)) {
    TBytes rogue = RogueBytes(*count);
    prefix.insert(prefix.end(), rogue.begin(), rogue.end());
  }
  bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
  // Splits into pieces of that many bytes: 10 bytes in pieces of 4 go out as 4, 4 and 2; the first
  // piece keeps the gap, later pieces wait kSplitGap.
  if (auto piece = FFaults.Take(sfSplitReply, step); piece && *piece > 0) {
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(*piece)) {
      auto end = std::min(bytes.size(), at + static_cast<std::size_t>(*piece));
      FPort.Writer().Queue(TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                           at == 0 ? gap : kSplitGap, tag);
    }
    return;
  }
  FPort.Writer().Queue(std::move(bytes), gap, tag);
}

void TScaleSimulator::ArmFault(TFaultArm arm) {
  if (arm.fault == sfUnplugAfter && arm.command.empty()) {
    UnplugAfter(static_cast<std::size_t>(arm.arg));  // without a command to wait for, the count starts now
    return;
  }
  FFaults.Arm(std::move(arm));
}

// The writer calls back once the given number of bytes has gone out, and the port unplugs
// kUnplugSettle later; a budget of 0 unplugs at once.
void TScaleSimulator::UnplugAfter(std::size_t bytes) {
  FPort.Writer().LimitBytes(bytes, [this] {
    FUnplugTimer = FLoop.After(kUnplugSettle, [this] {
      FUnplugTimer.reset();
      FPort.Unplug();
    });
  });
  if (bytes == 0) FPort.Unplug();
}

// Listeners hear of every live start, with or without a script; a script always starts from its
// first event.
void TScaleSimulator::StartLive() {
  Broadcast("live-started");
  if (!FScript) return;
  FScriptIndex = 0;
  PlayNext();
}

// Cancels the next scripted event, drops queued live packets and ends the device's live count;
// queued replies stay.
void TScaleSimulator::StopLive() {
  if (FScriptTimer) FLoop.Cancel(*FScriptTimer);
  FScriptTimer.reset();
  FPort.Writer().DropQueued(kTagLive);  // what the scale had not begun to send
  FDevice.EndLive();
}

// Each event waits its own delay after the previous packet went to Emit; the callback takes the
// event at the index when it fires, so only one timer runs at a time. The last event or an error
// ends play with "live-done", and a script that does not repeat is then dropped.
void TScaleSimulator::PlayNext() {
  if (!FScript || FScriptIndex >= FScript->size()) return;
  const TLiveEvent& event = (*FScript)[FScriptIndex];
  FScriptTimer = FLoop.After(TMillis(event.delayMs), [this] {
    FScriptTimer.reset();
    const TLiveEvent& current = (*FScript)[FScriptIndex++];
    Emit(FDevice.LivePacket(current), "packet", kTagLive);
    bool last = FScriptIndex >= FScript->size();
    if (current.kind == leError) FDevice.EndLive();  // the scale ends the live count itself
    if (last || current.kind == leError) {
      Broadcast("live-done");
      if (!FScriptRepeats) FScript.reset();
      return;
    }
    PlayNext();
  });
}

void TScaleSimulator::BeginRestart() {
  Broadcast("reset");
  // After kResetDisappearDelay live stops, the device restarts and the port goes away;
  // kResetReappearDelay later it is plugged again. Both timer ids are kept so the destructor can
  // cancel them.
  FRestartTimers.push_back(FLoop.After(kResetDisappearDelay, [this] {
    StopLive();
    FDevice.Restart();
    FPort.Unplug();
    FRestartTimers.push_back(FLoop.After(kResetReappearDelay, [this] {
      FRestartTimers.clear();
      FPort.Plug();
    }));
  }));
}

}  // namespace kvt::sim::scale
