#pragma once
// Byte streams of the dataset library: the stream base class, a file stream, a growing
// memory stream, buffered one-way streams over other streams, an in-place reader of a
// memory block, a file writer that replaces its target only when everything is written,
// and TAnsiStringSet, the set of 8-bit strings that loading uses to share equal strings.
//
//   TAtomicFileStream file("/data/Translations.dat");
//   TWriteOnlyBufferStream out(file, 64 * 1024);
//   out.WriteBuffer(bytes.data(), bytes.size());
//   out.Close();      // passes the buffer on; throws EWriteError when that fails
//   file.Commit();    // fsync, then rename over the old file
//
// Stream errors are EStreamError and its subclasses (fixed English texts).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DataSet/UnitDataSet.h"

namespace kvt {

// ---- errors ---------------------------------------------------------------------

class EStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// "Stream read error": fewer bytes than asked for (ReadBuffer).
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
// "Stream write error", or the operating system's reason for a failed write.
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
// A file that cannot be opened ("Cannot open file "%s". %s") or created
// ("Cannot create file "%s". %s").
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// Where a stream reports a failure it cannot throw (a destructor's last flush).
// Default: one line on stderr. Set at start-up, before other threads use streams.
using TStreamLogHook = void (*)(std::string_view Text);
void SetStreamLogHook(TStreamLogHook Hook) noexcept;
void LogStreamError(std::string_view Text) noexcept;

// ---- the stream base --------------------------------------------------------------

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Up to Count bytes; fewer only at the end of the data.
  virtual std::size_t Read(void* Buffer, std::size_t Count) = 0;
  // Count bytes, or raises.
  virtual std::size_t Write(const void* Buffer, std::size_t Count) = 0;
  // Returns the new position. Seek(0, soCurrent) asks for the position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  // The length of the data, or -1 when the stream cannot tell.
  virtual int64_t GetSize();
  virtual void SetSize(int64_t NewSize) = 0;
  // Passes buffered bytes on to where they go (no-op for unbuffered streams).
  virtual void Flush() {}

  // In-place access for parsers: the bytes after the position that the stream already
  // holds in memory (a buffered stream refills its buffer when it is empty). Empty at
  // the end of the data. Only for streams whose CanPeek() is true.
  virtual bool CanPeek() const noexcept { return false; }
  virtual std::span<const uint8_t> Peek() { return {}; }
  // Moves the position past Count of the bytes Peek() returned.
  virtual void Consume(std::size_t Count) { Seek(static_cast<int64_t>(Count), soCurrent); }

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Position) { Seek(Position, soBeginning); }
  // Exactly Count bytes or EReadError "Stream read error".
  void ReadBuffer(void* Buffer, std::size_t Count);
  void WriteBuffer(const void* Buffer, std::size_t Count);
  void WriteBuffer(std::span<const uint8_t> Bytes) { WriteBuffer(Bytes.data(), Bytes.size()); }
  // Copies Count bytes from Source (Count 0: all of Source from its start).
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// ---- files -------------------------------------------------------------------------

enum class TFileMode : uint8_t {
  OpenRead,       // existing file, read only
  OpenReadWrite,  // existing file
  Create          // created or truncated, read and write
};

// A file opened through a POSIX descriptor. Reads and writes go straight to the
// operating system (wrap the stream in a buffered stream for small pieces).
class TFileStream : public TStream {
public:
  // Raises EFOpenError or EFCreateError with the file name and the system's reason.
  TFileStream(const std::string& FileName, TFileMode Mode);
  ~TFileStream() override;

  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::size_t Write(const void* Buffer, std::size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t NewSize) override;

  // fsync: the written bytes are on the disk when this returns; raises EWriteError.
  void Sync();
  // Closes the descriptor; raises EWriteError when the system reports a failure.
  void Close();
  const std::string& FileName() const noexcept { return FFileName; }
  int Handle() const noexcept { return FHandle; }

protected:
  TFileStream(std::string FileName, int Handle) noexcept : FFileName(std::move(FileName)), FHandle(Handle) {}

private:
  std::string FFileName;
  int FHandle = -1;
};

