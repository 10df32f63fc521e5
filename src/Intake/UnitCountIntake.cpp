/*
 * Moves each submitted count through a spool file on disk and into the count target. Submit and
 * AddSerial write the entry to the spool and then call Pump. Pump walks FEntries in queue order
 * and calls Work on each entry. Work either finds an existing row through the duplicate rules or
 * stores the count, then inserts the serial numbers not yet marked. A transient failure stops the
 * walk and arms the timer with a doubling delay, and a permanent one sets the entry aside. A
 * closed entry whose count and serials are all stored loses its spool file and leaves its result
 * in FFinished, and listeners hear of each step.
 */
#include "Intake/UnitCountIntake.h"

#include <algorithm>

#include "DataSet/UnitFormat.h"
#include "Intake/UnitNotices.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

// Printer reports whose late serial numbers are still matched to their counts.
constexpr std::size_t KeptReports = 16;

// ---- the count store as target ------------------------------------------------------------------

int32_t TStoreCountTarget::StoreCount(const IMemDataSet& Count, std::string_view Source, TCountArrival Arrival) {
  // The arrival picks the audit event: a downloaded count is logged as aeCountDownloaded, and any
  // other count as aeCountStored.
  return kvt::StoreCount(FStore, Count, Source, {},
                         Arrival == TCountArrival::caDownloaded ? aeCountDownloaded : aeCountStored);
}

int32_t TStoreCountTarget::FindCount(const IMemDataSet& Count, std::string_view Source) {
  return FindStoredCount(FStore, Count, Source);
}

int32_t TStoreCountTarget::FindSameRows(const IMemDataSet& Count, std::string_view Source) {
  return FindStoredCountWithSameRows(FStore, Count, Source);
}

std::vector<TCountSerial> TStoreCountTarget::SerialsOf(int32_t CountID) {
  std::vector<TCountSerial> serials;
  const IMemDataSet list = FStore.SerialList(CountID);
  // Builds one TCountSerial per row of the store's serial list. ReconcileSerials compares these
  // with the entry's serials by equality.
  for (TMemRecord* rec : list->All())
    serials.push_back({rec->GetUtf8FieldNC("CURRENCY"), rec->GetIntFieldN("DENOMVALUE"), rec->GetUtf8FieldNC("SERIAL")});
  return serials;
}

void TStoreCountTarget::InsertSerial(int32_t CountID, const TCountSerial& Serial) {
  FStore.SerialInsert(CountID, Serial.Currency, Serial.Serial, Serial.Denom);
}

// True makes Work refuse the count and set it aside, and false makes it schedule a retry. Any
// exception that is neither an open error nor a database error counts as permanent.
bool IsPermanentRefusal(const std::exception& Error) noexcept {
  // The database could not be opened: it may be back later (a server, a file in use).
  if (dynamic_cast<const EStoreOpenError*>(&Error)) return false;
  // For database errors the kind decides: unique violation, truncation, numeric range, malformed
  // text and usage are permanent, and every other kind is retried.
  if (const auto* db = dynamic_cast<const EDatabaseError*>(&Error)) {
    switch (db->Kind()) {
      case TDBErrorKind::dekUniqueViolation:
      case TDBErrorKind::dekTruncation:
      case TDBErrorKind::dekNumericRange:
      case TDBErrorKind::dekMalformedText:
      case TDBErrorKind::dekUsage: return true;
      default: return false;  // away, locked, in use, refusing the login, out of space
    }
  }
  // The store's own refusals (a count too large, a time beyond the column) and counts that
  // are malformed: waiting changes nothing.
  return true;
}

int32_t SameRowRule(ICountTarget& Target, const TDuplicateCheck& Check) {
  return Target.FindCount(Check.Count.Count, Check.Count.Source);
}

int32_t SameScaleCountRule(ICountTarget& Target, const TDuplicateCheck& Check) {
  // Counts from any other source get 0, so FindDuplicate goes on to the next rule.
  if (Check.Count.Source != ScaleCountSource) return 0;
  return Target.FindSameRows(Check.Count.Count, Check.Count.Source);
}

