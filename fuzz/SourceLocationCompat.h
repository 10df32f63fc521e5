// Forced into every file of the fuzz build (scripts/fuzz). Clang before 15 lacks the
// builtin that libstdc++'s <source_location> needs, so with Debian 12's clang 14 the
// header declares nothing and the logging module does not compile. This stands in with
// the older builtins, which give the same file, function and line.
#pragma once

#include <cstdint>  // tells which standard library this is

#if defined(__clang__) && __clang_major__ < 15 && !defined(_LIBCPP_VERSION)

namespace std {
struct source_location {
  static constexpr source_location current(const char* File = __builtin_FILE(), const char* Function = __builtin_FUNCTION(),
                                           uint_least32_t Line = __builtin_LINE(),
                                           uint_least32_t Column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.FFile = File;
    where.FFunction = Function;
    where.FLine = Line;
    where.FColumn = Column;
    return where;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return FLine; }
  constexpr uint_least32_t column() const noexcept { return FColumn; }
  constexpr const char* file_name() const noexcept { return FFile; }
  constexpr const char* function_name() const noexcept { return FFunction; }

private:
  const char* FFile = "";
  const char* FFunction = "";
  uint_least32_t FLine = 0;
  uint_least32_t FColumn = 0;
};
}  // namespace std
#endif
