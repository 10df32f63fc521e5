/*
 * Parses and checks a TrueType table directory, then cuts a program down to a set of glyphs.
 * TTrueTypeFile validates the directory and the required tables. TGlyphLocations turns loca into
 * checked offsets once. CloseGlyphSet walks composite references depth-first. SubsetTrueType
 * rebuilds glyf, loca, hmtx, hhea, head and post, copies the kept tables, and hands the map to
 * AssembleProgram, which writes the directory, padding and checksums.
 */
#include "PDF/UnitPDFTrueType.h"

#include <algorithm>

namespace kvt {

namespace {

// Bounds both the nesting of composite glyphs and the recursion depth of AddWithComponents.
constexpr int MaxCompositeDepth = 16;
// Tables a subset keeps as they are besides the ones it rebuilds; layout tables (GSUB,
// GPOS, kern) are of no use to a PDF reader, which places every glyph itself.
constexpr std::string_view KeptTables[] = {"cmap", "cvt ", "fpgm", "prep", "name", "OS/2", "gasp", "maxp"};

// Every multi-byte read from font data goes through a bounds-checked big-endian reader, so a
// truncated table throws.
uint16_t U16(std::span<const uint8_t> B, std::size_t At) {
  if (At + 2 > B.size()) throw EPDFFontError("Font table is too short");
  return static_cast<uint16_t>(B[At] << 8 | B[At + 1]);
}

uint32_t U32(std::span<const uint8_t> B, std::size_t At) {
  if (At + 4 > B.size()) throw EPDFFontError("Font table is too short");
  return static_cast<uint32_t>(B[At]) << 24 | static_cast<uint32_t>(B[At + 1]) << 16 |
         static_cast<uint32_t>(B[At + 2]) << 8 | B[At + 3];
}

// This writer does no bounds check. Each call in this file writes inside a buffer already sized or
// checked for it.
void PutU16(std::vector<uint8_t>& B, std::size_t At, uint32_t V) {
  B[At] = static_cast<uint8_t>(V >> 8);
  B[At + 1] = static_cast<uint8_t>(V);
}

void PutU32(std::vector<uint8_t>& B, std::size_t At, uint32_t V) {
  PutU16(B, At, V >> 16);
  PutU16(B, At + 2, V & 0xFFFF);
}

void AppendU16(std::vector<uint8_t>& B, uint32_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}

void AppendU32(std::vector<uint8_t>& B, uint32_t V) {
  AppendU16(B, V >> 16);
  AppendU16(B, V & 0xFFFF);
}

std::vector<uint8_t> CopyOf(std::span<const uint8_t> Bytes) { return {Bytes.begin(), Bytes.end()}; }

// The glyph data ranges of a program, checked once: loca never goes backwards and never
// points past the glyf table.
class TGlyphLocations {
public:
  // The field at head offset 50 is indexToLocFormat. There is one more entry than glyphs, because
  // the last entry marks the end of the last glyph. The short format stores offsets halved, hence
  // the doubling.
  explicit TGlyphLocations(const TTrueTypeFile& Font) : FGlyf(Font.Table("glyf")) {
    const auto head = Font.Table("head");
    const int16_t format = static_cast<int16_t>(U16(head, 50));
    if (format != 0 && format != 1) throw EPDFFontError("Font has an unknown loca format");
    FLong = format == 1;
    const auto loca = Font.Table("loca");
    const std::size_t count = Font.NumGlyphs() + std::size_t{1};
    if (loca.size() < count * (FLong ? 4 : 2)) throw EPDFFontError("Font loca table is too short");
    FOffsets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const uint32_t offset = FLong ? U32(loca, i * 4) : U16(loca, i * 2) * 2u;
      if (!FOffsets.empty() && offset < FOffsets.back()) throw EPDFFontError("Font loca table goes backwards");
      if (offset > FGlyf.size()) throw EPDFFontError("Font loca table points past the glyf table");
      FOffsets.push_back(offset);
    }
  }

