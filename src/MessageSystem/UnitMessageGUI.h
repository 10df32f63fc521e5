#pragma once
// Delivery of messages to on-screen components.
//
// Frames and forms are not message handlers, yet they receive scale responses and timer
// pings, and they may only be touched on the main thread. TGUIHandler is one handler on
// the main thread endpoint that stands in for all of them: a component derives from
// TGUIMessageTarget, declares its processing operations in its constructor, and attaches
// itself with AttachComponent, which hands it a fresh identity. Messages sent to that
// identity (or to a service identity the component declared) reach the router on the main
// thread, and the router calls the component's operation for the message's class:
//
//   class TfraLiveCount : public QFrame, public TGUIMessageTarget {
//   public:
//     TfraLiveCount() {
//       KVT_PROCESS(PingMessage);                  // ProcessPingMessage(TPingMessage&)
//       FID = GUIHandler()->AttachComponent(*this);
//     }
//     ~TfraLiveCount() override { GUIHandler()->DetachComponent(*this); }
//     void ProcessPingMessage(TPingMessage& M);     // main thread; may touch widgets
//   };
//
// A message of a class the component does not name reaches the operation of its nearest
// named ancestor; with none it is ignored (components have no fallback). A component that
// is destroyed without detaching is detached by its TGUIMessageTarget destructor, which is
// the router's destruction notice. Everything here runs on the main thread; the core
// needs no GUI library.

#include <string>
#include <vector>

#include "MessageSystem/UnitMessageSystem.h"

namespace kvt {

class TGUIHandler;
using IGUIHandler = TRef<TGUIHandler>;

inline constexpr TGUID IID_IGUIHandler{0x39AC265F, 0x54F3, 0x4812, {0xBC, 0x08, 0xCB, 0xDB, 0xD3, 0x66, 0xAB, 0xC6}};

// The router's receiver of destruction notices: components point at it while attached,
// and it forwards a notice to the router as long as the router is there.
class TGUIComponent : public TRefCounted {
public:
  explicit TGUIComponent(TGUIHandler* Handler) noexcept : FHandler(Handler) {}
  void ComponentDestroyed(class TGUIMessageTarget& Component);
  TGUIHandler* FHandler;
};

// Base of every GUI component that receives messages. It carries the component's
// processing operations (message class name -> operation, by the naming rule) and the
// link to the router while attached.
class TGUIMessageTarget {
public:
  TGUIMessageTarget() = default;
  virtual ~TGUIMessageTarget();
  TGUIMessageTarget(const TGUIMessageTarget&) = delete;
  TGUIMessageTarget& operator=(const TGUIMessageTarget&) = delete;

  // The operation this component declares under Name ("ProcessPingMessage"), or null.
  TProcessOperation FindOperation(std::string_view Name) const noexcept;

protected:
  // Registers `void C::ProcessXMessage(TXMessage&)` under the name the naming rule gives
  // its message class; KVT_PROCESS(XMessage) calls it with the name checked.
  template <auto Method>
  void Handles();

private:
  friend class TGUIHandler;
  struct TOperation {
    std::string Name;
    TProcessOperation Operation;
  };
  void RegisterOperation(const TMessageClass& Class, TProcessOperation Operation);
  std::vector<TOperation> FOperations;
  TRef<TGUIComponent> FNotice;  // set while attached
};

// One row of the component table.
class TGUIComponentRecord : public TMemRecord {
public:
  TGUIMessageTarget* FComponent = nullptr;
  std::vector<TGUID> FServices;
  IMemDataSet FClassHandlers;  // "MessageClassHandlers": exact message class -> operation
};

// One row of the router's routing table: the components that answer to its identity, in
// the order of the component table.
class TServiceRecord : public TMemRecord {
public:
  std::vector<TGUID> ComponentIDs;
};

class TGUIHandler : public TMessageHandler {
public:
  TGUIHandler();
  ~TGUIHandler() override;

  // Main thread only. Registers Component with the given service identities (may be
  // empty) and returns its new random identity.
  TGUID AttachComponent(TGUIMessageTarget& Component, std::span<const TGUID> Services = {});
  // Main thread only. A component that is not attached is ignored.
  void DetachComponent(TGUIMessageTarget& Component);

  std::vector<TGUID> GetServiceIDs() const override;
  void Detach() override;
  void ProcessAttach() override;
  void ProcessDetach() override;
  void ProcessBaseMessage(TBaseMessage& Message) override;

  // The tables, for diagnostics and tests.
  const IMemDataSet& Components() const noexcept { return FComponents; }
  const IMemDataSet& RoutingTable() const noexcept { return FRoutingTable; }
  bool IsAttached(const TGUIMessageTarget& Component) const;

private:
  void CheckMainThread(const char* Operation) const;
  TGUIComponentRecord* FindEntry(const TGUIMessageTarget& Component) const;
  void RebuildRouting();
  void Deliver(TGUIComponentRecord& Entry, TBaseMessage& Message);
  void DetachAllComponents();

  TRef<TGUIComponent> FComponent;
  IMemDataSet FComponents;    // "GUIComponents": ID:guid# -> TGUIComponentRecord
  IMemDataSet FRoutingTable;  // "GUIRoutingTable": ID:guid# -> TServiceRecord
  bool FDestroying = false;
};

// The process's router: made and attached to the main thread endpoint by StartGUIRouting
// (main thread, after the bus), released by StopGUIRouting. GUIHandler() raises an
// assertion when there is none.
void StartGUIRouting();
void StopGUIRouting() noexcept;
const IGUIHandler& GUIHandler();

template <auto Method>
void TGUIMessageTarget::Handles() {
  using C = std::remove_pointer_t<decltype(detail::HandlerClassOf(Method))>;
  using M = std::remove_pointer_t<decltype(detail::MessageClassOf(Method))>;
  static_assert(std::is_base_of_v<TGUIMessageTarget, C>, "a processing operation belongs to a GUI component");
  static_assert(std::is_base_of_v<TBaseMessage, M>, "a processing operation takes a message class");
  RegisterOperation(M::StaticClass(), [](void* target, TBaseMessage& message) {
    (static_cast<C*>(static_cast<TGUIMessageTarget*>(target))->*Method)(static_cast<M&>(message));
  });
}

}  // namespace kvt
