/*
 * Implements the stream classes declared in UnitStreams.h. Each concrete stream supplies Read,
 * Write, Seek and SetSize, and the base class builds exact-count reads, writes and copies on top
 * of them. File streams call the POSIX descriptor functions directly and retry calls interrupted
 * by signals. TAtomicFileStream writes to a temporary file beside its target, and Commit moves it
 * into place by running Sync, Close and then a rename, in that order. The two buffered streams
 * wrap another TStream and keep its absolute position themselves, so they can still report a
 * position when the wrapped stream cannot seek. Failures that cannot be thrown go through a
 * process-wide log hook.
 */
#include "DataSet/UnitStreams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace streams_detail {

constexpr const char* ReadErrorText = "Stream read error";
constexpr const char* WriteErrorText = "Stream write error";
// First capacity Reserve allocates for an empty TMemStream; later growth doubles from here.
constexpr std::size_t MemStreamInitialCapacity = 256;

// Prints with a precision because a string_view need not end in a null character.
void DefaultLog(std::string_view text) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Atomic so that threads can read the hook while it is being set; it never holds null, because
// SetStreamLogHook substitutes DefaultLog for null.
std::atomic<TStreamLogHook> LogHook{&DefaultLog};

std::string SystemReason(int error) { return std::strerror(error); }

// New position for a seek on a stream of known size; -1 when it would be negative.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) noexcept {
  // Example: position 10, size 50, offset -20: soEnd gives 30, soCurrent gives -10, which becomes
  // -1.
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position : size;
  int64_t target;
  // An overflowing sum is reported as -1, just like a negative one, so callers raise their usual
  // seek error.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  return target;
}

// Pipes and terminals have no position; a buffered stream over one counts from 0.
int64_t PositionOrZero(TStream& stream) {
  try {
    // GetPosition is a seek, so lseek on a pipe fails and TFileStream::Seek throws; the buffered
    // streams then count from 0.
    return stream.GetPosition();
  } catch (const EStreamError&) {
    return 0;
  }
}

}  // namespace streams_detail

void SetStreamLogHook(TStreamLogHook Hook) noexcept {
  streams_detail::LogHook.store(Hook ? Hook : &streams_detail::DefaultLog);
}

void LogStreamError(std::string_view Text) noexcept { streams_detail::LogHook.load()(Text); }

// ---- TStream ----------------------------------------------------------------------------

int64_t TStream::GetSize() {
  // Three seeks, with the original position restored afterwards; this relies on Seek returning the
  // absolute position for every origin.
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* Buffer, std::size_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  // Loops because Read may return fewer bytes than asked; a 0 means the data ended early. A Count
  // of 0 returns at once.
  while (Count > 0) {
    const std::size_t n = Read(out, Count);
    if (n == 0) throw EReadError(streams_detail::ReadErrorText);
    out += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, std::size_t Count) {
  // Write must return Count or throw, but a short result is still turned into EWriteError here.
  // Zero-length writes never reach Write.
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(streams_detail::WriteErrorText);
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A Count of 0 means the whole source from its start, so the source is rewound and measured.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  // Example: a Count of 1000 gives a 1000-byte buffer; a Count of 200000 gives 65536 bytes and
  // four passes, the last of 3392 bytes.
  std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<int64_t>(Count, DefaultStreamBufferSize)));
  int64_t left = Count;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    // If the source ends early, EReadError escapes and the bytes copied so far stay written.
    Source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= static_cast<int64_t>(n);
  }
  return Count;
}

