#pragma once
// The process-wide message bus.
//
// Every active component is a TMessageHandler attached to an endpoint: one thread with its
// own queues, either the main (GUI) thread or a named worker thread. Components never call
// each other across threads; they send messages (objects derived from TBaseMessage)
// addressed to a 128-bit identity: the identity of one handler, or a service identity any
// number of handlers declare. The bus queues a message to every endpoint that serves its
// identity (copies for the second and later endpoints); each endpoint delivers its messages
// one at a time, in arrival order, on its own thread, to the processing operation that the
// receiving handler declares for the message's class. A message given to the bus belongs
// to the bus.
//
// See docs/MessageSystem.md for threads, wake-up paths and shutdown.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitGUID.h"
#include "DataSet/UnitRefCount.h"
#include "MessageSystem/UnitFastFifo.h"
#include "MessageSystem/UnitMessageDescriptions.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitFileDescriptor.h"

namespace kvt {

class TEndPoint;
class TMessageHandler;
class TMessageSystem;
class TMainThreadEndpoint;
class TThreadEndPoint;
using IMessageHandler = TRef<TMessageHandler>;

// ---- identities ---------------------------------------------------------------------

// Identity of the handler interface itself; never a routing key.
inline constexpr TGUID IID_IMessageHandler{0x67913F61, 0xB09F, 0x4BD8, {0x9B, 0xC0, 0x91, 0x47, 0x0C, 0xAF, 0xA5, 0xFE}};
// Receiver of TTopologyChangedMessage.
inline constexpr TGUID SID_TOPOLOGY{0x96FF5B1C, 0xCECF, 0x45BF, {0x94, 0x5F, 0x77, 0x73, 0x57, 0x81, 0x8D, 0x12}};
// Receiver of TBeforeTerminateMessage.
inline constexpr TGUID SID_BEFORE_TERMINATE{0xFC6686A2, 0xAD30, 0x4315, {0x8F, 0xF8, 0x4E, 0x64, 0x1E, 0xCB, 0x6D, 0x8C}};

// ---- enumerations -------------------------------------------------------------------

enum THandlerAttachDetachMode : uint8_t { hadmSynchronous, hadmReentrant, hadmAsynchronous };
enum TFastMessageAction : uint8_t {
  fmaNothing,
  fmaAddHandleMsg,
  fmaRemoveHandleMsg,
  fmaAttachHandler,
  fmaDetachHandler,
  fmaDetachAll
};
enum TTopologyAction : uint8_t { taAdded, taDeleted };
enum TMessageClassEventSource : uint8_t { mcesUnknown, mcesHelper, mcesPublished, mcesAttribute, mcesInheritance };
enum TMessageClassEventOption : uint8_t { mceoUnique, mceoOptional, mceoReplace };

// Who takes the readiness of a file descriptor registered with AddHandleAndMsg, so that a
// level-triggered descriptor never wakes the endpoint again and again:
enum THandleReadiness : uint8_t {
  hrReadCounter,   // the endpoint reads the 8-byte counter (eventfd, timerfd) before delivering
  hrHandlerReads   // the handler reads the data (serial bytes) when it gets the message
};

// The calling thread's identity (gettid), cached per thread.
pid_t CurrentThreadId() noexcept;

// ---- events ---------------------------------------------------------------------------

// A waitable event over an eventfd, shared by reference count between the thread that
// waits and the one that signals. A manual-reset event stays signalled until Reset; an
// auto-reset event is reset by the wait that sees it.
class TWaitableEvent : public TRefCounted {
public:
  explicit TWaitableEvent(bool ManualReset = true);
  void Signal() const noexcept { FFd.Signal(); }
  void Reset() const noexcept { FFd.Consume(); }
  bool IsSignalled() const;
  // Waits up to Timeout (negative: without limit); true when signalled.
  bool Wait(std::chrono::milliseconds Timeout) const;
  // The same, but the calling thread's own endpoint keeps carrying out its queued work
  // meanwhile (deliveries and control requests; see AlertableWait).
  bool WaitAlertable(std::chrono::milliseconds Timeout) const;
  int Fd() const noexcept { return FFd.Fd(); }
  bool ManualReset() const noexcept { return FManualReset; }

private:
  platform::TEventFd FFd;
  bool FManualReset;
};
using IWaitableEvent = TRef<TWaitableEvent>;

// Waits until one of Fds is readable or Timeout passes (negative: without limit) and
// returns its position, or -1 after the timeout. On a thread that runs an endpoint, that
// endpoint's queued deliveries and control requests are carried out while it waits (a
// delivery running on that thread parks the messages until it returns).
int AlertableWait(std::initializer_list<int> Fds, std::chrono::milliseconds Timeout);
void AlertableSleep(std::chrono::milliseconds Duration);

// ---- messages -------------------------------------------------------------------------

class TBaseMessage : public TFastFifoItem {
public:
  TBaseMessage() noexcept = default;
  explicit TBaseMessage(const TGUID& Receiver) noexcept : FReceiver(Receiver) {}

