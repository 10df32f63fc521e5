#pragma once
// Number texts inside PDF files. PDF knows no exponent notation, so every real is written in
// fixed notation with trailing zeros trimmed; non-finite values never reach a file.

#include <cstdint>
#include <string>

namespace kvt {

struct TPDFTime;

// Six significant digits in fixed notation ("1e-05" is written "0.00001", 1e-7 is "0");
// NaN and infinities are written as 0, which keeps the file readable.
void AppendPDFReal(std::string& Out, double Value);
std::string PDFReal(double Value);

// Hundredths of a point as points with at most two decimals: 12345 -> "123.45", 12300 -> "123".
void AppendHundredths(std::string& Out, int64_t Hundredths);

// One colour channel 0..255 as a fraction of one: "0", "1" or three decimals.
void AppendColourChannel(std::string& Out, int Channel);

// "D:YYYYMMDDHHmmSS+HH'mm'" (the offset written "-03'30'" west of UTC, "+00'00'" at UTC).
std::string PDFDateText(const TPDFTime& Time);

}  // namespace kvt
