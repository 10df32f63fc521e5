// The bus: routing and publishing, sending, the endpoint table, names, readiness events
// and the orderly shutdown.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageSystemThreads.h"

namespace kvt {

namespace {

// The one live bus, stored at the end of the constructor and cleared in the destructor;
// release/acquire makes a fully built bus visible to other threads.
std::atomic<TMessageSystem*> GMessageSystem{nullptr};
// Set while this thread publishes a routing table: a send from there would wait for the
// publisher, that is for itself.
thread_local bool tlsPublishing = false;

// The publisher adds this to FRoutingTableUsage while it swaps tables, and subtracts it
// afterwards; while the value is at or above it, EnterReader backs off instead of entering.
constexpr uint32_t UpdateWaiting = 0x10000;
// Column indices that must match the AddField order in the constructor: thread names hold ID, full
// name and a 7-character short name; GUID names hold the GUID and its text.
constexpr int ThreadIDField = 0, ThreadNameField = 1, ThreadShortNameField = 2;
constexpr int GUIDField = 0, GUIDNameField = 1;

// Only TTrackMessage wrappers made by SendTracked record steps; every other message passes through
// untouched.
void Trace(const TBaseMessage& Message, std::string_view Step) {
  if (IsTrackMessage(Message)) static_cast<const TTrackMessage&>(Message).Trace(Step);
}

// Every routing table is keyed by a GUID in field 0, which is what Route and RouteCount look up
// with ByGUID(0, ...).
IMemDataSet NewRoutingTable(std::string_view Specification) {
  return CreateMemDataSet("MessageRoutingTable", Specification, MemRecordClass<TEndPointRoutingRecord>());
}

// Takes over the reference an atomic table pointer held.
IMemDataSet Adopt(TMemDataSet* Table) {
  // The smart reference counts itself in, then Release drops the count the raw pointer carried, so
  // the total is unchanged; a null pointer stays null.
  IMemDataSet ref(Table);
  if (Table) Table->Release();
  return ref;
}

// Pads, then cuts to exactly seven characters: "IO" becomes "IO" plus five spaces, "Scheduler"
// becomes "Schedul".
std::string ShortName(std::string_view Name) {
  std::string text(Name);
  text.append(7, ' ');
  return text.substr(0, 7);
}

// The kernel's name of a thread of this process (15 characters at most). The process's
// own main thread keeps its name: it is the name of the program in ps and top.
void SetOsThreadName(pid_t Thread, std::string_view Name) {
  // A thread ID equal to the process ID is the main thread; an empty name leaves the kernel name
  // as it was.
  if (Thread == getpid() || Name.empty()) return;
  // The kernel keeps 15 bytes plus the terminator, so longer names are cut here.
  std::string name(Name.substr(0, 15));
  // The calling thread can name itself directly; any other thread is renamed through its comm file
  // under /proc.
  if (Thread == CurrentThreadId()) {
    pthread_setname_np(pthread_self(), name.c_str());
    return;
  }
  std::string path = "/proc/self/task/" + std::to_string(Thread) + "/comm";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A thread that has already exited has no comm file, and that is silently accepted.
  if (fd < 0) return;
  (void)!::write(fd, name.data(), name.size());
  ::close(fd);
}

// Windows-style file time: the Unix-epoch time in 100-ns ticks plus the 1601-to-1970 offset in the
// same unit.
int64_t SystemFileTimeNow() {
  // 100-ns units since 1601-01-01 UTC.
  constexpr int64_t EpochDifference = 116444736000000000LL;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return EpochDifference + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

// Stands in the routing rows for handlers whose detach is deferred. It is shared by every
// endpoint, so it must not touch its dispatch cache: it ignores everything.
class TDummyHandler final : public TMessageHandler {
public:
  void HandleMessage(TBaseMessage&) override {}
};

}  // namespace

// Raises when no bus exists; code that may run before construction or after destruction uses
// MessageSystemOrNull instead.
TMessageSystem& MessageSystem() {
  TMessageSystem* bus = GMessageSystem.load(std::memory_order_acquire);
  if (!bus) RaiseAssertion("No message system");
  return *bus;
}

TMessageSystem* MessageSystemOrNull() noexcept { return GMessageSystem.load(std::memory_order_acquire); }

// ---- life cycle ------------------------------------------------------------------------

TMessageSystem::TMessageSystem()
    : FMainThreadID(CurrentThreadId()),
      FEndPoints(CreateMemDataSet("MessageEndPoints", "Endpoints:str#", MemRecordClass<TEndPointRecord>())),
      FShutdownEvent(MakeRef<TWaitableEvent>(true)),
      FThreadNames(CreateMemDataSet("MessageThreadNames")),
      FGUIDNames(CreateMemDataSet("MessageGUIDNames")),
      FComponents(CreateMemDataSet("MessageComponents", "Name:astr#", MemRecordClass<TComponentRecord>())),
      FDummyHandler(MakeRef<TDummyHandler>()) {
  // Checked before the global is stored, so a second bus fails without replacing the first.
  if (MessageSystemOrNull()) RaiseAssertion("Only one message system may exist at a time");
  // The thread ID column gets a unique index so ByInteger(0, ...) finds one row per thread.
  FThreadNames->AddField(mftInteger, "");
  FThreadNames->AddIndex(ThreadIDField, mitUnorderedUnique);
  FThreadNames->AddField(mftAnsiString, "");
  FThreadNames->AddField(mftAnsiString, "");
  FGUIDNames->AddField(mftGUID, "GUID");
  FGUIDNames->AddIndex(GUIDField, mitUnorderedUnique);
  FGUIDNames->AddField(mftAnsiString, "NAME");
  // The bus starts with an empty table; the atomic pointer owns one reference, which the
  // destructor or a publisher takes back through Adopt.
  FRoutingTable.store(NewRoutingTable("ServiceID:guid#").detach(), std::memory_order_release);
  FMainThreadEndPoint = MakeRef<TMainThreadEndpoint>(*this);
  SetThreadName(FMainThreadID, "*MAIN*");
  // Stored last, so MessageSystem() never hands out a half-built bus.
  GMessageSystem.store(this, std::memory_order_release);
}

// ShutDown does nothing if it already ran; after a completed shutdown the endpoint table is empty,
// so StopEndPoints here reaches only the main-thread endpoint.
TMessageSystem::~TMessageSystem() {
  ShutDown();
  FTerminated.store(true, std::memory_order_release);
  StopEndPoints();
  GMessageSystem.store(nullptr, std::memory_order_release);
  FMainThreadEndPoint.reset();
  {
    std::lock_guard lock(FMessageHandlersLock);
    FMessageHandlers.clear();
  }
  // The final table is released last, after every endpoint has been stopped.
  Adopt(FRoutingTable.exchange(nullptr, std::memory_order_acq_rel));
}

// ---- routing ---------------------------------------------------------------------------

TMessageSystem::TReaderStripe& TMessageSystem::EnterReader() {
  // Each thread picks a stripe once, round-robin, so concurrent readers usually bump different
  // counters; the fifth thread to enter uses stripe 4 % ReaderStripes.
  static std::atomic<std::size_t> nextStripe{0};
  thread_local const std::size_t stripe = nextStripe.fetch_add(1, std::memory_order_relaxed) % ReaderStripes;
  TReaderStripe& mine = FReaders[stripe];
  for (;;) {
    // Count in, then look for a waiting update; the publisher marks, then counts the
    // readers. Both sides are sequentially consistent, so one always sees the other.
    mine.Count.fetch_add(1, std::memory_order_seq_cst);
    // Returns with the stripe counted in; the caller must pair this with LeaveReader on every
    // path.
    if (FRoutingTableUsage.load(std::memory_order_seq_cst) < UpdateWaiting) return mine;
    // Backing off: the count is undone so the publisher can see zero, the update lock blocks until
    // the publisher is done, then the thread retries.
    mine.Count.fetch_sub(1, std::memory_order_release);
    { std::lock_guard wait(FRoutingTableUpdateLock); }
    std::this_thread::yield();
  }
}

// The publisher polls this after marking an update; any nonzero stripe means a reader may still
// hold the old table.
bool TMessageSystem::ReadersInside() const noexcept {
  for (const TReaderStripe& stripe : FReaders)
    if (stripe.Count.load(std::memory_order_seq_cst) != 0) return true;
  return false;
}

void TMessageSystem::Route(std::unique_ptr<TBaseMessage> Message, const TEndPoint* Avoid) {
  if (!Message) RaiseAssertion("Send: no message");
  // A publishing thread waits for all readers to leave, so it may not become a reader itself.
  if (tlsPublishing) RaiseAssertion("Send while publishing the routing table");
  TReaderStripe& reader = EnterReader();
  TMemDataSet* table = FRoutingTable.load(std::memory_order_acquire);
  // After termination nothing is routed, even if a table still exists.
  auto* row = table && !Terminated() ? static_cast<TEndPointRoutingRecord*>(table->ByGUID(0, Message->FReceiver))
                                     : nullptr;
  // Leaving before the message is destroyed keeps its destructor's sends outside the reader
  // section.
  if (!row) {
    LeaveReader(reader);
    Trace(*Message, "NO_RECEIVERS");
    return;
  }
  // Fast path: no reference and no clone. The raw endpoint pointer is used only inside the reader
  // section, where the publisher cannot yet drop the table that holds it.
  if (row->FRoutingHandlers.size() == 1) {
    TEndPoint* endPoint = row->FRoutingHandlers.front().get();
    if (endPoint != Avoid) {
      if (IsTrackMessage(*Message) && !endPoint->Destroying()) Trace(*Message, "EP_ADD");
      // On success TryPush empties Message; a skipped or refused message is still owned here and
      // dies at return.
      endPoint->TryPush(Message);
    }
    LeaveReader(reader);
    // A message nobody took is destroyed here, outside the reader section: its destructor
    // may send, and a sender must never wait for a publisher that waits for it.
    return;
  }
  // With several receivers, references are taken so the endpoints outlive the reader section;
  // cloning and queuing happen after leaving it.
  std::vector<TRef<TEndPoint>> targets;
  targets.reserve(row->FRoutingHandlers.size());
  for (const TRef<TEndPoint>& e : row->FRoutingHandlers)
    if (e.get() != Avoid) targets.push_back(e);
  LeaveReader(reader);
  if (targets.empty()) return;
  // Every copy is made before anything is queued: a message that cannot be cloned
  // reaches no endpoint at all, and the caller learns why.
  std::vector<std::unique_ptr<TBaseMessage>> copies;
  // One clone per extra target; the original goes to targets[0]. With three targets, copies[1]
  // goes to targets[2], copies[0] to targets[1], the original last.
  copies.reserve(targets.size() - 1);
  for (std::size_t i = 1; i < targets.size(); ++i) copies.push_back(Message->Clone());
  // Counting down with an unsigned index stops before 0, so a single target runs no iteration.
  for (std::size_t i = targets.size() - 1; i >= 1; --i) {
    if (IsTrackMessage(*copies[i - 1]) && !targets[i]->Destroying()) Trace(*copies[i - 1], "EP_ADD");
    targets[i]->TryPush(copies[i - 1]);
  }
  if (IsTrackMessage(*Message) && !targets[0]->Destroying()) Trace(*Message, "EP_ADD");
  targets[0]->TryPush(Message);
}

void TMessageSystem::Send(std::unique_ptr<TBaseMessage> Message) { Route(std::move(Message), nullptr); }

// Routes like Send, but the given endpoint receives nothing even if it is subscribed.
void TMessageSystem::SendAvoidEndpoint(std::unique_ptr<TBaseMessage> Message, const TEndPoint* Avoid) {
  Route(std::move(Message), Avoid);
}

void TMessageSystem::SendToMany(std::unique_ptr<TBaseMessage> Message, std::span<const TGUID> Receivers) {
  if (!Message) RaiseAssertion("SendToMany: no message");
  // Also guards the Receivers.size() - 1 below, which would wrap on an empty span.
  if (Terminated() || Receivers.empty()) {
    Trace(*Message, "NO_RECEIVERS_MANY");
    return;
  }
  std::vector<std::unique_ptr<TBaseMessage>> copies;
  copies.reserve(Receivers.size() - 1);
  // Each receiver gets its own message with FReceiver rewritten, and each goes through its own
  // Send lookup. A receiver listed twice is sent two messages.
  for (std::size_t i = 1; i < Receivers.size(); ++i) copies.push_back(Message->Clone());
  for (std::size_t i = Receivers.size() - 1; i >= 1; --i) {
    copies[i - 1]->FReceiver = Receivers[i];
    Send(std::move(copies[i - 1]));
  }
  Message->FReceiver = Receivers[0];
  Send(std::move(Message));
}

void TMessageSystem::SendAndSetEvent(std::unique_ptr<TBaseMessage> Message, IWaitableEvent Event) {
  if (!Message) RaiseAssertion("SendAndSetEvent: no message");
  // The original message travels inside the wrapper together with the event.
  Send(std::make_unique<TSetEventMessage>(std::move(Message), std::move(Event)));
}

void TMessageSystem::SendTracked(std::unique_ptr<TBaseMessage> Message) {
  if (!Message) RaiseAssertion("SendTracked: no message");
  // fetch_add returns the previous value, so tracking numbers start at 1.
  auto wrapper =
      std::make_unique<TTrackMessage>(std::move(Message), FTrackCounter.fetch_add(1, std::memory_order_relaxed) + 1);
  wrapper->Trace("SEND");
  Send(std::move(wrapper));
}

// A snapshot count under the reader section; it may change as soon as the section is left.
int TMessageSystem::RouteCount(const TGUID& ID) {
  TReaderStripe& reader = EnterReader();
  TMemDataSet* table = FRoutingTable.load(std::memory_order_acquire);
  auto* row = table ? static_cast<TEndPointRoutingRecord*>(table->ByGUID(0, ID)) : nullptr;
  int count = row ? static_cast<int>(row->FRoutingHandlers.size()) : 0;
  LeaveReader(reader);
  return count;
}

// Copy-on-write publish: a new table is built from the current one without EndPoint, then EndPoint
// is added under each of IDs. Empty IDs unpublishes it, and a null EndPoint or a terminated bus
// publishes an empty table.
void TMessageSystem::PublishEndPoint(TEndPoint* EndPoint, const std::vector<TGUID>& IDs) {
  IMemDataSet old;
  {
    std::lock_guard lock(FRoutingTableUpdateLock);
    // Marks this thread so any send made while the table is built or swapped raises instead of
    // deadlocking.
    tlsPublishing = true;
    try {
      IMemDataSet next = NewRoutingTable("ID:guid#");
      TMemDataSet* current = FRoutingTable.load(std::memory_order_acquire);
      if (!Terminated() && EndPoint && current) {
        for (TMemRecord* r = current->First(); r; r = r->Next()) {
          const auto& list = static_cast<TEndPointRoutingRecord*>(r)->FRoutingHandlers;
          // A row whose only handler is this endpoint is dropped rather than left empty.
          if (list.size() == 1 && list.front().get() == EndPoint) continue;
          auto* copy = static_cast<TEndPointRoutingRecord*>(next->AddRecord({r->GetGUIDField(0)}));
          copy->FRoutingHandlers = list;
          auto& copied = copy->FRoutingHandlers;
          // Only the first match is removed, by moving the last handler into its slot, so handler
          // order within a row is not preserved.
          for (std::size_t i = 0; i < copied.size(); ++i)
            if (copied[i].get() == EndPoint) {
              copied[i] = std::move(copied.back());
              copied.pop_back();
              break;
            }
          // FRoutingCount is kept equal to the handler list size on every row written.
          copy->FRoutingCount = static_cast<int>(copied.size());
        }
        for (const TGUID& id : IDs) {
          auto* row = static_cast<TEndPointRoutingRecord*>(next->ByGUID(0, id));
          if (!row) row = static_cast<TEndPointRoutingRecord*>(next->AddRecord({id}));
          // The row holds a counted reference, so a routed endpoint lives at least as long as the
          // table.
          row->FRoutingHandlers.emplace_back(EndPoint);
          row->FRoutingCount = static_cast<int>(row->FRoutingHandlers.size());
        }
      }
      // Readers that arrive now back off and block on the update lock held here, so only readers
      // already inside are waited for.
      FRoutingTableUsage.fetch_add(UpdateWaiting, std::memory_order_seq_cst);
      // Rounds 0 to 15 only yield; after that the sleep is round / 16 ms, capped at 15 ms. Round
      // 40, for example, sleeps 2 ms.
      for (int round = 0; ReadersInside(); round = std::min(round + 1, 255)) {
        if (round / 16 == 0) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(round / 16));
      }
      // The previous table is kept in old rather than released here.
      old = Adopt(FRoutingTable.exchange(next.detach(), std::memory_order_acq_rel));
      // Clearing the mark lets backed-off readers enter once the lock is released.
      FRoutingTableUsage.fetch_sub(UpdateWaiting, std::memory_order_acq_rel);
    } catch (...) {
      tlsPublishing = false;
      throw;
    }
    tlsPublishing = false;
  }
  // The old table goes outside the lock: releasing it may release endpoints.
  old.reset();
}

// ---- endpoints -----------------------------------------------------------------------------

TEndPoint* TMessageSystem::GetThreadEndPoint(std::string_view Name) {
  // Gets or creates an endpoint by name, under the lock, so two callers asking for one name share
  // the same endpoint. The returned pointer stays valid while the endpoint table holds its
  // reference.
  if (Terminated()) throw EMessageSystemException(Format("Cannot get thread endpoint while terminating (%s)", Name));
  std::lock_guard lock(FEndpointsLock);
  std::u16string key = Utf8ToUtf16(Name);
  if (auto* found = static_cast<TEndPointRecord*>(FEndPoints->ByUnicodeString(0, key))) return found->FEndPoint.get();
  TRef<TEndPoint> endPoint = MakeRef<TThreadEndPoint>(*this, std::string(Name));
  static_cast<TEndPointRecord*>(FEndPoints->AddRecord({key}))->FEndPoint = endPoint;
  return endPoint.get();
}

// Registering the endpoint lets StopEndPoints detach and stop it at shutdown; the table holds a
// reference until then.
TEndPoint* TMessageSystem::AddEndPoint(TRef<TEndPoint> EndPoint, std::string_view Name) {
  if (!EndPoint) RaiseAssertion("AddEndPoint: no endpoint");
  if (Terminated()) throw EMessageSystemException(Format("Cannot add endpoint while terminating (%s)", Name));
  std::lock_guard lock(FEndpointsLock);
  auto* record = static_cast<TEndPointRecord*>(FEndPoints->AddRecord({Utf8ToUtf16(Name)}));
  record->FEndPoint = EndPoint;
  return EndPoint.get();
}

// Tried in order: the main thread, the calling worker's own endpoint, then a scan of registered
// endpoints by thread ID. The result is null when none matches.
TEndPoint* TMessageSystem::CurrentThreadEndpoint() const {
  if (CurrentThreadId() == FMainThreadID) return FMainThreadEndPoint.get();
  if (TThreadEndPoint* worker = CurrentWorkerEndPoint()) return worker;
  auto& self = const_cast<TMessageSystem&>(*this);
  std::lock_guard lock(self.FEndpointsLock);
  for (TMemRecord* r = FEndPoints->First(); r; r = r->Next()) {
    TEndPoint* e = static_cast<TEndPointRecord*>(r)->FEndPoint.get();
    if (e && e->ThreadID() == CurrentThreadId()) return e;
  }
  return nullptr;
}

void TMessageSystem::SetExceptionLimit(int32_t Limit) {
  // An unchanged limit returns at once; otherwise the main endpoint and every registered endpoint
  // receive it.
  if (FExceptionLimit.exchange(Limit, std::memory_order_relaxed) == Limit) return;
  FMainThreadEndPoint->SetExceptionLimit(Limit);
  std::lock_guard lock(FEndpointsLock);
  for (TMemRecord* r = FEndPoints->First(); r; r = r->Next())
    if (TEndPoint* e = static_cast<TEndPointRecord*>(r)->FEndPoint.get()) e->SetExceptionLimit(Limit);
}

// ---- names -----------------------------------------------------------------------------------

void TMessageSystem::SetThreadName(pid_t Thread, std::string_view Name) {
  {
    std::lock_guard lock(FNameLock);
    TMemRecord* row = FThreadNames->ByInteger(0, Thread);
    // An empty name deletes the thread's entry instead of storing one.
    if (Name.empty()) {
      if (row) row->Free();
      return;
    }
    if (!row) row = FThreadNames->AddRecord({static_cast<int32_t>(Thread)});
    row->SetAnsiStringField(ThreadNameField, Name);
    row->SetAnsiStringField(ThreadShortNameField, ShortName(Name));
  }
  // Renaming in the kernel can do file I/O, so it runs after the name lock is released.
  SetOsThreadName(Thread, Name);
}

std::string TMessageSystem::GetThreadName(pid_t Thread) {
  {
    std::lock_guard lock(FNameLock);
    if (TMemRecord* row = FThreadNames->ByInteger(0, Thread))
      return std::string(row->ViewAnsiStringField(ThreadNameField));
  }
  // Unnamed threads show their ID left-aligned to 7 columns: 42 becomes "42" plus five spaces.
  return Format("%-7d", static_cast<int32_t>(Thread));
}

std::string TMessageSystem::GetThreadNameShort(pid_t Thread) {
  {
    std::lock_guard lock(FNameLock);
    if (TMemRecord* row = FThreadNames->ByInteger(0, Thread))
      return std::string(row->ViewAnsiStringField(ThreadShortNameField));
  }
  // Longer IDs are cut to seven characters: 12345678 becomes "1234567".
  return Format("%-7d", static_cast<int32_t>(Thread)).substr(0, 7);
}

// Returns a copy, so the caller can iterate without holding the name lock.
IMemDataSet TMessageSystem::GetThreads() {
  IMemDataSet threads = CreateMemDataSet("Threads", "ID:int;Name:astr");
  std::lock_guard lock(FNameLock);
  for (TMemRecord* r = FThreadNames->First(); r; r = r->Next())
    threads->AddRecord({r->GetIntField(ThreadIDField), r->GetAnsiStringField(ThreadNameField)});
  return threads;
}

void TMessageSystem::RegisterGUIDString(const TGUID& ID, std::string_view Name) {
  std::lock_guard lock(FNameLock);
  TMemRecord* row = FGUIDNames->ByGUID(0, ID);
  // An empty name removes the registration.
  if (Name.empty()) {
    if (row) row->Free();
    return;
  }
  if (!row) row = FGUIDNames->AddRecord({ID});
  row->SetAnsiStringField(GUIDNameField, Name);
}

std::string TMessageSystem::GUIDToString(const TGUID& ID) {
  {
    std::lock_guard lock(FNameLock);
    if (TMemRecord* row = FGUIDNames->ByGUID(0, ID)) return std::string(row->ViewAnsiStringField(GUIDNameField));
  }
  // The namespace-qualified call reaches the plain GUID text, not this member.
  return kvt::GUIDToString(ID);
}

// ---- readiness events ------------------------------------------------------------------------

IWaitableEvent TMessageSystem::ComponentEvent(std::string_view Name) {
  // Events are created on first use, so Require may be called before Ready for the same name.
  std::lock_guard lock(FComponentLock);
  auto* row = static_cast<TComponentRecord*>(FComponents->ByAnsiString(0, Name));
  if (!row) {
    row = static_cast<TComponentRecord*>(FComponents->AddRecord({Name}));
    row->FEventHandle = MakeRef<TWaitableEvent>(true);
  }
  return row->FEventHandle;
}

void TMessageSystem::Ready(std::string_view Name) { ComponentEvent(Name)->Signal(); }

bool TMessageSystem::Require(std::string_view Name, int32_t WaitTimeMS) {
  // Any negative timeout is normalised to -1, the value WaitForShutDown passes.
  return ComponentEvent(Name)->WaitAlertable(std::chrono::milliseconds(WaitTimeMS < 0 ? -1 : WaitTimeMS));
}

// ---- shutdown ----------------------------------------------------------------------------------

TGUID TMessageSystem::AddMessageHandler(const IMessageHandler& Handler) {
  if (!Handler) RaiseAssertion("AddMessageHandler: no handler");
  std::lock_guard lock(FMessageHandlersLock);
  // Held until ShutDown detaches handlers in reverse order of registration.
  FMessageHandlers.push_back(Handler);
  return Handler->GetID();
}

void TMessageSystem::ShutDown(std::function<void(TMessageSystem&)> Callback) {
  bool expected = false;
  // Only the first call proceeds; concurrent or later calls return at once without waiting for it
  // to finish, and WaitForShutDown serves that need.
  if (!FShutDownStarted.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  if (FTerminateDelay > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTerminateDelay);
    auto announcement = std::make_unique<TBeforeTerminateMessage>(SID_BEFORE_TERMINATE);
    announcement->FDelay = FTerminateDelay;
    // The timestamp is the expected end of the delay: one millisecond is 10000 ticks of 100 ns, so
    // 500 ms adds 5,000,000.
    announcement->FTimestamp = SystemFileTimeNow() + int64_t(FTerminateDelay) * 10000;
    Send(std::move(announcement));
    // The loop rechecks the deadline because an alertable sleep can return early; the extra
    // millisecond keeps the rounded-down remainder from waking just short of it.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
      AlertableSleep(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                     std::chrono::milliseconds(1));
  }
  std::vector<IMessageHandler> handlers;
  {
    std::lock_guard lock(FMessageHandlersLock);
    // Swapped out under the lock so detaching runs without it; handlers added after this point are
    // not in this list.
    handlers.swap(FMessageHandlers);
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    TEndPoint* endPoint = (*it)->GetEndPoint();
    if (!endPoint) continue;
    // Taken before Detach, which clears the handler's endpoint.
    std::string name = GetThreadName(endPoint->ThreadID());
    try {
      (*it)->Detach();
    } catch (const std::exception& e) {
      DebugOut(Format("Detach failed at shutdown: %s", e.what()));
    }
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTerminateTimeoutPerHandle);
    // Polls every 10 ms until the handler reports no endpoint, or gives up after
    // FTerminateTimeoutPerHandle ms and moves on to the next handler.
    while ((*it)->GetEndPoint()) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        DebugOut(Format("MessageHandler in endpoint [%s] did not shutdown in time...", name));
        break;
      }
      AlertableSleep(std::chrono::milliseconds(10));
    }
  }
  handlers.clear();
  // Set before publishing, so PublishEndPoint builds an empty table and Route delivers nothing
  // from now on.
  FTerminated.store(true, std::memory_order_release);
  PublishEndPoint(nullptr, {});
  StopEndPoints();
  FShutdownEvent->Signal();
  // The callback runs on the thread calling ShutDown, after waiters on the shutdown event are
  // released.
  if (Callback) Callback(*this);
}

