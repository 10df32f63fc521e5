// ZIP writer and reader: header fields as other tools read them, and the reader's
// answer to damaged or hostile archives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DataSet/Archive/UnitZip.h"
#include "DataSet/UnitStreams.h"
#include "DataSet/DataSetTestUtil.h"

using namespace kvt;

namespace {

using TBytes = std::vector<uint8_t>;

// Little-endian reads, the byte order of every ZIP header field.
uint16_t At16(const TBytes& b, std::size_t p) { return uint16_t(b[p] | (b[p + 1] << 8)); }
uint32_t At32(const TBytes& b, std::size_t p) { return uint32_t(At16(b, p)) | uint32_t(At16(b, p + 2)) << 16; }
// Little-endian writes, used to damage single header fields.
void Set16(TBytes& b, std::size_t p, uint16_t v) {
  b[p] = uint8_t(v);
  b[p + 1] = uint8_t(v >> 8);
}
void Set32(TBytes& b, std::size_t p, uint32_t v) {
  Set16(b, p, uint16_t(v));
  Set16(b, p + 2, uint16_t(v >> 16));
}

TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Method defaults to deflated, yet the header test shows ten incompressible bytes kept stored
// under that default.
struct TEntry {
  std::string Name;
  TBytes Data;
  TZipMethod Method = zmDeflated;
};

// The fixed date makes the time and date fields predictable: 13:45:58 on 2024-05-17.
TBytes MakeZip(const std::vector<TEntry>& Entries, TDateTime Date = EncodeDateTime(2024, 5, 17, 13, 45, 58)) {
  TMemStream out;
  TZipFileWriter zip(out);
  for (const TEntry& e : Entries) zip.AddFromBuffer(e.Data, e.Name, e.Method, Date);
  zip.Finish();
  return TBytes(out.Bytes().begin(), out.Bytes().end());
}

// Offsets of the end record and of the n-th central header of an archive we wrote.
std::size_t EndRecordAt(const TBytes& z) { return z.size() - 22; }
// Starts at the directory offset stored at +16 of the end record. It then steps over n headers of
// 46 fixed bytes plus the name length at +28, adding no extra or comment length. In the header
// test, n = 1 lands at that offset + 46 + 9, just past "small.bin".
std::size_t CentralAt(const TBytes& z, int n) {
  std::size_t p = At32(z, EndRecordAt(z) + 16);
  for (int i = 0; i < n; ++i) p += 46 + At16(z, p + 28);
  return p;
}

// Ten bytes that deflate does not shrink.
const TBytes Incompressible = {0x3A, 0x91, 0x07, 0xF2, 0x5C, 0xE8, 0x14, 0xBB, 0x60, 0x2D};

}  // namespace

// The local header of a stored entry has version needed 10, flags 0 and method 0. The DOS time
// halves the seconds, so 58 s becomes 29, and the date counts years from 1980, so 2024 becomes 44.
// Both sizes are 10, the name is 9 bytes and there is no extra field.
TEST(ZipWriter, HeaderFieldsOfStoredAndDeflatedEntries) {
  const TBytes z = MakeZip({{"small.bin", Incompressible}, {"letters.txt", TBytes(1000, 'a')}});
  // Local header of the 10 incompressible bytes: kept stored.
  EXPECT_EQ(At32(z, 0), 0x04034B50u);
  EXPECT_EQ(At16(z, 4), 10);
  EXPECT_EQ(At16(z, 6), 0);
  EXPECT_EQ(At16(z, 8), 0);
  EXPECT_EQ(At16(z, 10), (13 << 11) | (45 << 5) | 29);
  EXPECT_EQ(At16(z, 12), ((2024 - 1980) << 9) | (5 << 5) | 17);
  EXPECT_EQ(At32(z, 14), ZipCrc32(Incompressible));
  EXPECT_EQ(At32(z, 18), 10u);
  EXPECT_EQ(At32(z, 22), 10u);
  EXPECT_EQ(At16(z, 26), 9);
  EXPECT_EQ(At16(z, 28), 0);
  // The 1000 letters are deflated and need version 2.0.
  const std::size_t second = 30 + 9 + 10;
  EXPECT_EQ(At16(z, second + 4), 20);
  EXPECT_EQ(At16(z, second + 8), 8);
  EXPECT_LT(At32(z, second + 18), 1000u);
  EXPECT_EQ(At32(z, second + 22), 1000u);
  // Central directory: made by 63, archive attribute, the local header's offset.
  const std::size_t c1 = CentralAt(z, 1);
  EXPECT_EQ(At32(z, c1), 0x02014B50u);
  EXPECT_EQ(At16(z, c1 + 4), 63);
  EXPECT_EQ(At16(z, c1 + 10), 8);
  EXPECT_EQ(At32(z, c1 + 38), 32u);
  // +42 of a central header holds the offset of its local header.
  EXPECT_EQ(At32(z, c1 + 42), second);
  const std::size_t end = EndRecordAt(z);
  // +8 and +10 of the end record are the entry count on this disk and the total count.
  EXPECT_EQ(At16(z, end + 8), 2);
  EXPECT_EQ(At16(z, end + 10), 2);
  // The directory ends exactly where the end record begins, so its offset plus its size equals the
  // end record's offset.
  EXPECT_EQ(At32(z, end + 16) + At32(z, end + 12), end);
}

