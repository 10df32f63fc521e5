// Messages, events and handlers: creation, processing-operation registration and dispatch.
#include "MessageSystem/UnitMessageSystem.h"

#include <typeinfo>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// Field numbers of the operation-name table.
constexpr int MethodNameField = 0;
// Column number of ADDRESS, which holds a position in FOperations; CLASS is column 2 and is set by
// its number in RegisterOperation.
constexpr int MethodAddressField = 1;

}  // namespace

// ---- events ---------------------------------------------------------------------------

TWaitableEvent::TWaitableEvent(bool ManualReset) : FManualReset(ManualReset) {}

// Polls with a zero timeout and never consumes the count, so an auto-reset event is still
// signalled after this check.
bool TWaitableEvent::IsSignalled() const {
  return platform::WaitForFd(FFd.Fd(), POLLIN, std::chrono::milliseconds(0)) != 0;
}

bool TWaitableEvent::Wait(std::chrono::milliseconds Timeout) const {
  if (platform::WaitForFd(FFd.Fd(), POLLIN, Timeout) == 0) return false;
  // An auto-reset event is cleared by the wait that saw it; a manual-reset event stays signalled
  // until Reset.
  if (!FManualReset) FFd.Consume();
  return true;
}

bool TWaitableEvent::WaitAlertable(std::chrono::milliseconds Timeout) const {
  // AlertableWait gives -1 after the timeout; with a single descriptor any other result means it
  // became readable.
  if (AlertableWait({FFd.Fd()}, Timeout) < 0) return false;
  if (!FManualReset) FFd.Consume();
  return true;
}

void TRequestCompletion::Finish(std::exception_ptr Error) noexcept {
  // The error is stored before the release store of FFinished, so a thread that reads FFinished
  // with acquire also sees FError; the eventfd signal then wakes the waiter.
  FError = std::move(Error);
  FFinished.store(true, std::memory_order_release);
  FDone.Signal();
}

// ---- messages -------------------------------------------------------------------------

void TBaseMessage::Send(std::unique_ptr<TBaseMessage> Message) {
  // Without a bus the message is destroyed when the unique_ptr leaves scope; the caller has given
  // it up either way.
  if (TMessageSystem* bus = MessageSystemOrNull()) bus->Send(std::move(Message));
}

void TBaseMessage::SendTo(std::unique_ptr<TBaseMessage> Message, const TGUID& Service) {
  // Checked before the receiver is written through the pointer.
  if (!Message) RaiseAssertion("SendTo: no message");
  Message->FReceiver = Service;
  Send(std::move(Message));
}

void TBaseMessage::SendToMany(std::unique_ptr<TBaseMessage> Message, std::span<const TGUID> Services) {
  if (TMessageSystem* bus = MessageSystemOrNull()) bus->SendToMany(std::move(Message), Services);
}

// The receiver comes from the wrapped message, so the wrapper is routed where that message would
// go; with nothing wrapped it is the null identity.
TSetEventMessage::TSetEventMessage(std::unique_ptr<TBaseMessage> Wrapped, IWaitableEvent Event)
    : TLocalMessage(Wrapped ? Wrapped->FReceiver : TGUID{}), FWrappedMessage(std::move(Wrapped)),
      FEvent(std::move(Event)) {}

TSetEventMessage::~TSetEventMessage() {
  // The wrapped message is destroyed before Signal, so a woken waiter finds it both processed and
  // destroyed.
  FWrappedMessage.reset();
  if (FEvent) FEvent->Signal();
}

TTrackMessage::TTrackMessage(std::unique_ptr<TBaseMessage> Wrapped, int32_t TrackNumber)
    : TBaseMessage(Wrapped ? Wrapped->FReceiver : TGUID{}), FWrappedMessage(std::move(Wrapped)),
      FTrackNumber(TrackNumber) {}

TTrackMessage::TTrackMessage(const TTrackMessage& Other)
    : TBaseMessage(Other), FWrappedMessage(Other.FWrappedMessage), FTrackNumber(Other.FTrackNumber) {
  // A copy writes its own CLONED line, and its destructor later writes DESTROYED, so each copy
  // shows up in the trace.
  Trace("CLONED");
}

TTrackMessage::~TTrackMessage() { Trace("DESTROYED"); }

void TTrackMessage::Trace(std::string_view Step) const {
  std::string receiver;
  TMessageSystem* bus = MessageSystemOrNull();
  // Registered names come from the bus when there is one; otherwise the identity is formatted
  // directly.
  receiver = bus ? bus->GUIDToString(FReceiver) : kvt::GUIDToString(FReceiver);
  DebugOut(Format("TRACK: %s [%d] Recv[%s] Type [%s]", Step, FTrackNumber, receiver,
                  FWrappedMessage ? FWrappedMessage->ClassName() : ""));
}