  static const TMessageClass& StaticClass() noexcept;
  virtual const TMessageClass& GetClass() const noexcept;
  const char* ClassName() const noexcept { return GetClass().Name; }

  // An independent copy of the same class; owned sub-objects are cloned, shared
  // interfaces (datasets) are shared.
  virtual std::unique_ptr<TBaseMessage> Clone() const;

  // Hands the message to the bus; the caller gives it up in every case.
  static void Send(std::unique_ptr<TBaseMessage> Message);
  static void SendTo(std::unique_ptr<TBaseMessage> Message, const TGUID& Service);
  static void SendToMany(std::unique_ptr<TBaseMessage> Message, std::span<const TGUID> Services);

  TGUID FReceiver;
};

// A message that names its sender, so that the receiver can answer to that identity.
class TSenderMessage : public TBaseMessage {
  KVT_MESSAGE(TSenderMessage, TBaseMessage)
  TSenderMessage() noexcept = default;
  TSenderMessage(const TGUID& Receiver, const TGUID& Sender) noexcept : TBaseMessage(Receiver), FSender(Sender) {}
  TGUID FSender;
};

// A message that refers to objects of the sending thread (events, other messages) and
// therefore must not be copied: Clone raises "Local message could not be cloned.".
class TLocalMessage : public TBaseMessage {
  KVT_MESSAGE(TLocalMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
  std::unique_ptr<TBaseMessage> Clone() const override;
};

// Carries another message; destroying it destroys that message and then signals the event.
class TSetEventMessage : public TLocalMessage {
  KVT_MESSAGE(TSetEventMessage, TLocalMessage)
  TSetEventMessage(std::unique_ptr<TBaseMessage> Wrapped, IWaitableEvent Event);
  ~TSetEventMessage() override;
  TSetEventMessage(const TSetEventMessage&) = delete;
  TSetEventMessage& operator=(const TSetEventMessage&) = delete;
  std::unique_ptr<TBaseMessage> FWrappedMessage;
  IWaitableEvent FEvent;
};

// Carries another message and writes a trace line at each step of its journey.
class TTrackMessage : public TBaseMessage {
  KVT_MESSAGE(TTrackMessage, TBaseMessage)
  TTrackMessage(std::unique_ptr<TBaseMessage> Wrapped, int32_t TrackNumber);
  TTrackMessage(const TTrackMessage& Other);
  TTrackMessage& operator=(const TTrackMessage&) = delete;
  ~TTrackMessage() override;
  // "TRACK: %s [%d] Recv[%s] Type [%s]" as debugger output.
  void Trace(std::string_view Step) const;
  TOwned<TBaseMessage> FWrappedMessage;
  int32_t FTrackNumber = 0;
};

// Exactly a TTrackMessage (not a class derived from it): only those write trace lines.
inline bool IsTrackMessage(const TBaseMessage& Message) noexcept {
  return &Message.GetClass() == &TTrackMessage::StaticClass();
}

// Queued to a handler's own identity once it has been attached.
class THandlerAttachedMessage : public TLocalMessage {
  KVT_MESSAGE(THandlerAttachedMessage, TLocalMessage)
  using TLocalMessage::TLocalMessage;
};

// Sent to SID_TOPOLOGY when a handler was attached (taAdded) or detached (taDeleted);
// FSender is that handler's identity.
class TTopologyChangedMessage : public TSenderMessage {
  KVT_MESSAGE(TTopologyChangedMessage, TSenderMessage)
  TTopologyChangedMessage() noexcept = default;
  TTopologyChangedMessage(const TGUID& Handler, TTopologyAction Action) noexcept
      : TSenderMessage(SID_TOPOLOGY, Handler), FAction(Action) {}
  TTopologyAction FAction = taAdded;
};

// Announces a delayed shutdown: FTimestamp is the deadline in 100-ns units since
// 1601-01-01 UTC.
class TBeforeTerminateMessage : public TBaseMessage {
  KVT_MESSAGE(TBeforeTerminateMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
  uint32_t FDelay = 0;
  int64_t FTimestamp = 0;
};

// Completion of a control request that someone waits for: signalled in every case,
// with the error of the request if it raised.
class TRequestCompletion : public TRefCounted {
public:
  platform::TEventFd FDone;
  std::exception_ptr FError;
  std::atomic<bool> FFinished{false};
  void Finish(std::exception_ptr Error) noexcept;
};

// A control request to one endpoint (never routed, only queued directly).
class TFastMessage : public TBaseMessage {
  KVT_MESSAGE(TFastMessage, TBaseMessage)
  TFastMessage() noexcept = default;
  TFastMessage(const TFastMessage&) = delete;
  TFastMessage& operator=(const TFastMessage&) = delete;
  ~TFastMessage() override;
  TFastMessageAction Action = fmaNothing;
  THandlerAttachDetachMode Mode = hadmSynchronous;
  int Handle = -1;
  platform::TFd OwnedHandle;              // closed by the endpoint once it no longer waits on it
  THandleReadiness Readiness = hrReadCounter;
  short Events = 0;
  std::unique_ptr<TBaseMessage> Msg;
  IMessageHandler Handler;
  TRef<TRequestCompletion> WaitEvent;     // null: nobody waits
};

// ---- handlers -------------------------------------------------------------------------

// How a processing operation is called: on Target, with the message.
using TProcessOperation = void (*)(void* Target, TBaseMessage& Message);

namespace detail {
// Only named in decltype: the class and the message class of a processing operation.
template <class C, class M>
C* HandlerClassOf(void (C::*)(M&));
template <class C, class M>
M* MessageClassOf(void (C::*)(M&));
}  // namespace detail

class TClassHandlerRecord : public TMemRecord {
public:
  TProcessOperation FOperation = nullptr;
  void* FTarget = nullptr;
};

// Base of every message handler. A handler class declares its processing operations in
// its constructor; each takes one message class by reference and is named "Process" +
// the class name without its leading letter (ProcessSerialConnectMessage for
// TSerialConnectMessage):
//
//   class TScaleHandler : public TMessageHandler {
//   public:
//     TScaleHandler() {
//       DeclareServiceIDs({SID_DI4720, SID_SERIAL_LISTENER});
//       KVT_PROCESS(SerialConnectMessage);       // or Handles<&TScaleHandler::Process...>()
//     }
//     void ProcessSerialConnectMessage(TSerialConnectMessage& m);
//   };
//
// A message of a class the handler does not name reaches the operation of its nearest
// named ancestor, and at the end ProcessBaseMessage.
class TMessageHandler : public TRefCounted {
public:
  TMessageHandler();
  ~TMessageHandler() override;
  TMessageHandler(const TMessageHandler&) = delete;
  TMessageHandler& operator=(const TMessageHandler&) = delete;