// Writes a file so that a failure never costs the previous content: the bytes go to a
// new temporary file in the target's directory; Commit syncs it to disk and renames it
// over the target (then syncs the directory). Destroyed without Commit, the temporary
// file is removed and the target stays as it was. An existing target's permissions
// carry over to the new file.
class TAtomicFileStream : public TFileStream {
public:
  // Raises EFCreateError when the temporary file cannot be created.
  explicit TAtomicFileStream(const std::string& FileName);
  ~TAtomicFileStream() override;

  // With FailIfExists an existing target is left alone and Commit raises
  // EFCreateError "Cannot create file "%s". File exists"; the check and the rename are one
  // step. Other failures raise EWriteError (or EFCreateError for the rename).
  void Commit(bool FailIfExists = false);
  const std::string& TargetName() const noexcept { return FTarget; }
  bool Committed() const noexcept { return FCommitted; }

private:
  TAtomicFileStream(std::string Target, std::pair<std::string, int> Temp);
  std::string FTarget;
  bool FCommitted = false;
};

// Renames a file and syncs its directory, so the rename survives a crash. Without Replace
// an existing target is left alone: the check and the rename are one step. Raises
// EFCreateError "Cannot create file "%s". <reason>" (reason "File exists" for a target
// that is there).
void RenameFileDurably(const std::string& From, const std::string& To, bool Replace);

// ---- memory -----------------------------------------------------------------------

// A contiguous growing buffer: the capacity starts at 256 bytes and doubles until it
// holds what is asked for. Reading past the end returns fewer bytes.
class TMemStream : public TStream {
public:
  TMemStream() = default;
  ~TMemStream() override;

  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::size_t Write(const void* Buffer, std::size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }
  void SetSize(int64_t NewSize) override;
  bool CanPeek() const noexcept override { return true; }
  std::span<const uint8_t> Peek() override;
  void Consume(std::size_t Count) override;

  void Clear() noexcept;
  // Replaces the content with all of AStream (read from its start); position 0.
  // A null stream raises EStreamError "TMemStream: Supplied stream object not assigned.".
  void LoadFromStream(TStream* AStream);
  void LoadFromFile(const std::string& FileName);
  // Writes the whole content to AStream at its position.
  void SaveToStream(TStream* AStream) const;
  void SaveToFile(const std::string& FileName) const;

  // Direct access to the bytes (Size() of them).
  uint8_t* Buffer() noexcept { return FBuffer; }
  const uint8_t* Buffer() const noexcept { return FBuffer; }
  std::size_t Size() const noexcept { return FSize; }
  std::size_t Capacity() const noexcept { return FBufferSize; }
  std::span<const uint8_t> Bytes() const noexcept { return {FBuffer, FSize}; }

private:
  void Reserve(std::size_t Needed);

  std::size_t FPosition = 0;
  std::size_t FSize = 0;
  uint8_t* FBuffer = nullptr;
  std::size_t FBufferSize = 0;
};

// Reads a memory block in place (the block must outlive the stream); may seek anywhere
// inside it. Writing, resizing and seeking outside raise EStreamError.
class TReadOnlyExternalBufferStream : public TStream {
public:
  TReadOnlyExternalBufferStream(const void* Buffer, std::size_t Size) noexcept
      : FBuffer(static_cast<const uint8_t*>(Buffer)), FSize(Size) {}
  explicit TReadOnlyExternalBufferStream(std::span<const uint8_t> Bytes) noexcept
      : TReadOnlyExternalBufferStream(Bytes.data(), Bytes.size()) {}

  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::size_t Write(const void* Buffer, std::size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }
  void SetSize(int64_t NewSize) override;
  bool CanPeek() const noexcept override { return true; }
  std::span<const uint8_t> Peek() override { return {FBuffer + FPosition, FSize - FPosition}; }
  void Consume(std::size_t Count) override;

private:
  const uint8_t* FBuffer;
  std::size_t FSize;
  std::size_t FPosition = 0;
};

// ---- buffered one-way streams ---------------------------------------------------------

