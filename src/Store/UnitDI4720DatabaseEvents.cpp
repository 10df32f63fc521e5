// The count store's named events: registration of (handler, object) pairs per name, dotted
// delivery on the store's thread, and the writes of other cash desks on a shared database.
//
// Own writes raise their events directly, right after their commit. On a database on a
// server every write also posts an engine event of the same name inside its transaction, so
// the other desks' stores learn of it. A connection receives its own engine events as well;
// the store counts the posts it committed that no delivery has shown yet and takes them off
// each delivery, so that only the other desks' writes are raised a second time.

#include <algorithm>
#include <mutex>

#include "MessageSystem/UnitMessageSystemLog.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

class TMSDatabase4720::TEventRecord : public TMemRecord {
 public:
  std::vector<TNamedEvent> Events;
};

struct TMSDatabase4720::TShared {
  std::mutex Mutex;
  // Per event name: own commits that posted it and that no delivery has counted yet.
  std::map<std::string, std::uint32_t, std::less<>> OwnPending;
  TStoreThreadPost Post;
  TMSDatabase4720* Store = nullptr;  // read on the store's thread only
};

namespace {

const std::vector<std::string>& SharedEventNames() {
  static const std::vector<std::string> names = {std::string(evCountInsert), std::string(evCountUpdate),
                                                 std::string(evSerialInsert), std::string(evUserInsert),
                                                 std::string(evUserUpdate), std::string(evDrawerInsert),
                                                 std::string(evDrawerUpdate)};
  return names;
}

void LogFailedStoreHandler(std::string_view EventName, std::string_view Why) noexcept {
  try {
    LogWrite(lcError, llMinimal,
             "A handler of the count store's event " + std::string(EventName) + " failed: " + std::string(Why),
             "UnitDI4720Database", "TMSDatabase4720.FireEvent");
  } catch (...) {
  }
}

}  // namespace

TMSDatabase4720::TMSDatabase4720(TMSDatabaseSettings Settings, TStoreAuditSettings Audit)
    : FSettings(std::move(Settings)),
      FAudit(TAuditContext::ForThisProcess(std::move(Audit.Desk))),
      FEvents(CreateMemDataSet("Events", "Event:str#", MemRecordClass<TEventRecord>())) {
  FAudit.Clock = std::move(Audit.Clock);
}

TMSDatabase4720::~TMSDatabase4720() {
  Disconnect();  // waits for a delivery in progress; none starts afterwards
  if (FShared) FShared->Store = nullptr;
}

void TMSDatabase4720::RegisterEvent(std::string_view EventName, const TNamedEvent& Event) {
  const std::u16string name = Utf8ToUtf16(EventName);
  TMemRecord* rec = FEvents->ByUnicodeString(0, name);
  if (rec == nullptr) rec = FEvents->AddRecord({std::u16string_view(name)});
  static_cast<TEventRecord*>(rec)->Events.push_back(Event);
}

void TMSDatabase4720::UnregisterEvent(std::string_view EventName, const TNamedEvent& Event) {
  auto* rec = static_cast<TEventRecord*>(FEvents->ByUnicodeString(0, Utf8ToUtf16(EventName)));
  if (rec == nullptr) return;
  std::vector<TNamedEvent>& list = rec->Events;
  for (std::size_t i = list.size(); i-- > 0;) {
    if (!(list[i] == Event)) continue;
    list[i] = list.back();
    list.pop_back();
  }
}

// The handlers of the name, then those of each shorter name up to the first dot. A handler
// may register or unregister handlers (its own or others'): each is called only while it is
// still registered. The write is committed when its event is raised: a handler that fails is
// logged and the others are still called, and the write does not look failed to its caller
// (who would otherwise store the same count again).
void TMSDatabase4720::FireEvent(std::string_view EventName) {
  std::string_view name = EventName;
  while (!name.empty()) {
    if (auto* rec = static_cast<TEventRecord*>(FEvents->ByUnicodeString(0, Utf8ToUtf16(name)))) {
      const std::vector<TNamedEvent> handlers = rec->Events;
      for (const TNamedEvent& handler : handlers) {
        if (std::find(rec->Events.begin(), rec->Events.end(), handler) == rec->Events.end()) continue;
        try {
          handler(this, EventName);
        } catch (const std::exception& error) {
          LogFailedStoreHandler(EventName, error.what());
        } catch (...) {
          LogFailedStoreHandler(EventName, "an exception of unknown type");
        }
      }
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(0, dot);
  }
}

// ---------------------------------------------------------------------------------------------

void TMSDatabase4720::ShareEvents(TStoreThreadPost Post) {
  if (!FShared) {
    FShared = std::make_shared<TShared>();
    FShared->Store = this;
  }
  {
    std::lock_guard lock(FShared->Mutex);
    FShared->Post = std::move(Post);
  }
  if (Connected() && FDB->Remote()) StartListening();
}

void TMSDatabase4720::StartListening() {
  if (FListener) return;
  std::weak_ptr<TShared> weak = FShared;
  auto deliver = [weak](const std::vector<TDBEventCount>& events) {
    const std::shared_ptr<TShared> shared = weak.lock();
    if (!shared) return;
    std::vector<std::string> foreign;
    TStoreThreadPost post;
    {
      std::lock_guard lock(shared->Mutex);
      for (const TDBEventCount& event : events) {
        std::uint32_t& own = shared->OwnPending[event.Name];
        const std::uint32_t taken = std::min(own, event.Count);
        own -= taken;
        if (event.Count > taken) foreign.push_back(event.Name);
      }
      post = shared->Post;
    }
    if (foreign.empty() || !post) return;
    post([weak, foreign] {
      const std::shared_ptr<TShared> shared = weak.lock();
      if (!shared || shared->Store == nullptr) return;
      for (const std::string& name : foreign) shared->Store->FireEvent(name);
    });
  };
  try {
    FListener = std::make_unique<TDBEventListener>(*FDB, SharedEventNames(), TDBEventCountHandler(deliver));
    std::lock_guard lock(FShared->Mutex);
    FShared->OwnPending.clear();
  } catch (const EDatabaseError& error) {
    // The store works without: only the other desks' writes go unnoticed until the next list.
    LogWrite(lcWarning, llNormal,
             std::string("Changes of other programs on the count database will not be seen: ") + error.what(),
             "UnitDI4720Database", "TMSDatabase4720.StartListening");
  }
}

// Inside the write's transaction, before its commit. Returns whether an own post is counted.
bool TMSDatabase4720::PostSharedEvent(std::string_view EventName) {
  if (!FDB->Remote()) return false;
  bool counted = false;
  if (FShared && FListener) {
    std::lock_guard lock(FShared->Mutex);
    ++FShared->OwnPending[std::string(EventName)];
    counted = true;
  }
  try {
    PostEvent(*FT, EventName);
  } catch (...) {
    if (counted) SharedEventFailed(EventName);
    throw;
  }
  return counted;
}

void TMSDatabase4720::SharedEventFailed(std::string_view EventName) noexcept {
  if (!FShared) return;
  std::lock_guard lock(FShared->Mutex);
  const auto own = FShared->OwnPending.find(EventName);
  if (own != FShared->OwnPending.end() && own->second > 0) --own->second;
}

}  // namespace kvt
