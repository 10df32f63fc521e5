// The symbol tables of a module from its DWARF debug information (libdw).
//
// Opening reads only the headers and ranges of the compilation units; the functions,
// source files and lines of a unit are read the first time an address inside it is looked
// up, so a report touches only the units its stack passes through.

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitSymbols.h"

namespace kvt {

namespace {

struct TUnitRange {
  Dwarf_Addr Low = 0;
  Dwarf_Addr High = 0;  // exclusive
  Dwarf_Off Unit = 0;   // offset of the unit's DIE
};

std::string BaseName(std::string_view Path) {
  const auto slash = Path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

// The function's linkage name where it has one (qualified, with parameters), else its
// plain name; both may sit on the declaration the definition points to.
std::string DieFunctionName(Dwarf_Die* Die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
    if (!dwarf_attr_integrate(Die, name, &attribute)) continue;
    if (const char* text = dwarf_formstring(&attribute)) return SymbolFunctionName(text);
  }
  return {};
}

template <class F>
void ForEachRange(Dwarf_Die* Die, F&& Visit) {
  Dwarf_Addr base = 0, low = 0, high = 0;
  for (ptrdiff_t at = 0; (at = dwarf_ranges(Die, at, &base, &low, &high)) > 0;)
    if (high > low) Visit(low, high);
}

// Every function definition with code, also inside namespaces and classes.
void AddFunctions(Dwarf_Die* Parent, TDebugInfoFile& Into, int Depth) {
  Dwarf_Die child;
  if (Depth > 64 || dwarf_child(Parent, &child) != 0) return;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram: {
        std::string name;
        ForEachRange(&child, [&](Dwarf_Addr Low, Dwarf_Addr High) {
          if (name.empty()) name = DieFunctionName(&child);
          Into.FFunctions.push_back({Low, name});
          Into.FFunctions.push_back({High, {}});
        });
        AddFunctions(&child, Into, Depth + 1);
        break;
      }
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        AddFunctions(&child, Into, Depth + 1);
        break;
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

void AddLines(Dwarf_Die* Unit, TDebugInfoFile& Into) {
  Dwarf_Lines* lines = nullptr;
  size_t count = 0;
  if (dwarf_getsrclines(Unit, &lines, &count) != 0) return;
  std::string file;
  for (size_t i = 0; i < count; ++i) {
    Dwarf_Line* line = dwarf_onesrcline(lines, i);
    Dwarf_Addr address = 0;
    int number = 0;
    bool end = false;
    if (!line || dwarf_lineaddr(line, &address) != 0 || dwarf_lineno(line, &number) != 0 ||
        dwarf_lineendsequence(line, &end) != 0)
      continue;
    const char* source = dwarf_linesrc(line, nullptr, nullptr);
    std::string name = end || !source ? std::string() : BaseName(source);
    Into.FLineNos.push_back({address, end ? 0 : std::max(number, 0)});
    if (name != file || end) Into.FFilenames.push_back({address, name});
    file = end ? std::string() : std::move(name);
  }
}

}  // namespace

struct TDwarfSymbols::TState {
  int FFile = -1;
  Dwarf* FDwarf = nullptr;
  std::vector<TUnitRange> FRanges;  // by Low
  std::set<Dwarf_Off> FLoaded;

  ~TState() {
    if (FDwarf) dwarf_end(FDwarf);
    if (FFile >= 0) ::close(FFile);
  }

  void IndexUnits() {
    Dwarf_CU* unit = nullptr;
    Dwarf_Half version = 0;
    uint8_t type = 0;
    Dwarf_Die die, sub;
    while (dwarf_get_units(FDwarf, unit, &unit, &version, &type, &die, &sub) == 0) {
      if (dwarf_tag(&die) != DW_TAG_compile_unit) continue;
      ForEachRange(&die, [&](Dwarf_Addr Low, Dwarf_Addr High) { FRanges.push_back({Low, High, dwarf_dieoffset(&die)}); });
    }
    std::sort(FRanges.begin(), FRanges.end(), [](const TUnitRange& a, const TUnitRange& b) { return a.Low < b.Low; });
  }

  const TUnitRange* UnitAt(Dwarf_Addr Address) const {
    auto after = std::upper_bound(FRanges.begin(), FRanges.end(), Address,
                                  [](Dwarf_Addr a, const TUnitRange& r) { return a < r.Low; });
    if (after == FRanges.begin()) return nullptr;
    --after;
    if (Address < after->High) return &*after;
    return nullptr;
  }
};

TDwarfSymbols::TDwarfSymbols(std::unique_ptr<TState> State) noexcept : FState(std::move(State)) {}
TDwarfSymbols::~TDwarfSymbols() = default;

std::unique_ptr<TDwarfSymbols> TDwarfSymbols::Open(const std::string& FileName) noexcept {
  try {
    auto state = std::make_unique<TState>();
    state->FFile = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->FFile < 0) return nullptr;
    state->FDwarf = dwarf_begin(state->FFile, DWARF_C_READ);
    if (!state->FDwarf) return nullptr;
    state->IndexUnits();
    if (state->FRanges.empty()) return nullptr;
    return std::unique_ptr<TDwarfSymbols>(new TDwarfSymbols(std::move(state)));
  } catch (...) {
    return nullptr;
  }
}

bool TDwarfSymbols::Fill(uint64_t Offset, TDebugInfoFile& Into) noexcept {
  try {
    const TUnitRange* range = FState->UnitAt(Offset);
    if (!range) return false;
    if (!FState->FLoaded.insert(range->Unit).second) return true;
    Dwarf_Die unit;
    if (!dwarf_offdie(FState->FDwarf, range->Unit, &unit)) return false;
    const char* name = dwarf_diename(&unit);
    const std::string unitName = name ? LocationUnit(name) : std::string();
    ForEachRange(&unit, [&](Dwarf_Addr Low, Dwarf_Addr High) {
      Into.FUnits.push_back({Low, unitName});
      Into.FUnits.push_back({High, {}});
    });
    AddFunctions(&unit, Into, 0);
    AddLines(&unit, Into);
    Into.Sort();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kvt
