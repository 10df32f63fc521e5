// The GUI router: component table, routing table, delivery through the class chain.
#include "MessageSystem/UnitMessageGUI.h"

#include <algorithm>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// Module name passed to RaiseAssertion.
constexpr std::string_view GUIModule = "UnitMessageGUI";

// One router reference per process, empty until StartGUIRouting fills it and again after
// StopGUIRouting.
IGUIHandler& ProcessGUIHandler() {
  static IGUIHandler handler;
  return handler;
}

}  // namespace

// ---- components -------------------------------------------------------------------------

void TGUIComponent::ComponentDestroyed(TGUIMessageTarget& Component) {
  // FHandler is null once the router is destroyed, so a notice arriving after that is dropped.
  if (FHandler) FHandler->DetachComponent(Component);
}

TGUIMessageTarget::~TGUIMessageTarget() {
  // The destruction notice: a component that forgot to detach leaves nothing behind.
  if (TRef<TGUIComponent> notice = FNotice) {
    try {
      notice->ComponentDestroyed(*this);
    } catch (const std::exception& e) {
      DebugOut(Format("GUI component destroyed off the main thread: %s", e.what()));
    }
  }
}

void TGUIMessageTarget::RegisterOperation(const TMessageClass& Class, TProcessOperation Operation) {
  std::string name = ProcessingOperationName(Class.Name);
  // Constructors run from the base class on: a later registration is the more derived one.
  for (TOperation& op : FOperations)
    if (op.Name == name) {
      op.Operation = Operation;
      return;
    }
  FOperations.push_back({std::move(name), Operation});
}

// Linear search by operation name; null when none was registered.
TProcessOperation TGUIMessageTarget::FindOperation(std::string_view Name) const noexcept {
  for (const TOperation& op : FOperations)
    if (op.Name == Name) return op.Operation;
  return nullptr;
}

// ---- the router -------------------------------------------------------------------------

TGUIHandler::TGUIHandler()
    : FComponent(MakeRef<TGUIComponent>(this)),
      FComponents(CreateMemDataSet("GUIComponents", "ID:guid#", MemRecordClass<TGUIComponentRecord>())),
      FRoutingTable(CreateMemDataSet("GUIRoutingTable", "ID:guid#", MemRecordClass<TServiceRecord>())) {}

TGUIHandler::~TGUIHandler() {
  // Later notices from surviving components stop at TGUIComponent; clearing each FNotice below
  // also spares their destructors the call.
  if (FComponent) FComponent->FHandler = nullptr;
  // Components still attached must not reach a router that is gone.
  for (TMemRecord* r = FComponents->First(); r; r = r->Next())
    static_cast<TGUIComponentRecord*>(r)->FComponent->FNotice = nullptr;
}

void TGUIHandler::CheckMainThread(const char* Operation) const {
  TMessageSystem* bus = MessageSystemOrNull();
  // Raises when there is no bus, and also when the caller is not on the bus's main thread.
  if (!bus || bus->MainThreadID() != CurrentThreadId())
    RaiseAssertion(Format("%s cannot be called from another thread than the main thread.", Operation), GUIModule);
}

TGUIComponentRecord* TGUIHandler::FindEntry(const TGUIMessageTarget& Component) const {
  for (TMemRecord* r = FComponents->First(); r; r = r->Next())
    if (static_cast<TGUIComponentRecord*>(r)->FComponent == &Component) return static_cast<TGUIComponentRecord*>(r);
  return nullptr;
}

bool TGUIHandler::IsAttached(const TGUIMessageTarget& Component) const { return FindEntry(Component) != nullptr; }

TGUID TGUIHandler::AttachComponent(TGUIMessageTarget& Component, std::span<const TGUID> Services) {
  CheckMainThread("AttachComponent");
  // FNotice is set while the component is attached, so this rejects a component that is still
  // attached anywhere.
  if (FindEntry(Component) || Component.FNotice) RaiseAssertion("Component already added.", GUIModule);
  const TGUID id = NewGUID();
  auto* entry = static_cast<TGUIComponentRecord*>(FComponents->AddRecord({id}));
  entry->FComponent = &Component;
  entry->FServices.assign(Services.begin(), Services.end());
  // Each component gets its own cache from exact message class to operation, filled by Deliver.
  entry->FClassHandlers = CreateMemDataSet("MessageClassHandlers", "ID:ptr#", MemRecordClass<TClassHandlerRecord>());
  Component.FNotice = FComponent;
  RebuildRouting();
  return id;
}

void TGUIHandler::DetachComponent(TGUIMessageTarget& Component) {
  CheckMainThread("DetachComponent");
  TGUIComponentRecord* entry = FindEntry(Component);
  if (!entry) return;
  // Cleared before the record is freed, so the component's destructor sends no notice. While
  // FDestroying is set, routing is not rebuilt after each detach.
  Component.FNotice = nullptr;
  entry->Free();
  if (!FDestroying) RebuildRouting();
}