// FFinished is checked so that a request already finished with its own error keeps that error.
TFastMessage::~TFastMessage() {
  // A request that is destroyed without having been carried out still releases its waiter.
  if (WaitEvent && !WaitEvent->FFinished.load(std::memory_order_acquire)) WaitEvent->Finish(nullptr);
}

// ---- handlers -------------------------------------------------------------------------

TMessageHandler::TMessageHandler()
    : FID(NewGUID()),
      FClassHandlers(CreateMemDataSet("MessageClassHandlers", "ID:ptr#", MemRecordClass<TClassHandlerRecord>())),
      FMethodAddresses(CreateMemDataSet("MethodAddress")) {
  FMethodAddresses->AddField(mftAnsiString, "NAME");
  // RegisterOperation and Dispatch find this index through GetIndexByField(MethodNameField) and
  // look names up in it.
  FMethodAddresses->AddIndex(MethodNameField, mitUnorderedUnique);
  FMethodAddresses->AddField(mftInteger, "ADDRESS");
  FMethodAddresses->AddField(mftPointer, "CLASS");
  // ProcessBaseMessage is registered for TBaseMessage and becomes the last fallback in the parent
  // walk of Dispatch.
  Handles<&TMessageHandler::ProcessBaseMessage>();
  Handles<&TMessageHandler::ProcessSetEventMessage>();
  Handles<&TMessageHandler::ProcessTrackMessage>();
}

TMessageHandler::~TMessageHandler() {
  FDestroying = true;
  // An attached handler is held by its endpoint's routing rows, so the last reference can
  // only go once it is detached; a claimed but never completed attach is forgotten here.
  FEndPoint.store(nullptr, std::memory_order_relaxed);
}

void TMessageHandler::RegisterOperation(const TMessageClass& Class, TProcessOperation Operation) {
  std::string name = ProcessingOperationName(Class.Name);
  // The operation's address is its position in FOperations; entries are only appended, so stored
  // addresses stay valid when a name is re-pointed. For example, the three base registrations take
  // 0, 1 and 2, and the first derived one takes 3.
  FOperations.push_back(Operation);
  int address = static_cast<int>(FOperations.size() - 1);
  int index = FMethodAddresses->GetIndexByField(MethodNameField);
  // Constructors run from the base class on, so a later registration of a name is the
  // more derived declaration and replaces the earlier one.
  if (TMemRecord* existing = FMethodAddresses->ByAnsiString(index, name)) {
    existing->SetIntField(MethodAddressField, address);
    existing->SetPointerField(2, &Class);
  } else {
    FMethodAddresses->AddRecord({name, address, &Class});
  }
  // A cached entry for the class must not keep an operation that was just replaced.
  if (TMemRecord* cached = FClassHandlers->ByPointer(0, &Class)) cached->Free();
  // The one-entry cache points into FClassHandlers and may hold the record just freed, so it is
  // cleared.
  FLastClass = nullptr;
  FLastEntry = nullptr;
}

void TMessageHandler::AddMessageClassEvent(const TMessageClass& Class, TMessageClassEventSource,
                                           TMessageClassEventOption Option, TProcessOperation Operation,
                                           void* Target) {
  auto* entry = static_cast<TClassHandlerRecord*>(FClassHandlers->ByPointer(0, &Class));
  if (entry && Option == mceoOptional) return;
  // The new record's key column is the class pointer, which the ByPointer(0, ...) lookups search.
  if (!entry) entry = static_cast<TClassHandlerRecord*>(FClassHandlers->AddRecord({&Class}));
  entry->FOperation = Operation;
  entry->FTarget = Target;
  // The cache may still hold this entry's old operation, so it is cleared.
  FLastClass = nullptr;
  FLastEntry = nullptr;
}