  // Id must be below NumGlyphs. Equal neighbouring offsets give an empty span, a glyph with no
  // outline. The checked ordering keeps the length from going negative.
  std::span<const uint8_t> Glyph(uint16_t Id) const {
    return FGlyf.subspan(FOffsets[Id], FOffsets[Id + std::size_t{1}] - FOffsets[Id]);
  }
  bool LongFormat() const { return FLong; }

private:
  std::span<const uint8_t> FGlyf;
  std::vector<uint32_t> FOffsets;
  bool FLong = false;
};

// The glyph ids a composite glyph refers to (none for a simple glyph).
std::vector<uint16_t> ComponentsOf(std::span<const uint8_t> Glyph, uint16_t NumGlyphs) {
  std::vector<uint16_t> components;
  // A negative contour count marks a composite glyph. Data shorter than the 10-byte header is
  // treated as having no components.
  if (Glyph.size() < 10 || static_cast<int16_t>(U16(Glyph, 0)) >= 0) return components;
  std::size_t at = 10;
  for (;;) {
    const uint16_t flags = U16(Glyph, at);
    const uint16_t id = U16(Glyph, at + 2);
    if (id >= NumGlyphs) throw EPDFFontError("Composite glyph refers to a missing glyph");
    components.push_back(id);
    // Each component has 2 bytes of flags and a 2-byte glyph id. Two arguments follow, 2 bytes
    // each with flag 0x0001 and 1 byte each otherwise. Then comes an optional scale of 2, 4 or 8
    // bytes. For example, flags 0x0021 advance 8 bytes and continue to the next component.
    at += 4 + ((flags & 0x0001) ? 4 : 2);
    if (flags & 0x0008) at += 2;
    else if (flags & 0x0040) at += 4;
    else if (flags & 0x0080) at += 8;
    if (!(flags & 0x0020)) break;
    // Stops before reading past the glyph when more components are announced.
    if (at > Glyph.size()) throw EPDFFontError("Composite glyph is truncated");
  }
  return components;
}

// Path holds the ids on the current chain, and Closed holds every id already walked. Path is
// tested before Closed, so a reference back to an ancestor throws instead of being skipped as
// already visited. Shared components are walked only once.
void AddWithComponents(const TGlyphLocations& Locations, uint16_t NumGlyphs, uint16_t Id, int Depth,
                       std::set<uint16_t>& Path, std::set<uint16_t>& Closed) {
  if (Depth > MaxCompositeDepth) throw EPDFFontError("Composite glyphs are nested too deeply");
  if (Path.count(Id)) throw EPDFFontError("Composite glyph refers to itself");
  if (!Closed.insert(Id).second) return;
  Path.insert(Id);
  for (const uint16_t component : ComponentsOf(Locations.Glyph(Id), NumGlyphs)) {
    if (Path.count(component)) throw EPDFFontError("Composite glyph refers to itself");
    AddWithComponents(Locations, NumGlyphs, component, Depth + 1, Path, Closed);
  }
  Path.erase(Id);
}

std::vector<uint8_t> BuildHmtx(const TTrueTypeFile& Font, const std::set<uint16_t>& Glyphs, uint16_t& NewCount) {
  const auto hmtx = Font.Table("hmtx");
  const uint16_t metrics = U16(Font.Table("hhea"), 34);
  // Glyphs is never empty, because CloseGlyphSet always adds glyph 0.
  const uint16_t last = *Glyphs.rbegin();
  NewCount = static_cast<uint16_t>(last + 1);
  std::vector<uint8_t> out;
  // Every id up to the highest kept one gets a full 4-byte metric, and later ids get only a 2-byte
  // bearing. For example, 100 glyphs with highest kept id 40 give 41*4 + 59*2 = 282 bytes.
  out.reserve(NewCount * 4u + (Font.NumGlyphs() - NewCount) * 2u);
  const uint16_t lastAdvance = U16(hmtx, (metrics - 1u) * 4);
  for (uint32_t id = 0; id < NewCount; ++id) {
    const bool used = Glyphs.count(static_cast<uint16_t>(id)) != 0;
    // Ids past the old metrics count reuse the last full advance, as the format defines. Dropped
    // glyphs get zero advance and bearing.
    const uint16_t advance = !used ? 0 : id < metrics ? U16(hmtx, id * 4) : lastAdvance;
    const uint16_t bearing = !used ? 0 : id < metrics ? U16(hmtx, id * 4 + 2) : U16(hmtx, metrics * 4u + (id - metrics) * 2);
    AppendU16(out, advance);
    AppendU16(out, bearing);
  }
  out.resize(out.size() + (Font.NumGlyphs() - NewCount) * 2u, 0);
  return out;
}

std::vector<uint8_t> AssembleProgram(std::map<std::string, std::vector<uint8_t>>& Tables) {
  const auto count = static_cast<uint16_t>(Tables.size());
  // The directory header needs searchRange, which is 16 times the largest power of two not above
  // the count, and its log2. For example, 11 tables give selector 3, searchRange 128 and
  // rangeShift 176 - 128 = 48.
  uint16_t selector = 0;
  while ((2u << selector) <= count) ++selector;
  const uint16_t searchRange = static_cast<uint16_t>(16u << selector);
  std::vector<uint8_t> out;
  AppendU32(out, 0x00010000);
  AppendU16(out, count);
  AppendU16(out, searchRange);
  AppendU16(out, selector);
  AppendU16(out, count * 16u - searchRange);
  // std::map iterates tags in ascending byte order, which is the sorted order the directory needs.
  std::size_t offset = 12 + count * std::size_t{16};
  for (auto& [tag, data] : Tables) {
    // The head checksum-adjustment field is zeroed before head's own checksum is taken, as the
    // format requires.
    if (tag == "head") PutU32(data, 8, 0);
    out.insert(out.end(), tag.begin(), tag.end());
    AppendU32(out, TrueTypeChecksum(data));
    AppendU32(out, static_cast<uint32_t>(offset));
    AppendU32(out, static_cast<uint32_t>(data.size()));
    // Each table starts on a 4-byte boundary, so offsets advance by the padded length.
    offset += (data.size() + 3) & ~std::size_t{3};
  }
  std::size_t headAt = 0;
  for (const auto& [tag, data] : Tables) {
    if (tag == "head") headAt = out.size();
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  }
  // The adjustment is the format's constant minus the sum of the whole file, written into head
  // after everything else. SubsetTrueType always supplies a head table.
  PutU32(out, headAt + 8, 0xB1B0AFBAu - TrueTypeChecksum(out));
  return out;
}

}  // namespace