// Records come back in the order written, each with its exact bytes, the empty entry included.
TEST(ZipWriter, RoundTripThroughTheReader) {
  const std::vector<TEntry> entries = {{"empty.txt", {}},
                                       {"stored.txt", Text("kept as it is"), zmStored},
                                       {"dir/deflated.txt", TBytes(5000, 'x')},
                                       {"Gr\xC3\xBC\xC3\x9F" "e.txt", Text("utf-8 name")}};
  const TBytes z = MakeZip(entries);
  TZipFileReader reader(z);
  ASSERT_EQ(reader.FileCount(), 4);
  int i = 0;
  for (TMemRecord* r : reader.Files()->All()) {
    SCOPED_TRACE(entries[i].Name);
    auto* rec = static_cast<TZipRecord*>(r);
    EXPECT_EQ(rec->FileName().view(), entries[i].Name);
    EXPECT_EQ(reader.GetFile(rec), entries[i].Data);
    ++i;
  }
  // Only the name with bytes >= 0x80 carries the UTF-8 flag.
  EXPECT_EQ(reader.GetZipFileInfo("stored.txt")->FFlags, 0);
  EXPECT_EQ(reader.GetZipFileInfo("Gr\xC3\xBC\xC3\x9F" "e.txt")->FFlags, 0x0800);
  // GetFileMap returns the stored bytes of an entry as a span. A deflated entry has no plain bytes
  // to map and raises.
  const std::span<const uint8_t> map = reader.GetFileMap("stored.txt");
  EXPECT_EQ(std::string(map.begin(), map.end()), "kept as it is");
  EXPECT_RAISES(EZipException, reader.GetFileMap("dir/deflated.txt"),
                "ZIP entry is compressed and cannot be mapped: dir/deflated.txt");
}

// Dates before 1980 become 1980-01-01 00:00:00, which is time 0 and date (1 << 5) | 1. Two seconds
// past midnight gives time 1, since seconds are halved. A date past the range becomes the last one
// the fields hold: year 1980 + 127, December 31, 23:59:58.
TEST(ZipWriter, DatesOutsideTheDosRangeAreClamped) {
  struct {
    TDateTime Date;
    uint16_t Time, Day;
  } cases[] = {
      {EncodeDate(1970, 1, 1), 0, (1 << 5) | 1},
      {EncodeDateTime(1979, 12, 31, 23, 59, 59), 0, (1 << 5) | 1},
      {EncodeDateTime(1980, 1, 1, 0, 0, 2), 1, (1 << 5) | 1},
      {EncodeDate(2200, 6, 1), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Date);
    const TBytes z = MakeZip({{"a", Text("a")}}, c.Date);
    EXPECT_EQ(At16(z, 10), c.Time);
    EXPECT_EQ(At16(z, 12), c.Day);
  }
}

