/*
 * Builds the live count frame's behaviour on a router target: the constructor registers the ping
 * and scale-response handlers, attaches to the router and starts a self-renewing ping chain. Pings
 * hand the scale's machine state to the sequence; each response goes through the sequence's
 * Answer, whose verdict decides whether the display rows, the folded count or the Accept switch
 * change. Each handler gathers its changes as lv bits and reports them once through FOnChange.
 * Accept hands a snapshot to the intake first and only then lets the sequence stop and clear the
 * scale.
 */
#include "App/UnitLiveCountSession.h"

#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

void LiveCountLog(TLogLevel Level, const std::string& Text) {
  LogWrite(lcLogic, Level, Text, LiveCountModule, "TfraLivecount");
}

}  // namespace

// FOptions is declared before FSequence and FCount, so BackOffPings and the Clock used by Moment()
// are already set here.
TLiveCountSession::TLiveCountSession(TLiveCountOptions Options)
    : FOptions(std::move(Options)),
      FSequence([this](const TScaleRequest& Request) { Send(Request); }, FOptions.BackOffPings),
      FCount(Moment()) {
  KVT_PROCESS(PingMessage);
  KVT_PROCESS(DI4720ResponseMessage);
  // Without a router nothing is attached and no ping is scheduled, so the sequence moves only when
  // Ping or the response handler is called directly.
  if (!FOptions.Router) return;
  FID = FOptions.Router->AttachComponent(*this);
  TMessageTimer::SendPing(FID, FOptions.PingInterval);
}

TLiveCountSession::~TLiveCountSession() {
  if (!FOptions.Router) return;
  // Nobody is left to hear the stop's answer; the ping chain ends at the detach (the next
  // ping finds no receiver).
  if (FSequence.NeedsStop()) TDI4720::LiveCountStop(nullptr);
  FOptions.Router->DetachComponent(*this);
}

TDateTime TLiveCountSession::Moment() const { return FOptions.Clock ? FOptions.Clock() : Now(); }

// The tag travels on the response so Answer can tell this command's answer from stale ones; only
// cmdGetData needs an address and length.
void TLiveCountSession::Send(const TScaleRequest& Request) {
  auto response = std::make_unique<TDI4720ResponseMessage>(FID);
  response->FTag = Request.Tag;
  if (Request.Command == cmdGetData) return TDI4720::GetData(Request.Start, Request.Length, std::move(response));
  TDI4720::Post(Request.Command, std::move(response));
}

// Each ping schedules the next before doing its work.
void TLiveCountSession::ProcessPingMessage(TPingMessage&) {
  TMessageTimer::SendPing(FID, FOptions.PingInterval);
  Ping();
}

void TLiveCountSession::Ping() {
  // Ping can end an accept (the scale lost), so lvBusy is reported only when Busy() flips.
  const bool busy = FSequence.Busy();
  FSequence.Ping(TDI4720::GetState());
  if (busy != FSequence.Busy()) Changed(lvBusy);
}

void TLiveCountSession::ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
  const bool busy = FSequence.Busy();
  const TLiveAnswer answer =
      FSequence.Answer(M.Command(), M.State(), M.FTag, M.Version(), TDI4720::ConnectedDeviceCode());
  unsigned changes = busy != FSequence.Busy() ? lvBusy : 0u;
  switch (answer) {
    case TLiveAnswer::Display:
      FDisplay = LiveDisplayRows(M.Display(), FOptions.Format);
      changes |= lvDisplay;
      break;
    case TLiveAnswer::CountLine:
      // A type 0 line folds nothing, so neither the count nor the Accept switch changes.
      if (FCount.FoldLine(M.CountLine(), FSequence.Version())) {
        changes |= lvCount;
        SetAcceptEnabled(true, changes);
      }
      break;
    case TLiveAnswer::RefBank:
      FCount.FoldRefBank(M.RefBank());
      changes |= lvCount;
      break;
    case TLiveAnswer::ScaleReset:
    case TLiveAnswer::Cleared:
      // Whether the scale reset itself or our clear went through, the count restarts empty, dated
      // now, and Accept goes off.
      NewCount();
      changes |= lvCount;
      SetAcceptEnabled(false, changes);
      break;
    case TLiveAnswer::ClearFailed:
      LiveCountLog(llNormal, Format("The scale did not clear its count: %s.", CommandStateName(M.State())));
      // Shown once per accepted count: the clear is retried at every ping, and a successful Accept
      // resets the flag.
      if (!FClearFailureShown) ShowError(TranslateText(QStringLiteral("LiveCount_ClearFailed")));
      FClearFailureShown = true;
      break;
    case TLiveAnswer::Restarting:
      LiveCountLog(llNormal, Format("%s: %s; the scale is reset again.", CommandName(M.Command()), CommandStateName(M.State())));
      break;
    case TLiveAnswer::Step:
    case TLiveAnswer::Ignored: break;
  }
  Changed(changes);
}

void TLiveCountSession::CheckDisconnect() {
  if (TDI4720::GetState() != msDisconnected) return;
  unsigned changes = 0;
  // Comparing with default rows reports lvDisplay only when something was shown.
  if (FDisplay != TLiveDisplayRows{}) {
    FDisplay = {};
    changes |= lvDisplay;
  }
  if (!FCount.Empty()) {
    NewCount();
    changes |= lvCount;
  }
  SetAcceptEnabled(false, changes);
  Changed(changes);
}

bool TLiveCountSession::Accept() {
  if (!FAcceptEnabled) return false;
  // Accept goes off before the submission, so a second press is refused while this one runs.
  unsigned changes = lvBusy;
  SetAcceptEnabled(false, changes);
  if (!FOptions.Intake) {
    Changed(changes);
    return false;
  }
  if (const std::optional<int64_t> amount = FCount.AmountTooLarge()) {
    Changed(changes);
    // The amount is in hundredths: 250000000 is shown as 2500000.00.
    ShowError(TranslateText(QStringLiteral("LiveCount_TooLarge")).arg(QString::fromStdString(FloatToStrFixed(static_cast<double>(*amount) / 100.0, 2, FOptions.Format))));
    return false;
  }
  const TDateTime moment = Moment();
  try {
    TCountSubmission submission;
    submission.Count = FCount.Snapshot(moment);
    submission.Source = LiveCountSource;
    submission.Moment = moment;
    FLastTicket = FOptions.Intake->Submit(std::move(submission));
  } catch (const std::exception& e) {
    // Neither spooled nor stored: the scale keeps the count and Accept may be pressed again.
    SetAcceptEnabled(true, changes);
    Changed(changes);
    ShowError(TranslateText(QStringLiteral("LiveCount_AcceptFailed")).arg(QString::fromUtf8(e.what())));
    return false;
  }
  FClearFailureShown = false;
  // The scale is told to clear only after the intake took the count.
  FSequence.Accept();
  Changed(changes);
  return true;
}

void TLiveCountSession::NewCount() { FCount = TLiveCount(Moment()); }

void TLiveCountSession::SetAcceptEnabled(bool Enabled, unsigned& Changes) {
  // lvAccept is added only when the state really flips.
  if (FAcceptEnabled == Enabled) return;
  FAcceptEnabled = Enabled;
  Changes |= lvAccept;
}

void TLiveCountSession::Changed(unsigned Changes) {
  // No bits or no listener: nothing is reported.
  if (Changes != 0 && FOnChange) FOnChange(Changes);
}

void TLiveCountSession::ShowError(const QString& Text) {
  (FOptions.UI ? *FOptions.UI : UIServices()).ShowError(FOptions.Parent, Text);
}

}  // namespace kvt
