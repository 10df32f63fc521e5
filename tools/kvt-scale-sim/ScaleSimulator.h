// kvt-scale-sim's run-time: the scale device on a simulated port, its faults, live
// scripts, reset behaviour and control commands.
#pragma once

#include "ScaleDevice.h"
#include "ScaleFaults.h"
#include "ScaleReplay.h"
#include "ScaleScripts.h"
#include "support/SimCommon.h"
#include "support/SimControl.h"
#include "support/SimEventLoop.h"
#include "support/SimPort.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvt::sim::scale {

// Timings of the simulated scale.
inline constexpr TMillis kFrameTimeout{500};          // a frame left incomplete this long is dropped
inline constexpr TMillis kSplitGap{20};               // pause between the pieces of a split reply
inline constexpr TMillis kResetDisappearDelay{200};   // from the reset's OK until the port vanishes
inline constexpr TMillis kResetReappearDelay{2000};   // from vanishing until the new port appears
inline constexpr TMillis kUnplugSettle{100};          // bytes already sent reach the host before the cable goes

// Output tags: a stop drops the live packets that have not begun to go out.
inline constexpr int kTagReply = 1;
inline constexpr int kTagLive = 2;

// Stray bytes as the rogue-bytes fault and the rogue command send them.
TBytes RogueBytes(int count);

inline constexpr std::string_view kVendorId = "04D8";
inline constexpr std::string_view kManufacturer = "Vardane";

struct TScaleOptions {
  int model = 4720;
  std::string pid = "000A";
  double firmware = 2.02;
  std::optional<int> versionFamily;
  unsigned serial = 1234;
  std::string table;        // weight-table image; empty: the bundled one; "none": no table
  std::string counts;       // JSON of stored counts
  std::string liveScript;   // JSON live script played at every live start
  std::vector<std::string> faults;
  std::string replay;       // a protocol trace whose recorded replies answer the host
  bool verbose = false;     // history lines on stderr
  TCommonOptions common;
};

class TScaleSimulator {
public:
  TScaleSimulator(TEventLoop& loop, const TScaleOptions& options);
  ~TScaleSimulator();

  void Start();
  std::string Control(const std::string& line);

  TScaleDevice& Device() { return FDevice; }

private:
  void OnReceive(std::span<const std::uint8_t> bytes);
  void ReleaseInbound();
  void DropInbound();
  void TakeInput(std::span<const std::uint8_t> bytes);
  void HandleFrame(TScaleRequest request, std::span<const std::uint8_t> frame);
  void ReplayFrame(TScaleRequest request, std::span<const std::uint8_t> frame);
  void Emit(TBytes bytes, std::string_view step, int tag, TMillis gap = TMillis(0));
  void ArmFault(TFaultArm arm);
  void UnplugAfter(std::size_t bytes);
  void Note(const std::string& line);
  void Broadcast(const std::string& text);

  void StartLive();
  void StopLive();
  void PlayNext();
  void BeginRestart();

  void LoadTableFile(const std::string& path);

  std::string Help() const;
  std::string Status();

  TEventLoop& FLoop;
  TScaleOptions FOptions;
  TScaleDevice FDevice;
  TSimulatedPort FPort;
  std::unique_ptr<TControlServer> FControl;
  TFaultSet FFaults;
  std::vector<std::uint8_t> FInput;
  TTime FLastInput{};
  // The host's bytes still crossing the line (paced mode): each chunk with the moment its
  // last byte arrives.
  struct TInbound {
    TTime due;
    TBytes bytes;
  };
  std::deque<TInbound> FInbound;
  TTime FInboundFree{};
  std::optional<TEventLoop::TTimerId> FInboundTimer;
  std::vector<std::string> FHistory;
  std::optional<TReplay> FReplay;

  std::optional<TLiveScript> FScript;
  bool FScriptRepeats = false;
  std::size_t FScriptIndex = 0;
  std::optional<TEventLoop::TTimerId> FScriptTimer;
  std::vector<TEventLoop::TTimerId> FRestartTimers;
  std::optional<TEventLoop::TTimerId> FUnplugTimer;
};

}  // namespace kvt::sim::scale