// Each limit is a field width. A 70000-byte name exceeds the 16-bit length field, and 0x100000000
// is one past the 32-bit size. 65535 entries fill the 16-bit count, so the next is refused. Level
// 0 lies outside 1 to 9. After these refusals the writer still finishes, and all 65535 entries
// read back.
TEST(ZipWriter, RefusesWhatTheFormatCannotHold) {
  TMemStream out;
  TZipFileWriter zip(out);
  EXPECT_RAISES(EZipException, zip.Finish(), "Empty zip file.");
  EXPECT_RAISES(EZipException, zip.AddFromBuffer("x", 1, ""), "No filename specified.");
  EXPECT_RAISES(EZipException, zip.AddFromBuffer("x", 1, "a", TZipMethod(7)), "Unsupported ZIP method");
  EXPECT_RAISES(EZipException, zip.AddFromBuffer("x", 1, std::string(70000, 'n')), "ZIP: file name too long.");
  EXPECT_RAISES(EZipException, zip.AddFromBuffer(nullptr, 0x100000000ull, "big"),
                "ZIP: file too large for the archive format.");
  EXPECT_RAISES(EZipException, zip.SetLevel(0), "ZIP: compression level must be 1 to 9.");
  for (int i = 0; i < 65535; ++i) zip.AddFromBuffer(nullptr, 0, "f" + std::to_string(i), zmStored);
  EXPECT_RAISES(EZipException, zip.AddFromBuffer(nullptr, 0, "one-too-many"),
                "ZIP: too many files for the archive format.");
  zip.Finish();
  EXPECT_RAISES(EZipException, zip.AddFromBuffer("x", 1, "late"), "ZIP: archive already finished.");
  TZipFileReader reader(TBytes(out.Bytes().begin(), out.Bytes().end()));
  EXPECT_EQ(reader.FileCount(), 65535);
}

// i * 7919 % 1000 gives varied numbers, for example 919 for i = 1. The text read back must match
// byte for byte.
TEST(ZipWriter, LevelOneStillReadsBack) {
  TMemStream out;
  TZipFileWriter zip(out);
  zip.SetLevel(1);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919 % 1000) + ";";
  zip.AddFromBuffer(text.data(), text.size(), "numbers.csv");
  zip.Finish();
  TZipFileReader reader(out.Bytes().data(), out.Size());
  const TBytes back = reader.GetFile("numbers.csv");
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

// ---- reader faults ------------------------------------------------------------------------

namespace {

// Damage edits a fresh copy of FaultBase. Expected is either "ok" or the message raised.
struct TFault {
  const char* Name;
  std::function<void(TBytes&)> Damage;
  const char* Expected;  // from opening, or else from GetFile("b.txt")
};

// "a.txt" stored, "b.txt" deflated; offsets below refer to this layout.
TBytes FaultBase() { return MakeZip({{"a.txt", Text("stored text")}, {"b.txt", TBytes(300, 'b')}}); }

std::string OpenAndRead(TBytes z) {
  try {
    TZipFileReader reader(std::move(z));
    reader.GetFile("b.txt");
    return "ok";
  } catch (const EZipException& e) {
    return e.what();
  }
}

// Writes the comment length at +20 of the end record and appends that many bytes, so afterwards
// the end record is no longer the last 22 bytes.
TBytes WithComment(TBytes z, std::size_t Length) {
  Set16(z, EndRecordAt(z) + 20, uint16_t(Length));
  z.insert(z.end(), Length, 'c');
  return z;
}

}  // namespace