// Unsigned addition wraps modulo 2^32. For example, the bytes {1,2,3,4,5} sum to 0x01020304 +
// 0x05000000.
uint32_t TrueTypeChecksum(std::span<const uint8_t> Bytes) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < Bytes.size(); i += 4) {
    uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) word = word << 8 | (i + k < Bytes.size() ? Bytes[i + k] : 0);
    sum += word;
  }
  return sum;
}

// Only a view of Bytes is kept, so the bytes must outlive this object and every span it hands out.
TTrueTypeFile::TTrueTypeFile(std::span<const uint8_t> Bytes) : FBytes(Bytes) {
  if (Bytes.size() < 12) throw EPDFFontError("Font program is too short");
  const uint32_t version = U32(Bytes, 0);
  // Collections and CFF-flavoured programs are rejected by their leading version tag.
  if (version == 0x74746366) throw EPDFFontError("Font collections are not supported");
  if (version == 0x4F54544F) throw EPDFFontError("CFF font programs are not supported");
  if (version != 0x00010000 && version != 0x74727565) throw EPDFFontError("Not a TrueType font program");
  const uint16_t count = U16(Bytes, 4);
  if (12 + count * std::size_t{16} > Bytes.size()) throw EPDFFontError("Font table directory is truncated");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 12 + i * 16;
    const std::string tag(reinterpret_cast<const char*>(Bytes.data() + at), 4);
    const TTrueTypeTable table{U32(Bytes, at + 4), U32(Bytes, at + 8), U32(Bytes, at + 12)};
    // The end of each table is computed in 64 bits, so Offset + Length cannot wrap past the check.
    if (uint64_t{table.Offset} + table.Length > Bytes.size()) throw EPDFFontError("Font table " + tag + " lies outside the file");
    // When a tag appears twice, emplace keeps its first entry.
    FTables.emplace(tag, table);
  }
  for (const char* tag : {"head", "hhea", "hmtx", "maxp", "loca", "glyf"}) {
    if (!HasTable(tag)) throw EPDFFontError(std::string("Font program has no ") + tag + " table");
  }
  // These sizes make the fixed reads at head 50, hhea 34 and the 54- and 36-byte copies in
  // SubsetTrueType stay in range.
  if (Table("head").size() < 54) throw EPDFFontError("Font head table is too short");
  if (Table("hhea").size() < 36) throw EPDFFontError("Font hhea table is too short");
  FNumGlyphs = U16(Table("maxp"), 4);
  if (FNumGlyphs == 0) throw EPDFFontError("Font program has no glyphs");
  const uint16_t metrics = U16(Table("hhea"), 34);
  // Checks the metrics count against the glyph count and the hmtx length, so every read BuildHmtx
  // makes lies inside hmtx.
  if (metrics == 0 || metrics > FNumGlyphs) throw EPDFFontError("Font numberOfHMetrics does not match its glyph count");
  if (Table("hmtx").size() < metrics * std::size_t{4} + (FNumGlyphs - metrics) * std::size_t{2})
    throw EPDFFontError("Font hmtx table is too short");
}

