#pragma once
// ZIP archives: TZipFileWriter builds one (the container of an XLSX workbook),
// TZipFileReader reads one (the downloaded denomination list, archives users exchange).
//
//   TAtomicFileStream file("/tmp/out.zip");
//   TZipFileWriter zip(file);
//   zip.AddFromBuffer(bytes.data(), bytes.size(), "data/list.txt");
//   zip.Finish();
//   file.Commit();
//
//   TZipFileReader reader("/tmp/out.zip");
//   std::vector<uint8_t> list = reader.GetFile("data/list.txt");
//
// The reader takes untrusted input: every offset and length is checked against the
// archive in 64-bit arithmetic, inflated sizes are capped, CRC-32 values are verified,
// and every fault is an EZipException with a fixed text. Only the classic format is
// written and read (no ZIP64, no encryption): at most 65535 entries and 4 GiB.
//
// zlib is the only dependency (raw deflate and inflate, crc32).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

class EZipException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TZipMethod : uint8_t { zmStored, zmDeflated };

// The CRC-32 of ZIP (and PNG, gzip): reflected polynomial 0xEDB88320.
uint32_t ZipCrc32(std::span<const uint8_t> Bytes, uint32_t Crc = 0) noexcept;

// ---- writer ---------------------------------------------------------------------------

// Deflates an entry that arrives in pieces, keeping only the compressed bytes, so a large
// part never has to sit in memory whole. Hand it to TZipFileWriter::AddDeflated.
class TZipDeflater {
public:
  explicit TZipDeflater(int Level = 9);
  ~TZipDeflater();
  TZipDeflater(const TZipDeflater&) = delete;
  TZipDeflater& operator=(const TZipDeflater&) = delete;

  void Write(const void* Buffer, std::size_t Count);
  // Ends the deflate stream; writing afterwards raises.
  void Finish();

  uint32_t Crc32() const noexcept { return FCrc; }
  uint64_t PlainSize() const noexcept { return FPlainSize; }
  std::span<const uint8_t> Packed() const noexcept { return FPacked; }
  bool Finished() const noexcept { return FFinished; }

private:
  void Run(int Flush);

  struct TState;
  std::unique_ptr<TState> FState;
  std::vector<uint8_t> FPacked;
  uint32_t FCrc = 0;
  uint64_t FPlainSize = 0;
  bool FFinished = false;
};

class TZipFileWriter {
public:
  // Offsets in the archive count from the stream position at which the writer starts.
  explicit TZipFileWriter(TStream& AStream);
  // Owns the stream and destroys it with the writer.
  explicit TZipFileWriter(std::unique_ptr<TStream> AStream);
  ~TZipFileWriter();
  TZipFileWriter(const TZipFileWriter&) = delete;
  TZipFileWriter& operator=(const TZipFileWriter&) = delete;

  // zlib level of deflated entries, 1 (fastest) to 9 (smallest, the default).
  void SetLevel(int Level);
  int Level() const noexcept { return FLevel; }

  // Adds one entry. Deflated data falls back to stored when it does not get smaller.
  // Date 0 stamps the moment the writer was created; dates outside 1980..2107 are
  // clamped to the nearest date the format can hold. Names with bytes >= 0x80 are
  // marked as UTF-8.
  void AddFromBuffer(const void* Buffer, std::size_t ASize, std::string_view NewFileName,
                     TZipMethod Method = zmDeflated, TDateTime Date = 0);
  void AddFromBuffer(std::span<const uint8_t> Bytes, std::string_view NewFileName, TZipMethod Method = zmDeflated,
                     TDateTime Date = 0) {
    AddFromBuffer(Bytes.data(), Bytes.size(), NewFileName, Method, Date);
  }
  // Adds an entry deflated piece by piece (finished first if it is not yet).
  void AddDeflated(TZipDeflater& Entry, std::string_view NewFileName, TDateTime Date = 0);
  // Writes the central directory and its end record. Raises "Empty zip file." without
  // entries. Adding after Finish raises.
  void Finish();

  int FileCount() const noexcept { return FNumFiles; }
  // Bytes written so far (the archive's size after Finish).
  uint64_t Size() const noexcept { return FNextPosition; }

private:
  void Write(const void* Buffer, std::size_t Count);
  void CheckEntry(std::string_view Name, uint64_t PlainSize) const;
  void WriteEntry(std::string_view Name, uint16_t Method, uint32_t Crc, uint64_t PlainSize,
                  std::span<const uint8_t> Payload, TDateTime Date);

