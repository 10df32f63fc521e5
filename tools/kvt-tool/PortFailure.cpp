/*
 * Turns the errno of a failed port open into one line for the user, mapping the common open errors
 * to plain reasons and falling back to strerror.
 */
#include "PortFailure.h"

#include <cerrno>
#include <cstring>

#include "Platform/UnitFileDescriptor.h"

namespace kvt::tool {

namespace {

std::string PortFailureReason(int Errno) {
  switch (Errno) {
    case EACCES:
    case EPERM: return "permission denied. " + platform::PermissionHint();
    case EBUSY: return "it is in use by another program";
    case ENOENT: return "the path does not exist (the device is gone)";
    case ENODEV:
    case ENXIO: return "there is no device behind the path";
    case 0: return "the system gave no reason";
    default: return std::strerror(Errno);
  }
}

}  // namespace

// For example, Role "the scale's" with EBUSY ends in ": it is in use by another program" after the
// path.
std::string PortOpenFailureText(const std::string& Role, const std::string& Path, int Errno) {
  return Role + " port " + Path + " cannot be opened: " + PortFailureReason(Errno);
}

}  // namespace kvt::tool
