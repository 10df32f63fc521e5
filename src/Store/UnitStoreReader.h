#pragma once
// TStoreReader: the count store's reads for worker threads. Listing many counts or searching
// a million serial numbers must not hold up the GUI thread, whose store connection is its
// own; a reader keeps a store of its own (a second connection to the same database: the
// embedded engine takes several in one process, a server as many as it likes), made on its
// first use and kept, and runs one read at a time on whichever worker asks.
//
//   auto reader = std::make_shared<TStoreReader>(store.Settings());
//   RunInBackground(this, [reader](TJobControl&) {
//     return reader->Run([](TMSDatabase4720& Store) { return Store.CountListWithoutDetails(); });
//   });
//
// A reader only reads (its store raises no events); it opens the database the settings name,
// which the GUI thread's store has opened before.

#include <memory>
#include <mutex>
#include <utility>

#include "Store/UnitDI4720Database.h"

namespace kvt {

class TStoreReader {
public:
  explicit TStoreReader(TMSDatabaseSettings Settings) : FSettings(std::move(Settings)) {}
  TStoreReader(const TStoreReader&) = delete;
  TStoreReader& operator=(const TStoreReader&) = delete;

  // Runs Read(store) under the reader's lock, connecting first when needed.
  template <class F>
  auto Run(F&& Read) {
    std::lock_guard lock(FLock);
    if (!FStore) FStore = std::make_unique<TMSDatabase4720>(FSettings);
    return std::forward<F>(Read)(*FStore);
  }

private:
  TMSDatabaseSettings FSettings;
  std::mutex FLock;
  std::unique_ptr<TMSDatabase4720> FStore;
};

}  // namespace kvt
