// Endpoints: delivery of queued messages, control requests, attaching and detaching
// handlers, and the main thread endpoint.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "Platform/UnitErrorHook.h"

namespace kvt {

namespace {

// Column index of the GUID key in a routing table row, as read by GetGUIDField in
// ServiceListChanged and RoutingKeys.
constexpr int RowIDField = 0;

// Tells the bus that a handler was added to or removed from an endpoint. Callers send it after the
// routing table is updated and the attach or detach hook has run.
void Topology(TMessageSystem& Bus, const TGUID& Handler, TTopologyAction Action) {
  Bus.Send(std::make_unique<TTopologyChangedMessage>(Handler, Action));
}

}  // namespace

// Stores the kernel thread id once per thread, so later calls skip the gettid system call.
// OnOwnThread compares this value with FThreadID.
pid_t CurrentThreadId() noexcept {
  thread_local const pid_t id = gettid();
  return id;
}

// ---- construction -----------------------------------------------------------------------

TEndPoint::TEndPoint(TMessageSystem& Bus, std::string Name)
    : FBus(Bus), FName(std::move(Name)),
      FRoutingTable(CreateMemDataSet("MessageRoutingTable", "ID:guid#", MemRecordClass<THandlerRoutingRecord>())),
      FExceptionLimit(Bus.GetExceptionLimit()) {}

// Frees every message still queued and ends pending attach requests, so nothing queued outlives
// the endpoint.
TEndPoint::~TEndPoint() { DiscardQueues(); }

// Every own-thread-only path relies on this check: direct processing, ownership transfer, and
// immediate attach or detach.
bool TEndPoint::OnOwnThread() const noexcept { return CurrentThreadId() == FThreadID; }

// A relaxed store is enough because the priority is a standalone value and no other data is
// ordered by it.
void TEndPoint::SetPriority(int Priority) { FPriority.store(Priority, std::memory_order_relaxed); }

// ---- queues -------------------------------------------------------------------------------

bool TEndPoint::TryPush(std::unique_ptr<TBaseMessage>& Message) noexcept {
  // Once destruction has begun, nothing more is queued. The caller's unique_ptr still owns the
  // message and frees it.
  if (Destroying()) return false;
  // The FIFO takes the raw pointer. Ownership is taken back as a unique_ptr in DeliverChain or
  // DiscardQueues.
  FFifo->Push(Message.release());
  return true;
}

void TEndPoint::AddMessage(std::unique_ptr<TBaseMessage> Message) {
  if (!Message) RaiseAssertion("AddMessage: no message");
  // The result is ignored. When the endpoint is destroying, Message still owns the object, and it
  // is deleted when this function returns.
  TryPush(Message);
}

void TEndPoint::DiscardQueues() noexcept {
  // Messages are linked through FNext. Each one is deleted through the TBaseMessage cast, so its
  // own destructor runs.
  auto destroyChain = [](TFastFifoItem* item) {
    while (item) {
      TFastFifoItem* next = item->FNext;
      delete static_cast<TBaseMessage*>(item);
      item = next;
    }
  };
  // The live queue is freed first, then the messages parked during nested processing.
  destroyChain(FFifo ? FFifo->TakeAll() : nullptr);
  destroyChain(FNextMessages);
  // The tail is reset too, so a later DrainMessages never appends to a freed node.
  FNextMessages = FNextMessagesTail = nullptr;
  // Each control request is owned by a unique_ptr, so it and its handler reference are released at
  // the end of the iteration. Only pending attaches need more cleanup; other requests are dropped
  // without finishing their waiter.
  for (TFastFifoItem* item = FFifoFast ? FFifoFast->TakeAll() : nullptr; item;) {
    TFastFifoItem* next = item->FNext;
    std::unique_ptr<TFastMessage> request(static_cast<TFastMessage*>(item));
    if (request->Action == fmaAttachHandler && request->Handler) {
      // The attach never happened: the handler must not go on reporting this endpoint.
      request->Handler->ClaimEndPoint(this, nullptr);
      if (request->WaitEvent) {
        // Made in a statement of its own: the temporary exception (which shares its text
        // with the copy) is gone before the waiter can run.
        std::exception_ptr ended = std::make_exception_ptr(EMessageSystemException(Format("Endpoint [%s] has ended.", FName)));
        // Request rethrows this exception in the waiting caller, so a waiting attach fails with
        // the "has ended" text.
        request->WaitEvent->Finish(std::move(ended));
      }
    }
    item = next;
  }
}

// ---- delivery (own thread) ---------------------------------------------------------------

void TEndPoint::DrainMessages() {
  if (FInMessageProcessing) {
    // A processing operation waits or pumps: park what arrived, deliver it afterwards.
    TFastFifoItem* chain = FFifo->TakeAll();
    if (!chain) return;
    // New arrivals are appended so arrival order is kept. For example, parked A→B plus the new
    // chain C→D gives A→B→C→D, with D as the tail.
    if (FNextMessagesTail) FNextMessagesTail->FNext = chain;
    else FNextMessages = chain;
    while (chain->FNext) chain = chain->FNext;
    FNextMessagesTail = chain;
    return;
  }
  // Marks the outermost processing level. Nested drains then park their messages, and detaches
  // made during delivery are deferred.
  FInMessageProcessing = true;
  // Repeats until TakeAll finds the FIFO empty, so messages that handlers push during delivery are
  // delivered in this same call.
  while (TFastFifoItem* chain = FFifo->TakeAll()) {
    DeliverChain(chain);
    // Parked messages are delivered before the next FIFO batch is taken. This is a loop because
    // delivering them can park more messages.
    while (FNextMessages) {
      TFastFifoItem* parked = FNextMessages;
      FNextMessages = FNextMessagesTail = nullptr;
      DeliverChain(parked);
    }
  }
  // Restores the flag to false and purges any detaches deferred during the deliveries.
  FinishProcessing(false);
}

void TEndPoint::DeliverChain(TFastFifoItem* Chain) {
  while (Chain) {
    TFastFifoItem* next = Chain->FNext;
    // Cuts the link so the message stands alone if a handler takes ownership of it.
    Chain->FNext = nullptr;
    std::unique_ptr<TBaseMessage> message(static_cast<TBaseMessage*>(Chain));
    // By default this loop frees the message after delivery. TakeOwnershipOfMessage clears this
    // flag when a handler keeps the message.
    FFreeMessage = true;
    FCurrentMessage = message.get();
    try {
      Deliver(*message);
    } catch (...) {
      // Deliver contains handler failures; nothing else may stop the loop either.
    }
    FCurrentMessage = nullptr;
    // A handler took the message and now owns it, so the pointer is released without being
    // deleted.
    if (!FFreeMessage) (void)message.release();
    message.reset();
    Chain = next;
  }
}

void TEndPoint::Deliver(TBaseMessage& Message) {
  // Tracking messages record that they reached this endpoint's processing.
  if (IsTrackMessage(Message)) static_cast<TTrackMessage&>(Message).Trace("EP_PROCESS");
  THandlerRoutingRecord* row = FindRow(Message.FReceiver);
  // A message whose receiver has no routing row on this endpoint is dropped without notice.
  if (!row) return;
  // Lists never shrink under a running delivery (detaches are deferred), but an attach
  // may grow them: read the count once and the list afresh each time.
  const std::size_t count = row->FRoutingHandlers.size();
  // Example: with count 2, if handler 0 attaches a third handler, only the first two get this
  // message. The element is indexed afresh each time because push_back may reallocate the vector.
  for (std::size_t i = 0; i < count && i < row->FRoutingHandlers.size(); ++i) {
    TMessageHandler* handler = row->FRoutingHandlers[i].get();
    try {
      handler->HandleMessage(Message);
      // A success resets the counter, so the limit in ReportFailure counts failures in a row, not
      // failures in total.
      FExceptionCount.store(0, std::memory_order_relaxed);
    } catch (...) {
      // After a failure, the loop goes on and the next handler still gets the message.
      ReportFailure(std::current_exception(), Message);
    }
  }
}

// Delivers a message owned by a handle registration. The flags are saved and restored so this can
// run nested inside another delivery.
void TEndPoint::DeliverRegistered(TBaseMessage& Message) {
  const bool previous = FInMessageProcessing;
  TBaseMessage* current = FCurrentMessage;
  const bool freeMessage = FFreeMessage;
  FInMessageProcessing = true;
  FCurrentMessage = &Message;
  FFreeMessage = false;  // the registration keeps it
  try {
    Deliver(Message);
  } catch (...) {
  }
  FCurrentMessage = current;
  FFreeMessage = freeMessage;
  // Purges deferred detaches only when no outer processing level was running.
  FinishProcessing(previous);
}

// Delivers synchronously on the own thread, bypassing the queue. It can nest inside a running
// delivery: the current-message state is saved and restored, so an outer handler's
// TakeOwnershipOfMessage still refers to its own message.
void TEndPoint::ProcessMessageDirect(std::unique_ptr<TBaseMessage> Message) {
  if (!Message) RaiseAssertion("ProcessMessageDirect: no message");
  if (!OnOwnThread()) RaiseAssertion("ProcessMessageDirect: not on the endpoint's thread");
  const bool previous = FInMessageProcessing;
  TBaseMessage* current = FCurrentMessage;
  const bool freeMessage = FFreeMessage;
  FInMessageProcessing = true;
  FCurrentMessage = Message.get();
  FFreeMessage = true;
  try {
    Deliver(*Message);
  } catch (...) {
  }
  // Same ownership rule as in DeliverChain: a handler that took the message keeps it.
  if (!FFreeMessage) (void)Message.release();
  FCurrentMessage = current;
  FFreeMessage = freeMessage;
  // If the pointer was released, this reset does nothing; otherwise the message is destroyed here,
  // after the outer state is restored.
  Message.reset();
  FinishProcessing(previous);
}

// Lets the running handler keep the message being delivered; the delivering code then releases it
// instead of deleting it. A second call for the same message throws.
std::unique_ptr<TBaseMessage> TEndPoint::TakeOwnershipOfMessage() {
  if (!OnOwnThread() || !FCurrentMessage) RaiseAssertion("TakeOwnershipOfMessage: no message is being delivered");
  if (!FFreeMessage) throw EMessageSystemException("Ownership already transferred");
  FFreeMessage = false;
  // The returned pointer is the same object the delivering code holds. The cleared flag is what
  // makes that code release it rather than delete it.
  return std::unique_ptr<TBaseMessage>(FCurrentMessage);
}

// Previous is the processing flag from before this level began. This level counts as outermost
// only when Previous is false.
void TEndPoint::FinishProcessing(bool Previous) {
  FInMessageProcessing = Previous;
  // Deferred detaches are purged once the outermost processing ends, whatever ran: a
  // delivery, a control request or a registered handle's message.
  if (!Previous && (!FMessageHandlersToRelease.empty() || FRowsToClean)) PurgeDeferred();
}

void TEndPoint::ReportFailure(std::exception_ptr Error, const TBaseMessage& Message) {
  // The incremented value is this failure's position in the current run of consecutive failures.
  const int32_t count = FExceptionCount.fetch_add(1, std::memory_order_relaxed) + 1;
  // Logging can throw too. The nested handlers keep any such failure from leaving this function.
  try {
    const std::string text = Format("Exception: [%s] with message [%s] while processing a [%s] message",
                                    ExceptionClassName(Error), ExceptionText(Error), Message.ClassName());
    LogWrite(lcBug, llMinimal, text, "UnitMessageSystem", "TEndPoint.Deliver");
    platform::ReportCaughtError(text, "UnitMessageSystem.TEndPoint.Deliver");
  } catch (...) {
    try {
      std::exception_ptr second = std::current_exception();
      // The second attempt does not call Message.ClassName(); it prints only the message address.
      LogWrite(lcBug, llMinimal,
               Format("Exception: [%s] with message [%s] while trying to log message at [$%x]",
                      ExceptionClassName(second), ExceptionText(second), reinterpret_cast<uintptr_t>(&Message)),
               "UnitMessageSystem", "TEndPoint.Deliver");
    } catch (...) {
      DebugOut("Exception on exception.");
    }
  }
  const int32_t limit = GetExceptionLimit();
  // A limit of -1 turns the check off. With a limit of 3, the fourth failure in a row ends the
  // process (4 > 3).
  if (limit == -1 || count <= limit) return;
  try {
    LogWrite(lcBug, llMinimal,
             Format("Exception limit reached [%d] in thread [%s]: consecutive message errors exceeded limit [%d]: "
                    "application going down in 10s...",
                    count, FBus.GetThreadName(CurrentThreadId()), limit),
             "UnitMessageSystem", "TEndPoint.Deliver");
    // Flushes so the line is written out before the exit below.
    LogFlush();
  } catch (...) {
  }
  // Waits for the delay configured on the bus. Then _Exit ends the process with status 1, without
  // running destructors or atexit handlers.
  std::this_thread::sleep_for(FBus.ExceptionLimitExitDelay());
  std::_Exit(1);
}

// Reports an exception thrown by a handler's attach or detach hook. Unlike ReportFailure, it does
// not count toward the exception limit.
void TEndPoint::ReportHookFailure(std::exception_ptr Error, const char* Hook) {
  try {
    const std::string text = Format("Exception: [%s] with message [%s] while %s in endpoint [%s]",
                                    ExceptionClassName(Error), ExceptionText(Error), Hook, FBus.GetThreadName(FThreadID));
    LogWrite(lcBug, llMinimal, text, "UnitMessageSystem", Hook);
    platform::ReportCaughtError(text, std::string("UnitMessageSystem.TEndPoint.") + Hook);
  } catch (...) {
    DebugOut("Exception on exception.");
  }
}

// ---- control requests ------------------------------------------------------------------

void TEndPoint::RunControlRequests() {
  // Takes from the queue again after each batch, because running requests can queue further
  // requests.
  while (TFastFifoItem* chain = FFifoFast->TakeAll()) {
    while (chain) {
      TFastFifoItem* next = chain->FNext;
      chain->FNext = nullptr;
      std::unique_ptr<TFastMessage> request(static_cast<TFastMessage*>(chain));
      // Each request runs as processing, so detaches it causes are deferred. When it is the
      // outermost level, FinishProcessing purges them right after it.
      const bool previous = FInMessageProcessing;
      FInMessageProcessing = true;
      std::exception_ptr error;
      try {
        ExecuteRequest(*request);
      } catch (...) {
        error = std::current_exception();
      }
      try {
        FinishProcessing(previous);
      } catch (...) {
        // The first error wins, so the waiter sees the request's own failure rather than a later
        // one from purging.
        if (!error) error = std::current_exception();
      }
      // The request (and the handler reference it holds) goes before the waiter is
      // released: a caller that returns from a detach finds the handler let go.
      TRef<TRequestCompletion> completion = std::move(request->WaitEvent);
      // With nobody waiting, the error is only logged, and it counts toward the exception limit
      // like a handler failure.
      if (!completion && error) ReportFailure(error, *request);
      request.reset();
      // The waiter becomes the only owner of the error: nothing here touches it afterwards.
      if (completion) completion->Finish(std::move(error));
      chain = next;
    }
  }
}

// Runs one control request on the endpoint's thread. Handle registration goes to virtual methods;
// the main thread endpoint's versions throw.
void TEndPoint::ExecuteRequest(TFastMessage& Request) {
  switch (Request.Action) {
    case fmaAddHandleMsg: DoAddHandleMsg(Request); break;
    case fmaRemoveHandleMsg: DoRemoveHandleMsg(Request.Handle); break;
    case fmaAttachHandler: AttachNow(Request.Handler); break;
    case fmaDetachHandler: DetachNow(Request.Handler); break;
    case fmaDetachAll: DetachAllNow(); break;
    case fmaNothing: break;
  }
}

void TEndPoint::Request(std::unique_ptr<TFastMessage> Message, bool Wait, bool Alertable) {
  // Read before the message goes into the queue, because after the push the endpoint's thread may
  // free it.
  const bool attach = Message->Action == fmaAttachHandler;
  TRef<TRequestCompletion> completion;
  if (Wait) {
    completion = MakeRef<TRequestCompletion>();
    Message->WaitEvent = completion;
  }
  FFifoFast->Push(Message.release());
  if (!Wait) return;
  // Every wait also watches the end of the endpoint's thread, so that a dead endpoint
  // never blocks its caller.
  const int done = completion->FDone.Fd();
  if (Alertable) {
    // A timeout of -1 ms means waiting without a time limit.
    AlertableWait({done, ExitedFd()}, std::chrono::milliseconds(-1));
  } else {
    pollfd fds[2] = {{done, POLLIN, 0}, {ExitedFd(), POLLIN, 0}};
    if (platform::PollRetrying(fds, std::chrono::milliseconds(-1)) < 0) platform::ThrowLastError("poll");
  }
  // If the completion is not finished, the wait ended because the endpoint's thread has exited.
  if (completion->FFinished.load(std::memory_order_acquire)) {
    // Taken out, so that the endpoint's thread, which may drop the completion last, never
    // releases the exception this thread is raising.
    std::exception_ptr error = std::move(completion->FError);
    if (error) std::rethrow_exception(error);
    return;
  }
  // An attach that never ran is an error. Any other request returns quietly once the thread has
  // ended.
  if (attach) throw EMessageSystemException(Format("Endpoint [%s] has ended.", FName));
}

// ---- attaching and detaching -----------------------------------------------------------

void TEndPoint::HandlerRequest(TFastMessageAction Action, const IMessageHandler& Handler,
                               THandlerAttachDetachMode Mode) {
  // On the own thread the change is applied at once; elsewhere it becomes a control request for
  // the endpoint's thread.
  if (!Handler) RaiseAssertion("AttachHandler/DetachHandler: no handler");
  if (OnOwnThread()) {
    if (Action == fmaAttachHandler) AttachNow(Handler);
    else DetachNow(Handler);
    return;
  }
  auto request = std::make_unique<TFastMessage>();
  request->Action = Action;
  request->Mode = Mode;
  request->Handler = Handler;
  // Asynchronous mode returns at once. Reentrant mode waits alertably, and every other mode waits
  // with a plain poll.
  Request(std::move(request), Mode != hadmAsynchronous, Mode == hadmReentrant);
}

void TEndPoint::AttachHandler(const IMessageHandler& Handler, THandlerAttachDetachMode Mode) {
  HandlerRequest(fmaAttachHandler, Handler, Mode);
}

void TEndPoint::DetachHandler(const IMessageHandler& Handler, THandlerAttachDetachMode Mode) {
  HandlerRequest(fmaDetachHandler, Handler, Mode);
}

void TEndPoint::DetachAll() {
  if (OnOwnThread()) {
    DetachAllNow();
    return;
  }
  auto request = std::make_unique<TFastMessage>();
  request->Action = fmaDetachAll;
  // Always waits for completion, and waits alertably.
  Request(std::move(request), true, true);
}

// From now on, TryPush refuses new messages.
void TEndPoint::MarkDestroying() { FDestroying.store(true, std::memory_order_release); }

void TEndPoint::AttachNow(const IMessageHandler& Handler) {
  // The handler must already name this endpoint as its own before it can be attached.
  if (Handler->GetEndPoint() != this) throw EMessageSystemException("Endpoint already assigned!");
  THandlerRoutingRecord* own = FindRow(Handler->GetID());
  // A second attach is a no-op when the handler already heads the row for its own ID.
  if (own && !own->FRoutingHandlers.empty() && own->FRoutingHandlers.front() == Handler) return;
  for (const TGUID& id : Handler->GetServiceIDs()) {
    THandlerRoutingRecord* row = FindRow(id);
    // Rows are created on demand, one for each service ID.
    if (!row) row = AddRow(id);
    row->FRoutingHandlers.push_back(Handler);
    row->FRoutingCount = static_cast<int>(row->FRoutingHandlers.size());
  }
  // The attached notice is queued rather than delivered at once, so it arrives in order after the
  // attach has finished.
  AddMessage(std::make_unique<THandlerAttachedMessage>(Handler->GetID()));
  // Sends the bus the IDs that have handlers here, so messages for them are routed to this
  // endpoint.
  Publish();
  try {
    Handler->ProcessAttach();
  } catch (...) {
    ReportHookFailure(std::current_exception(), "ProcessAttach");
  }
  Topology(FBus, Handler->GetID(), taAdded);
}

void TEndPoint::DetachNow(const IMessageHandler& Handler) {
  // The dummy handler is never detached itself; PurgeDeferred removes it.
  if (!Handler || Handler == FBus.DummyHandler()) return;
  bool present = false;
  for (TMemRecord* r = FRoutingTable->First(); r && !present; r = r->Next()) {
    auto& list = static_cast<THandlerRoutingRecord*>(r)->FRoutingHandlers;
    present = std::find(list.begin(), list.end(), Handler) != list.end();
  }
  if (!present) return;
  if (FInMessageProcessing) {
    // A delivery or request is running: keep the lists as they are (length and order),
    // with a stand-in that ignores everything, until the outermost processing ends.
    FMessageHandlersToRelease.push_back(Handler);
    ReplaceEverywhere(Handler.get(), FBus.DummyHandler());
  } else {
    RemoveEverywhere(Handler.get());
    Publish();
  }
  try {
    // The detach hook runs in both cases, even while the handler is still kept in
    // FMessageHandlersToRelease.
    Handler->ProcessDetach();
  } catch (...) {
    ReportHookFailure(std::current_exception(), "ProcessDetach");
  }
  Topology(FBus, Handler->GetID(), taDeleted);
}

void TEndPoint::DetachAllNow() {
  // Guards against reentry, for example when a handler's Detach leads back to DetachAll.
  if (FDetachAll) return;
  FDetachAll = true;
  TMessageHandler* dummy = FBus.DummyHandler().get();
  // Each round takes the first handler of the last non-empty row and removes it everywhere, until
  // every row is empty. The dummy handler is removed each round, since detaches made during
  // processing may insert it.
  for (;;) {
    RemoveEverywhere(dummy);
    THandlerRoutingRecord* last = nullptr;
    for (TMemRecord* r = FRoutingTable->Last(); r && !last; r = r->Previous())
      if (!static_cast<THandlerRoutingRecord*>(r)->FRoutingHandlers.empty()) last = static_cast<THandlerRoutingRecord*>(r);
    if (!last) break;
    // This copy keeps the handler alive through Detach and the removal that follows.
    IMessageHandler handler = last->FRoutingHandlers.front();
    try {
      if (handler->GetEndPoint() == this) handler->Detach();
    } catch (...) {
      ReportHookFailure(std::current_exception(), "Detach");
    }
    // Removed again here, so the loop makes progress even if Detach did not take the handler out.
    RemoveEverywhere(handler.get());
  }
  Publish();
}

void TEndPoint::PurgeDeferred() {
  // Removes the dummy entries that deferred detaches left behind; this can empty rows.
  RemoveEverywhere(FBus.DummyHandler().get());
  FRowsToClean = false;
  for (TMemRecord* r = FRoutingTable->First(); r;) {
    TMemRecord* next = r->Next();
    if (static_cast<THandlerRoutingRecord*>(r)->FRoutingHandlers.empty()) FreeRow(static_cast<THandlerRoutingRecord*>(r));
    r = next;
  }
  Publish();
  // Releasing may destroy handlers, whose destructors may do anything: last.
  std::vector<IMessageHandler> released;
  // The released list is destroyed on return. The deferred references are dropped only after the
  // table is consistent and published.
  released.swap(FMessageHandlersToRelease);
}

void TEndPoint::ServiceListChanged(const IMessageHandler& Handler) {
  if (!OnOwnThread()) RaiseAssertion("Cannot update the Handler service list from another thread.");
  if (!Handler) RaiseAssertion("ServiceListChanged: no handler");
  THandlerRoutingRecord* own = FindRow(Handler->GetID());
  // Applies only to handlers attached here, recognised by their presence in the row for their own
  // ID.
  if (!own || std::find(own->FRoutingHandlers.begin(), own->FRoutingHandlers.end(), Handler) ==
                  own->FRoutingHandlers.end())
    return;
  const std::vector<TGUID> ids = Handler->GetServiceIDs();
  // The next record is taken first, because RemoveFromRow may free the current one.
  for (TMemRecord* r = FRoutingTable->First(); r;) {
    TMemRecord* next = r->Next();
    if (std::find(ids.begin(), ids.end(), r->GetGUIDField(RowIDField)) == ids.end())
      RemoveFromRow(static_cast<THandlerRoutingRecord*>(r), Handler.get());
    r = next;
  }
  for (const TGUID& id : ids) {
    THandlerRoutingRecord* row = FindRow(id);
    if (!row) row = AddRow(id);
    auto& list = row->FRoutingHandlers;
    if (std::find(list.begin(), list.end(), Handler) == list.end()) list.push_back(Handler);
    row->FRoutingCount = static_cast<int>(list.size());
  }
  Publish();
}

// ---- the endpoint's routing table ------------------------------------------------------

THandlerRoutingRecord* TEndPoint::FindRow(const TGUID& ID) const {
  // A one-entry cache of the last lookup. FreeRow clears it, so it never points to a freed row.
  if (FLastRow && FLastRowID == ID) return FLastRow;
  // Only hits are cached; a miss leaves the cache unchanged.
  auto* row = static_cast<THandlerRoutingRecord*>(FRoutingTable->ByGUID(0, ID));
  if (row) {
    FLastRow = row;
    FLastRowID = ID;
  }
  return row;
}

THandlerRoutingRecord* TEndPoint::AddRow(const TGUID& ID) {
  return static_cast<THandlerRoutingRecord*>(FRoutingTable->AddRecord({ID}));
}

void TEndPoint::FreeRow(THandlerRoutingRecord* Row) {
  if (FLastRow == Row) FLastRow = nullptr;
  Row->Free();
}

void TEndPoint::RemoveFromRow(THandlerRoutingRecord* Row, TMessageHandler* Handler) {
  auto& list = Row->FRoutingHandlers;
  for (std::size_t i = 0; i < list.size();) {
    if (list[i].get() == Handler) {
      // The last entry moves into the freed place.
      list[i] = std::move(list.back());
      list.pop_back();
    } else {
      ++i;
    }
  }
  Row->FRoutingCount = static_cast<int>(list.size());
  if (!list.empty()) return;
  if (FInMessageProcessing) FRowsToClean = true;  // a delivery may hold the row
  else FreeRow(Row);
}

void TEndPoint::RemoveEverywhere(TMessageHandler* Handler) {
  for (TMemRecord* r = FRoutingTable->First(); r;) {
    TMemRecord* next = r->Next();
    RemoveFromRow(static_cast<THandlerRoutingRecord*>(r), Handler);
    r = next;
  }
}

void TEndPoint::ReplaceEverywhere(TMessageHandler* Handler, const IMessageHandler& By) {
  for (TMemRecord* r = FRoutingTable->First(); r; r = r->Next())
    for (IMessageHandler& entry : static_cast<THandlerRoutingRecord*>(r)->FRoutingHandlers)
      if (entry.get() == Handler) entry = By;
}

std::vector<TGUID> TEndPoint::RoutingKeys() const {
  std::vector<TGUID> keys;
  for (TMemRecord* r = FRoutingTable->First(); r; r = r->Next())
    if (!static_cast<THandlerRoutingRecord*>(r)->FRoutingHandlers.empty()) keys.push_back(r->GetGUIDField(RowIDField));
  return keys;
}

void TEndPoint::Publish() { FBus.PublishEndPoint(this, RoutingKeys()); }

// ---- main thread endpoint ----------------------------------------------------------------

TMainThreadEndpoint::TMainThreadEndpoint(TMessageSystem& Bus) : TEndPoint(Bus, "*MAIN*") {
  // The endpoint is built on the main thread, which becomes its own thread.
  FThreadID = CurrentThreadId();
  // Both queues call Wake on every push, so the main loop wakes for messages and for control
  // requests alike.
  FFifo = std::make_unique<TFastFifoWithCall>(TEvent<void()>(this, &TMainThreadEndpoint::Wake));
  FFifoFast = std::make_unique<TFastFifoWithCall>(TEvent<void()>(this, &TMainThreadEndpoint::Wake));
}

TMainThreadEndpoint::~TMainThreadEndpoint() { DiscardQueues(); }

void TMainThreadEndpoint::SetWakeHook(IWakeHook* Hook) noexcept {
  FHook.store(Hook, std::memory_order_release);
  // A hook installed after work was queued gets an immediate wake, so the work does not wait for
  // the next push.
  if (Hook && HasWork()) Hook->WakeMainThread();
}

void TMainThreadEndpoint::Wake() {
  // Signals both the descriptor and the hook, so either a poll loop on the descriptor or an
  // installed hook can drive ProcessQueues.
  FWakeFd.Signal();
  if (IWakeHook* hook = FHook.load(std::memory_order_acquire)) hook->WakeMainThread();
}

void TMainThreadEndpoint::ProcessQueues() {
  if (!OnOwnThread()) RaiseAssertion("ProcessQueues: not on the main thread");
  // Consumed first, so a push after this point signals again and no wake is lost.
  FWakeFd.Consume();
  // Control requests run before messages, so queued attaches and detaches are in effect before the
  // messages are delivered.
  if (FFifoFast->HasItems()) RunControlRequests();
  DrainMessages();
}

void TMainThreadEndpoint::MarkDestroying() {
  TEndPoint::MarkDestroying();
  // Wakes the main loop so that it notices the endpoint is being destroyed.
  Wake();
}

void TMainThreadEndpoint::AddHandleAndMsg(int, std::unique_ptr<TBaseMessage>, THandleReadiness, short) {
  // The main thread endpoint has no handle waiting, so every handle registration entry point
  // throws.
  throw EMessageSystemException("AddHandleAndMsg: not supported for Main Thread endpoint.");
}

void TMainThreadEndpoint::AddHandleAndMsg(platform::TFd, std::unique_ptr<TBaseMessage>, THandleReadiness, short) {
  throw EMessageSystemException("AddHandleAndMsg: not supported for Main Thread endpoint.");
}

void TMainThreadEndpoint::RemoveHandleAndMsg(int) {
  throw EMessageSystemException("RemoveHandleAndMsg: not supported for Main Thread endpoint.");
}

void TMainThreadEndpoint::DoAddHandleMsg(TFastMessage&) {
  throw EMessageSystemException("AddHandleAndMsg: not supported for Main Thread endpoint.");
}

void TMainThreadEndpoint::DoRemoveHandleMsg(int) {
  throw EMessageSystemException("RemoveHandleAndMsg: not supported for Main Thread endpoint.");
}

}  // namespace kvt
