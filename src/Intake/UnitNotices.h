#pragma once
// Operator notices: what the person at the counter must learn of while the program carries on
// (a count that was refused or waits for the database, a report that did not add up, a port
// that could not be opened, a list that could not be fetched). The log alone is not read at
// the counter.
//
//   TNoticeList notices;
//   notices.Add(nsWarning, NoticeSourceCounter, "Notice_TotalMismatch", {"3680", "EUR", "4"});
//   notices.Subscribe([&](const TNotice& n) { bar.Show(n); });   // the window's notice bar
//
// A notice's text is a translation key and its arguments, so the list stays free of the
// user interface and the application words it in the operator's language (the key's text
// holds %1, %2, ... for the arguments). The list keeps this run's notices (the newest
// MaxNotices) on the thread that uses it (the GUI thread in the application); feeders on
// other threads post to it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDateTime.h"

namespace kvt {

struct TPrinterReportNotice;

enum TNoticeSeverity : uint8_t { nsInformation, nsWarning, nsError };

// Where a notice comes from.
inline constexpr std::string_view NoticeSourceCounter = "counter";
inline constexpr std::string_view NoticeSourceScale = "scale";
inline constexpr std::string_view NoticeSourceIntake = "intake";
inline constexpr std::string_view NoticeSourceLists = "lists";
inline constexpr std::string_view NoticeSourceBackup = "backup";

struct TNotice {
  uint64_t Number = 0;  // from 1 in this run
  TDateTime Moment = 0;
  TNoticeSeverity Severity = nsInformation;
  std::string Source;
  std::string Key;                // translation key of the text
  std::vector<std::string> Args;  // %1, %2, ... of the text
  bool Beep = false;              // a count was refused: the operator is called
};

class TNoticeList {
public:
  using TListener = std::function<void(const TNotice&)>;
  static constexpr std::size_t MaxNotices = 500;

  // Clock: the moment of each notice; empty: Now().
  explicit TNoticeList(std::function<TDateTime()> Clock = {});

  const TNotice& Add(TNoticeSeverity Severity, std::string_view Source, std::string Key,
                     std::vector<std::string> Args = {}, bool Beep = false);
  // Oldest first.
  const std::deque<TNotice>& All() const noexcept { return FNotices; }
  // Null when there is none.
  const TNotice* Newest() const noexcept { return FNotices.empty() ? nullptr : &FNotices.back(); }
  std::size_t Size() const noexcept { return FNotices.size(); }

  // Listeners are told of every notice added, in the order they subscribed; a listener that
  // fails is logged and the others are still told.
  int Subscribe(TListener Listener);
  void Unsubscribe(int Id) noexcept;

private:
  std::function<TDateTime()> FClock;
  std::deque<TNotice> FNotices;
  uint64_t FNext = 1;
  std::vector<std::pair<int, TListener>> FListeners;
  int FNextListener = 1;
};

// ---- the notices of the devices (one wording for the application and the tools) ---------------

// A money counter's report that did not become a whole count.
void TellPrinterReport(TNoticeList& Notices, const TPrinterReportNotice& Report);
// A port that could not be opened: in use by another program, access denied (with the hint
// to join the "dialout" group), gone, or another error. Device: NoticeSourceCounter or
// NoticeSourceScale.
void TellPortOpenFailed(TNoticeList& Notices, std::string_view Device, const std::string& Path, int Errno);

}  // namespace kvt