inline constexpr std::size_t DefaultStreamBufferSize = 64 * 1024;
inline constexpr std::size_t MinimumStreamBufferSize = 1024;

// Collects writes in a buffer (at least 1024 bytes) and passes them on when it is full,
// on Flush and on Close; a write larger than the buffer goes straight through after the
// buffer. Reports its position (bytes passed on plus bytes buffered) but cannot seek.
// Close (or Flush) reports a failed write; the destructor only tries to pass the rest
// on and logs a failure through LogStreamError.
class TWriteOnlyBufferStream : public TStream {
public:
  TWriteOnlyBufferStream(TStream& AStream, std::size_t BufferSize = DefaultStreamBufferSize);
  // Owns the target and destroys it after Close.
  TWriteOnlyBufferStream(std::unique_ptr<TStream> AStream, std::size_t BufferSize = DefaultStreamBufferSize);
  ~TWriteOnlyBufferStream() override;

  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::size_t Write(const void* Buffer, std::size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return FWritten + static_cast<int64_t>(FUsed); }
  void SetSize(int64_t NewSize) override;
  // Passes the buffer on, then flushes the target.
  void Flush() override;
  // Flush, then (when owned) closes and destroys the target. Writing after Close raises.
  void Close();

private:
  void PassOn(const void* Buffer, std::size_t Count);

  TStream* FStream;
  std::unique_ptr<TStream> FOwned;
  std::unique_ptr<uint8_t[]> FBuffer;
  std::size_t FBufferSize;
  std::size_t FUsed = 0;
  int64_t FWritten = 0;
  bool FClosed = false;
};

// Reads ahead in blocks of BufferSize bytes (at least 1024). Reports its position and
// size, and may skip forward within the bytes already buffered; every other seek,
// writing and resizing raise EStreamError.
class TReadOnlyBufferStream : public TStream {
public:
  TReadOnlyBufferStream(TStream& AStream, std::size_t BufferSize = DefaultStreamBufferSize);
  TReadOnlyBufferStream(std::unique_ptr<TStream> AStream, std::size_t BufferSize = DefaultStreamBufferSize);

  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::size_t Write(const void* Buffer, std::size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t GetSize() override { return FStream->GetSize(); }
  void SetSize(int64_t NewSize) override;
  bool CanPeek() const noexcept override { return true; }
  std::span<const uint8_t> Peek() override;
  void Consume(std::size_t Count) override;

private:
  std::size_t Buffered() const noexcept { return FFill - FNext; }
  void Refill();

  TStream* FStream;
  std::unique_ptr<TStream> FOwned;
  std::unique_ptr<uint8_t[]> FBuffer;
  std::size_t FBufferSize;
  std::size_t FNext = 0;    // next byte to hand out
  std::size_t FFill = 0;    // bytes in the buffer
  int64_t FSourcePosition;  // position of the target after the buffered bytes
};

// ---- string set ------------------------------------------------------------------------

// A set of 8-bit strings kept in a dataset with one unique index (hash, or ordered when
// Sorted). UnDouble lets equal strings share one copy.
class TAnsiStringSet {
public:
  explicit TAnsiStringSet(bool Sorted = false);

  // True when S was not in the set.
  bool Add(const TAnsiString& S);
  bool Add(std::string_view S) { return Add(TAnsiString(S)); }
  // True when S was in the set.
  bool Remove(std::string_view S);
  bool InSet(std::string_view S) const;
  void Clear();
  int Count() const noexcept;
  // In sorted order when sorted, else in the order added.
  std::vector<TAnsiString> AsArray() const;
  const IMemDataSet& AsDataSet() const noexcept { return FData; }
  // Each string followed by CR LF, in the order of AsArray.
  void SaveToStream(TStream& Stream) const;
  void SaveToFile(const std::string& FileName) const;

  // If an equal string is in the set, S becomes the set's copy; otherwise S is added.
  void UnDouble(TAnsiString& S);
  // The set's copy of S, added first if needed.
  TAnsiString UnDouble(std::string_view S);

private:
  TMemRecord* Find(std::string_view S) const;

  IMemDataSet FData;
  bool FSorted;
};

}  // namespace kvt