TEST(ZipReader, DamagedArchivesRaiseClearErrors) {
  // b.txt's local header follows a.txt's 30 fixed bytes, 5-byte name and 11 stored bytes.
  const std::size_t bLocal = 30 + 5 + 11;
  // A comment length of 5 with no bytes appended points past the file. The cut-short case lowers
  // the compressed size by 2. The garbled case overwrites the first two deflate bytes, found at
  // bLocal + 35 after the header and name. Declared sizes of 299 and 301 against the true 300 are
  // invalid, while a huge one raises "too large" instead. Writing 'a' at +46 turns the second
  // central name into "a.txt".
  const TFault faults[] = {
      {"intact", [](TBytes&) {}, "ok"},
      {"97 bytes", [](TBytes& z) { z.resize(97); }, "ZIP file is too small."},
      {"no local header first", [](TBytes& z) { z[0] = 'X'; }, "ZIP file is invalid."},
      {"no end record", [](TBytes& z) { z[EndRecordAt(z)] = 'X'; }, "ZIP file is invalid."},
      {"comment of 31 bytes", [](TBytes& z) { z = WithComment(z, 31); }, "ok"},
      {"comment of 32 bytes", [](TBytes& z) { z = WithComment(z, 32); }, "ZIP file is invalid."},
      {"comment of 40 bytes", [](TBytes& z) { z = WithComment(z, 40); }, "ZIP file is invalid."},
      {"comment length beyond the end", [](TBytes& z) { Set16(z, EndRecordAt(z) + 20, 5); }, "ZIP file is invalid."},
      {"second disk", [](TBytes& z) { Set16(z, EndRecordAt(z) + 4, 1); }, "ZIP file is invalid."},
      {"more entries than the directory holds", [](TBytes& z) {
         Set16(z, EndRecordAt(z) + 8, 3);
         Set16(z, EndRecordAt(z) + 10, 3);
       }, "ZIP file is invalid."},
      {"65535 entries claimed", [](TBytes& z) {
         Set16(z, EndRecordAt(z) + 8, 0xFFFF);
         Set16(z, EndRecordAt(z) + 10, 0xFFFF);
       }, "ZIP file is invalid."},
      {"directory offset past the end", [](TBytes& z) { Set32(z, EndRecordAt(z) + 16, 0xFFFFFFF0u); }, "ZIP file is invalid."},
      {"directory size wraps", [](TBytes& z) { Set32(z, EndRecordAt(z) + 12, 0xFFFFFFFFu); }, "ZIP file is invalid."},
      {"central signature", [](TBytes& z) { z[CentralAt(z, 1)] = 'X'; }, "ZIP file is invalid."},
      {"central name length", [](TBytes& z) { Set16(z, CentralAt(z, 0) + 28, 0xFFFF); }, "ZIP file is invalid."},
      {"central extra length", [](TBytes& z) { Set16(z, CentralAt(z, 1) + 30, 0xFFFF); }, "ZIP file is invalid."},
      {"local offset into the directory", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 42, At32(z, EndRecordAt(z) + 16) - 10); }, "ZIP file is invalid."},
      {"local offset huge", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 42, 0xFFFFFFFFu); }, "ZIP file is invalid."},
      {"compressed size huge", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 20, 0xFFFFFFF0u); }, "ZIP file is invalid."},
      {"local signature", [bLocal](TBytes& z) { z[bLocal] = 'X'; }, "ZIP file is invalid."},
      {"local name length", [bLocal](TBytes& z) { Set16(z, bLocal + 26, 0xFFFF); }, "ZIP file is invalid."},
      {"local extra length", [bLocal](TBytes& z) { Set16(z, bLocal + 28, 0xFFFF); }, "ZIP file is invalid."},
      {"local name differs", [bLocal](TBytes& z) { z[bLocal + 30] = 'c'; }, "ZIP file is invalid."},
      {"duplicate names", [](TBytes& z) { z[CentralAt(z, 1) + 46] = 'a'; }, "Duplicate file name in ZIP: a.txt"},
      {"encrypted", [](TBytes& z) { Set16(z, CentralAt(z, 1) + 8, 1); }, "File is encrypted: b.txt"},
      {"unknown method", [](TBytes& z) { Set16(z, CentralAt(z, 1) + 10, 12); }, "ZIP unsupported compression method: 12."},
      {"wrong CRC", [](TBytes& z) { z[CentralAt(z, 1) + 16] ^= 1; }, "ZIP CRC-32 mismatch: b.txt"},
      {"declared size too small", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 24, 299); }, "ZIP file is invalid."},
      {"declared size too large", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 24, 301); }, "ZIP file is invalid."},
      {"declared size beyond the limit", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 24, 0xFFFFFFF0u); }, "ZIP entry too large: b.txt"},
      {"deflate data cut short", [](TBytes& z) { Set32(z, CentralAt(z, 1) + 20, At32(z, CentralAt(z, 1) + 20) - 2); }, "ZIP file is invalid."},
      {"deflate data garbled", [bLocal](TBytes& z) { z[bLocal + 35] = 0xFF; z[bLocal + 36] = 0xFF; }, "ZIP file is invalid."},
  };
  for (const TFault& f : faults) {
    SCOPED_TRACE(f.Name);
    TBytes z = FaultBase();
    f.Damage(z);
    // OpenAndRead also reads b.txt, so a fault in its data surfaces even when opening succeeds.
    EXPECT_EQ(OpenAndRead(z), f.Expected);
  }
}

