// The symbol tables of a module from its DWARF debug information (libdw).
//
// Opening reads only the headers and ranges of the compilation units; the functions,
// source files and lines of a unit are read the first time an address inside it is looked
// up, so a report touches only the units its stack passes through.

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitSymbols.h"
#include "MessageSystem/UnitSymbolsElf.h"

namespace kvt {

// Types the symbols' state holds (named, so the state's class may use them).
namespace dwarfsymbols {

struct TUnitRange {
  Dwarf_Addr Low = 0;
  Dwarf_Addr High = 0;  // exclusive
  Dwarf_Off Unit = 0;   // offset of the unit's DIE
};

// The linker's names of the functions (mangled, so qualified and with parameters), by
// address: DWARF names members and template instances without their class.
struct TLinkerName {
  Dwarf_Addr Address;
  const char* Name;  // inside the file's string table, mapped while the file is open
};

}  // namespace dwarfsymbols

namespace {

using dwarfsymbols::TLinkerName;
using dwarfsymbols::TUnitRange;

std::string DemangledName(std::string_view Name) {
  std::string mangled(Name);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}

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


std::vector<TLinkerName> ReadLinkerNames(Elf* File) {
  std::vector<TLinkerName> names;
  elfsymbols::ForEachFunctionSymbol(File, [&](const GElf_Sym& Symbol, const char* Name) {
    names.push_back({Symbol.st_value, Name});
  });
  std::sort(names.begin(), names.end(), [](const TLinkerName& a, const TLinkerName& b) { return a.Address < b.Address; });
  return names;
}

const char* LinkerNameAt(const std::vector<TLinkerName>& Names, Dwarf_Addr Address) {
  auto at = std::lower_bound(Names.begin(), Names.end(), Address,
                             [](const TLinkerName& n, Dwarf_Addr a) { return n.Address < a; });
  return at != Names.end() && at->Address == Address ? at->Name : nullptr;
}

template <class F>
void ForEachRange(Dwarf_Die* Die, F&& Visit) {
  Dwarf_Addr base = 0, low = 0, high = 0;
  for (ptrdiff_t at = 0; (at = dwarf_ranges(Die, at, &base, &low, &high)) > 0;)
    if (high > low) Visit(low, high);
}

// Code inlined into a function, seen from the function: the line that called it.
struct TCallSite {
  Dwarf_Addr Low = 0, High = 0;
  Dwarf_Word File = 0;
  int Line = 0;
};

Dwarf_Word DieNumber(Dwarf_Die* Die, int Name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  return dwarf_attr(Die, Name, &attribute) && dwarf_formudata(&attribute, &value) == 0 ? value : 0;
}

// The outermost inlined calls of a function (inside its blocks, not inside each other).
void AddCallSites(Dwarf_Die* Parent, std::vector<TCallSite>& Sites, int Depth) {
  Dwarf_Die child;
  if (Depth > 64 || dwarf_child(Parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_lexical_block) {
      AddCallSites(&child, Sites, Depth + 1);
    } else if (tag == DW_TAG_inlined_subroutine) {
      const Dwarf_Word file = DieNumber(&child, DW_AT_call_file);
      const int line = int(DieNumber(&child, DW_AT_call_line));
      if (line > 0) ForEachRange(&child, [&](Dwarf_Addr Low, Dwarf_Addr High) { Sites.push_back({Low, High, file, line}); });
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// Puts the call sites over a table: inside a site's range the table says what the site
// gives, after it what the table said there before.
template <class Entry, class MakeEntry>
void OverlayCallSites(std::vector<Entry>& Table, const std::vector<TCallSite>& Sites, MakeEntry Make) {
  std::vector<Entry> result;
  result.reserve(Table.size() + 2 * Sites.size());
  std::size_t i = 0;
  Entry current{};  // the table's entry in force at the current address (none: an end)
  Dwarf_Addr covered = 0;
  for (const TCallSite& site : Sites) {
    if (site.Low < covered) continue;  // overlaps the site before
    for (; i < Table.size() && Table[i].Address < site.Low; ++i) result.push_back(current = Table[i]);
    for (; i < Table.size() && Table[i].Address < site.High; ++i) current = Table[i];
    result.push_back(Make(site));
    if (i == Table.size() || Table[i].Address != site.High) {
      Entry after = current;
      after.Address = site.High;
      result.push_back(after);
    }
    covered = site.High;
  }
  result.insert(result.end(), Table.begin() + std::ptrdiff_t(i), Table.end());
  Table = std::move(result);
}

void AddCallSiteLines(Dwarf_Die* Unit, std::vector<TCallSite>& Sites, TDebugInfoFile& Into) {
  if (Sites.empty()) return;
  Dwarf_Files* files = nullptr;
  size_t count = 0;
  if (dwarf_getsrcfiles(Unit, &files, &count) != 0) return;
  std::sort(Sites.begin(), Sites.end(), [](const TCallSite& a, const TCallSite& b) { return a.Low < b.Low; });
  OverlayCallSites(Into.FLineNos, Sites, [](const TCallSite& Site) { return TSymbolLine{Site.Low, Site.Line}; });
  OverlayCallSites(Into.FFilenames, Sites, [&](const TCallSite& Site) {
    const char* name = Site.File < count ? dwarf_filesrc(files, Site.File, nullptr, nullptr) : nullptr;
    return TSymbolName{Site.Low, name ? BaseName(name) : std::string()};
  });
}

// Every function definition with code, also inside namespaces and classes, and the
// calls inlined into them.
// The unit of a function is the source file it is written in (without folder and
// extension), not the compilation unit: a unity build compiles many files as one.
void AddFunctions(Dwarf_Die* Parent, const std::vector<TLinkerName>& Names, const std::string& UnitName,
                  TDebugInfoFile& Into, std::vector<TCallSite>& Sites, int Depth) {
  Dwarf_Die child;
  if (Depth > 64 || dwarf_child(Parent, &child) != 0) return;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram: {
        std::string name, unit;
        ForEachRange(&child, [&](Dwarf_Addr Low, Dwarf_Addr High) {
          if (name.empty()) {
            const char* linker = LinkerNameAt(Names, Low);
            name = linker ? SymbolFunctionName(linker) : DieFunctionName(&child);
            const char* file = dwarf_decl_file(&child);
            unit = file ? LocationUnit(file) : UnitName;
          }
          Into.FFunctions.push_back({Low, name});
          Into.FFunctions.push_back({High, {}});
          Into.FUnits.push_back({Low, unit});
          Into.FUnits.push_back({High, {}});
        });
        AddCallSites(&child, Sites, 0);
        AddFunctions(&child, Names, UnitName, Into, Sites, Depth + 1);
        break;
      }
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        AddFunctions(&child, Names, UnitName, Into, Sites, Depth + 1);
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
  std::vector<TLinkerName> FNames;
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

std::unique_ptr<TDwarfSymbols> TDwarfSymbols::Open(const std::string& FileName, std::string_view DebugRoot) noexcept {
  try {
    if (auto own = OpenDebugFile(FileName)) return own;
    // A packaged program keeps its debug information apart, found by the build id; its
    // offsets are the program's own, as the debug file keeps the program's layout.
    const std::string buildId = ModuleBuildId(FileName);
    const std::string debugFile = BuildIdDebugFile(buildId, DebugRoot);
    if (debugFile.empty() || ModuleBuildId(debugFile) != buildId) return nullptr;
    return OpenDebugFile(debugFile);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<TDwarfSymbols> TDwarfSymbols::OpenDebugFile(const std::string& FileName) {
  auto state = std::make_unique<TState>();
  state->FFile = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->FFile < 0) return nullptr;
  state->FDwarf = dwarf_begin(state->FFile, DWARF_C_READ);
  if (!state->FDwarf) return nullptr;
  state->IndexUnits();
  if (Elf* elf = dwarf_getelf(state->FDwarf)) state->FNames = ReadLinkerNames(elf);
  if (state->FRanges.empty()) return nullptr;
  return std::unique_ptr<TDwarfSymbols>(new TDwarfSymbols(std::move(state)));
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
    std::vector<TCallSite> sites;
    AddFunctions(&unit, FState->FNames, unitName, Into, sites, 0);
    AddLines(&unit, Into);
    Into.Sort();
    AddCallSiteLines(&unit, sites, Into);
    return true;
  } catch (...) {
    return false;
  }
}

std::string SymbolFunctionName(std::string_view Name) {
  std::string name = DemangledName(Name);
  for (std::size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
  // A plain name without parameters (from a C symbol or a DWARF name) is taken as it is.
  if (name.find('(') == std::string::npos) return LocationFunction(name + "()");
  return LocationFunction(name);
}

}  // namespace kvt