  const TGUID& GetID() const noexcept { return FID; }
  TEndPoint* GetEndPoint() const noexcept { return FEndPoint.load(std::memory_order_acquire); }
  // Detaches first if attached, then asks the endpoint to attach this handler with
  // AttachDetachMode. Any thread.
  virtual void Attach(TEndPoint* EndPoint);
  // If attached, asks the endpoint to detach this handler with AttachDetachMode. Any thread.
  virtual void Detach();
  // Own identity first, then the declared service identities, most derived class first.
  virtual std::vector<TGUID> GetServiceIDs() const;
  // Dispatch to the processing operation of the message's class (endpoint thread).
  virtual void HandleMessage(TBaseMessage& Message);
  // Hooks run on the endpoint's thread just after attach and just after detach.
  virtual void ProcessAttach() {}
  virtual void ProcessDetach() {}
  // Fallback for messages without a more specific processing operation.
  virtual void ProcessBaseMessage(TBaseMessage&) {}
  virtual void ProcessSetEventMessage(TSetEventMessage& Message);
  virtual void ProcessTrackMessage(TTrackMessage& Message);
  std::string GetClassName() const;

  THandlerAttachDetachMode GetAttachDetachMode() const noexcept { return FADMode; }
  void SetAttachDetachMode(THandlerAttachDetachMode Mode) noexcept { FADMode = Mode; }
  bool Destroying() const noexcept { return FDestroying; }

