#pragma once
// TCountIntake: the one owner of counts on their way into the database. Every count that
// arrives — a money counter's report, a count downloaded from the scale, the live count the
// operator accepts — is handed to the intake, which writes it to its spool at once (so the
// program can be killed at any moment without losing it), stores it with its serial numbers,
// retries while the database is away and sets aside what the database refuses for good.
// Windows only observe it.
//
//   TStoreCountTarget target(store);
//   TQtIntakeTimer timer;                                  // in the application: a QTimer
//   TCountIntake intake({.SpoolDirectory = dataDir / "spool", .Target = &target,
//                        .Timer = &timer, .Notices = &notices});
//   intake.Replay();                                       // what the last run left, first
//   linkOptions.Reports = intake.PrinterHooks();           // the money counters' reports
//
//   // A downloaded batch: the scale's memory is cleared only once every count is committed.
//   std::vector<TIntakeTicket> batch;
//   for (auto& count : downloaded) batch.push_back(intake.Submit({count, "4720", count->GetTimestamp()}));
//   intake.Subscribe([&](const TIntakeEvent&) { if (intake.AllCommitted(batch)) ClearScale(); });
//
// A count is dated by its submitter (the moment its report was complete, the scale's time of
// a stored count, the moment the operator accepted): that moment becomes the dataset's
// timestamp and so WHEN. Runs on one thread (the GUI thread in the application, where the
// store is used); the timer calls back on it.
//
// Duplicates: before a count is written after a failure (its commit may have gone through
// although the call failed) and when it is replayed from the spool, the duplicate rules are
// asked whether the database has it already; the first rule finds a row with the same WHEN,
// SOURCE, TOTAL, CURRENCY and DETAILS. Such a count is not stored again and gets only the
// serial numbers it lacks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Intake/UnitCountSpool.h"

