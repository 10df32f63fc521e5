#pragma once
// Code-address symbols of one module (the executable or a shared library): four sorted
// tables that turn an offset into the module (address minus the module's load bias, the
// address the linker gave the code) into a unit, a function, a source file and a line.
//
// The tables come from a compiled symbol file ".cmf" beside the module (format in
// docs/SymbolFiles.md), else from the module's own DWARF debug information, read with
// libdw one compilation unit at a time as addresses in it are looked up.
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

// Symbols of one module file, filled from its DWARF sections as lookups need them.
// Not thread-safe: the caller serialises lookups.
class TDwarfSymbols {
public:
  // False when the file cannot be opened or carries no debug information.
  static std::unique_ptr<TDwarfSymbols> Open(const std::string& FileName) noexcept;
  ~TDwarfSymbols();
  TDwarfSymbols(const TDwarfSymbols&) = delete;
  TDwarfSymbols& operator=(const TDwarfSymbols&) = delete;

  // Loads the compilation unit holding Offset into Into (once per unit); false when no
  // unit holds it or its information is unreadable.
  bool Fill(uint64_t Offset, TDebugInfoFile& Into) noexcept;

private:
  struct TState;
  explicit TDwarfSymbols(std::unique_ptr<TState> State) noexcept;
  std::unique_ptr<TState> FState;
};

// "kvt::TMemDataSet::Append(int)" -> "TMemDataSet.Append": a demangled (or plain) function
// name as the log writes functions.
std::string SymbolFunctionName(std::string_view Name);

}  // namespace kvt