// ---- the intake ----------------------------------------------------------------------------------------

TCountIntake::TCountIntake(TCountIntakeOptions Options)
    : FOptions(std::move(Options)), FSpool(FOptions.SpoolDirectory) {
  // Checked first, because Work and the rules dereference the target without testing it.
  if (!FOptions.Target) throw std::invalid_argument("The count intake needs a target to store counts in.");
  // The built-in rules run in this order, before any rule added by AddDuplicateRule. FindDuplicate
  // returns the first nonzero ID.
  FRules.push_back(SameRowRule);
  FRules.push_back(SameScaleCountRule);
}

TCountIntake::~TCountIntake() {
  if (FOptions.Timer) FOptions.Timer->Stop();
  // Entries still without an ID stay in their spool files and are only reported here.
  if (const std::size_t waiting = Waiting(); waiting > 0)
    TLogging::Warning("%d count(s) wait in the spool %s; they are stored at the next start", int(waiting),
                      FSpool.Directory().string());
}

std::size_t TCountIntake::Replay() {
  if (!FSpool.Owner()) {
    TLogging::Warning("The spool %s is held by another program; its counts are left to it", FSpool.Directory().string());
    // Returns without a Pump, so the spool's files are neither read nor stored.
    return 0;
  }
  std::size_t found = 0;
  // Runs before Pending is listed, so recovered files are replayed too.
  FSpool.RecoverInterruptedWrites();
  for (const std::string& name : FSpool.Pending()) {
    auto entry = std::make_unique<TEntry>();
    try {
      entry->Data = FSpool.Read(name);
    } catch (const std::exception& e) {
      TLogging::Error("The spooled count %s cannot be read and is set aside: %s", name, std::string(e.what()));
      try {
        // A file that cannot be read is moved aside, and a failure to move it is only logged. The
        // loop continues, so one damaged file does not stop the replay.
        FSpool.SetAsideDamaged(name);
      } catch (const std::exception& again) {
        TLogging::Error("The spooled count %s could not be set aside: %s", name, std::string(again.what()));
      }
      Notice(nsError, "Notice_SpoolDamaged", {name, e.what()});
      continue;
    }
    entry->File = name;
    entry->SerialStored.assign(entry->Data.Serials.size(), false);
    // A replayed count may already be in the database with some of its serials. These flags make
    // Work ask the duplicate rules before storing and reconcile serials before inserting any. Open
    // stays false, so the entry finishes once stored.
    entry->Replayed = entry->CountUncertain = entry->SerialsUncertain = true;
    Add(std::move(entry));
    ++found;
  }
  if (found > 0) {
    TLogging::Normal("%d count(s) of the last run are stored from the spool", int(found));
    Notice(nsInformation, "Notice_SpoolReplay", {std::to_string(found)});
  }
  Pump();
  return found;
}

TIntakeTicket TCountIntake::Submit(TCountSubmission Submission) {
  // Raises before anything is spooled or queued.
  if (!Submission.Count) throw std::invalid_argument("A count was submitted without its count dataset.");
  auto entry = std::make_unique<TEntry>();
  // The timestamp is set before spooling, so the stored WHEN and the duplicate rules' WHEN both
  // come from Moment.
  Submission.Count->SetTimestamp(Submission.Moment);
  entry->Data = {std::move(Submission.Source), Submission.Moment, std::move(Submission.Count),
                 std::move(Submission.Serials), {}, Submission.Arrival};
  entry->SerialStored.assign(entry->Data.Serials.size(), false);
  entry->Open = Submission.Open;
  entry->CheckDuplicates = Submission.CheckDuplicates;
  entry->File = FSpool.NewName();
  // WriteSpool only logs a failure, so the entry is queued and stored even when nothing reached
  // the disk.
  WriteSpool(*entry);
  const TIntakeTicket ticket = Add(std::move(entry));
  Pump();
  return ticket;
}

