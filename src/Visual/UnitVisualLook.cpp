/*
 * Converts cell heights to the font pixel sizes of the painted controls and builds their font, and
 * converts between TDateTime day counts and QDate.
 */
#include "Visual/UnitVisualLook.h"

#include <cmath>

namespace kvt {
namespace {
constexpr double ArialUnitsPerEm = 2048.0;
constexpr double ArialCellUnits = 1854.0 + 434.0;
const QDate DateTimeEpoch(1899, 12, 30);
}  // namespace

int CellHeightToPixelSize(int CellHeight) noexcept {
  // Rounded to the nearest pixel: a cell height of 16 gives 16 x 2048 / 2288 = 14.32, so 14.
  return static_cast<int>(std::lround(CellHeight * ArialUnitsPerEm / ArialCellUnits));
}

QFont VisualFont(int CellHeight, bool Bold) {
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setPixelSize(CellHeightToPixelSize(CellHeight));
  font.setBold(Bold);
  return font;
}

QDate DateTimeToQDate(TDateTime Value) {
  // floor keeps a time of day on its own date: 1.75 is 31 December 1899, and -0.5 is 29 December
  // 1899.
  return DateTimeEpoch.addDays(static_cast<qint64>(std::floor(Value)));
}

TDateTime QDateToDateTime(const QDate& Value) {
  // An invalid QDate gives 0, the empty date.
  return Value.isValid() ? static_cast<TDateTime>(DateTimeEpoch.daysTo(Value)) : 0.0;
}

}  // namespace kvt
