#pragma once
// Code-address symbols of one module (the executable or a shared library): four sorted
// tables that turn an offset into the module (address minus the module's load bias, the
// address the linker gave the code) into a unit, a function, a source file and a line.
//
// The tables come from a compiled symbol file ".cmf" beside the module (format in
// docs/SymbolFiles.md), else from DWARF debug information, read with libdw one
// compilation unit at a time as addresses in it are looked up: the module's own, or the
// separate debug file a package installs by the module's build id
// ("/usr/lib/debug/.build-id/ab/cdef....debug"). A module without either still has its
// ELF symbol table, which names the functions (no files, no lines).
//
//   TDebugInfoFile symbols;
//   if (LoadSymbolFile(Bytes, symbols)) { TSymbolFound s = symbols.Lookup(Offset); ... }
//
// Nothing here throws on bad input: a malformed ".cmf" file is rejected as a whole, a
// module without usable debug information has empty tables.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

// One entry of a name table: from Address on (up to the next entry) the code belongs to
// Text; an empty text ends the previous entry's range without starting a new one.
struct TSymbolName {
  uint64_t Address = 0;
  std::string Text;
  bool operator==(const TSymbolName&) const = default;
};

// One entry of the line table; line 0 ends the previous entry's range.
struct TSymbolLine {
  uint64_t Address = 0;
  int32_t Line = 0;
  bool operator==(const TSymbolLine&) const = default;
};

// What the tables say about one offset; empty texts and line 0 where they know nothing.
struct TSymbolFound {
  std::string Unit;
  std::string Function;
  std::string Filename;
  int32_t Line = 0;
  uint64_t Displacement = 0;  // offset minus the function's start
};

class TDebugInfoFile {
public:
  std::vector<TSymbolName> FUnits;      // address -> unit name ("UnitDataSet")
  std::vector<TSymbolName> FFunctions;  // address -> function name ("TMemDataSet.Append")
  std::vector<TSymbolName> FFilenames;  // address -> source file name ("UnitDataSet.cpp")
  std::vector<TSymbolLine> FLineNos;    // address -> line number

  bool Empty() const noexcept { return FUnits.empty() && FFunctions.empty() && FFilenames.empty() && FLineNos.empty(); }
  // The entry with the greatest address not above Offset in each table.
  TSymbolFound Lookup(uint64_t Offset) const;
  // Puts the tables back in address order after entries were appended. Of two entries at
  // one address, one that starts a range wins a lookup over one that ends a range.
  void Sort();
  bool operator==(const TDebugInfoFile&) const = default;
};

// Reads a ".cmf" image. False (and Into untouched) when the bytes are not a whole, well
// formed symbol file: every count, length and integer is checked against what is left.
bool LoadSymbolFile(std::span<const uint8_t> Bytes, TDebugInfoFile& Into) noexcept;
// The ".cmf" image of tables in address order (texts of 7-bit characters).
std::vector<uint8_t> SaveSymbolFile(const TDebugInfoFile& Symbols);

// Where the distribution installs separate debug files.
inline constexpr std::string_view DefaultDebugRoot = "/usr/lib/debug";

// The module's GNU build id in lower-case hex; empty when the file has none or cannot be read.
std::string ModuleBuildId(const std::string& FileName) noexcept;
// The separate debug file of a build id under DebugRoot: "<root>/.build-id/ab/cdef....debug";
// empty for an id too short to split.
std::string BuildIdDebugFile(std::string_view BuildId, std::string_view DebugRoot = DefaultDebugRoot);

// The function symbols of the module's ELF symbol table (".symtab", which stripping the
// debug information keeps) as a function table: each from its address to its end. False
// when the file has no symbol table.
bool LoadElfSymbolTable(const std::string& FileName, TDebugInfoFile& Into) noexcept;

// Symbols of one module file, filled from its DWARF sections as lookups need them.
// Not thread-safe: the caller serialises lookups.
class TDwarfSymbols {
public:
  // The module's own debug information, else the separate debug file of its build id under
  // DebugRoot (taken only when it carries the same build id). Null when neither is there.
  static std::unique_ptr<TDwarfSymbols> Open(const std::string& FileName,
                                             std::string_view DebugRoot = DefaultDebugRoot) noexcept;
  ~TDwarfSymbols();
  TDwarfSymbols(const TDwarfSymbols&) = delete;
  TDwarfSymbols& operator=(const TDwarfSymbols&) = delete;

  // Loads the compilation unit holding Offset into Into (once per unit); false when no
  // unit holds it or its information is unreadable.
  bool Fill(uint64_t Offset, TDebugInfoFile& Into) noexcept;

private:
  struct TState;
  static std::unique_ptr<TDwarfSymbols> OpenDebugFile(const std::string& FileName);
  explicit TDwarfSymbols(std::unique_ptr<TState> State) noexcept;
  std::unique_ptr<TState> FState;
};

// "kvt::TMemDataSet::Append(int)" -> "TMemDataSet.Append": a demangled (or plain) function
// name as the log writes functions.
std::string SymbolFunctionName(std::string_view Name);

}  // namespace kvt
