#pragma once
// Facts of the painted controls' look shared by every module of the library: how a
// font height given as a cell height becomes a Qt pixel size, and the conversions
// between the system's TDateTime and QDate.

#include <QColor>
#include <QDate>
#include <QFont>

#include "DataSet/UnitDateTime.h"

namespace kvt {

// The colours of the main window's top bar; the drop-down calendar wears them too.
inline constexpr QRgb TopBarBackColor = qRgb(0, 88, 122);
inline constexpr QRgb TopBarHotColor = qRgb(0, 111, 144);
inline constexpr QRgb TopBarActiveColor = qRgb(18, 141, 205);
inline constexpr QRgb BadgeBackColor = qRgb(229, 35, 34);

// The window layouts give font heights as cell heights (ascent + descent, in pixels),
// while QFont::setPixelSize sets the em size. For "Arial" (served by Liberation Sans,
// same metrics: units per em 2048, ascent 1854, descent 434) the em size is
// cell x 2048 / 2288, rounded to whole pixels: 14 -> 13, 12 -> 11, 10 -> 9. Whole
// pixels keep the glyphs on the same raster on every machine; no DPI enters.
int CellHeightToPixelSize(int CellHeight) noexcept;

// "Arial" at a cell height; families fall back to Liberation Sans by name, so the
// result does not depend on a fontconfig alias being installed.
QFont VisualFont(int CellHeight, bool Bold = false);

// Whole days of a TDateTime (0 is the empty date) and back.
QDate DateTimeToQDate(TDateTime Value);
TDateTime QDateToDateTime(const QDate& Value);

}  // namespace kvt
