#pragma once

// Test support for the count store: count datasets as the scale and the money counters make
// them, a recorder of the store's events, and a queue of calls posted from other threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::test {

// The moment of the sample counts.
inline const TDateTime CountTime = EncodeDateTime(2024, 3, 1, 9, 30, 0);

// A count dataset stamped `Timestamp` with `Items` banknote rows of 20.00 (Count 1, 2, ...),
// currency, Total (the sum), Bank and Reference as given.
IMemDataSet MakeCount(TDateTime Timestamp, int Items = 3, std::u16string_view Currency = u"EUR",
                      int32_t Reference = 0, int32_t Bank = 0);
// Count of row -3 of a count dataset.
int32_t CountTotal(const IMemDataSet& Count);

// Records the events it receives as "<tag>:<event>", in order.
class TEventRecorder {
 public:
  explicit TEventRecorder(std::string Tag, std::vector<std::string>& Log) : FTag(std::move(Tag)), FLog(&Log) {}
  void OnEvent(TMSDatabase4720* Sender, std::string_view Event);
  TNamedEvent Handler() { return TNamedEvent(this, &TEventRecorder::OnEvent); }
  TMSDatabase4720* LastSender = nullptr;

 private:
  std::string FTag;
  std::vector<std::string>* FLog;
};

// Calls posted from other threads (the engine's, a backup worker's), run on the test's thread
// as a main loop would.
class TPostedCalls {
 public:
  TStoreThreadPost Post() {
    return [this](std::function<void()> call) {
      std::lock_guard lock(FMutex);
      FCalls.push_back(std::move(call));
      FChanged.notify_all();
    };
  }
  // Runs posted calls until `done` holds or `timeout` has passed.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::function<void()> call;
      {
        std::unique_lock lock(FMutex);
        if (!FChanged.wait_until(lock, deadline, [&] { return !FCalls.empty(); })) return done();
        call = std::move(FCalls.front());
        FCalls.pop_front();
      }
      call();
    }
    return true;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FCalls;
};

}  // namespace kvt::test