void TMessageSystem::StopEndPoints() {
  // References are collected under the lock, and detaching and stopping happen without it.
  std::vector<TRef<TEndPoint>> endPoints;
  {
    std::lock_guard lock(FEndpointsLock);
    for (TMemRecord* r = FEndPoints->First(); r; r = r->Next())
      endPoints.push_back(static_cast<TEndPointRecord*>(r)->FEndPoint);
  }
  if (FMainThreadEndPoint) endPoints.push_back(FMainThreadEndPoint);
  for (auto& e : endPoints) {
    try {
      // Each pass completes for every endpoint before the next pass begins; a failed DetachAll is
      // logged and the endpoint is still marked and stopped.
      e->DetachAll();
    } catch (const std::exception& error) {
      DebugOut(Format("Detach all failed at shutdown: %s", error.what()));
    }
  }
  // A destroying endpoint is still offered messages by Route, but they are no longer traced as
  // added.
  for (auto& e : endPoints) e->MarkDestroying();
  for (auto& e : endPoints) e->Stop();
  std::lock_guard lock(FEndpointsLock);
  // Clearing the table drops its references; the local vector releases the last ones on return.
  FEndPoints->Clear();
}

void TMessageSystem::WaitForShutDown() { FShutdownEvent->WaitAlertable(std::chrono::milliseconds(-1)); }

}  // namespace kvt
