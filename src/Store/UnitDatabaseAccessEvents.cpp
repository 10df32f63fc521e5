// Named events: registration with the engine, delivery on the engine's thread, re-registration
// after every delivery, and cancellation that waits for a delivery in progress.
//
// The engine answers a registration with the current count of each event plus one; it calls
// back as soon as an event's count reaches the number registered. So the first call-back
// comes at once and only arms the listener; after that, a count above the one registered
// means the event was committed since the last call-back.

#include "Store/UnitDatabaseAccessPrivate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kvt {

using dbaccess::TStatus;

class TEventCallback;

struct TDBEventState {
  std::mutex Mutex;
  std::condition_variable Changed;
  TDBDatabase* Owner = nullptr;  // cleared when the database cancels the listener
  Firebird::IAttachment* Attachment = nullptr;
  TEventCallback* Callback = nullptr;  // our own reference, dropped on cancellation
  TDBEventCountHandler Handler;
  std::vector<unsigned char> Block;    // event parameter block with the counts last registered
  Firebird::IEvents* Events = nullptr;  // the newest registration
  std::uint64_t Tickets = 0;            // registrations started
  std::uint64_t StoredTicket = 0;       // the registration held in Events
  bool Armed = false;
  bool Closing = false;
  int Busy = 0;  // call-backs past the closing check
};

namespace {

constexpr unsigned char EventBlockVersion = 1;
constexpr std::size_t MaxEventNameBytes = 127;
constexpr auto ArmTimeout = std::chrono::seconds(10);

void CheckEventName(std::string_view name) {
  if (name.empty() || name.size() > MaxEventNameBytes)
    dbaccess::ThrowUsage("An event name has 1 to 127 bytes: \"" + std::string(name) + "\"");
}

std::vector<unsigned char> BuildEventBlock(const std::vector<std::string>& names) {
  if (names.empty()) dbaccess::ThrowUsage("An event listener needs at least one event name");
  std::vector<unsigned char> block{EventBlockVersion};
  for (const std::string& name : names) {
    CheckEventName(name);
    block.push_back(static_cast<unsigned char>(name.size()));
    block.insert(block.end(), name.begin(), name.end());
    block.insert(block.end(), 4, 0);  // count, little-endian
  }
  return block;
}

std::uint32_t LoadCount(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Copies the delivered counts into the block and returns the events whose count went up.
std::vector<TDBEventCount> TakeCounts(std::vector<unsigned char>& block, const unsigned char* delivered,
                                      unsigned length) {
  std::vector<TDBEventCount> fired;
  for (std::size_t pos = 1; pos < block.size();) {
    const std::size_t nameLength = block[pos];
    const std::size_t countPos = pos + 1 + nameLength;
    if (countPos + 4 > length) break;
    const std::uint32_t before = LoadCount(&block[countPos]);
    const std::uint32_t after = LoadCount(delivered + countPos);
    if (after > before)
      fired.push_back({std::string(reinterpret_cast<const char*>(&block[pos + 1]), nameLength), after - before});
    std::copy(delivered + countPos, delivered + countPos + 4, block.begin() + static_cast<std::ptrdiff_t>(countPos));
    pos = countPos + 4;
  }
  return fired;
}

void CancelEvents(Firebird::IEvents* events) noexcept {
  try {
    TStatus status;
    events->cancel(&status);  // releases the interface on success
  } catch (...) {
    events->release();
  }
}

void Queue(TDBEventState& state, const std::vector<unsigned char>& block);

}  // namespace

class TEventCallback final : public Firebird::IEventCallbackImpl<TEventCallback, TStatus> {
 public:
  explicit TEventCallback(std::shared_ptr<TDBEventState> state) : FState(std::move(state)) {}

  void addRef() override { ++FReferences; }

  int release() override {
    if (--FReferences == 0) {
      delete this;
      return 0;
    }
    return 1;
  }

  // Runs on the engine's thread.
  void eventCallbackFunction(unsigned length, const unsigned char* events) override {
    if (events == nullptr || length == 0) return;  // the engine reports a cancellation
    TDBEventState& state = *FState;
    std::vector<TDBEventCount> fired;
    std::vector<unsigned char> block;
    {
      std::lock_guard lock(state.Mutex);
      if (state.Closing) return;
      ++state.Busy;
      fired = TakeCounts(state.Block, events, length);
      if (!state.Armed) {
        state.Armed = true;
        fired.clear();
        state.Changed.notify_all();
      }
      block = state.Block;
    }
    if (!fired.empty()) {
      try {
        state.Handler(fired);
      } catch (...) {
        // The handler's failure must not end the engine's thread or stop later deliveries.
      }
    }
    try {
      Queue(state, block);
    } catch (...) {
      // The connection is gone: no more deliveries, the owner learns of it on its next call.
    }
    std::lock_guard lock(state.Mutex);
    --state.Busy;
    state.Changed.notify_all();
  }

