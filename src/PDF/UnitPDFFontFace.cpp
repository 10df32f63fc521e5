/*
 * Finds installed TrueType fonts through fontconfig, loads each into a shared, read-only face, and
 * reads its metrics and per-glyph data with FreeType. AcquireFontFace is the entry point. It looks
 * up the lowercased family, bold and italic in a process-wide cache. On a miss, MatchFontFile
 * builds a fontconfig pattern, adding a metric-compatible alias when one exists, and the matched
 * file becomes a TFontFace; on any refusal the fallback family is loaded instead. The constructor
 * fills TFontMetrics once and caches every glyph advance, while later glyph and kerning lookups go
 * through the FreeType face under that face's own mutex.
 */
#include "PDF/UnitPDFFontFace.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "MessageSystem/UnitMessageLogging.h"
#include "PDF/UnitPDFTrueType.h"

namespace kvt {

namespace {

// Family loaded instead when the requested font cannot be found or is refused; if it fails too,
// the error reaches the caller of AcquireFontFace.
constexpr char FallbackFamily[] = "DejaVu Sans";

// Request is compared against the lowercased family, so every entry must be written in lowercase.
struct TAlias {
  const char* Request;
  const char* Family;
};
// Families with a metric-compatible free twin: documents keep their line breaks.
constexpr TAlias MetricAliases[] = {
    {"arial", "Liberation Sans"},      {"helvetica", "Liberation Sans"},
    {"times new roman", "Liberation Serif"}, {"times", "Liberation Serif"},
    {"courier new", "Liberation Mono"}, {"courier", "Liberation Mono"},
};

// The cast to unsigned char keeps std::tolower defined for bytes above 127 in UTF-8 family names;
// only ASCII letters change.
std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Text;
}

// Reads the file as binary; a path that cannot be opened throws EPDFFontError, which
// AcquireFontFace turns into a fallback.
std::vector<uint8_t> ReadWholeFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw EPDFFontError("Cannot read font file " + Path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Owns the FreeType library and face; the face is released first because it was created from that
// library.
struct TFontFace::TFreeType {
  FT_Library Library = nullptr;
  FT_Face Face = nullptr;
  ~TFreeType() {
    if (Face) FT_Done_Face(Face);
    if (Library) FT_Done_FreeType(Library);
  }
};

// FreeType reads the face straight from FProgram's buffer, so FProgram must stay unchanged and
// outlive FFreeType; the member order destroys FFreeType first.
TFontFace::TFontFace(std::string Family, std::vector<uint8_t> Program)
    : FFamily(std::move(Family)), FProgram(std::move(Program)), FFreeType(std::make_unique<TFreeType>()) {
  const TTrueTypeFile file(FProgram);  // refuses collections, CFF and damaged directories
  FMetrics.SubsettingForbidden = file.SubsettingForbidden();
  if (FT_Init_FreeType(&FFreeType->Library) != 0) throw EPDFFontError("FreeType cannot start");
  if (FT_New_Memory_Face(FFreeType->Library, FProgram.data(), static_cast<FT_Long>(FProgram.size()), 0,
                         &FFreeType->Face) != 0)
    throw EPDFFontError("FreeType cannot read the font " + FFamily);
  FT_Face face = FFreeType->Face;
  const auto* head = static_cast<const TT_Header*>(FT_Get_Sfnt_Table(face, FT_SFNT_HEAD));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  const auto* post = static_cast<const TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
  // Without units per em no metric can be scaled to thousandths, so such fonts are refused.
  if (!head || !hhea || head->Units_Per_EM == 0) throw EPDFFontError("Font " + FFamily + " has no usable head table");
  const char* psName = FT_Get_Postscript_Name(face);
  FMetrics.PostScriptName = psName ? psName : FFamily;
  // Keeps only printable ASCII without blanks in the PostScript name, the form a PDF BaseFont name
  // can carry.
  std::erase_if(FMetrics.PostScriptName, [](char c) { return c <= ' ' || c > '~'; });
  FMetrics.UnitsPerEm = head->Units_Per_EM;
  FMetrics.BBox[0] = head->xMin;
  FMetrics.BBox[1] = head->yMin;
  FMetrics.BBox[2] = head->xMax;
  FMetrics.BBox[3] = head->yMax;
  // hhea gives first estimates: an Ascender of 1900 yields cap height 1330, x-height 950 and
  // strikeout position 475. OS/2 values below replace them when present.
  FMetrics.WinAscent = hhea->Ascender;
  FMetrics.WinDescent = -hhea->Descender;
  FMetrics.CapHeight = hhea->Ascender * 7 / 10;
  FMetrics.XHeight = hhea->Ascender / 2;
  FMetrics.StrikeoutPosition = hhea->Ascender / 4;
  FMetrics.StrikeoutSize = FMetrics.UnitsPerEm / 20;
  // FreeType reports a missing OS/2 table with version 0xFFFF; cap height and x-height exist only
  // from version 2 on, and a zero there keeps the estimate.
  if (os2 && os2->version != 0xFFFF) {
    FMetrics.WinAscent = os2->usWinAscent;
    FMetrics.WinDescent = os2->usWinDescent;
    FMetrics.WeightClass = os2->usWeightClass;
    FMetrics.PanoseFamily = os2->panose[0];
    FMetrics.PanoseSerif = os2->panose[1];
    if (os2->version >= 2 && os2->sCapHeight > 0) FMetrics.CapHeight = os2->sCapHeight;
    if (os2->version >= 2 && os2->sxHeight > 0) FMetrics.XHeight = os2->sxHeight;
    FMetrics.StrikeoutPosition = os2->yStrikeoutPosition;
    FMetrics.StrikeoutSize = os2->yStrikeoutSize;
  }
  if (post) {
    // italicAngle is 16.16 fixed point, so dividing by 65536 gives degrees: -786432 becomes -12.
    FMetrics.ItalicAngle = post->italicAngle / 65536.0;
    FMetrics.FixedPitch = post->isFixedPitch != 0;
    FMetrics.UnderlinePosition = post->underlinePosition;
    FMetrics.UnderlineThickness = post->underlineThickness;
  }
  // Fonts without a post table or with a zero thickness get a twentieth of the em, about 102 units
  // at 2048 per em.
  if (FMetrics.UnderlineThickness <= 0) FMetrics.UnderlineThickness = FMetrics.UnitsPerEm / 20;
  // FT_LOAD_NO_SCALE keeps advances in font units, as Advance and ToThousandths expect; a font
  // with no glyphs skips the call and keeps an empty table.
  std::vector<FT_Fixed> advances(static_cast<std::size_t>(face->num_glyphs));
  if (face->num_glyphs > 0 && FT_Get_Advances(face, 0, static_cast<FT_UInt>(face->num_glyphs), FT_LOAD_NO_SCALE, advances.data()) != 0)
    throw EPDFFontError("Font " + FFamily + " has no usable advance widths");
  FAdvances.assign(advances.begin(), advances.end());
  FHasKerning = FT_HAS_KERNING(face);
}

TFontFace::~TFontFace() = default;

// Glyph ids at or past the advance table are reported as 0, so Advance never reads outside
// FAdvances.
uint16_t TFontFace::GlyphIndex(char32_t Character) const {
  // Faces are shared between threads through the cache, and one FreeType face must not be used by
  // two threads at once.
  std::lock_guard lock(FLock);
  const FT_UInt index = FT_Get_Char_Index(FFreeType->Face, Character);
  return index < FAdvances.size() ? static_cast<uint16_t>(index) : 0;
}

// Returns unscaled font units; a failed lookup and a font without kerning both give 0, and the
// flag check avoids taking the lock.
int TFontFace::Kerning(uint16_t Left, uint16_t Right) const {
  if (!FHasKerning) return 0;
  std::lock_guard lock(FLock);
  FT_Vector kerning{};
  if (FT_Get_Kerning(FFreeType->Face, Left, Right, FT_KERNING_UNSCALED, &kerning) != 0) return 0;
  return static_cast<int>(kerning.x);
}

// Exact case-insensitive match against the alias table; any other request, including other
// spellings, comes back unchanged.
std::string MetricAlias(const std::string& Family) {
  const std::string lower = Lower(Family);
  for (const auto& alias : MetricAliases) {
    if (lower == alias.Request) return alias.Family;
  }
  return Family;
}

// Returns an empty File and Family when fontconfig finds nothing; callers treat an empty File as
// failure.
TFontMatch MatchFontFile(const std::string& Family, bool Bold, bool Italic) {
  static std::once_flag initialised;
  // fontconfig is initialised once per process, even when several threads make their first call at
  // the same time.
  std::call_once(initialised, [] { FcInit(); });
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(Family.c_str()));
  const std::string alias = MetricAlias(Family);
  // Both the request and its alias go into the family list, so either one is preferred over
  // unrelated families.
  if (alias != Family) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(alias.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, Italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddString(pattern, FC_FONTFORMAT, reinterpret_cast<const FcChar8*>("TrueType"));
  // Substitution must run before FcFontMatch so that configured and default values are filled into
  // the pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  TFontMatch found;
  if (match) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    // The strings point into match, so they are copied into std::string before the pattern is
    // destroyed.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) found.File = reinterpret_cast<char*>(file);
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) found.Family = reinterpret_cast<char*>(family);
    FcPatternDestroy(match);
  }
  return found;
}

