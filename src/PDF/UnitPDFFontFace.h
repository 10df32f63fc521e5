#pragma once
// Installed TrueType fonts: fontconfig finds the file for a family, weight and slant, the
// program is checked (single glyf-flavoured TrueType only) and FreeType reads its metrics,
// glyph lookup, advances and kerning. Faces are shared process-wide and read-only; FreeType
// calls are serialised per face.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvt {

// Metrics in font units, as the font's own tables give them.
struct TFontMetrics {
  std::string PostScriptName;
  int UnitsPerEm = 1000;
  int WinAscent = 0, WinDescent = 0;
  int CapHeight = 0;
  int XHeight = 0;
  int WeightClass = 400;
  int PanoseFamily = 0, PanoseSerif = 0;
  double ItalicAngle = 0;
  bool FixedPitch = false;
  int BBox[4] = {0, 0, 0, 0};
  int UnderlinePosition = 0, UnderlineThickness = 0;
  int StrikeoutPosition = 0, StrikeoutSize = 0;
  bool SubsettingForbidden = false;
};

class TFontFace {
public:
  // Reads and checks a font program from memory; throws EPDFFontError when it is refused.
  TFontFace(std::string Family, std::vector<uint8_t> Program);
  ~TFontFace();
  TFontFace(const TFontFace&) = delete;
  TFontFace& operator=(const TFontFace&) = delete;

  const std::string& Family() const { return FFamily; }
  const TFontMetrics& Metrics() const { return FMetrics; }
  const std::vector<uint8_t>& Program() const { return FProgram; }
  uint16_t NumGlyphs() const { return static_cast<uint16_t>(FAdvances.size()); }
  // 0 when the font has no glyph for the character.
  uint16_t GlyphIndex(char32_t Character) const;
  int Advance(uint16_t Glyph) const { return Glyph < FAdvances.size() ? FAdvances[Glyph] : 0; }
  // Kerning of a glyph pair from the 'kern' table, font units (0 when none).
  int Kerning(uint16_t Left, uint16_t Right) const;
  // Font units scaled to thousandths of the em.
  double ToThousandths(double Units) const { return Units * 1000.0 / FMetrics.UnitsPerEm; }

private:
  struct TFreeType;
  std::string FFamily;
  std::vector<uint8_t> FProgram;
  std::unique_ptr<TFreeType> FFreeType;
  TFontMetrics FMetrics;
  std::vector<int> FAdvances;
  bool FHasKerning = false;
  mutable std::mutex FLock;
};

// The family a request resolves to by metrics ("Arial" -> "Liberation Sans"), or the
// request itself.
std::string MetricAlias(const std::string& Family);

// The file fontconfig matches for the request and the family it found.
struct TFontMatch {
  std::string File;
  std::string Family;
};
TFontMatch MatchFontFile(const std::string& Family, bool Bold, bool Italic);

// The shared face for a request: the matched file when it is an acceptable TrueType
// program, otherwise the fallback family (DejaVu Sans); a substitution is logged.
// Throws EPDFFontError when not even the fallback can be loaded.
std::shared_ptr<const TFontFace> AcquireFontFace(const std::string& Family, bool Bold, bool Italic);

// Forgets the cached faces (tests that switch font configurations).
void ClearFontFaceCache();

}  // namespace kvt