  TStream* FStream;
  std::unique_ptr<TStream> FOwned;
  std::vector<uint8_t> FHeaderStream;  // the central directory being collected
  uint64_t FNextPosition = 0;          // offset of the next local header
  int FNumFiles = 0;
  TDateTime FCreateTimeStamp;
  int FLevel = 9;
  bool FFinished = false;
};

// ---- reader ---------------------------------------------------------------------------

// One entry of the "ZIP" dataset (field 0: the name as stored).
class TZipRecord : public TMemRecord {
public:
  TZipRecord() noexcept = default;
  const TAnsiString FileName() const { return GetAnsiStringField(0); }

  uint32_t FCrc32 = 0;
  uint64_t FCompressedSize = 0;
  uint64_t FUncompressedSize = 0;
  uint64_t FFileOffset = 0;  // offset of the local header
  uint16_t FMethod = 0;
  uint16_t FFlags = 0;
  uint16_t FDosTime = 0;
  uint16_t FDosDate = 0;
};

// A resource compiled into the program (name and type as the resource tables have it).
struct TZipResourceName {
  std::string Name;
  std::string Type;
};
// Makes Bytes (which must stay alive) known under Name and Type for the resource form
// of the reader. Call at start-up, before other threads read resources.
void RegisterZipResource(std::string_view Name, std::string_view Type, std::span<const uint8_t> Bytes);

class TZipFileReader {
public:
  // Reads Size bytes of the file from ZipStartOffset (Size 0: up to the end) into memory.
  // The bytes are copied, not mapped: a file truncated by someone else while mapped
  // would kill the process.
  explicit TZipFileReader(const std::string& FileName, int64_t ZipStartOffset = 0, int64_t Size = 0);
  // A resource registered with RegisterZipResource, read in place.
  explicit TZipFileReader(const TZipResourceName& Resource);
  // Reads the block in place; it must outlive the reader.
  TZipFileReader(const void* Buffer, std::size_t Size);
  // Takes the bytes and keeps them alive.
  explicit TZipFileReader(std::vector<uint8_t> Buffer);
  TZipFileReader(const TZipFileReader&) = delete;
  TZipFileReader& operator=(const TZipFileReader&) = delete;

  // Entries in directory order (dataset "ZIP", specification "Filename:astr#").
  const IMemDataSet& Files() const noexcept { return FFiles; }
  int FileCount() const noexcept { return FFiles->GetRecordCount(); }
  // The entry of that exact name, or nullptr.
  TZipRecord* GetZipFileInfo(std::string_view FileName) const;
  TZipRecord* FileInfo(std::string_view FileName) const { return GetZipFileInfo(FileName); }

  // The entry's bytes, inflated and checked against its CRC-32.
  std::vector<uint8_t> GetFile(std::string_view FileName) const;
  std::vector<uint8_t> GetFile(const TZipRecord* FileRec) const;
  // The bytes of a stored entry in place (valid while the reader lives). Deflated
  // entries raise; the CRC-32 is checked.
  std::span<const uint8_t> GetFileMap(std::string_view FileName) const;
  std::span<const uint8_t> GetFileMap(const TZipRecord* FileRec) const;

  // Decryption is not supported: encrypted entries raise "File is encrypted: %s" with
  // or without a password.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string_view Value) { FPassword = Value; }

  // Upper bound of one inflated entry (default 256 MiB) on top of its declared size.
  void SetMaxFileSize(uint64_t Bytes) noexcept { FMaxFileSize = Bytes; }

  std::span<const uint8_t> Archive() const noexcept { return {FStart, FSize}; }

private:
  void Open();
  void ReadDirectory(uint64_t EndRecord);
  const TZipRecord& CheckedRecord(const TZipRecord* FileRec) const;
  std::span<const uint8_t> EntryData(const TZipRecord& Rec) const;

  const uint8_t* FStart = nullptr;
  std::size_t FSize = 0;
  std::vector<uint8_t> FBuffer;
  IMemDataSet FFiles;
  std::string FPassword;
  uint64_t FMaxFileSize = 256u << 20;
  uint64_t FDirectoryOffset = 0;
};

// Where an entry lands below TargetDir ("dir/" + Name). Raises EZipException "Unsafe
// file name in ZIP: %s" for names that could leave the directory or mean something
// else on another system: empty, absolute, "..", drive letters, backslashes, control
// bytes.
std::string ZipExtractPath(std::string_view TargetDir, std::string_view Name);

}  // namespace kvt