  // Enters an operation for a message class in the dispatch cache: mceoOptional keeps an
  // existing entry, mceoUnique and mceoReplace overwrite it.
  void AddMessageClassEvent(const TMessageClass& Class, TMessageClassEventSource Source,
                            TMessageClassEventOption Option, TProcessOperation Operation, void* Target);

  // Creates a handler and attaches it to the named worker endpoint (empty name: the main
  // thread endpoint).
  template <class H, class... Args>
  static TRef<H> CreateAndAttach(std::string_view EndPointName, Args&&... A);
  // ... to the given endpoint (null: the main thread endpoint).
  template <class H, class... Args>
  static TRef<H> CreateAndAttach(TEndPoint* EndPoint, Args&&... A);

protected:
  // Registers a processing operation `void C::ProcessXMessage(TXMessage&)`; the message
  // class comes from the parameter type, the operation's name from the naming rule.
  template <auto Method>
  void Handles();
  // Declares service identities of this class (call in the constructor).
  void DeclareServiceIDs(std::initializer_list<TGUID> Services) {
    DeclareServiceIDs(std::span<const TGUID>(Services.begin(), Services.size()));
  }
  void DeclareServiceIDs(std::span<const TGUID> Services);

private:
  friend class TEndPoint;
  void RegisterOperation(const TMessageClass& Class, TProcessOperation Operation);
  void Dispatch(TBaseMessage& Message);
  bool ClaimEndPoint(TEndPoint* Expected, TEndPoint* Desired) noexcept {
    return FEndPoint.compare_exchange_strong(Expected, Desired, std::memory_order_acq_rel);
  }