void TCountIntake::AddSerial(TIntakeTicket Ticket, TCountSerial Serial) {
  TEntry* entry = Find(Ticket);
  // Only the most recently finished entry can come back, and a late serial of an older ticket is
  // dropped below. The entry gets a new spool name because Finish removed its file. Its FFinished
  // record is erased so State reads the live entry again. Its ID stays set, so Work only inserts
  // the new serial, and with Open false it finishes again.
  if (!entry && FLastFinished && FLastFinished->Ticket == Ticket) {
    // A late serial number of a count that was complete: it is spooled with its count again.
    FLastFinished->File = FSpool.NewName();
    FFinished.erase(Ticket);
    entry = FLastFinished.get();
    FEntries.push_back(std::move(FLastFinished));
  }
  if (!entry) {
    TLogging::Warning("Serial number %s of a count no longer in the intake is dropped", Serial.Serial);
    return;
  }
  entry->Data.Serials.push_back(std::move(Serial));
  // SerialStored grows with Serials: index i of one marks index i of the other.
  entry->SerialStored.push_back(false);
  // Rewrites the whole spool file, including the new serial number.
  WriteSpool(*entry);
  Pump();
}

void TCountIntake::Close(TIntakeTicket Ticket) {
  // Unknown or finished tickets are ignored.
  if (TEntry* entry = Find(Ticket)) {
    entry->Open = false;
    Pump();
  }
}

void TCountIntake::Retry() {
  // Clears the retry gate so Pump runs now. A new failure schedules the timer again.
  if (FOptions.Timer) FOptions.Timer->Stop();
  FRetryDue = false;
  Pump();
}

// ---- state ----------------------------------------------------------------------------------------------

TIntakeTicket TCountIntake::Add(std::unique_ptr<TEntry> Entry) {
  // Tickets start at 1 and only grow, so 0 never names a count. TicketOfReport and PrinterSerial
  // use it for none.
  Entry->Ticket = FNextTicket++;
  FEntries.push_back(std::move(Entry));
  TellWaiting();
  return FEntries.back()->Ticket;
}

TCountIntake::TEntry* TCountIntake::Find(TIntakeTicket Ticket) const {
  for (const auto& entry : FEntries)
    if (entry->Ticket == Ticket) return entry.get();
  return nullptr;
}

TIntakeState TCountIntake::State(TIntakeTicket Ticket) const {
  // A queued entry with an ID reads as stored even while it is open or serials still wait.
  if (const TEntry* entry = Find(Ticket)) return entry->ID != 0 ? isStored : isWaiting;
  const auto it = FFinished.find(Ticket);
  return it == FFinished.end() ? isUnknown : it->second.State;
}

int32_t TCountIntake::StoredID(TIntakeTicket Ticket) const {
  if (const TEntry* entry = Find(Ticket)) return entry->ID;
  const auto it = FFinished.find(Ticket);
  return it == FFinished.end() ? 0 : it->second.ID;
}

bool TCountIntake::Committed(TIntakeTicket Ticket) const {
  // Example: an open report whose count is stored and two of its three serials inserted gives
  // false, and after the third it gives true, even before Close. A refused ticket gives false.
  if (const TEntry* entry = Find(Ticket))
    return entry->ID != 0 && std::all_of(entry->SerialStored.begin(), entry->SerialStored.end(), [](bool b) { return b; });
  const auto it = FFinished.find(Ticket);
  return it != FFinished.end() && it->second.State == isStored;
}

bool TCountIntake::AllCommitted(std::span<const TIntakeTicket> Tickets) const {
  // An empty span gives true.
  return std::all_of(Tickets.begin(), Tickets.end(), [this](TIntakeTicket t) { return Committed(t); });
}

std::size_t TCountIntake::Waiting() const {
  // An entry that is stored but still open or waiting for serials is not counted.
  return static_cast<std::size_t>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const auto& entry) { return entry->ID == 0; }));
}

std::size_t TCountIntake::SetAside() const { return FSpool.SetAsideCount(); }

