#pragma once
// TLiveCountSession: the live count frame's work without its widgets. It attaches to the GUI
// router, pings itself every 250 ms through the timer service, drives the scale with
// TLiveCountSequence, folds the packets into a TLiveCount, keeps the display rows, and hands
// an accepted count to the count intake (source "4720", dated at the moment of Accept) before
// the scale's count is cleared.
//
//   TLiveCountSession session({.Router = context.Router, .Intake = context.Intake,
//                              .UI = &context.Services(), .Format = CurrentFormatSettings()});
//   session.FOnChange = [&](unsigned Changes) { if (Changes & lvCount) ShowCount(); ... };
//   session.Accept();            // the Accept button
//   session.CheckDisconnect();   // every second
//
// Failures the operator must know of (the count could not be kept, a count too large to
// store, a clear the scale refused) are shown through the UI services.

#include <QString>

#include <chrono>
#include <functional>

#include "App/UnitLiveCountFold.h"
#include "App/UnitLiveCountSequence.h"
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerMessages.h"
#include "Intake/UnitCountIntake.h"
#include "MessageSystem/UnitMessageGUI.h"
#include "MessageSystem/UnitMessageTimer.h"

class QWidget;

namespace kvt {

class IUIServices;

// What changed, for FOnChange.
enum TLiveChange : unsigned {
  lvDisplay = 1,  // the display rows
  lvCount = 2,    // the count (Count().Data())
  lvAccept = 4,   // whether Accept may be pressed
  lvBusy = 8,     // Busy()
};

// The source the store keeps for counts of the scale.
inline constexpr std::string_view LiveCountSource = "4720";

struct TLiveCountOptions {
  TGUIHandler* Router = nullptr;  // null: no scale (nothing is shown live)
  TCountIntake* Intake = nullptr;  // null: Accept refuses
  IUIServices* UI = nullptr;       // null: the program's
  QWidget* Parent = nullptr;       // of the messages shown
  TFormatSettings Format;          // the display's amounts
  std::function<TDateTime()> Clock;  // dates an accepted count; empty: Now()
  uint32_t PingInterval = 250;       // ms
  int BackOffPings = TLiveCountSequence::DefaultBackOffPings;
};

class TLiveCountSession : public TGUIMessageTarget {
public:
  explicit TLiveCountSession(TLiveCountOptions Options);
  // Stops a live count that runs and detaches from the router.
  ~TLiveCountSession() override;
  TLiveCountSession(const TLiveCountSession&) = delete;
  TLiveCountSession& operator=(const TLiveCountSession&) = delete;

  void ProcessPingMessage(TPingMessage& M);
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M);

  // The ping's work (ProcessPingMessage also schedules the next one).
  void Ping();
  // When the scale is disconnected: the display blank, the count empty, Accept off.
  void CheckDisconnect();
  // Accept pressed: true when the count was handed to the intake and the scale is being
  // cleared. Accept is off from here until the count changes again.
  bool Accept();

  const TLiveCount& Count() const noexcept { return FCount; }
  const TLiveDisplayRows& Display() const noexcept { return FDisplay; }
  bool AcceptEnabled() const noexcept { return FAcceptEnabled; }
  // An accepted count waits for its clear (the frame must not be left).
  bool Busy() const noexcept { return FSequence.Busy(); }
  const TLiveCountSequence& Sequence() const noexcept { return FSequence; }
  // The intake's ticket of the last count accepted (0: none).
  TIntakeTicket LastTicket() const noexcept { return FLastTicket; }
  const TGUID& ID() const noexcept { return FID; }

  std::function<void(unsigned Changes)> FOnChange;

private:
  void Send(const TScaleRequest& Request);
  void NewCount();
  void SetAcceptEnabled(bool Enabled, unsigned& Changes);
  void Changed(unsigned Changes);
  void ShowError(const QString& Text);
  TDateTime Moment() const;

  TLiveCountOptions FOptions;
  TGUID FID;
  TLiveCountSequence FSequence;
  TLiveCount FCount;
  TLiveDisplayRows FDisplay;
  bool FAcceptEnabled = false;
  bool FClearFailureShown = false;
  TIntakeTicket FLastTicket = 0;
};

}  // namespace kvt
