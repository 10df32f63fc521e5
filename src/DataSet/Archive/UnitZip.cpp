// ZIP writer, CRC-32, the resource table of the reader and safe extraction paths.
#include "DataSet/Archive/UnitZip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "DataSet/Archive/UnitZipInternal.h"

namespace kvt {

using namespace zipformat;

// Crc is the running value of earlier bytes, so calls can be chained: ZipCrc32(b, ZipCrc32(a))
// equals the CRC of a followed by b, which is how TZipDeflater::Write builds its sum piece by
// piece.
uint32_t ZipCrc32(std::span<const uint8_t> Bytes, uint32_t Crc) noexcept {
  // crc32_z takes a size_t length: no 4 GiB wrap.
  return static_cast<uint32_t>(crc32_z(Crc, Bytes.data(), Bytes.size()));
}

namespace {

// The two 16-bit MS-DOS fields of a ZIP header: Time packs hour << 11 | minute << 5 | second / 2,
// and Date packs (year - 1980) << 9 | month << 5 | day.
struct TDosStamp {
  uint16_t Time;
  uint16_t Date;
};

// DOS time stamps count years from 1980 in 7 bits: earlier dates become the first
// moment the format holds, later ones the last.
TDosStamp DosStampOf(TDateTime Value) {
  TDateParts d;
  TTimeParts t;
  DecodeDateTime(Value, d, t);
  // The earliest stamp is 1980-01-01 00:00:00 (date 0 << 9 | 1 << 5 | 1), and the latest below is
  // 2107-12-31 23:59:58, because the seconds field holds halves.
  if (!std::isfinite(Value) || d.Year < 1980) return {0, uint16_t((1 << 5) | 1)};
  if (d.Year > 2107) return {uint16_t((23 << 11) | (59 << 5) | 29), uint16_t((127 << 9) | (12 << 5) | 31)};
  // Seconds lose their last bit: 13:45:37 gives 13 << 11 | 45 << 5 | 18 = 28082, which reads back
  // as 13:45:36.
  return {uint16_t((t.Hour << 11) | (t.Minute << 5) | (t.Second / 2)),
          uint16_t(((d.Year - 1980) << 9) | (d.Month << 5) | d.Day)};
}

// Raw deflate (no zlib header or trailer) of the whole buffer in one call.
std::vector<uint8_t> DeflateRaw(const uint8_t* Data, std::size_t Size, int Level) {
  z_stream z{};
  // A negative window size makes zlib write raw deflate, the form ZIP's deflate method stores,
  // with no zlib header or Adler-32 trailer.
  if (deflateInit2(&z, Level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZipException("ZIP: compression error (1)");
  // deflateBound is the worst case for Size input bytes, so a single Z_FINISH call has room to end
  // the stream.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(Size)));
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = static_cast<uInt>(Size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd frees the stream. If both steps fail, error (2) is the one
  // raised.
  const std::size_t produced = z.total_out;
  if (deflateEnd(&z) != Z_OK && rc == Z_STREAM_END) throw EZipException("ZIP: compression error (3)");
  if (rc != Z_STREAM_END) throw EZipException("ZIP: compression error (2)");
  out.resize(produced);
  return out;
}

}  // namespace

// ---- writer ---------------------------------------------------------------------------

TZipFileWriter::TZipFileWriter(TStream& AStream) : FStream(&AStream), FCreateTimeStamp(Now()) {}

// FStream is declared before FOwned, so it takes get() before the pointer is moved away.
TZipFileWriter::TZipFileWriter(std::unique_ptr<TStream> AStream)
    : FStream(AStream.get()), FOwned(std::move(AStream)), FCreateTimeStamp(Now()) {
  if (!FStream) throw EZipException("ZIP: no stream given.");
}

TZipFileWriter::~TZipFileWriter() = default;

void TZipFileWriter::SetLevel(int Level) {
  if (Level < 1 || Level > 9) throw EZipException("ZIP: compression level must be 1 to 9.");
  FLevel = Level;
}

// Every byte goes through here, so FNextPosition stays the offset of the next local header,
// counted from where the writer started.
void TZipFileWriter::Write(const void* Buffer, std::size_t Count) {
  FStream->WriteBuffer(Buffer, Count);
  FNextPosition += Count;
}

// All limits are checked before any byte is written, so a rejected entry leaves the archive as it
// was.
void TZipFileWriter::CheckEntry(std::string_view Name, uint64_t PlainSize) const {
  if (FFinished) throw EZipException("ZIP: archive already finished.");
  if (Name.empty()) throw EZipException("No filename specified.");
  if (Name.size() > 0xFFFF) throw EZipException("ZIP: file name too long.");
  if (PlainSize > Max32) throw EZipException("ZIP: file too large for the archive format.");
  if (uint64_t(FNumFiles) >= MaxEntries) throw EZipException("ZIP: too many files for the archive format.");
}

void TZipFileWriter::AddFromBuffer(const void* Buffer, std::size_t ASize, std::string_view NewFileName,
                                   TZipMethod Method, TDateTime Date) {
  CheckEntry(NewFileName, ASize);
  if (Method != zmStored && Method != zmDeflated) throw EZipException("Unsupported ZIP method");
  // A null buffer is accepted when ASize is 0. An empty entry is always stored.
  if (ASize > 0 && !Buffer) throw EZipException("ZIP memory buffer is invalid.");

  const std::span<const uint8_t> plain(static_cast<const uint8_t*>(Buffer), ASize);
  if (Method == zmDeflated && ASize > 0) {
    const std::vector<uint8_t> packed = DeflateRaw(plain.data(), ASize, FLevel);
    // Deflated data is kept only when it is strictly smaller. For example, 10 plain bytes that
    // deflate to 12 are stored as they are.
    if (packed.size() < ASize) return WriteEntry(NewFileName, MethodDeflated, ZipCrc32(plain), ASize, packed, Date);
  }
  WriteEntry(NewFileName, MethodStored, ZipCrc32(plain), ASize, plain, Date);
}

void TZipFileWriter::AddDeflated(TZipDeflater& Entry, std::string_view NewFileName, TDateTime Date) {
  CheckEntry(NewFileName, Entry.PlainSize());
  if (!Entry.Finished()) Entry.Finish();
  // A piecewise entry is always written with the deflate method, even when it did not shrink.
  WriteEntry(NewFileName, MethodDeflated, Entry.Crc32(), Entry.PlainSize(), Entry.Packed(), Date);
}

void TZipFileWriter::WriteEntry(std::string_view Name, uint16_t Method, uint32_t Crc, uint64_t PlainSize,
                                std::span<const uint8_t> Payload, TDateTime Date) {
  if (Payload.size() > Max32) throw EZipException("ZIP: file too large for the archive format.");
  // Local header offsets and the directory's offset are 32-bit fields.
  const uint64_t entrySize = LocalHeaderSize + Name.size() + Payload.size();
  // Keeping the end of this entry within 32 bits keeps the next local header offset writable.
  if (FNextPosition + entrySize > Max32) throw EZipException("ZIP: archive too large for the archive format.");
  const TDosStamp stamp = DosStampOf(Date == 0 ? FCreateTimeStamp : Date);
  const bool utf8 = std::any_of(Name.begin(), Name.end(), [](char c) { return uint8_t(c) >= 0x80; });
  // version needed, flags, method, time, date, CRC, sizes, name length: the same 24
  // bytes in the local and the central header.
  std::array<uint8_t, 24> common{};
  // Version needed is 2.0 for deflate and 1.0 for stored.
  Put16(&common[0], Method == MethodDeflated ? 20 : 10);
  Put16(&common[2], utf8 ? FlagUtf8Names : 0);
  Put16(&common[4], Method);
  Put16(&common[6], stamp.Time);
  Put16(&common[8], stamp.Date);
  Put32(&common[10], Crc);
  Put32(&common[14], static_cast<uint32_t>(Payload.size()));
  Put32(&common[18], static_cast<uint32_t>(PlainSize));
  Put16(&common[22], static_cast<uint16_t>(Name.size()));

  std::vector<uint8_t> local(LocalHeaderSize);
  Put32(&local[0], LocalHeaderSignature);
  std::copy(common.begin(), common.end(), local.begin() + 4);  // extra length stays 0
  local.insert(local.end(), Name.begin(), Name.end());

  // resize zero-fills, so extra length, comment length, disk number and internal attributes stay
  // 0.
  const std::size_t at = FHeaderStream.size();
  FHeaderStream.resize(at + CentralHeaderSize);
  uint8_t* central = FHeaderStream.data() + at;
  Put32(central, CentralHeaderSignature);
  // Version made by 6.3 with host byte 0 (MS-DOS), which is why the external attributes below are
  // read as DOS attribute bits.
  Put16(central + 4, 63);
  std::copy(common.begin(), common.end(), central + 6);
  Put32(central + 38, 32);  // external attributes: archive
  // Taken before Write advances FNextPosition, so it is this entry's own local header offset.
  Put32(central + 42, static_cast<uint32_t>(FNextPosition));
  FHeaderStream.insert(FHeaderStream.end(), Name.begin(), Name.end());

  Write(local.data(), local.size());
  if (!Payload.empty()) Write(Payload.data(), Payload.size());
  ++FNumFiles;
}

// ---- piecewise deflate ------------------------------------------------------------------

struct TZipDeflater::TState {
  // Kept behind a pointer so the header does not need zlib.h.
  z_stream Stream{};
};

TZipDeflater::TZipDeflater(int Level) : FState(std::make_unique<TState>()) {
  if (Level < 1 || Level > 9) throw EZipException("ZIP: compression level must be 1 to 9.");
  if (deflateInit2(&FState->Stream, Level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZipException("ZIP: compression error (1)");
}

// Frees zlib's memory whether or not Finish ran.
TZipDeflater::~TZipDeflater() { deflateEnd(&FState->Stream); }

void TZipDeflater::Run(int Flush) {
  z_stream& z = FState->Stream;
  for (;;) {
    const std::size_t used = FPacked.size();
    // Each round appends free space to FPacked. For example, with 1 MiB of input pending, a
    // quarter of deflateBound is about 256 KiB; small inputs get 64 KiB.
    const std::size_t room = std::max<std::size_t>(64 * 1024, deflateBound(&z, z.avail_in) / 4);
    FPacked.resize(used + room);
    z.next_out = FPacked.data() + used;
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, Flush);
    // Trims FPacked back to the bytes deflate actually produced.
    FPacked.resize(used + room - z.avail_out);
    if (rc == Z_STREAM_END) return;
    // Z_BUF_ERROR only means no progress was possible with this space, so the loop gives more room
    // instead of failing.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZipException("ZIP: compression error (2)");
    // Leftover output space with no input left means deflate has stopped for lack of input. For
    // Z_FINISH, the loop goes on until Z_STREAM_END.
    if (z.avail_in == 0 && z.avail_out != 0 && Flush == Z_NO_FLUSH) return;
  }
}

void TZipDeflater::Write(const void* Buffer, std::size_t Count) {
  if (FFinished) throw EZipException("ZIP: compression error (2)");
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  // The CRC and plain size cover every byte given, before compression.
  FCrc = ZipCrc32({bytes, Count}, FCrc);
  FPlainSize += Count;
  z_stream& z = FState->Stream;
  while (Count > 0) {  // avail_in is 32 bits wide
    // avail_in is 32 bits wide, so a 3 GiB write is fed to zlib as three runs of 1 GiB.
    const std::size_t piece = std::min<std::size_t>(Count, 1u << 30);
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(piece);
    Run(Z_NO_FLUSH);
    bytes += piece;
    Count -= piece;
  }
}

void TZipDeflater::Finish() {
  // A second Finish does nothing, so AddDeflated can call it on an entry that is already finished.
  if (FFinished) return;
  FState->Stream.next_in = nullptr;
  FState->Stream.avail_in = 0;
  Run(Z_FINISH);
  FFinished = true;
  // Releases the spare room Run left behind.
  FPacked.shrink_to_fit();
}

void TZipFileWriter::Finish() {
  if (FFinished) throw EZipException("ZIP: archive already finished.");
  if (FNumFiles == 0) throw EZipException("Empty zip file.");
  const uint64_t directoryOffset = FNextPosition;
  if (directoryOffset + FHeaderStream.size() > Max32)
    throw EZipException("ZIP: archive too large for the archive format.");
  std::array<uint8_t, EndRecordSize> end{};
  Put32(&end[0], EndRecordSignature);
  // Fits in 16 bits because CheckEntry caps the entry count. Disk numbers at offsets 4 and 6 and
  // the comment length stay zero.
  Put16(&end[8], static_cast<uint16_t>(FNumFiles));
  Put16(&end[10], static_cast<uint16_t>(FNumFiles));
  Put32(&end[12], static_cast<uint32_t>(FHeaderStream.size()));
  Put32(&end[16], static_cast<uint32_t>(directoryOffset));
  Write(FHeaderStream.data(), FHeaderStream.size());
  Write(end.data(), end.size());
  FStream->Flush();
  FFinished = true;
}

// ---- resources ------------------------------------------------------------------------

namespace {

std::map<std::string, std::span<const uint8_t>, std::less<>>& ZipResources() {
  // A function-local static is built on first use, so registrations from static initialisers in
  // other files find it ready. It has no lock.
  static std::map<std::string, std::span<const uint8_t>, std::less<>> table;
  return table;
}

// Name "LIST" and Type "ZIP" give the key "LIST.ZIP".
std::string ZipResourceKey(std::string_view Name, std::string_view Type) {
  std::string key(Name);
  key += '.';
  key += Type;
  return key;
}

}  // namespace

void RegisterZipResource(std::string_view Name, std::string_view Type, std::span<const uint8_t> Bytes) {
  // Registering the same name and type again replaces the earlier bytes.
  ZipResources()[ZipResourceKey(Name, Type)] = Bytes;
}

TZipFileReader::TZipFileReader(const TZipResourceName& Resource) {
  const auto& table = ZipResources();
  const auto it = table.find(ZipResourceKey(Resource.Name, Resource.Type));
  if (it == table.end()) throw EZipException(Format("Resource not found: %s.%s.", Resource.Name, Resource.Type));
  // A registered span with null data is told apart from a missing one. The bytes are then read in
  // place, and FBuffer stays empty.
  if (!it->second.data()) throw EZipException(Format("Resource not loaded: %s.%s.", Resource.Name, Resource.Type));
  FStart = it->second.data();
  FSize = it->second.size();
  Open();
}

// ---- extraction paths -----------------------------------------------------------------

std::string ZipExtractPath(std::string_view TargetDir, std::string_view Name) {
  auto unsafe = [&] { return EZipException(Format("Unsafe file name in ZIP: %s", Name)); };
  if (Name.empty() || Name.front() == '/') throw unsafe();
  // Any name whose second character is a colon is refused, such as "C:x".
  if (Name.size() >= 2 && Name[1] == ':') throw unsafe();  // drive letter
  for (char c : Name)
    if (c == '\\' || uint8_t(c) < 0x20 || c == 0x7F) throw unsafe();
  std::size_t start = 0;
  // The test is <= so the part after the last slash is checked too. For "dir/", the parts are
  // "dir" and a final empty part, which passes. For "a//b", the empty middle part raises. For
  // "a/../b", ".." raises.
  while (start <= Name.size()) {
    std::size_t slash = Name.find('/', start);
    if (slash == std::string_view::npos) slash = Name.size();
    const std::string_view part = Name.substr(start, slash - start);
    if (part == ".." || part == ".") throw unsafe();
    // Empty parts ("a//b") are allowed only as the final slash of a directory entry.
    if (part.empty() && slash != Name.size()) throw unsafe();
    start = slash + 1;
  }
  // An empty TargetDir means "./". For example, "out" with Name "a/b.txt" gives "out/a/b.txt".
  std::string path(TargetDir.empty() ? std::string_view(".") : TargetDir);
  if (path.back() != '/') path += '/';
  path += Name;
  return path;
}

}  // namespace kvt