namespace {

// Because the alias counts as a match, Arial answered by Liberation Sans logs nothing, while any
// other family that comes back logs a substitution warning.
std::shared_ptr<const TFontFace> LoadMatched(const std::string& Family, bool Bold, bool Italic) {
  const TFontMatch match = MatchFontFile(Family, Bold, Italic);
  if (match.File.empty()) throw EPDFFontError("No font file found for " + Family);
  const std::string wanted = Lower(Family), alias = Lower(MetricAlias(Family)), got = Lower(match.Family);
  if (got != wanted && got != alias) TLogging::Warning("Font %s is substituted by %s", Family, match.Family);
  return std::make_shared<const TFontFace>(match.Family, ReadWholeFile(match.File));
}

// The lock guards the map and is held while a face loads, so two threads asking for the same face
// load it only once.
std::mutex FaceCacheLock;
std::map<std::tuple<std::string, bool, bool>, std::shared_ptr<const TFontFace>> FaceCache;

}  // namespace

std::shared_ptr<const TFontFace> AcquireFontFace(const std::string& Family, bool Bold, bool Italic) {
  std::lock_guard lock(FaceCacheLock);
  // operator[] inserts an empty entry on a miss; if even the fallback throws, the entry stays
  // empty and the next call tries again. Lowercasing lets "Arial" and "arial" share one face.
  auto& cached = FaceCache[{Lower(Family), Bold, Italic}];
  if (cached) return cached;
  try {
    cached = LoadMatched(Family, Bold, Italic);
  } catch (const EPDFFontError& e) {
    // Any refusal leads to the fallback with the same weight and slant: no file, an unreadable
    // file, or a program the constructor rejects.
    TLogging::Warning("Font %s cannot be used (%s); falling back to %s", Family, e.what(), FallbackFamily);
    cached = LoadMatched(FallbackFamily, Bold, Italic);
  }
  return cached;
}

// Faces already handed out stay alive through their shared_ptr; only later requests load anew.
void ClearFontFaceCache() {
  std::lock_guard lock(FaceCacheLock);
  FaceCache.clear();
}

}  // namespace kvt
