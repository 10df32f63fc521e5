// Whether a descriptor number still refers to the file it referred to. A number that was
// closed may be handed out again at once (another thread opens a file, a pipe), so a test
// that only asks whether the number is open can be fooled; the identity (device, inode,
// access mode) of the file behind it tells the two apart.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

namespace kvt::test {

struct TDescriptorIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  int Mode = 0;
  friend bool operator==(const TDescriptorIdentity&, const TDescriptorIdentity&) = default;
};

inline std::optional<TDescriptorIdentity> DescriptorIdentity(int Fd) {
  struct stat st {};
  const int flags = ::fcntl(Fd, F_GETFL);
  if (flags < 0 || ::fstat(Fd, &st) != 0) return std::nullopt;
  return TDescriptorIdentity{st.st_dev, st.st_ino, flags & O_ACCMODE};
}

// True while Fd refers to the file Identity was taken from.
inline bool StillOpen(int Fd, const TDescriptorIdentity& Identity) { return DescriptorIdentity(Fd) == Identity; }

}  // namespace kvt::test
