/*
 * Turns reals, hundredths, colour channels and dates into the ASCII text PDF expects, using
 * snprintf and integer arithmetic.
 */
#include "PDF/UnitPDFNumbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "PDF/UnitPDFObjects.h"

namespace kvt {

namespace {

// Only a text with a decimal point is trimmed, so "100" keeps its zeros; "2.500" becomes "2.5" and
// "3.000" becomes "3".
void TrimFraction(std::string& Text) {
  if (Text.find('.') == std::string::npos) return;
  while (!Text.empty() && Text.back() == '0') Text.pop_back();
  if (!Text.empty() && Text.back() == '.') Text.pop_back();
}

}  // namespace

std::string PDFReal(double Value) {
  if (!std::isfinite(Value) || Value == 0) return "0";
  const double magnitude = std::fabs(Value);
  int decimals = 6;
  if (magnitude >= 1) {
    // For six significant digits, 123.456789 has 3 integer digits and gets 3 decimals, giving
    // "123.457"; a million or more gets none. Below 1 there are always 6 decimals, so 1e-7 becomes
    // "0".
    const int digits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    decimals = digits >= 6 ? 0 : 6 - digits;
  }
  // The largest finite double has 309 integer digits, so its fixed form fits.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, Value);
  std::string text(buffer);
  TrimFraction(text);
  // Small negative values print as "-0.000000", which trimming leaves as "-0".
  if (text == "-0") text = "0";
  return text;
}

void AppendPDFReal(std::string& Out, double Value) { Out += PDFReal(Value); }

void AppendHundredths(std::string& Out, int64_t Hundredths) {
  if (Hundredths < 0) Out += '-';
  // Negating in unsigned arithmetic also covers the most negative int64_t. -5 gives "-0.05" and
  // 12305 gives "123.05".
  const uint64_t magnitude = Hundredths < 0 ? 0 - static_cast<uint64_t>(Hundredths) : static_cast<uint64_t>(Hundredths);
  Out += std::to_string(magnitude / 100);
  const unsigned fraction = static_cast<unsigned>(magnitude % 100);
  if (fraction == 0) return;
  Out += '.';
  Out += static_cast<char>('0' + fraction / 10);
  if (fraction % 10 != 0) Out += static_cast<char>('0' + fraction % 10);
}

void AppendColourChannel(std::string& Out, int Channel) {
  if (Channel <= 0) {
    Out += '0';
  } else if (Channel >= 255) {
    Out += '1';
  } else {
    char buffer[16];
    // Channel 128 gives "0.502".
    std::snprintf(buffer, sizeof buffer, "%.3f", Channel / 255.0);
    Out += buffer;
  }
}

std::string PDFDateText(const TPDFTime& Time) {
  // -210 minutes gives "-03'30'"; the sign comes from the signed value.
  const int offset = std::abs(Time.OffsetMinutes);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "D:%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d%c%2.2d'%2.2d'", Time.Year, Time.Month, Time.Day,
                Time.Hour, Time.Minute, Time.Second, Time.OffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return buffer;
}

}  // namespace kvt