// Builds a new table and swaps it in. Each component is listed under its own id and under each of
// its services, in component-table order; for example, A and B both serving S give rows A:[A],
// S:[A, B], B:[B]. The endpoint is then told that the service list changed.
void TGUIHandler::RebuildRouting() {
  CheckMainThread("RebuildRouting");
  IMemDataSet table = CreateMemDataSet("GUIRoutingTable", "ID:guid#", MemRecordClass<TServiceRecord>());
  auto addTo = [&table](const TGUID& key, const TGUID& component) {
    auto* row = static_cast<TServiceRecord*>(table->ByGUID(0, key));
    if (!row) row = static_cast<TServiceRecord*>(table->AddRecord({key}));
    row->ComponentIDs.push_back(component);
  };
  for (TMemRecord* r = FComponents->First(); r; r = r->Next()) {
    const TGUID id = r->GetGUIDField(0);
    addTo(id, id);
    for (const TGUID& service : static_cast<TGUIComponentRecord*>(r)->FServices) addTo(service, id);
  }
  FRoutingTable = std::move(table);
  if (TEndPoint* endPoint = GetEndPoint()) endPoint->ServiceListChanged(IMessageHandler(this));
}

std::vector<TGUID> TGUIHandler::GetServiceIDs() const {
  // The base ids, then IID_IGUIHandler, then every routing key, which covers each component id and
  // each declared service.
  std::vector<TGUID> ids = TMessageHandler::GetServiceIDs();
  ids.push_back(IID_IGUIHandler);
  for (TMemRecord* r = FRoutingTable->First(); r; r = r->Next()) ids.push_back(r->GetGUIDField(0));
  return ids;
}

void TGUIHandler::ProcessAttach() {
  FDestroying = false;
  RebuildRouting();
}

void TGUIHandler::DetachAllComponents() {
  FDestroying = true;
  while (TMemRecord* first = FComponents->First()) DetachComponent(*static_cast<TGUIComponentRecord*>(first)->FComponent);
  FRoutingTable = CreateMemDataSet("GUIRoutingTable", "ID:guid#", MemRecordClass<TServiceRecord>());
}

void TGUIHandler::Detach() {
  FDestroying = true;
  TMessageSystem* bus = MessageSystemOrNull();
  // Off the main thread the components are left for ProcessDetach.
  if (bus && bus->MainThreadID() == CurrentThreadId()) DetachAllComponents();
  TMessageHandler::Detach();
}

// Runs on the main thread whichever thread asked for the detach.
void TGUIHandler::ProcessDetach() { DetachAllComponents(); }

void TGUIHandler::ProcessBaseMessage(TBaseMessage& Message) {
  auto* row = static_cast<TServiceRecord*>(FRoutingTable->ByGUID(0, Message.FReceiver));
  // A receiver with no routing row is ignored.
  if (!row) return;
  // A component may detach (or be destroyed) while it processes: walk a copy and look
  // each entry up afresh.
  const std::vector<TGUID> ids = row->ComponentIDs;
  for (const TGUID& id : ids)
    if (auto* entry = static_cast<TGUIComponentRecord*>(FComponents->ByGUID(0, id))) Deliver(*entry, Message);
}

void TGUIHandler::Deliver(TGUIComponentRecord& Entry, TBaseMessage& Message) {
  const TMessageClass& exact = Message.GetClass();
  // Cached under the exact class. For a class B derived from A where only A has an operation, the
  // first delivery walks B, then A, and caches A's operation under B; later B messages skip the
  // walk.
  auto* cached = static_cast<TClassHandlerRecord*>(Entry.FClassHandlers->ByPointer(0, &exact));
  if (!cached) {
    TProcessOperation found = nullptr;
    for (const TMessageClass* c = &exact; c && !found; c = c->Parent)
      found = Entry.FComponent->FindOperation(ProcessingOperationName(c->Name));
    if (!found) return;  // not cached: the chain is walked again next time
    cached = static_cast<TClassHandlerRecord*>(Entry.FClassHandlers->AddRecord({&exact}));
    cached->FOperation = found;
    cached->FTarget = Entry.FComponent;
  }
  // The entry may be gone once the operation returns (a component deleting itself).
  const TProcessOperation operation = cached->FOperation;
  void* target = cached->FTarget;
  operation(target, Message);
}

// ---- the process's router -------------------------------------------------------------

void StartGUIRouting() {
  IGUIHandler& handler = ProcessGUIHandler();
  // Raises when a router already exists. The router is created with no endpoint and then handed to
  // the message system.
  if (handler) RaiseAssertion("StartGUIRouting: the router exists already", GUIModule);
  handler = TMessageHandler::CreateAndAttach<TGUIHandler>(static_cast<TEndPoint*>(nullptr));
  MessageSystem().AddMessageHandler(IMessageHandler(handler.get()));
}

void StopGUIRouting() noexcept {
  // Moved out and cleared first, so GUIHandler() raises during and after the detach; exceptions
  // from Detach are written to debug output because the function is noexcept.
  IGUIHandler handler = std::move(ProcessGUIHandler());
  ProcessGUIHandler() = nullptr;
  if (!handler) return;
  try {
    handler->Detach();
  } catch (const std::exception& e) {
    DebugOut(Format("GUI router detach failed: %s", e.what()));
  }
}

// Returns a reference to the process's slot, not a copy.
const IGUIHandler& GUIHandler() {
  const IGUIHandler& handler = ProcessGUIHandler();
  if (!handler) RaiseAssertion("GUIHandler: no GUI router", GUIModule);
  return handler;
}

}  // namespace kvt