namespace kvt {

class TMSDatabase4720;
class TNoticeList;

// Where counts are stored: the count store in the program, a stand-in in tests. Every call
// raises on failure (the store's errors).
class ICountTarget {
public:
  virtual ~ICountTarget() = default;
  // Stores the count (its timestamp is WHEN) and returns its ID; Arrival names the event of
  // its audit row.
  virtual int32_t StoreCount(const IMemDataSet& Count, std::string_view Source, TCountArrival Arrival) = 0;
  // The ID of a stored count with the same WHEN, SOURCE, TOTAL, CURRENCY and DETAILS; 0: none.
  virtual int32_t FindCount(const IMemDataSet& Count, std::string_view Source) = 0;
  // The ID of a stored count with the same WHEN, SOURCE, TOTAL, BANK, CURRENCY, REFERENCE
  // and count rows, whatever else its DETAILS hold; 0: none (a target that cannot tell).
  virtual int32_t FindSameRows(const IMemDataSet& /*Count*/, std::string_view /*Source*/) { return 0; }
  virtual std::vector<TCountSerial> SerialsOf(int32_t CountID) = 0;
  virtual void InsertSerial(int32_t CountID, const TCountSerial& Serial) = 0;
};

class TStoreCountTarget : public ICountTarget {
public:
  explicit TStoreCountTarget(TMSDatabase4720& Store) : FStore(Store) {}
  int32_t StoreCount(const IMemDataSet& Count, std::string_view Source, TCountArrival Arrival) override;
  int32_t FindCount(const IMemDataSet& Count, std::string_view Source) override;
  int32_t FindSameRows(const IMemDataSet& Count, std::string_view Source) override;
  std::vector<TCountSerial> SerialsOf(int32_t CountID) override;
  void InsertSerial(int32_t CountID, const TCountSerial& Serial) override;

private:
  TMSDatabase4720& FStore;
};

// One wake-up at a time: Start replaces a wake-up still pending.
class IIntakeTimer {
public:
  virtual ~IIntakeTimer() = default;
  virtual void Start(std::chrono::milliseconds Delay, std::function<void()> Fire) = 0;
  virtual void Stop() = 0;
};

// A failure the database will not get over by waiting (a count too large, a text it cannot
// hold, a malformed count): true; the database away, locked or refusing the login: false.
bool IsPermanentRefusal(const std::exception& Error) noexcept;

using TIntakeTicket = uint64_t;

struct TCountSubmission {
  IMemDataSet Count;   // the count dataset; its timestamp becomes Moment
  std::string Source;  // "4720" for the scale, else the money counter's model
  TDateTime Moment = 0;
  std::vector<TCountSerial> Serials;
  // Ask the duplicate rules also on the first attempt (a download of counts the scale may
  // still hold from an earlier download).
  bool CheckDuplicates = false;
  // More serial numbers may follow (AddSerial) until Close.
  bool Open = false;
  // Taken from the scale's memory (its audit row says "downloaded"), or stored otherwise.
  TCountArrival Arrival = TCountArrival::caStored;
};

enum TIntakeState : uint8_t {
  isWaiting,  // spooled, not yet (completely) in the database
  isStored,   // the count is in the database (Committed: with all its serial numbers)
  isRefused,  // refused for good; set aside in the spool
  isUnknown,  // no such ticket
};

struct TIntakeEvent {
  enum TKind : uint8_t {
    ieStored,     // the count was stored (or found stored already): ID
    ieCommitted,  // the count and all its serial numbers are in the database; its spool file is gone
    ieRefused,    // refused for good: Reason
    ieWaiting,    // the number of waiting counts changed
  } Kind = ieWaiting;
  TIntakeTicket Ticket = 0;
  int32_t ID = 0;
  std::string Reason;
};

// Given the database and a count, the ID of a row that already holds it, 0 for none.
struct TDuplicateCheck {
  const TSpooledCount& Count;
  bool Replayed;  // from the spool of an earlier run
};
using TDuplicateRule = std::function<int32_t(ICountTarget& Target, const TDuplicateCheck& Check)>;
// The rules every count is checked by, in this order (AddDuplicateRule adds more after them):
// a row with the same WHEN, SOURCE, TOTAL, CURRENCY and DETAILS;
int32_t SameRowRule(ICountTarget& Target, const TDuplicateCheck& Check);
// for a count of the scale ("4720"), a row with the same columns and the same count rows: a
// count the scale still holds after an earlier download that stored it and then failed (a
// refused count, a pulled cable, a failed clear), downloaded again. Its WHEN is the moment
// the scale gave it; an undated count is dated at its download and matches nothing.
int32_t SameScaleCountRule(ICountTarget& Target, const TDuplicateCheck& Check);
// The source of the scale's counts.
inline constexpr std::string_view ScaleCountSource = "4720";

struct TCountIntakeOptions {
  std::filesystem::path SpoolDirectory;
  ICountTarget* Target = nullptr;   // required
  IIntakeTimer* Timer = nullptr;    // retries; null: only when Retry is called or a count arrives
  TNoticeList* Notices = nullptr;   // null: the log only
};

class TCountIntake {
public:
  static constexpr std::chrono::milliseconds FirstRetry{1000};
  static constexpr std::chrono::milliseconds LastRetry{60000};

  explicit TCountIntake(TCountIntakeOptions Options);
  ~TCountIntake();
  TCountIntake(const TCountIntake&) = delete;
  TCountIntake& operator=(const TCountIntake&) = delete;

  // What an earlier run left in the spool is stored first: counts found in the database
  // already get only the serial numbers they lack. Returns how many were found.
  std::size_t Replay();

  // Spools the count (on disk when this returns) and stores it now, or once the database
  // takes it. Raises only when the count cannot even be spooled and stored.
  TIntakeTicket Submit(TCountSubmission Submission);
  // A serial number that followed (the count was submitted Open): spooled, then stored.
  void AddSerial(TIntakeTicket Ticket, TCountSerial Serial);
  // No more serial numbers follow: the spool file goes once everything is committed.
  void Close(TIntakeTicket Ticket);

