// Fuzz target for compiled symbol files (".cmf"): whatever the bytes, reading either
// rejects them and leaves the tables alone, or gives tables that write and read back to
// the same tables and answer lookups.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "MessageSystem/UnitSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::span<const uint8_t> bytes(Data, Size);
  kvt::TDebugInfoFile symbols;
  symbols.FFunctions.push_back({1, "untouched"});
  const kvt::TDebugInfoFile before = symbols;
  if (!kvt::LoadSymbolFile(bytes, symbols)) {
    if (!(symbols == before)) std::abort();
    return 0;
  }
  kvt::TDebugInfoFile again;
  if (!kvt::LoadSymbolFile(kvt::SaveSymbolFile(symbols), again) || !(again == symbols)) std::abort();
  for (const auto& entry : symbols.FLineNos) symbols.Lookup(entry.Address);
  for (const auto& entry : symbols.FFunctions) symbols.Lookup(entry.Address + 1);
  return 0;
}