  TGUID FID;
  std::atomic<TEndPoint*> FEndPoint{nullptr};
  IMemDataSet FClassHandlers;   // "MessageClassHandlers": message class -> operation
  IMemDataSet FMethodAddresses; // "MethodAddress": NAME, ADDRESS (position in FOperations), CLASS
  std::vector<TProcessOperation> FOperations;
  std::vector<TGUID> FServiceIDs;
  const TMessageClass* FLastClass = nullptr;  // front of the dispatch cache
  TClassHandlerRecord* FLastEntry = nullptr;
  bool FDestroying = false;
  THandlerAttachDetachMode FADMode = hadmSynchronous;
};

// KVT_PROCESS(SerialConnectMessage) registers ProcessSerialConnectMessage, which must
// take a TSerialConnectMessage: the operation's name and its class cannot drift apart.
#define KVT_PROCESS(Name)                                                                          \
  do {                                                                                             \
    using TKvtHandlerClass = std::remove_pointer_t<decltype(this)>;                                \
    static_assert(std::is_same_v<std::remove_pointer_t<decltype(::kvt::detail::MessageClassOf(      \
                                     &TKvtHandlerClass::Process##Name))>,                          \
                                 T##Name>,                                                         \
                  "Process" #Name " must take a T" #Name);                                         \
    Handles<&TKvtHandlerClass::Process##Name>();                                                  \
  } while (false)

// ---- endpoints ---------------------------------------------------------------------------

class THandlerRoutingRecord : public TMemRecord {
public:
  std::vector<IMessageHandler> FRoutingHandlers;  // in attach order
  int FRoutingCount = 0;
};

class TEndPoint : public TRefCounted {
public:
  ~TEndPoint() override;
  TEndPoint(const TEndPoint&) = delete;
  TEndPoint& operator=(const TEndPoint&) = delete;

  const std::string& Name() const noexcept { return FName; }
  pid_t ThreadID() const noexcept { return FThreadID; }
  bool Destroying() const noexcept { return FDestroying.load(std::memory_order_acquire); }
  bool OnOwnThread() const noexcept;

  // Any thread. From another thread the request travels through the control queue; the
  // caller waits unless Mode is hadmAsynchronous (hadmReentrant: alertably). An error of
  // the request is raised to a waiting caller.
  virtual void AttachHandler(const IMessageHandler& Handler, THandlerAttachDetachMode Mode);
  virtual void DetachHandler(const IMessageHandler& Handler, THandlerAttachDetachMode Mode);
  // Detaches every handler (once); from another thread the caller waits alertably.
  void DetachAll();
  // From now on messages pushed to the endpoint are destroyed instead of queued.
  virtual void MarkDestroying();
  // Whenever Fd becomes readable (or reports Events) the endpoint delivers Message; the
  // endpoint owns the message until RemoveHandleAndMsg or its end. The caller keeps the
  // descriptor open until it has been removed; the TFd form hands the descriptor over and
  // the endpoint closes it once it no longer waits on it. Any thread; never waits.
  virtual void AddHandleAndMsg(int Fd, std::unique_ptr<TBaseMessage> Message,
                               THandleReadiness Readiness = hrReadCounter, short Events = 0) = 0;
  virtual void AddHandleAndMsg(platform::TFd Fd, std::unique_ptr<TBaseMessage> Message,
                               THandleReadiness Readiness = hrReadCounter, short Events = 0) = 0;
  virtual void RemoveHandleAndMsg(int Fd) = 0;

  // Queues a message directly to this endpoint (destroyed if it is being destroyed).
  void AddMessage(std::unique_ptr<TBaseMessage> Message);
  // Endpoint's own thread: re-reads the handler's service list and updates routing.
  void ServiceListChanged(const IMessageHandler& Handler);
  // Endpoint's own thread: delivers at once, then destroys unless ownership was taken.
  void ProcessMessageDirect(std::unique_ptr<TBaseMessage> Message);
  // Endpoint's own thread, inside a processing operation: the message being delivered
  // now belongs to the caller ("Ownership already transferred" the second time).
  std::unique_ptr<TBaseMessage> TakeOwnershipOfMessage();

  int GetPriority() const noexcept { return FPriority.load(std::memory_order_relaxed); }
  virtual void SetPriority(int Priority);
  int32_t GetExceptionLimit() const noexcept { return FExceptionLimit.load(std::memory_order_relaxed); }
  void SetExceptionLimit(int32_t Limit) noexcept { FExceptionLimit.store(Limit, std::memory_order_relaxed); }
  int32_t GetExceptionCount() const noexcept { return FExceptionCount.load(std::memory_order_relaxed); }

  // Ends the endpoint's thread, if it has one of its own, and waits for it (shutdown).
  virtual void Stop() {}

  // Routing keys of this endpoint (own thread; for tests and diagnostics).
  std::vector<TGUID> RoutingKeys() const;

  // Pushes the message unless the endpoint is being destroyed; on refusal Message keeps it.
  bool TryPush(std::unique_ptr<TBaseMessage>& Message) noexcept;

protected:
  TEndPoint(TMessageSystem& Bus, std::string Name);

  // Takes everything queued and delivers it, oldest first; a nested call parks.
  void DrainMessages();
  // Carries out queued control requests, oldest first.
  void RunControlRequests();
  // Delivers a registered handle's message (it stays registered).
  void DeliverRegistered(TBaseMessage& Message);
  // Control request handling the concrete endpoint implements (own thread).
  virtual void DoAddHandleMsg(TFastMessage& Request) = 0;
  virtual void DoRemoveHandleMsg(int Fd) = 0;
  // Destroys everything still queued; waiters of control requests are released.
  void DiscardQueues() noexcept;
  // Sends a control request and, unless Mode is asynchronous, waits for it.
  void Request(std::unique_ptr<TFastMessage> Request, bool Wait, bool Alertable);
  // Signalled when the endpoint's thread has ended (worker endpoints), else -1.
  virtual int ExitedFd() const noexcept { return -1; }
  void FinishProcessing(bool Previous);

  TMessageSystem& FBus;
  std::string FName;
  std::unique_ptr<TFastFifo> FFifo;
  std::unique_ptr<TFastFifo> FFifoFast;
  pid_t FThreadID = 0;
  std::atomic<int> FPriority{0};
  std::atomic<bool> FDestroying{false};
  bool FDetachAll = false;
  std::vector<IMessageHandler> FMessageHandlersToRelease;
  bool FInMessageProcessing = false;
  TFastFifoItem* FNextMessages = nullptr;
  TFastFifoItem* FNextMessagesTail = nullptr;
  IMemDataSet FRoutingTable;
  std::atomic<int32_t> FExceptionLimit{-1};
  std::atomic<int32_t> FExceptionCount{0};
  bool FFreeMessage = false;
  TBaseMessage* FCurrentMessage = nullptr;

private:
  void Deliver(TBaseMessage& Message);
  void DeliverChain(TFastFifoItem* Chain);
  void ExecuteRequest(TFastMessage& Request);
  void HandlerRequest(TFastMessageAction Action, const IMessageHandler& Handler, THandlerAttachDetachMode Mode);
  void AttachNow(const IMessageHandler& Handler);
  void DetachNow(const IMessageHandler& Handler);
  void DetachAllNow();
  void PurgeDeferred();
  void Publish();
  void ReportFailure(std::exception_ptr Error, const TBaseMessage& Message);
  void ReportHookFailure(std::exception_ptr Error, const char* Hook);
  THandlerRoutingRecord* FindRow(const TGUID& ID) const;
  THandlerRoutingRecord* AddRow(const TGUID& ID);
  void RemoveEverywhere(TMessageHandler* Handler);
  void ReplaceEverywhere(TMessageHandler* Handler, const IMessageHandler& By);
  void ClearRows(const std::vector<TGUID>& Keys);
  void RemoveFromRow(THandlerRoutingRecord* Row, TMessageHandler* Handler);
  void FreeRow(THandlerRoutingRecord* Row);
  mutable THandlerRoutingRecord* FLastRow = nullptr;  // front of the routing lookup
  mutable TGUID FLastRowID;
  bool FRowsToClean = false;                  // rows emptied while delivering
};

// The main (GUI) thread's endpoint. Its queues call a wake-up hook that the GUI adapter
// installs (UnitMessageSystemQt posts one event to a hidden object); the hook's receiver
// calls ProcessQueues on the main thread. Without a hook (tests) the owner of the main
// thread calls ProcessQueues itself, or waits alertably.
class TMainThreadEndpoint : public TEndPoint {
public:
  class IWakeHook {
  public:
    virtual ~IWakeHook() = default;
    // Any thread; must not block. Asks the main thread to call ProcessQueues soon.
    virtual void WakeMainThread() noexcept = 0;
  };

  TMainThreadEndpoint(TMessageSystem& Bus);
  ~TMainThreadEndpoint() override;
  // Install before other threads send; the hook must outlive the endpoint's use.
  void SetWakeHook(IWakeHook* Hook) noexcept;
  // Main thread: carries out control requests, then delivers every queued message.
  void ProcessQueues();
  bool HasWork() const noexcept { return FFifo->HasItems() || FFifoFast->HasItems(); }
  int WakeFd() const noexcept { return FWakeFd.Fd(); }

  void MarkDestroying() override;
  void AddHandleAndMsg(int Fd, std::unique_ptr<TBaseMessage> Message, THandleReadiness Readiness = hrReadCounter,
                       short Events = 0) override;
  void AddHandleAndMsg(platform::TFd Fd, std::unique_ptr<TBaseMessage> Message,
                       THandleReadiness Readiness = hrReadCounter, short Events = 0) override;
  void RemoveHandleAndMsg(int Fd) override;

protected:
  void DoAddHandleMsg(TFastMessage& Request) override;
  void DoRemoveHandleMsg(int Fd) override;

private:
  void Wake();
  platform::TEventFd FWakeFd;  // for alertable waits on the main thread
  std::atomic<IWakeHook*> FHook{nullptr};
};

// ---- the bus -----------------------------------------------------------------------------

class TEndPointRoutingRecord : public TMemRecord {
public:
  std::vector<TRef<TEndPoint>> FRoutingHandlers;
  int FRoutingCount = 0;
};

class TEndPointRecord : public TMemRecord {
public:
  TRef<TEndPoint> FEndPoint;
};

class TComponentRecord : public TMemRecord {
public:
  IWaitableEvent FEventHandle;
};

// One per process, made on the main thread before any handler and destroyed at exit
// (destruction shuts down first if nobody did). MessageSystem() reaches it.
class TMessageSystem {
public:
  TMessageSystem();
  ~TMessageSystem();
  TMessageSystem(const TMessageSystem&) = delete;
  TMessageSystem& operator=(const TMessageSystem&) = delete;

  // ---- sending (any thread; the caller gives the message up in every case)
  void Send(std::unique_ptr<TBaseMessage> Message);
  void SendToMany(std::unique_ptr<TBaseMessage> Message, std::span<const TGUID> Receivers);
  void SendAvoidEndpoint(std::unique_ptr<TBaseMessage> Message, const TEndPoint* Avoid);
  // The event is signalled once the message has been processed and destroyed (or at once
  // destroyed because nobody serves its receiver).
  void SendAndSetEvent(std::unique_ptr<TBaseMessage> Message, IWaitableEvent Event);
  void SendTracked(std::unique_ptr<TBaseMessage> Message);

  // ---- endpoints
  TEndPoint* GetThreadEndPoint(std::string_view Name);
  TEndPoint* AddEndPoint(TRef<TEndPoint> EndPoint, std::string_view Name);
  TMainThreadEndpoint* MainThreadEndPoint() const noexcept { return FMainThreadEndPoint.get(); }
  TEndPoint* CurrentThreadEndpoint() const;
  pid_t MainThreadID() const noexcept { return FMainThreadID; }

  // ---- shutdown
  TGUID AddMessageHandler(const IMessageHandler& Handler);
  void ShutDown(std::function<void(TMessageSystem&)> Callback = {});
  void WaitForShutDown();
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  uint32_t GetTerminateDelay() const noexcept { return FTerminateDelay; }
  void SetTerminateDelay(uint32_t Milliseconds) noexcept { FTerminateDelay = Milliseconds; }
  uint32_t GetTerminateTimeoutPerHandle() const noexcept { return FTerminateTimeoutPerHandle; }
  void SetTerminateTimeoutPerHandle(uint32_t Milliseconds) noexcept { FTerminateTimeoutPerHandle = Milliseconds; }

  // ---- names
  void SetThreadName(pid_t Thread, std::string_view Name);
  std::string GetThreadName(pid_t Thread);
  std::string GetThreadNameShort(pid_t Thread);
  IMemDataSet GetThreads();
  void RegisterGUIDString(const TGUID& ID, std::string_view Name);
  std::string GUIDToString(const TGUID& ID);

  // ---- readiness events
  IWaitableEvent ComponentEvent(std::string_view Name);
  void Ready(std::string_view Name);
  // Waits (alertably) up to WaitTimeMS (-1: without limit); true when the component is ready.
  bool Require(std::string_view Name, int32_t WaitTimeMS);

  int32_t GetExceptionLimit() const noexcept { return FExceptionLimit.load(std::memory_order_relaxed); }
  void SetExceptionLimit(int32_t Limit);
  // How long the process lingers after the exception limit was reached (10 000 ms).
  void SetExceptionLimitExitDelay(std::chrono::milliseconds Delay) noexcept { FExceptionExitDelay = Delay; }
  std::chrono::milliseconds ExceptionLimitExitDelay() const noexcept { return FExceptionExitDelay; }

  TMessageTypeRegistry& TypeRegistry() noexcept { return FTypeRegistry; }
  const IMessageHandler& DummyHandler() const noexcept { return FDummyHandler; }

  // Publishes the endpoint's identities (null endpoint: an empty table).
  void PublishEndPoint(TEndPoint* EndPoint, const std::vector<TGUID>& IDs);
  // Number of endpoints that serve an identity in the published table.
  int RouteCount(const TGUID& ID);

private:
  friend class TEndPoint;
  // The reader section of the published table. Readers count themselves in stripes (one
  // cache line each, a thread always uses the same one), so that senders on different
  // threads do not contend for one counter; FRoutingTableUsage carries only the
  // "update waiting" mark (0x10000) that turns new readers away.
  struct alignas(64) TReaderStripe {
    std::atomic<uint32_t> Count{0};
  };
  static constexpr std::size_t ReaderStripes = 16;
  TReaderStripe& EnterReader();
  static void LeaveReader(TReaderStripe& Stripe) noexcept { Stripe.Count.fetch_sub(1, std::memory_order_release); }
  bool ReadersInside() const noexcept;
  void Route(std::unique_ptr<TBaseMessage> Message, const TEndPoint* Avoid);
  void StopEndPoints();

  std::mutex FRoutingTableUpdateLock;
  std::atomic<uint32_t> FRoutingTableUsage{0};
  TReaderStripe FReaders[ReaderStripes];
  std::atomic<TMemDataSet*> FRoutingTable{nullptr};  // holds one reference
  TRef<TMainThreadEndpoint> FMainThreadEndPoint;
  pid_t FMainThreadID = 0;
  std::mutex FEndpointsLock;
  IMemDataSet FEndPoints;
  TMessageTypeRegistry FTypeRegistry;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FShutDownStarted{false};
  uint32_t FTerminateDelay = 0;
  uint32_t FTerminateTimeoutPerHandle = 5000;
  IWaitableEvent FShutdownEvent;
  std::mutex FNameLock;
  IMemDataSet FThreadNames;
  IMemDataSet FGUIDNames;
  std::mutex FComponentLock;
  IMemDataSet FComponents;
  std::mutex FMessageHandlersLock;
  std::vector<IMessageHandler> FMessageHandlers;
  IMessageHandler FDummyHandler;
  std::atomic<int32_t> FExceptionLimit{-1};
  std::chrono::milliseconds FExceptionExitDelay{10000};
  std::atomic<int32_t> FTrackCounter{0};
};

// The bus of the process; raises an assertion when there is none.
TMessageSystem& MessageSystem();
// The bus, or null before it was made and after it was destroyed.
TMessageSystem* MessageSystemOrNull() noexcept;

// ---- templates -----------------------------------------------------------------------------

template <auto Method>
void TMessageHandler::Handles() {
  using C = std::remove_pointer_t<decltype(detail::HandlerClassOf(Method))>;
  using M = std::remove_pointer_t<decltype(detail::MessageClassOf(Method))>;
  static_assert(std::is_base_of_v<TMessageHandler, C>, "a processing operation belongs to a handler class");
  static_assert(std::is_base_of_v<TBaseMessage, M>, "a processing operation takes a message class");
  RegisterOperation(M::StaticClass(), [](void* target, TBaseMessage& message) {
    (static_cast<C*>(static_cast<TMessageHandler*>(target))->*Method)(static_cast<M&>(message));
  });
}

template <class H, class... Args>
TRef<H> TMessageHandler::CreateAndAttach(std::string_view EndPointName, Args&&... A) {
  TMessageSystem& bus = MessageSystem();
  TEndPoint* endPoint = EndPointName.empty() ? bus.MainThreadEndPoint() : bus.GetThreadEndPoint(EndPointName);
  return CreateAndAttach<H>(endPoint, std::forward<Args>(A)...);
}

template <class H, class... Args>
TRef<H> TMessageHandler::CreateAndAttach(TEndPoint* EndPoint, Args&&... A) {
  TRef<H> handler = MakeRef<H>(std::forward<Args>(A)...);
  handler->Attach(EndPoint ? EndPoint : MessageSystem().MainThreadEndPoint());
  return handler;
}

}  // namespace kvt