 private:
  std::atomic<int> FReferences{1};
  std::shared_ptr<TDBEventState> FState;
};

namespace {

// Registers the block. A call-back may arrive (on the engine's thread) before queEvents
// returns, so the newest registration wins by its ticket and older ones are released.
void Queue(TDBEventState& state, const std::vector<unsigned char>& block) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state.Mutex);
    if (state.Closing) return;
    ticket = ++state.Tickets;
  }
  TStatus status;
  Firebird::IEvents* fresh = state.Attachment->queEvents(&status, state.Callback,
                                                         static_cast<unsigned>(block.size()), block.data());
  Firebird::IEvents* spent = nullptr;
  bool cancelled = false;
  {
    std::lock_guard lock(state.Mutex);
    if (state.Closing) {
      cancelled = true;
    } else if (ticket > state.StoredTicket) {
      spent = state.Events;
      state.Events = fresh;
      state.StoredTicket = ticket;
    } else {
      spent = fresh;
    }
  }
  if (cancelled) CancelEvents(fresh);
  if (spent != nullptr) spent->release();  // a delivered registration is released, not cancelled
}

}  // namespace

namespace dbaccess {

void CancelEventState(TDBEventState& state) noexcept {
  Firebird::IEvents* live = nullptr;
  {
    std::lock_guard lock(state.Mutex);
    if (state.Closing) return;
    state.Closing = true;
    live = state.Events;
    state.Events = nullptr;
  }
  if (live != nullptr) CancelEvents(live);
  {
    std::unique_lock lock(state.Mutex);
    state.Changed.wait(lock, [&] { return state.Busy == 0; });
  }
  // No call-back can register again now; the engine drops its own references when it is done.
  if (state.Callback != nullptr) state.Callback->release();
  state.Callback = nullptr;
}

void DetachEventState(TDBEventState& state) noexcept { state.Owner = nullptr; }

}  // namespace dbaccess

// ---------------------------------------------------------------------------------------------

TDBEventListener::TDBEventListener(TDBDatabase& db, std::vector<std::string> names, TDBEventHandler handler)
    : TDBEventListener(db, std::move(names),
                       TDBEventCountHandler([handler = std::move(handler)](const std::vector<TDBEventCount>& events) {
                         std::vector<std::string> names;
                         for (const TDBEventCount& event : events) names.push_back(event.Name);
                         handler(names);
                       })) {}

TDBEventListener::TDBEventListener(TDBDatabase& db, std::vector<std::string> names, TDBEventCountHandler handler)
    : FState(std::make_shared<TDBEventState>()) {
  TDBEventState& state = *FState;
  state.Block = BuildEventBlock(names);
  state.Attachment = db.Handle();
  state.Handler = std::move(handler);
  state.Callback = new TEventCallback(FState);
  try {
    Queue(state, std::vector<unsigned char>(state.Block));
  } catch (...) {
    state.Callback->release();
    state.Callback = nullptr;
    throw;
  }
  state.Owner = &db;
  db.FListeners.push_back(FState);
  std::unique_lock lock(state.Mutex);
  state.Changed.wait_for(lock, ArmTimeout, [&] { return state.Armed; });
}

TDBEventListener::~TDBEventListener() { Cancel(); }

void TDBEventListener::Cancel() {
  dbaccess::CancelEventState(*FState);
  if (FState->Owner != nullptr) std::erase(FState->Owner->FListeners, FState);
  FState->Owner = nullptr;
}

bool TDBEventListener::Active() const {
  std::lock_guard lock(FState->Mutex);
  return !FState->Closing && FState->Events != nullptr;
}

void PostEvent(TDBTransaction& transaction, std::string_view name) {
  CheckEventName(name);
  TDBStatement statement(transaction,
                         "EXECUTE BLOCK (NAME VARCHAR(127) CHARACTER SET UTF8 = ?) AS BEGIN POST_EVENT :NAME; END");
  statement.SetText(0, name);
  statement.Execute();
}

}  // namespace kvt