std::span<const uint8_t> TTrueTypeFile::Table(std::string_view Tag) const {
  const auto it = FTables.find(std::string(Tag));
  // A missing tag gives an empty span. The copy of post depends on this for fonts without one.
  if (it == FTables.end()) return {};
  return FBytes.subspan(it->second.Offset, it->second.Length);
}

bool TTrueTypeFile::SubsettingForbidden() const {
  const auto os2 = Table("OS/2");
  // fsType is at OS/2 offset 8. A missing or short OS/2 table counts as allowing subsetting.
  return os2.size() >= 10 && (U16(os2, 8) & 0x0100) != 0;
}

// Glyph 0 is always included. Used ids at or above NumGlyphs are dropped without an error.
std::set<uint16_t> CloseGlyphSet(const TTrueTypeFile& Font, const std::set<uint16_t>& Used) {
  const TGlyphLocations locations(Font);
  std::set<uint16_t> closed;
  std::set<uint16_t> path;
  AddWithComponents(locations, Font.NumGlyphs(), 0, 0, path, closed);
  for (const uint16_t id : Used) {
    if (id < Font.NumGlyphs()) AddWithComponents(locations, Font.NumGlyphs(), id, 0, path, closed);
  }
  return closed;
}

std::vector<uint8_t> SubsetTrueType(std::span<const uint8_t> Program, const std::set<uint16_t>& Used) {
  const TTrueTypeFile font(Program);
  const TGlyphLocations locations(font);
  const std::set<uint16_t> glyphs = CloseGlyphSet(font, Used);

  std::vector<uint8_t> glyf;
  std::vector<uint32_t> offsets;
  // Every original id keeps a loca entry. A dropped glyph gets an offset equal to the next one.
  for (uint32_t id = 0; id < font.NumGlyphs(); ++id) {
    offsets.push_back(static_cast<uint32_t>(glyf.size()));
    if (!glyphs.count(static_cast<uint16_t>(id))) continue;
    const auto data = locations.Glyph(static_cast<uint16_t>(id));
    glyf.insert(glyf.end(), data.begin(), data.end());
    glyf.resize((glyf.size() + 3) & ~std::size_t{3}, 0);  // even offsets for a short loca
  }
  offsets.push_back(static_cast<uint32_t>(glyf.size()));
  // A short loca stores offset/2 in 16 bits, so anything beyond 0x1FFFE needs the long format. A
  // font that was long stays long.
  const bool longLoca = locations.LongFormat() || glyf.size() > 0x1FFFE;
  std::vector<uint8_t> loca;
  // The short format stores halved offsets, which the 4-byte padding of each glyph keeps exact.
  for (const uint32_t offset : offsets) longLoca ? AppendU32(loca, offset) : AppendU16(loca, offset / 2);

  std::map<std::string, std::vector<uint8_t>> tables;
  for (const auto tag : KeptTables) {
    if (font.HasTable(tag)) tables[std::string(tag)] = CopyOf(font.Table(tag));
  }
  tables["glyf"] = std::move(glyf);
  tables["loca"] = std::move(loca);
  uint16_t metrics = 0;
  tables["hmtx"] = BuildHmtx(font, glyphs, metrics);
  // hhea and head are cut to their fixed sizes and patched with the new metrics count and loca
  // format. maxp is copied unchanged, so the glyph count stays the same.
  auto& hhea = tables["hhea"] = CopyOf(font.Table("hhea").first(36));
  PutU16(hhea, 34, metrics);
  auto& head = tables["head"] = CopyOf(font.Table("head").first(54));
  PutU16(head, 50, longLoca ? 1 : 0);
  // The post table is rebuilt as format 3 without glyph names, keeping the old 32-byte header. A
  // missing post table leaves zeros.
  std::vector<uint8_t> post(32, 0);
  const auto oldPost = font.Table("post");
  std::copy_n(oldPost.begin(), std::min<std::size_t>(32, oldPost.size()), post.begin());
  PutU32(post, 0, 0x00030000);
  tables["post"] = std::move(post);
  return AssembleProgram(tables);
}

}  // namespace kvt