  TIntakeState State(TIntakeTicket Ticket) const;
  // The stored count's ID; 0 while it is not stored.
  int32_t StoredID(TIntakeTicket Ticket) const;
  // The count and every serial number known so far are in the database.
  bool Committed(TIntakeTicket Ticket) const;
  bool AllCommitted(std::span<const TIntakeTicket> Tickets) const;

  // Counts spooled and not yet stored (the status bar's number).
  std::size_t Waiting() const;
  // Counts set aside in the spool (refused, or a file that could not be read).
  std::size_t SetAside() const;
  // The delay of the next retry; empty when none is due.
  std::optional<std::chrono::milliseconds> RetryDelay() const { return FRetryDue ? std::optional(FLastDelay) : std::nullopt; }
  const TCountSpool& Spool() const noexcept { return FSpool; }

  // Tries what waits now (the timer does this by itself).
  void Retry();

  // The money counters' reports: dated when complete, spooled with each serial number.
  TPrinterReportHooks PrinterHooks();
  // The ticket of a printer report by its number in the link; 0 when unknown.
  TIntakeTicket TicketOfReport(uint64_t Report) const;

  void AddDuplicateRule(TDuplicateRule Rule) { FRules.push_back(std::move(Rule)); }

  int Subscribe(std::function<void(const TIntakeEvent&)> Listener);
  void Unsubscribe(int Id) noexcept;

private:
  struct TEntry {
    TIntakeTicket Ticket = 0;
    std::string File;  // empty: the spool could not take it (kept in memory)
    TSpooledCount Data;
    std::vector<bool> SerialStored;
    int32_t ID = 0;
    bool Open = false;
    bool CheckDuplicates = false;
    bool Replayed = false;
    bool CountUncertain = false;    // a write failed: the database may hold it all the same
    bool SerialsUncertain = false;  // as above, for serial numbers
  };
  enum TWork : uint8_t { wkDone, wkTransient, wkPermanent };
  struct TFinished {
    TIntakeState State;
    int32_t ID;
  };

  TIntakeTicket Add(std::unique_ptr<TEntry> Entry);
  TEntry* Find(TIntakeTicket Ticket) const;
  void WriteSpool(TEntry& Entry);
  void Pump();
  TWork Work(TEntry& Entry, std::string& Error);
  int32_t FindDuplicate(const TEntry& Entry);
  void ReconcileSerials(TEntry& Entry);
  bool Complete(const TEntry& Entry) const;
  void Finish(std::size_t Index);
  void Refuse(std::size_t Index, const std::string& Reason);
  void ScheduleRetry(const TEntry& Entry, const std::string& Error);
  void Tell(const TIntakeEvent& Event);
  void TellWaiting();
  void Notice(int Severity, std::string Key, std::vector<std::string> Args, bool Beep = false);

  void PrinterComplete(const TPrinterReport& Report);
  void PrinterSerial(uint64_t Report, const TPrinterSerial& Serial);
  void PrinterDelivered(uint64_t Report);

  TCountIntakeOptions FOptions;
  TCountSpool FSpool;
  std::deque<std::unique_ptr<TEntry>> FEntries;
  std::map<TIntakeTicket, TFinished> FFinished;
  std::unique_ptr<TEntry> FLastFinished;  // late serial numbers of a printer report bring it back
  std::map<uint64_t, TIntakeTicket> FReports;
  std::vector<TDuplicateRule> FRules;
  std::vector<std::pair<int, std::function<void(const TIntakeEvent&)>>> FListeners;
  int FNextListener = 1;
  TIntakeTicket FNextTicket = 1;
  std::size_t FLastWaiting = 0;
  std::chrono::milliseconds FNextDelay = FirstRetry;
  std::chrono::milliseconds FLastDelay{0};
  bool FRetryDue = false;
  bool FPumping = false;
  bool FPumpAgain = false;
  bool FOutage = false;         // the operator was told that counts wait
  std::size_t FStoredInOutage = 0;
};

}  // namespace kvt
