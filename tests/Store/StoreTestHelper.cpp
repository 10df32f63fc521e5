// A second program for tests that need another process on the same database.
//
//   kvt_store_test_helper hold DATABASE   connects, prints "attached", keeps the connection
//                                         until its standard input closes
//   kvt_store_test_helper lock-dir        prepares the process as the application does and
//                                         prints FIREBIRD_LOCK
//   kvt_store_test_helper store-counts DATABASE
//                                         stores counts through the count store without end,
//                                         printing "stored <ID>" after each commit
//
// Errors are printed as "error <kind> <text>" with exit code 1.

#include "Store/CountStoreTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDatabaseAccess.h"
#include "Store/UnitSanitizerDefaults.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int Hold(const std::string& database) {
  kvt::TDBConnectParams params;
  params.DatabaseName = database;
  kvt::TDBDatabase db(params);
  db.Attach();
  std::cout << "attached" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  db.Detach();
  return 0;
}

int LockDirectory() {
  kvt::PrepareFirebirdProcess();
  const char* value = std::getenv("FIREBIRD_LOCK");
  std::cout << (value != nullptr ? value : "") << std::endl;
  return 0;
}

int StoreCounts(const std::string& database) {
  kvt::TMSDatabase4720 store({database, {}, {}});
  for (int i = 0;; ++i) {
    const kvt::IMemDataSet count = kvt::test::MakeCount(kvt::Now(), 1 + i % 40);
    std::cout << "stored " << kvt::StoreCount(store, count, "4720") << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "hold" && argc == 3) return Hold(argv[2]);
    if (command == "lock-dir" && argc == 2) return LockDirectory();
    if (command == "store-counts" && argc == 3) return StoreCounts(argv[2]);
  } catch (const kvt::EDatabaseError& error) {
    std::cout << "error " << static_cast<int>(error.Kind()) << " " << error.what() << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cout << "error " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: kvt_store_test_helper hold DATABASE | lock-dir | store-counts DATABASE" << std::endl;
  return 2;
}
