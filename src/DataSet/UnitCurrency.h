#pragma once
// TCurrency: a fixed-point money value held as a 64-bit integer times 10000.

#include <compare>
#include <cstdint>

namespace kvt {

struct TCurrency {
  static constexpr int64_t Scale = 10000;

  int64_t Value = 0;  // the amount times 10000

  constexpr TCurrency() noexcept = default;
  static constexpr TCurrency FromScaled(int64_t scaled) noexcept {
    TCurrency c;
    c.Value = scaled;
    return c;
  }
  static constexpr TCurrency FromInt(int64_t units) noexcept { return FromScaled(units * Scale); }
  // Rounds to 4 decimals, ties to even; raises EConvertError for NaN and values out of range.
  static TCurrency FromDouble(double value);
  static bool TryFromDouble(double value, TCurrency& result) noexcept;

  constexpr double ToDouble() const noexcept { return static_cast<double>(Value) / Scale; }
  // Whole units, the fraction rounded to nearest, ties to even.
  int64_t Round() const noexcept;

  friend constexpr bool operator==(TCurrency a, TCurrency b) noexcept = default;
  friend constexpr auto operator<=>(TCurrency a, TCurrency b) noexcept = default;
  friend constexpr TCurrency operator+(TCurrency a, TCurrency b) noexcept { return FromScaled(a.Value + b.Value); }
  friend constexpr TCurrency operator-(TCurrency a, TCurrency b) noexcept { return FromScaled(a.Value - b.Value); }
  constexpr TCurrency operator-() const noexcept { return FromScaled(-Value); }
};

}  // namespace kvt
