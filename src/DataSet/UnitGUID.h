#pragma once
// TGUID: 128-bit identity with the usual field split and the 38-character text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal digits).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvt {

struct TGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  bool IsNull() const noexcept { return *this == TGUID{}; }

  // Order: Data1, Data2, Data3 (unsigned), then the eight Data4 bytes (unsigned).
  friend bool operator==(const TGUID&, const TGUID&) noexcept = default;
  friend auto operator<=>(const TGUID&, const TGUID&) noexcept = default;
};
static_assert(sizeof(TGUID) == 16);

// The 38-character form.
std::string GUIDToString(const TGUID& guid);
std::u16string GUIDToUnicode(const TGUID& guid);
// Raise EConvertError "String is not a valid GUID" for anything but the 38-character
// form (either letter case); the Try forms return false instead.
TGUID StringToGUID(std::string_view text);
TGUID StringToGUID(std::u16string_view text);
bool TryStringToGUID(std::string_view text, TGUID& result) noexcept;
bool TryStringToGUID(std::u16string_view text, TGUID& result) noexcept;

// A new random (version 4) GUID from the operating system's random source.
TGUID NewGUID();

// The GUID's 16 bytes in memory order (Data1..Data3 in host order).
std::array<uint8_t, 16> GUIDBytes(const TGUID& guid) noexcept;
TGUID GUIDFromBytes(const uint8_t* bytes) noexcept;

std::size_t HashGUID(const TGUID& guid) noexcept;

}  // namespace kvt

template <>
struct std::hash<kvt::TGUID> {
  std::size_t operator()(const kvt::TGUID& g) const noexcept { return kvt::HashGUID(g); }
};
