#include "MessageSystem/UnitSymbols.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kvt {

namespace {

// ---- reading ---------------------------------------------------------------------------

// A cursor over the file that never reads past its end; every read answers "no" instead.
class TSymbolFileReader {
public:
  explicit TSymbolFileReader(std::span<const uint8_t> Bytes) noexcept : FBytes(Bytes) {}

  std::size_t Left() const noexcept { return FBytes.size() - FPos; }
  bool AtEnd() const noexcept { return FPos == FBytes.size(); }
  std::optional<uint8_t> Peek() const noexcept {
    if (AtEnd()) return std::nullopt;
    return FBytes[FPos];
  }
  void Skip() noexcept { ++FPos; }

  // Unsigned base-128, least significant group first; at most 64 bits.
  std::optional<uint64_t> Unsigned() noexcept {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (AtEnd()) return std::nullopt;
      const uint8_t byte = FBytes[FPos++];
      const uint64_t bits = byte & 0x7F;
      if (shift == 63 && bits > 1) return std::nullopt;  // beyond 64 bits
      value |= bits << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }

  // Signed values are stored as 2n (n >= 0) and -2n - 1 (n < 0).
  std::optional<int64_t> Signed() noexcept {
    auto value = Unsigned();
    if (!value) return std::nullopt;
    const uint64_t half = *value >> 1;
    return (*value & 1) ? -static_cast<int64_t>(half) - 1 : static_cast<int64_t>(half);
  }

  // A count of following items of at least one byte each: never more than what is left,
  // so a forged count cannot make the reader reserve memory the file does not back.
  std::optional<std::size_t> Count() noexcept {
    auto count = Unsigned();
    if (!count || *count > Left()) return std::nullopt;
    return static_cast<std::size_t>(*count);
  }

  // A count and that many ascending addresses, each a delta from the previous one (the
  // first from 0).
  bool Addresses(std::vector<uint64_t>& Into) noexcept {
    auto count = Count();
    if (!count) return false;
    Into.reserve(*count);
    uint64_t address = 0;
    for (std::size_t i = 0; i < *count; ++i) {
      auto delta = Unsigned();
      if (!delta || *delta > std::numeric_limits<uint64_t>::max() - address) return false;
      address += *delta;
      Into.push_back(address);
    }
    return true;
  }

private:
  std::span<const uint8_t> FBytes;
  std::size_t FPos = 0;
};

constexpr uint8_t EntryHeader = 0x80;
constexpr int64_t MaxLineStep = int64_t(1) << 32;  // keeps the running line within 64 bits  // header byte: 0x80 + characters shared with the previous text

bool ReadNameTable(TSymbolFileReader& Reader, std::vector<TSymbolName>& Into) {
  std::vector<uint64_t> addresses;
  if (!Reader.Addresses(addresses)) return false;
  Into.reserve(addresses.size());
  std::string previous;
  for (uint64_t address : addresses) {
    auto header = Reader.Peek();
    if (!header || *header < EntryHeader) return false;
    const std::size_t shared = *header - EntryHeader;
    if (shared > previous.size()) return false;
    Reader.Skip();
    std::string text = previous.substr(0, shared);
    for (auto c = Reader.Peek(); c && *c < EntryHeader; c = Reader.Peek()) {
      text += static_cast<char>(*c);
      Reader.Skip();
    }
    Into.push_back({address, text});
    previous = std::move(text);
  }
  // The table ends with a header byte that shares nothing and starts no entry.
  if (Reader.Peek() != std::optional<uint8_t>(EntryHeader)) return false;
  Reader.Skip();
  return true;
}

bool ReadLineTable(TSymbolFileReader& Reader, std::vector<TSymbolLine>& Into) {
  std::vector<uint64_t> addresses;
  if (!Reader.Addresses(addresses)) return false;
  Into.reserve(addresses.size());
  int64_t line = 0;
  for (uint64_t address : addresses) {
    auto delta = Reader.Signed();
    if (!delta || *delta < -MaxLineStep || *delta > MaxLineStep) return false;
    line += *delta;
    if (line < 0 || line > std::numeric_limits<int32_t>::max()) return false;
    Into.push_back({address, static_cast<int32_t>(line)});
  }
  return true;
}

// ---- writing ---------------------------------------------------------------------------

void PutUnsigned(std::vector<uint8_t>& Out, uint64_t Value) {
  while (Value >= 0x80) {
    Out.push_back(static_cast<uint8_t>(Value | 0x80));
    Value >>= 7;
  }
  Out.push_back(static_cast<uint8_t>(Value));
}

void PutSigned(std::vector<uint8_t>& Out, int64_t Value) {
  PutUnsigned(Out, Value >= 0 ? static_cast<uint64_t>(Value) << 1 : (static_cast<uint64_t>(-(Value + 1)) << 1) | 1);
}

template <class Entry>
void PutAddresses(std::vector<uint8_t>& Out, const std::vector<Entry>& Table) {
  PutUnsigned(Out, Table.size());
  uint64_t previous = 0;
  for (const Entry& entry : Table) {
    PutUnsigned(Out, entry.Address - previous);
    previous = entry.Address;
  }
}

void PutNameTable(std::vector<uint8_t>& Out, const std::vector<TSymbolName>& Table) {
  PutAddresses(Out, Table);
  std::string_view previous;
  for (const TSymbolName& entry : Table) {
    std::size_t shared = 0;
    while (shared < 127 && shared < previous.size() && shared < entry.Text.size() &&
           previous[shared] == entry.Text[shared])
      ++shared;
    Out.push_back(static_cast<uint8_t>(EntryHeader + shared));
    for (std::size_t i = shared; i < entry.Text.size(); ++i) Out.push_back(static_cast<uint8_t>(entry.Text[i] & 0x7F));
    previous = entry.Text;
  }
  Out.push_back(EntryHeader);
}

template <class Entry>
const Entry* Covering(const std::vector<Entry>& Table, uint64_t Offset) {
  auto after = std::upper_bound(Table.begin(), Table.end(), Offset,
                                [](uint64_t o, const Entry& e) { return o < e.Address; });
  return after == Table.begin() ? nullptr : &*std::prev(after);
}

bool EndsRange(const TSymbolName& Entry) { return Entry.Text.empty(); }
bool EndsRange(const TSymbolLine& Entry) { return Entry.Line == 0; }

// Where one range ends and the next begins at the same address, the beginning must win.
template <class Entry>
void SortByAddress(std::vector<Entry>& Table) {
  std::stable_sort(Table.begin(), Table.end(), [](const Entry& a, const Entry& b) {
    return a.Address != b.Address ? a.Address < b.Address : EndsRange(a) && !EndsRange(b);
  });
}

}  // namespace