void TMessageHandler::DeclareServiceIDs(std::span<const TGUID> Services) {
  // Constructors of derived classes run later: their identities go in front.
  std::vector<TGUID> ids;
  for (const TGUID& id : Services) {
    // Null identities, the interface identity and the handler's own FID are skipped, because
    // GetServiceIDs puts FID in front itself. Duplicates are dropped as well.
    if (id.IsNull() || id == IID_IMessageHandler || id == FID) continue;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  // Earlier declarations follow unless already listed. For example, a base class declaring {A,B}
  // and then a derived class declaring {C,A} gives {C,A,B}.
  for (const TGUID& id : FServiceIDs)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  FServiceIDs = std::move(ids);
}

std::vector<TGUID> TMessageHandler::GetServiceIDs() const {
  std::vector<TGUID> ids;
  ids.reserve(FServiceIDs.size() + 1);
  ids.push_back(FID);
  ids.insert(ids.end(), FServiceIDs.begin(), FServiceIDs.end());
  return ids;
}

std::string TMessageHandler::GetClassName() const { return TypeName(typeid(*this)); }

void TMessageHandler::HandleMessage(TBaseMessage& Message) {
  const TMessageClass* cls = &Message.GetClass();
  // The same class as the previous message reuses the cached entry without a dataset lookup;
  // FLastClass and FLastEntry are always set and cleared together.
  if (cls == FLastClass) {
    FLastEntry->FOperation(FLastEntry->FTarget, Message);
    return;
  }
  Dispatch(Message);
}

void TMessageHandler::Dispatch(TBaseMessage& Message) {
  const TMessageClass& exact = Message.GetClass();
  auto* entry = static_cast<TClassHandlerRecord*>(FClassHandlers->ByPointer(0, &exact));
  if (!entry) {
    // Without KVT_MESSAGE, GetClass returns an ancestor's class, whose Type differs from the
    // message's dynamic type.
    if (*exact.Type != typeid(Message))
      RaiseAssertion(Format("Message class [%s] does not declare itself with KVT_MESSAGE", exact.Name));
    int nameIndex = FMethodAddresses->GetIndexByField(MethodNameField);
    // Walks from the exact class toward the root. At each class an existing entry is copied first;
    // otherwise an operation registered under that class's processing name is used. The first hit
    // is cached under the exact class, so a later message of that class finds it at once.
    for (const TMessageClass* c = &exact; c && !entry; c = c->Parent) {
      if (auto* inherited = static_cast<TClassHandlerRecord*>(FClassHandlers->ByPointer(0, c))) {
        AddMessageClassEvent(exact, mcesInheritance, mceoUnique, inherited->FOperation, inherited->FTarget);
      } else if (TMemRecord* method = FMethodAddresses->ByAnsiString(nameIndex, ProcessingOperationName(c->Name))) {
        TProcessOperation op = FOperations[static_cast<std::size_t>(method->GetIntField(MethodAddressField))];
        AddMessageClassEvent(exact, mcesPublished, mceoUnique, op, static_cast<TMessageHandler*>(this));
      } else {
        continue;
      }
      // Re-read after AddMessageClassEvent added the record; finding it also ends the loop.
      entry = static_cast<TClassHandlerRecord*>(FClassHandlers->ByPointer(0, &exact));
    }
    // No class in the chain has an operation, so the message is dropped without any call.
    if (!entry) return;
  }
  FLastClass = &exact;
  FLastEntry = entry;
  entry->FOperation(entry->FTarget, Message);
}

void TMessageHandler::ProcessSetEventMessage(TSetEventMessage& Message) {
  // Only the wrapped message is dispatched; the event is signalled later, when the wrapper is
  // destroyed.
  if (Message.FWrappedMessage) HandleMessage(*Message.FWrappedMessage);
}

void TMessageHandler::ProcessTrackMessage(TTrackMessage& Message) {
  Message.Trace("PROCESSING");
  try {
    if (Message.FWrappedMessage) HandleMessage(*Message.FWrappedMessage);
  } catch (...) {
    Message.Trace("PROCESSED");
    throw;
  }
  Message.Trace("PROCESSED");
}

void TMessageHandler::Attach(TEndPoint* EndPoint) {
  if (!EndPoint) RaiseAssertion("Attach: no endpoint");
  if (GetEndPoint()) Detach();
  // Stored before the request is sent, so GetEndPoint already reports the endpoint while it
  // attaches this handler.
  FEndPoint.store(EndPoint, std::memory_order_release);
  try {
    EndPoint->AttachHandler(IMessageHandler(this), FADMode);
  } catch (...) {
    // Resets the pointer only if it still names this endpoint; a value changed in the meantime is
    // left alone.
    ClaimEndPoint(EndPoint, nullptr);
    throw;
  }
}

void TMessageHandler::Detach() {
  TEndPoint* endPoint = GetEndPoint();
  if (!endPoint) return;
  endPoint->DetachHandler(IMessageHandler(this), FADMode);
  // The compare-exchange leaves FEndPoint alone if another Attach has already replaced it.
  ClaimEndPoint(endPoint, nullptr);
}

}  // namespace kvt