int TCountIntake::Subscribe(std::function<void(const TIntakeEvent&)> Listener) {
  FListeners.emplace_back(FNextListener, std::move(Listener));
  // Ids start at 1 and are never reused.
  return FNextListener++;
}

void TCountIntake::Unsubscribe(int Id) noexcept {
  std::erase_if(FListeners, [Id](const auto& entry) { return entry.first == Id; });
}

void TCountIntake::Tell(const TIntakeEvent& Event) {
  // A listener removed during this call still receives this event.
  const auto listeners = FListeners;  // a listener may subscribe or unsubscribe
  for (const auto& [id, listener] : listeners) {
    try {
      listener(Event);
    } catch (const std::exception& e) {
      // A failing listener is logged, the rest are still told, and the exception never reaches
      // Pump.
      TLogging::Error("A listener of the count intake failed: %s", std::string(e.what()));
    }
  }
}

void TCountIntake::TellWaiting() {
  const std::size_t waiting = Waiting();
  // Sent only when the number changes. FLastWaiting starts at 0, so nothing is sent until a count
  // is queued.
  if (waiting == FLastWaiting) return;
  FLastWaiting = waiting;
  Tell({TIntakeEvent::ieWaiting, 0, 0, {}});
}

void TCountIntake::Notice(int Severity, std::string Key, std::vector<std::string> Args, bool Beep) {
  if (FOptions.Notices)
    FOptions.Notices->Add(static_cast<TNoticeSeverity>(Severity), NoticeSourceIntake, std::move(Key), std::move(Args),
                          Beep);
}

// ---- spool ------------------------------------------------------------------------------------------------

// A spool that cannot be written (the disk full, the folder gone) must not cost the count: it
// is still stored, and the operator learns that it is not safe from a crash meanwhile.
void TCountIntake::WriteSpool(TEntry& Entry) {
  try {
    FSpool.Write(Entry.File, Entry.Data);
  } catch (const std::exception& e) {
    TLogging::Error("A count of the %s could not be spooled: %s", Entry.Data.Source, std::string(e.what()));
    Notice(nsError, "Notice_SpoolWriteFailed", {Entry.Data.Source, e.what()});
  }
}

// ---- storing ------------------------------------------------------------------------------------------

void TCountIntake::Pump() {
  // A listener told inside Pump may call Submit, AddSerial or Close. Instead of a nested walk over
  // the same FEntries, the outer loop makes another pass.
  if (FPumping) {
    FPumpAgain = true;
    return;
  }
  if (FRetryDue) return;  // the database is away: the timer tries again
  FPumping = true;
  do {
    FPumpAgain = false;
    // By index: a listener told meanwhile may submit more counts.
    for (std::size_t i = 0; i < FEntries.size();) {
      TEntry& entry = *FEntries[i];
      std::string error;
      const TWork work = Work(entry, error);
      if (work == wkTransient) {
        ScheduleRetry(entry, error);
        // Later entries are not tried, so counts reach the database in queue order.
        break;
      }
      if (work == wkPermanent) {
        Refuse(i, error);
      } else if (Complete(entry)) {
        Finish(i);
      } else {
        ++i;
      }
    }
  } while (FPumpAgain && !FRetryDue);
  FPumping = false;
  // The all-clear notice comes only once the retry gate is open and every queued entry has an ID.
  if (FOutage && !FRetryDue && Waiting() == 0) {
    FOutage = false;
    Notice(nsInformation, "Notice_CountsStoredAfterWait", {std::to_string(FStoredInOutage)});
  }
  TellWaiting();
}