// The stored a.txt claims 10 bytes against its 11 stored ones. Opening still succeeds, and only
// GetFile raises. A record from another reader and a null record are both refused.
TEST(ZipReader, StoredEntryChecks) {
  TBytes z = FaultBase();
  Set32(z, CentralAt(z, 0) + 24, 10);  // sizes of a stored entry disagree
  TZipFileReader reader(z);
  EXPECT_RAISES(EZipException, reader.GetFile("a.txt"), "ZIP file is invalid.");
  EXPECT_RAISES(EZipException, reader.GetFile("nothing.txt"), "File not found in ZIP content: nothing.txt");
  TZipFileReader other(FaultBase());
  EXPECT_RAISES(EZipException, reader.GetFile(other.GetZipFileInfo("a.txt")), "Invalid File");
  EXPECT_RAISES(EZipException, reader.GetFile(static_cast<const TZipRecord*>(nullptr)), "Invalid File");
  EXPECT_RAISES(EZipException, TZipFileReader{TBytes()}, "ZIP file is too small.");
  EXPECT_RAISES(EZipException, (TZipFileReader{nullptr, 200}), "ZIP memory buffer is invalid.");
}

TEST(ZipReader, FileSourceCopiesTheBytes) {
  const std::string dir = ::testing::TempDir() + "kvt_zip_file_source_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/embedded.bin";
  const TBytes z = FaultBase();
  {
    TFileStream f(path, TFileMode::Create);
    f.WriteBuffer(Text("prefix-"));
    f.WriteBuffer(z);
    f.WriteBuffer(Text("-suffix"));
  }
  // 7 skips "prefix-", and the size leaves out "-suffix".
  TZipFileReader reader(path, 7, int64_t(z.size()));
  // A file cut short while we hold it must not matter: the reader has its own copy.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ(reader.GetFile("b.txt"), TBytes(300, 'b'));

  // The truncated file is now empty and too small to open; error 2 is the POSIX code for a missing
  // file.
  EXPECT_RAISES(EZipException, TZipFileReader{path}, "ZIP file is too small.");
  EXPECT_RAISES(EZipException, TZipFileReader{dir + "/missing.zip"},
                "Cannot open file " + dir + "/missing.zip: OS error: 2.");
  // A zero-byte range at offset 10 raises "invalid" rather than "too small".
  EXPECT_RAISES(EZipException, (TZipFileReader{path, 10, 0}), "ZIP file is invalid.");
}

TEST(ZipReader, ResourceSource) {
  // static, so the registered bytes outlive this test.
  static const TBytes z = FaultBase();
  RegisterZipResource("DENOMINATIONS", "ZIP", z);
  TZipFileReader reader(TZipResourceName{"DENOMINATIONS", "ZIP"});
  EXPECT_EQ(reader.FileCount(), 2);
  // A missing resource is named as name.type in the message.
  EXPECT_RAISES(EZipException, (TZipFileReader{TZipResourceName{"MISSING", "ZIP"}}), "Resource not found: MISSING.ZIP.");
  // A name registered with no bytes is found but counts as not loaded.
  RegisterZipResource("UNLOADED", "ZIP", {});
  EXPECT_RAISES(EZipException, (TZipFileReader{TZipResourceName{"UNLOADED", "ZIP"}}), "Resource not loaded: UNLOADED.ZIP.");
}

// ".." and "." are refused only as whole path components, so "..a/b.." is kept. Absolute paths,
// drive letters, backslashes, empty components as in "a//b", an empty name and control characters
// are all refused. A trailing slash keeps a directory entry, and every accepted name is joined
// under "out".
TEST(ZipReader, ExtractPathsStayInsideTheTarget) {
  struct {
    const char* Name;
    const char* Path;  // nullptr: refused
  } cases[] = {
      {"a.txt", "out/a.txt"},
      {"dir/sub/b.txt", "out/dir/sub/b.txt"},
      {"dir/", "out/dir/"},
      {"..a/b..", "out/..a/b.."},
      {"../evil", nullptr},
      {"dir/../../evil", nullptr},
      {"dir/..", nullptr},
      {"./x", nullptr},
      {"/etc/passwd", nullptr},
      {"C:evil", nullptr},
      {"c:/evil", nullptr},
      {"dir\\..\\evil", nullptr},
      {"a//b", nullptr},
      {"", nullptr},
      {"bell\x07", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Path)
      EXPECT_EQ(ZipExtractPath("out", c.Name), c.Path);
    else
      EXPECT_RAISES(EZipException, ZipExtractPath("out", c.Name), std::string("Unsafe file name in ZIP: ") + c.Name);
  }
}
