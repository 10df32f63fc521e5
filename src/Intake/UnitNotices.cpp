/*
 * Keeps this run's operator notices and passes each new one to the log and to every listener; the
 * two Tell functions turn a device event into a severity, a translation key and its arguments and
 * feed it through Add. Add numbers each notice from FNext, stamps it with the injected clock or
 * Now, drops the oldest beyond MaxNotices and then calls the listeners on a copy of their list.
 */
#include "Intake/UnitNotices.h"

#include <cerrno>
#include <cstring>

#include "DataSet/UnitFormat.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

TNoticeList::TNoticeList(std::function<TDateTime()> Clock) : FClock(std::move(Clock)) {}

const TNotice& TNoticeList::Add(TNoticeSeverity Severity, std::string_view Source, std::string Key,
                                std::vector<std::string> Args, bool Beep) {
  TNotice notice{FNext++, FClock ? FClock() : Now(), Severity, std::string(Source), std::move(Key), std::move(Args),
                 Beep};
  std::string text = notice.Key;
  for (const std::string& arg : notice.Args) text += " [" + arg + "]";
  TLogging::LogMessage(llNormal, Severity == nsInformation ? lcLogic : Severity == nsWarning ? lcWarning : lcError,
                       "Notice (" + notice.Source + "): " + text);
  FNotices.push_back(std::move(notice));
  // The trim runs after the push, so the list holds at most MaxNotices and the new notice stays at
  // the back.
  if (FNotices.size() > MaxNotices) FNotices.pop_front();
  const TNotice& added = FNotices.back();
  // A listener may subscribe or unsubscribe others: the list is walked by a copy.
  const auto listeners = FListeners;
  for (const auto& [id, listener] : listeners) {
    try {
      listener(added);
    } catch (const std::exception& e) {
      TLogging::Error("A listener of the operator notices failed: %s", std::string(e.what()));
    }
  }
  return FNotices.back();
}

int TNoticeList::Subscribe(TListener Listener) {
  FListeners.emplace_back(FNextListener, std::move(Listener));
  // Ids count up from 1 and are not reused within a list, so unsubscribing a stale id removes
  // nothing.
  return FNextListener++;
}

void TNoticeList::Unsubscribe(int Id) noexcept {
  std::erase_if(FListeners, [Id](const auto& entry) { return entry.first == Id; });
}

void TellPrinterReport(TNoticeList& Notices, const TPrinterReportNotice& Report) {
  // Indexed by Report.Kind, so this order has to follow the kinds' values; only rnCutAfterTotal is
  // a warning, the rest are errors.
  static constexpr const char* Keys[] = {"Notice_TotalMismatch", "Notice_ReportCutShort", "Notice_ReportCutAfterTotal"};
  const TNoticeSeverity severity = Report.Kind == TPrinterReportNotice::rnCutAfterTotal ? nsWarning : nsError;
  Notices.Add(severity, NoticeSourceCounter, Keys[Report.Kind],
              {Report.Source, Report.Currency.empty() ? "?" : Report.Currency, std::to_string(Report.Lines)});
}

void TellPortOpenFailed(TNoticeList& Notices, std::string_view Device, const std::string& Path, int Errno) {
  const bool scale = Device == NoticeSourceScale;
  std::string reason;
  switch (Errno) {
    case EBUSY: reason = "InUse"; break;
    case EACCES:
    case EPERM: reason = "Denied"; break;
    case ENOENT:
    case ENODEV:
    case ENXIO: reason = "Gone"; break;
    default: reason = "Failed"; break;
  }
  std::vector<std::string> args{Path};
  // Only the fallback reason carries the system's error text as a second argument; an Errno of 0
  // gives "?".
  if (reason == "Failed") args.emplace_back(Errno != 0 ? std::strerror(Errno) : "?");
  // Example: ENOENT on the counter gives the warning "Notice_CounterPortGone" with the path alone;
  // EBUSY on the scale gives the error "Notice_ScalePortInUse".
  Notices.Add(reason == "Gone" ? nsWarning : nsError, Device,
              std::string(scale ? "Notice_ScalePort" : "Notice_CounterPort") + reason, std::move(args));
}

}  // namespace kvt
