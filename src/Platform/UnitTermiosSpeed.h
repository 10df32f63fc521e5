// Speed helpers over termios2, apart from UnitTermios.h: <asm/termbits.h>, which they need,
// cannot share a translation unit with glibc's <termios.h>.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::platform {

// Sets any rate with BOTHER (rates without a B* constant).
void SetCustomSpeed(int fd, std::uint32_t baudRate, const std::string& path);
// The output rate the driver holds, as a number; 0 if the driver does not say.
std::uint32_t ReadSpeed(int fd, const std::string& path);

}  // namespace kvt::platform