TCountIntake::TWork TCountIntake::Work(TEntry& Entry, std::string& Error) {
  try {
    if (Entry.ID == 0) {
      // A fresh count on its first attempt is stored directly unless its submitter asked for the
      // check.
      if (Entry.CountUncertain || Entry.CheckDuplicates || Entry.Replayed) Entry.ID = FindDuplicate(Entry);
      if (Entry.ID != 0) {
        TLogging::Normal("A count of the %s is in the database already as %d; only its missing serial numbers are added",
                         Entry.Data.Source, Entry.ID);
        Entry.SerialsUncertain = true;
      } else {
        Entry.ID = FOptions.Target->StoreCount(Entry.Data.Count, Entry.Data.Source, Entry.Data.Arrival);
      }
      Entry.CountUncertain = false;
      // A stored count resets the backoff; successful serial inserts alone do not.
      FNextDelay = FirstRetry;
      if (FOutage) ++FStoredInOutage;
      // Sent once per count, when the ID is first set. For a found duplicate it carries the
      // existing row's ID.
      Tell({TIntakeEvent::ieStored, Entry.Ticket, Entry.ID, {}});
    }
    // Reconciling first marks serials the database already holds, so they are not inserted twice.
    if (Entry.SerialsUncertain) ReconcileSerials(Entry);
    for (std::size_t i = 0; i < Entry.Data.Serials.size(); ++i) {
      if (Entry.SerialStored[i]) continue;
      FOptions.Target->InsertSerial(Entry.ID, Entry.Data.Serials[i]);
      // Marked after each insert, so a failure midway leaves the earlier ones marked.
      Entry.SerialStored[i] = true;
    }
    return wkDone;
  } catch (const std::exception& e) {
    Error = e.what();
    // A permanent refusal leaves the flags as they are, and the entry is refused.
    if (IsPermanentRefusal(e)) return wkPermanent;
    // The write may have been committed although the call failed (a connection lost in the
    // commit): the database is asked before the next attempt.
    if (Entry.ID == 0) Entry.CountUncertain = true;
    else Entry.SerialsUncertain = true;
    return wkTransient;
  }
}

int32_t TCountIntake::FindDuplicate(const TEntry& Entry) {
  // Replayed is passed so rules can treat counts from an earlier run apart.
  const TDuplicateCheck check{Entry.Data, Entry.Replayed};
  for (const TDuplicateRule& rule : FRules)
    if (const int32_t id = rule(*FOptions.Target, check); id != 0) return id;
  return 0;
}

// Marks the serial numbers the database holds for the count (each stored one matches one of
// ours: a banknote seen twice is kept twice).
void TCountIntake::ReconcileSerials(TEntry& Entry) {
  // Example: we hold A, A, B and the database holds A. The first A is marked and that stored A
  // erased, so the second A and B stay unmarked and are inserted.
  std::vector<TCountSerial> stored = FOptions.Target->SerialsOf(Entry.ID);
  for (std::size_t i = 0; i < Entry.Data.Serials.size(); ++i) {
    if (Entry.SerialStored[i]) continue;
    const auto it = std::find(stored.begin(), stored.end(), Entry.Data.Serials[i]);
    if (it == stored.end()) continue;
    Entry.SerialStored[i] = true;
    stored.erase(it);
  }
  // Cleared even when nothing matched.
  Entry.SerialsUncertain = false;
}

bool TCountIntake::Complete(const TEntry& Entry) const {
  // An open entry never completes, even with everything stored.
  return !Entry.Open && Entry.ID != 0 &&
         std::all_of(Entry.SerialStored.begin(), Entry.SerialStored.end(), [](bool b) { return b; });
}

void TCountIntake::Finish(std::size_t Index) {
  // Taken out of the deque before the erase so it outlives it.
  std::unique_ptr<TEntry> entry = std::move(FEntries[Index]);
  FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(Index));
  try {
    FSpool.Remove(entry->File);
  } catch (const std::exception& e) {
    // Stored all the same; a replay of the file finds the row and adds nothing.
    TLogging::Error("%s", std::string(e.what()));
  }
  // FFinished keeps only the state and ID. FLastFinished is replaced, dropping the entry finished
  // before.
  FFinished[entry->Ticket] = {isStored, entry->ID};
  const TIntakeEvent event{TIntakeEvent::ieCommitted, entry->Ticket, entry->ID, {}};
  FLastFinished = std::move(entry);
  // Told after the records change, so a listener sees Committed true.
  Tell(event);
}

