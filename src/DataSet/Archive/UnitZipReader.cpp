// ZIP reader. Every structure read from the archive is checked against the archive's
// bounds before it is used; all arithmetic on offsets and lengths is 64-bit, where the
// sum of two 32-bit fields and a 16-bit one cannot overflow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "DataSet/Archive/UnitZip.h"
#include "DataSet/Archive/UnitZipInternal.h"

namespace kvt {

using namespace zipformat;

namespace {

// The smallest archive: one local header, one central header and the end record.
constexpr std::size_t MinimumArchiveSize = LocalHeaderSize + CentralHeaderSize + EndRecordSize;
// The end record is looked for this many positions back from the last possible one, so
// archive comments of up to 31 bytes are accepted.
constexpr std::size_t EndRecordSearch = 32;

[[noreturn]] void RaiseZipInvalid() { throw EZipException("ZIP file is invalid."); }

class TZipFileHandle {
public:
  explicit TZipFileHandle(int Handle) noexcept : FHandle(Handle) {}
  ~TZipFileHandle() {
    if (FHandle >= 0) ::close(FHandle);
  }
  TZipFileHandle(const TZipFileHandle&) = delete;
  TZipFileHandle& operator=(const TZipFileHandle&) = delete;
  int Get() const noexcept { return FHandle; }

private:
  int FHandle;
};

}  // namespace

// ---- sources ----------------------------------------------------------------------------

TZipFileReader::TZipFileReader(const std::string& FileName, int64_t ZipStartOffset, int64_t Size) {
  TZipFileHandle file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) throw EZipException(Format("Cannot open file %s: OS error: %d.", FileName, errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    throw EZipException(Format("Cannot get file size of file %s: OS error: %d.", FileName, errno));
  const int64_t fileSize = st.st_size;
  if (ZipStartOffset < 0 || Size < 0 || ZipStartOffset > fileSize) RaiseZipInvalid();
  if (Size == 0) Size = fileSize - ZipStartOffset;
  if (Size > fileSize - ZipStartOffset) RaiseZipInvalid();
  // No archive of the classic format is larger than 4 GiB plus the end record's comment.
  if (uint64_t(Size) > Max32 + EndRecordSize + 0xFFFF) throw EZipException("ZIP file is too large.");
  if (uint64_t(Size) < MinimumArchiveSize) throw EZipException("ZIP file is too small.");
  FBuffer.resize(static_cast<std::size_t>(Size));
  std::size_t done = 0;
  while (done < FBuffer.size()) {
    const ssize_t n = ::pread(file.Get(), FBuffer.data() + done, FBuffer.size() - done,
                              static_cast<off_t>(ZipStartOffset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EZipException(Format("Cannot read file %s: OS error: %d.", FileName, errno));
    if (n == 0) RaiseZipInvalid();  // shrunk while being read
    done += std::size_t(n);
  }
  FStart = FBuffer.data();
  FSize = FBuffer.size();
  Open();
}

TZipFileReader::TZipFileReader(const void* Buffer, std::size_t Size) {
  if (!Buffer && Size > 0) throw EZipException("ZIP memory buffer is invalid.");
  FStart = static_cast<const uint8_t*>(Buffer);
  FSize = Size;
  Open();
}

TZipFileReader::TZipFileReader(std::vector<uint8_t> Buffer) : FBuffer(std::move(Buffer)) {
  FStart = FBuffer.data();
  FSize = FBuffer.size();
  Open();
}

// ---- directory ----------------------------------------------------------------------------

void TZipFileReader::Open() {
  FFiles = CreateMemDataSet("ZIP", "Filename:astr#", MemRecordClass<TZipRecord>());
  if (FSize < MinimumArchiveSize) throw EZipException("ZIP file is too small.");
  if (Get32(FStart) != LocalHeaderSignature) RaiseZipInvalid();
  // The end record, searched backwards; a candidate counts only when its comment
  // reaches exactly to the end, so comment bytes that look like a signature do not.
  const std::size_t last = FSize - EndRecordSize;
  for (std::size_t back = 0; back < EndRecordSearch && back <= last; ++back) {
    const std::size_t pos = last - back;
    if (Get32(FStart + pos) == EndRecordSignature && Get16(FStart + pos + 20) == back) {
      ReadDirectory(pos);
      return;
    }
  }
  RaiseZipInvalid();
}

void TZipFileReader::ReadDirectory(uint64_t EndRecord) {
  const uint8_t* end = FStart + EndRecord;
  const uint16_t disk = Get16(end + 4), directoryDisk = Get16(end + 6);
  const uint16_t entriesHere = Get16(end + 8), entries = Get16(end + 10);
  const uint64_t directorySize = Get32(end + 12);
  const uint64_t directoryOffset = Get32(end + 16);
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) RaiseZipInvalid();
  if (directoryOffset + directorySize > EndRecord) RaiseZipInvalid();
  // Each entry needs at least one central header: a count that cannot fit is a lie
  // and would only make us allocate.
  if (uint64_t(entries) * CentralHeaderSize > directorySize) RaiseZipInvalid();
  FDirectoryOffset = directoryOffset;

  const uint64_t directoryEnd = directoryOffset + directorySize;
  uint64_t pos = directoryOffset;
  for (uint32_t i = 0; i < entries; ++i) {
    if (pos + CentralHeaderSize > directoryEnd) RaiseZipInvalid();
    const uint8_t* h = FStart + pos;
    if (Get32(h) != CentralHeaderSignature) RaiseZipInvalid();
    const uint64_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
    const uint64_t next = pos + CentralHeaderSize + nameLength + extraLength + commentLength;
    if (next > directoryEnd) RaiseZipInvalid();
    const std::string_view name(reinterpret_cast<const char*>(h + CentralHeaderSize), nameLength);
    const uint64_t offset = Get32(h + 42);
    const uint64_t compressed = Get32(h + 20);
    // The local header, its name and the data all lie before the directory.
    if (offset + LocalHeaderSize + nameLength + compressed > directoryOffset) RaiseZipInvalid();
    if (FFiles->ByAnsiString(0, name)) throw EZipException(Format("Duplicate file name in ZIP: %s", name));

    auto* rec = static_cast<TZipRecord*>(FFiles->AddRecord());
    rec->SetAnsiStringField(0, name);
    rec->FFlags = Get16(h + 8);
    rec->FMethod = Get16(h + 10);
    rec->FDosTime = Get16(h + 12);
    rec->FDosDate = Get16(h + 14);
    rec->FCrc32 = Get32(h + 16);
    rec->FCompressedSize = compressed;
    rec->FUncompressedSize = Get32(h + 24);
    rec->FFileOffset = offset;
    pos = next;
  }
}

TZipRecord* TZipFileReader::GetZipFileInfo(std::string_view FileName) const {
  return static_cast<TZipRecord*>(FFiles->ByAnsiString(0, FileName));
}

// ---- entries ------------------------------------------------------------------------------

const TZipRecord& TZipFileReader::CheckedRecord(const TZipRecord* FileRec) const {
  if (!FileRec || FileRec->DataSet() != FFiles.get()) throw EZipException("Invalid File");
  return *FileRec;
}

std::span<const uint8_t> TZipFileReader::EntryData(const TZipRecord& Rec) const {
  const uint64_t offset = Rec.FFileOffset;
  if (offset + LocalHeaderSize > FDirectoryOffset) RaiseZipInvalid();
  const uint8_t* h = FStart + offset;
  if (Get32(h) != LocalHeaderSignature) RaiseZipInvalid();
  const uint64_t nameLength = Get16(h + 26), extraLength = Get16(h + 28);
  const uint64_t dataStart = offset + LocalHeaderSize + nameLength + extraLength;
  if (dataStart + Rec.FCompressedSize > FDirectoryOffset) RaiseZipInvalid();
  // The local name must be the directory's: two names for one entry let a checker
  // and an extractor see different files.
  const std::string_view name = Rec.ViewAnsiStringField(0);
  if (nameLength != name.size() || std::string_view(reinterpret_cast<const char*>(h + LocalHeaderSize), nameLength) != name)
    RaiseZipInvalid();
  if ((Rec.FFlags & (FlagEncrypted | FlagStrongEncryption)) != 0)
    throw EZipException(Format("File is encrypted: %s", name));
  return {FStart + dataStart, static_cast<std::size_t>(Rec.FCompressedSize)};
}

namespace {

void CheckZipCrc(std::span<const uint8_t> Data, const TZipRecord& Rec) {
  if (ZipCrc32(Data) != Rec.FCrc32) throw EZipException(Format("ZIP CRC-32 mismatch: %s", Rec.ViewAnsiStringField(0)));
}

// Exactly Size bytes from raw deflate data, the stream ending at its end marker.
std::vector<uint8_t> InflateRaw(std::span<const uint8_t> Packed, std::size_t Size) {
  std::vector<uint8_t> out(Size);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw EZipException("ZIP: decompression error.");
  uint8_t spare;  // receives a byte beyond the declared size, which makes the entry invalid
  z.next_in = const_cast<Bytef*>(Packed.data());
  z.avail_in = static_cast<uInt>(Packed.size());
  z.next_out = Size > 0 ? out.data() : &spare;
  z.avail_out = Size > 0 ? static_cast<uInt>(Size) : 1;
  int rc = inflate(&z, Z_FINISH);
  if ((rc == Z_BUF_ERROR || rc == Z_OK) && z.avail_out == 0 && z.total_out == Size) {
    // Output full exactly: the end marker may still follow.
    z.next_out = &spare;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
  }
  const bool whole = rc == Z_STREAM_END && z.total_out == Size;
  inflateEnd(&z);
  if (!whole) RaiseZipInvalid();
  return out;
}

}  // namespace

std::vector<uint8_t> TZipFileReader::GetFile(std::string_view FileName) const {
  const TZipRecord* rec = GetZipFileInfo(FileName);
  if (!rec) throw EZipException(Format("File not found in ZIP content: %s", FileName));
  return GetFile(rec);
}

std::vector<uint8_t> TZipFileReader::GetFile(const TZipRecord* FileRec) const {
  const TZipRecord& rec = CheckedRecord(FileRec);
  const std::span<const uint8_t> data = EntryData(rec);
  if (rec.FMethod == MethodStored) {
    if (rec.FCompressedSize != rec.FUncompressedSize) RaiseZipInvalid();
    CheckZipCrc(data, rec);
    return {data.begin(), data.end()};
  }
  if (rec.FMethod != MethodDeflated)
    throw EZipException(Format("ZIP unsupported compression method: %d.", int(rec.FMethod)));
  if (rec.FUncompressedSize > FMaxFileSize) throw EZipException(Format("ZIP entry too large: %s", rec.ViewAnsiStringField(0)));
  std::vector<uint8_t> out = InflateRaw(data, static_cast<std::size_t>(rec.FUncompressedSize));
  CheckZipCrc(out, rec);
  return out;
}

std::span<const uint8_t> TZipFileReader::GetFileMap(std::string_view FileName) const {
  const TZipRecord* rec = GetZipFileInfo(FileName);
  if (!rec) throw EZipException(Format("File not found in ZIP content: %s", FileName));
  return GetFileMap(rec);
}

std::span<const uint8_t> TZipFileReader::GetFileMap(const TZipRecord* FileRec) const {
  const TZipRecord& rec = CheckedRecord(FileRec);
  const std::span<const uint8_t> data = EntryData(rec);
  if (rec.FMethod != MethodStored)
    throw EZipException(Format("ZIP entry is compressed and cannot be mapped: %s", rec.ViewAnsiStringField(0)));
  if (rec.FCompressedSize != rec.FUncompressedSize) RaiseZipInvalid();
  CheckZipCrc(data, rec);
  return data;
}

}  // namespace kvt