// ---- TFileStream ------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : FFileName(FileName) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  int flags = O_CLOEXEC;
  switch (Mode) {
    case TFileMode::OpenRead: flags |= O_RDONLY; break;
    case TFileMode::OpenReadWrite: flags |= O_RDWR; break;
    case TFileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  // Retries an open that a signal interrupted.
  do {
    FHandle = ::open(FileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    // errno is saved before Format and strerror run, since they may change it.
    const int error = errno;
    if (Mode == TFileMode::Create)
      throw EFCreateError(Format("Cannot create file \"%s\". %s", FileName, streams_detail::SystemReason(error)));
    throw EFOpenError(Format("Cannot open file \"%s\". %s", FileName, streams_detail::SystemReason(error)));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::size_t TFileStream::Read(void* Buffer, std::size_t Count) {
  for (;;) {
    const ssize_t n = ::read(FHandle, Buffer, Count);
    // One read call, so the result may be short; 0 marks the end of the file. EINTR retries, and
    // any other error throws.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR)
      throw EReadError(Format("%s: %s", streams_detail::ReadErrorText, streams_detail::SystemReason(errno)));
  }
}

std::size_t TFileStream::Write(const void* Buffer, std::size_t Count) {
  const auto* in = static_cast<const uint8_t*>(Buffer);
  std::size_t done = 0;
  // write may accept only part of the bytes, so this loops until all are written; the result is
  // therefore always Count.
  while (done < Count) {
    const ssize_t n = ::write(FHandle, in + done, Count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError(Format("%s: %s", streams_detail::WriteErrorText, streams_detail::SystemReason(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  // lseek returns the absolute offset for every whence, which GetPosition and the base GetSize
  // depend on.
  const off_t result = ::lseek(FHandle, Offset, whence);
  if (result < 0)
    throw EStreamError(Format("Seek error in file \"%s\". %s", FFileName, streams_detail::SystemReason(errno)));
  return result;
}

int64_t TFileStream::GetSize() {
  struct stat st {};
  // Pipes, terminals and other non-regular files report -1, as the base contract allows. This
  // version does not move the position.
  if (::fstat(FHandle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0)
    throw EWriteError(Format("%s: %s", streams_detail::WriteErrorText, streams_detail::SystemReason(errno)));
}

void TFileStream::Sync() {
  if (::fsync(FHandle) != 0)
    throw EWriteError(Format("%s: %s", streams_detail::WriteErrorText, streams_detail::SystemReason(errno)));
}

void TFileStream::Close() {
  if (FHandle < 0) return;
  // The handle is cleared before close, so a second Close and the destructor both skip the
  // descriptor.
  const int handle = std::exchange(FHandle, -1);
  // After close() the descriptor is gone even when it reports an error; never retry.
  if (::close(handle) != 0 && errno != EINTR)
    throw EWriteError(Format("%s: %s", streams_detail::WriteErrorText, streams_detail::SystemReason(errno)));
}

// ---- TAtomicFileStream ------------------------------------------------------------------

namespace streams_detail {

std::pair<std::string, int> CreateTempBeside(const std::string& target) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device entropy;
  // A fresh seed on each call, so temporary names differ between processes.
  std::minstd_rand random(entropy());
  for (int attempt = 0;; ++attempt) {
    // The name is the target path plus "." plus 8 random base-36 characters plus ".tmp". Because
    // the file sits in the same directory, the later rename stays on one file system.
    std::string name = target + ".";
    for (int i = 0; i < 8; ++i) name += digits[random() % 36];
    name += ".tmp";
    // O_EXCL makes open fail with EEXIST rather than reuse a file that already has this name.
    const int handle = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (handle >= 0) return {std::move(name), handle};
    // Up to 100 name collisions are retried, and interrupted opens are retried without limit. Any
    // other error throws.
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == EINTR) continue;
    throw EFCreateError(Format("Cannot create file \"%s\". %s", target, SystemReason(errno)));
  }
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a.dat" gives ".", "/a.dat" gives "/", and "/data/a.dat" gives "/data".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename durable; a file system that cannot sync a directory is no
// reason to fail a save that has already taken place.
void SyncDirectory(const std::string& path) noexcept {
  // The directory's own descriptor is needed to fsync its entries. The fsync result is ignored, as
  // the note above explains.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

// rename without replacing: the check for an existing target and the rename are one step.
int RenameNoReplace(const char* from, const char* to) noexcept {
  // With RENAME_NOREPLACE the kernel fails with EEXIST when the target exists.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the flag or the call is unsupported, so the link fallback runs. Other
  // errors, EEXIST included, return -1 with errno set.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: link refuses an existing target as well.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace streams_detail

// Delegates so that the temporary file exists before the TFileStream base is built; FileName() is
// then the temporary name.
TAtomicFileStream::TAtomicFileStream(const std::string& FileName)
    : TAtomicFileStream(FileName, streams_detail::CreateTempBeside(FileName)) {}

TAtomicFileStream::TAtomicFileStream(std::string Target, std::pair<std::string, int> Temp)
    : TFileStream(std::move(Temp.first), Temp.second), FTarget(std::move(Target)) {
  struct stat st {};
  // Copies the permission bits of an existing regular target; otherwise the 0666 mode from open,
  // reduced by the umask, stays. The fchmod result is ignored.
  if (::stat(FTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(Handle(), st.st_mode & 07777);
}

TAtomicFileStream::~TAtomicFileStream() {
  // Before Commit, the temporary file is removed. After Commit its name has been renamed away.
  if (!FCommitted) ::unlink(FileName().c_str());
}

void TAtomicFileStream::Commit(bool FailIfExists) {
  // A second Commit after a successful one does nothing. If a step throws, FCommitted stays false
  // and the destructor removes the temporary file.
  if (FCommitted) return;
  // The data reaches the disk before the target name points at it, so a crash cannot leave the
  // target with missing content.
  Sync();
  Close();
  RenameFileDurably(FileName(), FTarget, !FailIfExists);
  FCommitted = true;
}

void RenameFileDurably(const std::string& From, const std::string& To, bool Replace) {
  const int result =
      Replace ? ::rename(From.c_str(), To.c_str()) : streams_detail::RenameNoReplace(From.c_str(), To.c_str());
  if (result != 0) {
    const int error = errno;
    throw EFCreateError(Format("Cannot create file \"%s\". %s", To, streams_detail::SystemReason(error)));
  }
  // The directory is synced only after the rename has succeeded.
  streams_detail::SyncDirectory(To);
}

// ---- TMemStream ---------------------------------------------------------------------------

TMemStream::~TMemStream() { std::free(FBuffer); }

void TMemStream::Reserve(std::size_t Needed) {
  if (Needed <= FBufferSize) return;
  // Example: an empty stream needing 1000 bytes grows 256, 512, 1024. A capacity of 1024 needing
  // 5000 grows 2048, 4096, 8192.
  std::size_t capacity = FBufferSize ? FBufferSize : streams_detail::MemStreamInitialCapacity;
  while (capacity < Needed) {
    // Checked before doubling, so the capacity cannot wrap around.
    if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
    capacity *= 2;
  }
  // If realloc fails, the old block stays valid, and FBuffer and FBufferSize keep their values.
  void* grown = std::realloc(FBuffer, capacity);
  if (!grown) throw std::bad_alloc();
  FBuffer = static_cast<uint8_t*>(grown);
  FBufferSize = capacity;
}

std::size_t TMemStream::Read(void* Buffer, std::size_t Count) {
  // A position past the end, left by a seek, reads nothing.
  if (FPosition >= FSize || Count == 0) return 0;
  const std::size_t n = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FBuffer + FPosition, n);
  FPosition += n;
  return n;
}

std::size_t TMemStream::Write(const void* Buffer, std::size_t Count) {
  if (Count == 0) return 0;
  // Guards FPosition + Count against wrapping.
  if (Count > SIZE_MAX - FPosition) throw std::bad_alloc();
  const std::size_t end = FPosition + Count;
  Reserve(end);
  // A position beyond the end (after a seek) leaves a gap; it reads as zeros.
  if (FPosition > FSize) std::memset(FBuffer + FSize, 0, FPosition - FSize);
  std::memcpy(FBuffer + FPosition, Buffer, Count);
  FPosition = end;
  // The size only grows; overwriting bytes in the middle leaves it unchanged.
  FSize = std::max(FSize, end);
  return Count;
}

int64_t TMemStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t target =
      streams_detail::SeekTarget(static_cast<int64_t>(FPosition), static_cast<int64_t>(FSize), Offset, Origin);
  if (target < 0) throw EStreamError("TMemStream.Seek: negative position.");
  FPosition = static_cast<std::size_t>(target);
  return target;
}

void TMemStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("TMemStream.SetSize: negative size.");
  const auto size = static_cast<std::size_t>(NewSize);
  Reserve(size);
  // Growing zero-fills the new tail. Shrinking keeps the capacity and pulls the position back to
  // the new end.
  if (size > FSize) std::memset(FBuffer + FSize, 0, size - FSize);
  FSize = size;
  FPosition = std::min(FPosition, FSize);
}

std::span<const uint8_t> TMemStream::Peek() {
  // The span points into FBuffer, which Write, SetSize and Clear may move or free.
  if (FPosition >= FSize) return {};
  return {FBuffer + FPosition, FSize - FPosition};
}

// Clamped, so Consume never moves past the end.
void TMemStream::Consume(std::size_t Count) { FPosition = std::min(FSize, FPosition + Count); }

void TMemStream::Clear() noexcept {
  // The capacity goes back to 0, so the next write allocates 256 bytes again.
  std::free(std::exchange(FBuffer, nullptr));
  FBufferSize = 0;
  FSize = 0;
  FPosition = 0;
}

void TMemStream::LoadFromStream(TStream* AStream) {
  if (!AStream) throw EStreamError("TMemStream: Supplied stream object not assigned.");
  AStream->SetPosition(0);
  // For a TFileStream this is fstat, which gives -1 for pipes and terminals.
  const int64_t size = AStream->GetSize();
  FPosition = 0;
  FSize = 0;
  if (size >= 0) {
    // Known size: SetSize allocates and zero-fills, then ReadBuffer fills exactly that many bytes,
    // throwing EReadError if the source turns out shorter. The position stays 0.
    SetSize(size);
    if (size > 0) AStream->ReadBuffer(FBuffer, FSize);
    return;
  }
  // A source that cannot tell its size: read until it ends.
  uint8_t chunk[16 * 1024];
  while (std::size_t n = AStream->Read(chunk, sizeof chunk)) Write(chunk, n);
  // The Write calls advanced the position, so it is rewound to 0.
  FPosition = 0;
}

void TMemStream::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, TFileMode::OpenRead);
  LoadFromStream(&file);
}

void TMemStream::SaveToStream(TStream* AStream) const {
  if (!AStream) throw EStreamError("TMemStream: Supplied stream object not assigned.");
  AStream->WriteBuffer(FBuffer, FSize);
}

void TMemStream::SaveToFile(const std::string& FileName) const {
  // If SaveToStream throws, the file's destructor removes the temporary file and the old file
  // stays intact.
  TAtomicFileStream file(FileName);
  SaveToStream(&file);
  file.Commit();
}

// ---- TReadOnlyExternalBufferStream -------------------------------------------------------

std::size_t TReadOnlyExternalBufferStream::Read(void* Buffer, std::size_t Count) {
  // Seek never accepts a target past FSize, so FSize - FPosition cannot wrap.
  const std::size_t n = std::min(Count, FSize - FPosition);
  if (n) std::memcpy(Buffer, FBuffer + FPosition, n);
  FPosition += n;
  return n;
}

std::size_t TReadOnlyExternalBufferStream::Write(const void*, std::size_t) {
  throw EStreamError("TReadOnlyExternalBufferStream.Write not allowed.");
}

int64_t TReadOnlyExternalBufferStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t target =
      streams_detail::SeekTarget(static_cast<int64_t>(FPosition), static_cast<int64_t>(FSize), Offset, Origin);
  // Unlike TMemStream, the target must lie in [0, FSize]; seeking to exactly FSize is allowed.
  if (target < 0 || target > static_cast<int64_t>(FSize))
    throw EStreamError("TReadOnlyExternalBufferStream.Seek not allowed.");
  FPosition = static_cast<std::size_t>(target);
  return target;
}

void TReadOnlyExternalBufferStream::SetSize(int64_t) {
  throw EStreamError("TReadOnlyExternalBufferStream.SetSize not allowed.");
}

void TReadOnlyExternalBufferStream::Consume(std::size_t Count) { FPosition += std::min(Count, FSize - FPosition); }

// ---- TWriteOnlyBufferStream ----------------------------------------------------------------

TWriteOnlyBufferStream::TWriteOnlyBufferStream(TStream& AStream, std::size_t BufferSize)
    : FStream(&AStream), FBufferSize(std::max(BufferSize, MinimumStreamBufferSize)) {
  // A request below MinimumStreamBufferSize is raised to it, so a request of 100 gives 1024. The
  // bytes start uninitialised.
  FBuffer = std::make_unique_for_overwrite<uint8_t[]>(FBufferSize);
  // Starts at the target's position, so GetSize and GetPosition report absolute offsets in the
  // target.
  FWritten = streams_detail::PositionOrZero(AStream);
}

TWriteOnlyBufferStream::TWriteOnlyBufferStream(std::unique_ptr<TStream> AStream, std::size_t BufferSize)
    : TWriteOnlyBufferStream(*AStream, BufferSize) {
  // The delegating constructor has already used *AStream; only then does this object take
  // ownership.
  FOwned = std::move(AStream);
}

TWriteOnlyBufferStream::~TWriteOnlyBufferStream() {
  // A destructor must not throw, so a failed last write is caught and logged instead.
  if (FClosed || FUsed == 0) return;
  try {
    PassOn(FBuffer.get(), FUsed);
  } catch (const std::exception& e) {
    LogStreamError(Format("TWriteOnlyBufferStream: %d buffered bytes lost: %s", FUsed, e.what()));
  }
}

void TWriteOnlyBufferStream::PassOn(const void* Buffer, std::size_t Count) {
  FStream->WriteBuffer(Buffer, Count);
  // FWritten grows only after WriteBuffer succeeds.
  FWritten += static_cast<int64_t>(Count);
}

std::size_t TWriteOnlyBufferStream::Read(void*, std::size_t) {
  throw EStreamError("TWriteOnlyBufferStream.Read not allowed.");
}

std::size_t TWriteOnlyBufferStream::Write(const void* Buffer, std::size_t Count) {
  if (FClosed) throw EWriteError("TWriteOnlyBufferStream: write after Close.");
  // Example with a 1024-byte buffer holding 1000 bytes: a write of 24 fills it and passes all 1024
  // on. A write of 30 does not fit, so the 1000 bytes go out first and the 30 are buffered.
  if (Count <= FBufferSize - FUsed) {
    std::memcpy(FBuffer.get() + FUsed, Buffer, Count);
    FUsed += Count;
    if (FUsed == FBufferSize) PassOn(FBuffer.get(), std::exchange(FUsed, 0));
    return Count;
  }
  if (FUsed) PassOn(FBuffer.get(), std::exchange(FUsed, 0));
  // After the buffer has been drained, a write at least as large as the buffer goes straight
  // through, keeping the byte order.
  if (Count >= FBufferSize) {
    PassOn(Buffer, Count);
  } else {
    std::memcpy(FBuffer.get(), Buffer, Count);
    FUsed = Count;
  }
  return Count;
}

int64_t TWriteOnlyBufferStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Only position queries succeed: offset 0 from the current position or the end returns written
  // plus buffered bytes, and seeking to exactly that offset from the beginning changes nothing.
  // This is enough for GetPosition and SetPosition to the current end.
  if (Offset == 0 && Origin != soBeginning) return GetSize();
  if (Origin == soBeginning && Offset == GetSize()) return Offset;
  throw EStreamError("TWriteOnlyBufferStream.Seek not allowed.");
}

void TWriteOnlyBufferStream::SetSize(int64_t) { throw EStreamError("TWriteOnlyBufferStream.SetSize not allowed."); }

void TWriteOnlyBufferStream::Flush() {
  if (FClosed) return;
  if (FUsed) {
    // On failure the bytes stay buffered, so a later Flush may try again.
    PassOn(FBuffer.get(), FUsed);
    FUsed = 0;
  }
  // Then the target is flushed, so stacked buffered streams pass their bytes on too.
  FStream->Flush();
}

void TWriteOnlyBufferStream::Close() {
  if (FClosed) return;
  // If Flush throws, FClosed stays false, so the destructor tries the buffered bytes again.
  Flush();
  FClosed = true;
  if (FOwned) {
    // Only a TFileStream is closed explicitly, so that its close error is reported. Other owned
    // streams are simply destroyed.
    if (auto* file = dynamic_cast<TFileStream*>(FOwned.get())) file->Close();
    FOwned.reset();
  }
}

// ---- TReadOnlyBufferStream ------------------------------------------------------------------

TReadOnlyBufferStream::TReadOnlyBufferStream(TStream& AStream, std::size_t BufferSize)
    : FStream(&AStream), FBufferSize(std::max(BufferSize, MinimumStreamBufferSize)) {
  FBuffer = std::make_unique_for_overwrite<uint8_t[]>(FBufferSize);
  // Starts at the source's position, or 0 when it cannot seek.
  FSourcePosition = streams_detail::PositionOrZero(AStream);
}

TReadOnlyBufferStream::TReadOnlyBufferStream(std::unique_ptr<TStream> AStream, std::size_t BufferSize)
    : TReadOnlyBufferStream(*AStream, BufferSize) {
  FOwned = std::move(AStream);
}

void TReadOnlyBufferStream::Refill() {
  FNext = 0;
  // One Read call, so FFill may be smaller than FBufferSize; it is 0 at the end of the source.
  FFill = FStream->Read(FBuffer.get(), FBufferSize);
  FSourcePosition += static_cast<int64_t>(FFill);
}

std::size_t TReadOnlyBufferStream::Read(void* Buffer, std::size_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  // Bytes already buffered are handed out first.
  std::size_t done = std::min(Count, Buffered());
  if (done) std::memcpy(out, FBuffer.get() + FNext, done);
  FNext += done;
  while (done < Count) {
    // Example with a 1024-byte buffer holding 10 bytes and a Count of 5000: the 10 bytes are
    // copied, then 4990 are read directly into the caller's memory.
    if (Count - done >= FBufferSize) {
      // Large reads bypass the buffer.
      const std::size_t n = FStream->Read(out + done, Count - done);
      FSourcePosition += static_cast<int64_t>(n);
      if (n == 0) break;
      done += n;
      continue;
    }
    // A remainder smaller than the buffer refills it; whatever is left over stays buffered for the
    // next read.
    Refill();
    // At the end of the source, the read returns fewer bytes than asked.
    if (FFill == 0) break;
    const std::size_t n = std::min(Count - done, FFill);
    std::memcpy(out + done, FBuffer.get(), n);
    FNext = n;
    done += n;
  }
  return done;
}

std::size_t TReadOnlyBufferStream::Write(const void*, std::size_t) {
  throw EStreamError("TReadOnlyBufferStream.Write not allowed.");
}

int64_t TReadOnlyBufferStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // The logical position is the source position minus the bytes not yet handed out. Example:
  // source at 4096, FFill 1024, FNext 100 gives 3172.
  const int64_t position = FSourcePosition - static_cast<int64_t>(Buffered());
  int64_t skip = -1;
  if (Origin == soCurrent)
    skip = Offset;
  else if (Origin == soBeginning)
    skip = Offset - position;
  // soEnd always fails because skip stays -1. Continuing the example, Seek(3500, soBeginning)
  // gives skip 328, which fits in the 924 buffered bytes. Seek(0, soCurrent) gives skip 0, so
  // GetPosition works.
  if (skip < 0 || skip > static_cast<int64_t>(Buffered()))
    throw EStreamError("TReadOnlyBufferStream.Seek not allowed.");
  FNext += static_cast<std::size_t>(skip);
  return position + skip;
}

void TReadOnlyBufferStream::SetSize(int64_t) { throw EStreamError("TReadOnlyBufferStream.SetSize not allowed."); }

std::span<const uint8_t> TReadOnlyBufferStream::Peek() {
  // Peek refills only when the buffer is empty; at the end of the source the result is empty.
  if (Buffered() == 0) Refill();
  return {FBuffer.get() + FNext, Buffered()};
}

// Clamped to the buffered bytes, so Consume never passes FFill.
void TReadOnlyBufferStream::Consume(std::size_t Count) { FNext += std::min(Count, Buffered()); }

}  // namespace kvt