TSymbolFound TDebugInfoFile::Lookup(uint64_t Offset) const {
  TSymbolFound found;
  if (auto* unit = Covering(FUnits, Offset)) found.Unit = unit->Text;
  if (auto* function = Covering(FFunctions, Offset); function && !function->Text.empty()) {
    found.Function = function->Text;
    found.Displacement = Offset - function->Address;
  }
  if (auto* file = Covering(FFilenames, Offset)) found.Filename = file->Text;
  if (auto* line = Covering(FLineNos, Offset)) found.Line = line->Line;
  return found;
}

void TDebugInfoFile::Sort() {
  SortByAddress(FUnits);
  SortByAddress(FFunctions);
  SortByAddress(FFilenames);
  SortByAddress(FLineNos);
}

bool LoadSymbolFile(std::span<const uint8_t> Bytes, TDebugInfoFile& Into) noexcept {
  try {
    TSymbolFileReader reader(Bytes);
    TDebugInfoFile read;
    if (!ReadNameTable(reader, read.FUnits) || !ReadNameTable(reader, read.FFunctions) ||
        !ReadNameTable(reader, read.FFilenames) || !ReadLineTable(reader, read.FLineNos) || !reader.AtEnd())
      return false;
    Into = std::move(read);
    return true;
  } catch (...) {  // out of memory: the file stays unread
    return false;
  }
}

std::vector<uint8_t> SaveSymbolFile(const TDebugInfoFile& Symbols) {
  std::vector<uint8_t> out;
  PutNameTable(out, Symbols.FUnits);
  PutNameTable(out, Symbols.FFunctions);
  PutNameTable(out, Symbols.FFilenames);
  PutAddresses(out, Symbols.FLineNos);
  int32_t previous = 0;
  for (const TSymbolLine& line : Symbols.FLineNos) {
    PutSigned(out, int64_t(line.Line) - previous);
    previous = line.Line;
  }
  return out;
}

}  // namespace kvt
