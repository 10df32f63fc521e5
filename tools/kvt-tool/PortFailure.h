// Why a device port could not be opened, in the words kvt-tool shows the user.
#pragma once

#include <string>

namespace kvt::tool {

// "the scale's port /dev/ttyACM0 cannot be opened: <reason>" from what the port is to the
// user (Role), its path and the errno value of the failed open; permission denied carries
// the remedy (the dialout group).
std::string PortOpenFailureText(const std::string& Role, const std::string& Path, int Errno);

}  // namespace kvt::tool
