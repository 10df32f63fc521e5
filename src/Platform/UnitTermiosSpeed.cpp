// The termios2 interface: sets rates that have no B* constant and reads back the rate as a
// number whatever way it was set.
#include "Platform/UnitTermiosSpeed.h"

#include "Platform/UnitFileDescriptor.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kvt::platform {

void SetCustomSpeed(int fd, std::uint32_t baudRate, const std::string& path) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) ThrowLastError("ioctl(TCGETS2)", path);
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baudRate;
  tio.c_ospeed = baudRate;
  if (::ioctl(fd, TCSETS2, &tio) != 0) ThrowLastError("ioctl(TCSETS2)", path);
}

std::uint32_t ReadSpeed(int fd, const std::string& path) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) ThrowLastError("ioctl(TCGETS2)", path);
  return tio.c_ospeed;
}

}  // namespace kvt::platform