void TCountIntake::Refuse(std::size_t Index, const std::string& Reason) {
  std::unique_ptr<TEntry> entry = std::move(FEntries[Index]);
  FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(Index));
  // Written into the data before SetAside, so the set-aside file carries the reason.
  entry->Data.Refusal = Reason;
  TLogging::Error("A count of the %s was refused by the database and is set aside in %s: %s", entry->Data.Source,
                  FSpool.Directory().string(), Reason);
  try {
    FSpool.SetAside(entry->File, entry->Data);
  } catch (const std::exception& e) {
    TLogging::Error("The refused count could not be set aside: %s", std::string(e.what()));
  }
  // The ID is kept: a count stored before a serial insert was refused reads isRefused with its ID.
  FFinished[entry->Ticket] = {isRefused, entry->ID};
  Notice(nsError, "Notice_CountRefused", {entry->Data.Source, Reason}, true);
  Tell({TIntakeEvent::ieRefused, entry->Ticket, entry->ID, Reason});
}

void TCountIntake::ScheduleRetry(const TEntry& Entry, const std::string& Error) {
  FLastDelay = FNextDelay;
  // Example: the delays go 1000, 2000, 4000, 8000, 16000, 32000 ms, then 60000 ms because 64000 is
  // capped.
  FNextDelay = std::min(FNextDelay * 2, LastRetry);
  FRetryDue = true;
  // The counts wait on disk for a while: their names are made stable against a power cut too.
  FSpool.SyncDirectory();
  TLogging::Warning("A count of the %s waits for the database (%s); next try in %d ms", Entry.Data.Source, Error,
                    int(FLastDelay.count()));
  // One warning per outage, and FStoredInOutage counts from here.
  if (!FOutage) {
    FOutage = true;
    FStoredInOutage = 0;
    Notice(nsWarning, "Notice_CountsWait", {Entry.Data.Source, Error});
  }
  // Without a timer FRetryDue stays set and Pump returns at once, so only Retry starts the next
  // attempt.
  if (FOptions.Timer)
    FOptions.Timer->Start(FLastDelay, [this] {
      // The destructor stops the timer, ending this callback's use of this.
      FRetryDue = false;
      Pump();
    });
}

// ---- the money counters' reports -----------------------------------------------------------------

TPrinterReportHooks TCountIntake::PrinterHooks() {
  return {[this](const TPrinterReport& Report) { PrinterComplete(Report); },
          [this](uint64_t Report, const TPrinterSerial& Serial) { PrinterSerial(Report, Serial); },
          [this](uint64_t Report) { PrinterDelivered(Report); }};
}

TIntakeTicket TCountIntake::TicketOfReport(uint64_t Report) const {
  const auto it = FReports.find(Report);
  return it == FReports.end() ? 0 : it->second;
}

void TCountIntake::PrinterComplete(const TPrinterReport& Report) {
  TCountSubmission submission;
  submission.Count = PrinterCountDataset(Report.Source, Report.Currency, Report.Lines, Report.Moment);
  submission.Source = Report.Source;
  submission.Moment = Report.Moment;
  submission.Open = true;  // its serial numbers follow
  FReports[Report.Number] = Submit(std::move(submission));
  while (FReports.size() > KeptReports) FReports.erase(FReports.begin());
}

void TCountIntake::PrinterSerial(uint64_t Report, const TPrinterSerial& Serial) {
  const TIntakeTicket ticket = TicketOfReport(Report);
  if (ticket == 0) {
    TLogging::Warning("Serial number %s of an unknown report %d is dropped", Serial.Serial, int64_t(Report));
    return;
  }
  AddSerial(ticket, {Serial.Currency, Serial.Denom, Serial.Serial});
}

void TCountIntake::PrinterDelivered(uint64_t Report) {
  // Delivery closes the open count, and an unknown report is ignored.
  if (const TIntakeTicket ticket = TicketOfReport(Report)) Close(ticket);
}

}  // namespace kvt
