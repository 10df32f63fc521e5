// Memory, buffered and in-place streams, files replaced on commit, the string set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <numeric>
#include <string>

#include "DataSet/UnitStreams.h"
#include "DataSetIOTestUtil.h"

using namespace kvt;
using namespace kvt::test;

namespace {

TBytes Sequence(std::size_t n) {
  TBytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(MemStream, GrowsByDoublingFrom256AndReadsFewerBytesAtTheEnd) {
  TMemStream s;
  const TBytes data = Sequence(300);
  s.WriteBuffer(data.data(), data.size());
  EXPECT_EQ(s.Size(), 300u);
  // The capacity starts at 256 and doubles once to hold 300 bytes.
  EXPECT_EQ(s.Capacity(), 512u);
  s.SetPosition(290);
  uint8_t buffer[32];
  // Only 10 of the 32 bytes requested remain at position 290. Read returns the short count, and at
  // the end it returns 0.
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 10u);
  EXPECT_EQ(buffer[0], 290 % 256);
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0u);
  // ReadBuffer, unlike Read, needs the full count and raises when it is not available.
  EXPECT_RAISES(EReadError, s.ReadBuffer(buffer, 1), "Stream read error");
}

TEST(MemStream, WritingAfterASeekBeyondTheEndLeavesZeros) {
  TMemStream s;
  s.WriteBuffer("ab", 2);
  // Seeking 3 past the end and writing there fills the gap with zeros.
  s.Seek(3, soCurrent);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(TBytes(s.Buffer(), s.Buffer() + s.Size()), (TBytes{'a', 'b', 0, 0, 0, 'z'}));
  // Shrinking the size also pulls the position back from 6 to the new end.
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  // Clear releases the storage as well, not only the content.
  EXPECT_EQ(s.Capacity(), 0u);
}

TEST(MemStream, LoadsAndSavesStreamsAndFiles) {
  TTempDir dir;
  TMemStream a;
  const TBytes data = Sequence(1200);
  a.WriteBuffer(data.data(), data.size());
  a.SaveToFile(dir / "a.bin");
  EXPECT_EQ(FileBytes(dir / "a.bin"), data);

  TMemStream b;
  b.LoadFromFile(dir / "a.bin");
  EXPECT_EQ(TBytes(b.Bytes().begin(), b.Bytes().end()), data);
  // Loading a file leaves the position at the start, ready for reading.
  EXPECT_EQ(b.GetPosition(), 0);

  TPlainStream plain(Hex("01 02 03"));  // a source that cannot tell its size
  // The source cannot tell its size, yet all three of its bytes are read.
  b.LoadFromStream(&plain);
  EXPECT_EQ(TBytes(b.Bytes().begin(), b.Bytes().end()), Hex("01 02 03"));

  EXPECT_RAISES(EStreamError, b.LoadFromStream(nullptr), "TMemStream: Supplied stream object not assigned.");
  EXPECT_RAISES(EStreamError, b.SaveToStream(nullptr), "TMemStream: Supplied stream object not assigned.");
  EXPECT_THROW(b.LoadFromFile(dir / "missing"), EFOpenError);
}

TEST(WriteOnlyBufferStream, CollectsSmallWritesAndPassesLargeOnesStraightThrough) {
  TPlainStream target;
  TWriteOnlyBufferStream s(target, 100);  // raised to the minimum of 1024
  const TBytes small = Sequence(600);
  // The 600 bytes fit the 1024-byte buffer, so nothing reaches the target yet.
  s.WriteBuffer(small.data(), small.size());
  EXPECT_TRUE(target.Writes.empty());
  EXPECT_EQ(s.GetPosition(), 600);
  TBytes big(5000, 7);
  // 5000 bytes exceed the free space. The 600 buffered bytes go out first, then the 5000
  // unbuffered as one write.
  s.WriteBuffer(big.data(), big.size());
  // The buffered bytes first, then the large write as one piece.
  EXPECT_EQ(target.Writes, (std::vector<std::size_t>{600, 5000}));
  // 424 bytes fill the empty buffer exactly, and it is passed on at once. The next 600 bytes are
  // then buffered again, which is why the last write seen is 1024.
  s.WriteBuffer(small.data(), 424);
  s.WriteBuffer(small.data(), 600);
  EXPECT_EQ(target.Writes.back(), 1024u);  // a full buffer is passed on at once
  EXPECT_EQ(s.GetPosition(), 600 + 5000 + 424 + 600);
  s.Close();
  // Close passes on the remaining 600 bytes, so the target holds every byte written.
  EXPECT_EQ(target.Data().size(), 600u + 5000 + 424 + 600);
  EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
}

TEST(WriteOnlyBufferStream, RefusesReadingSeekingAndResizing) {
  TPlainStream target;
  TWriteOnlyBufferStream s(target);
  uint8_t b;
  EXPECT_RAISES(EStreamError, s.Read(&b, 1), "TWriteOnlyBufferStream.Read not allowed.");
  EXPECT_RAISES(EStreamError, s.Seek(1, soBeginning), "TWriteOnlyBufferStream.Seek not allowed.");
  EXPECT_RAISES(EStreamError, s.SetSize(0), "TWriteOnlyBufferStream.SetSize not allowed.");
  // A relative seek of zero is allowed and returns the position, here 0.
  EXPECT_EQ(s.Seek(0, soCurrent), 0);
}

// The log hook stores each message here so the test can check the text.
std::string LastLogged;
void RecordLog(std::string_view text) { LastLogged = text; }

TEST(WriteOnlyBufferStream, CloseReportsAFailedWriteAndTheDestructorOnlyLogsIt) {
  TPlainStream target;
  target.FailWrites = true;
  {
    TWriteOnlyBufferStream s(target);
    s.WriteBuffer("abc", 3);
    EXPECT_RAISES(EWriteError, s.Close(), "Stream write error: No space left on device");
    // Still open: the bytes stay buffered for another try.
  }
  // The hook is set only around the second stream and removed afterwards, so other tests log
  // nothing into LastLogged.
  SetStreamLogHook(&RecordLog);
  {
    TWriteOnlyBufferStream s(target);
    s.WriteBuffer("abc", 3);
  }
  SetStreamLogHook(nullptr);
  EXPECT_EQ(LastLogged, "TWriteOnlyBufferStream: 3 buffered bytes lost: Stream write error: No space left on device");
}

TEST(ReadOnlyBufferStream, ReadsAheadInBlocksAndSkipsOnlyForwardWithinTheBuffer) {
  TPlainStream source(Sequence(256 * 10), true);
  TReadOnlyBufferStream s(source, 1024);
  uint8_t buffer[2000];
  s.ReadBuffer(buffer, 10);
  // The first 10-byte read fills a whole 1024-byte block from the source.
  EXPECT_EQ(source.Reads, (std::vector<std::size_t>{1024}));
  EXPECT_EQ(s.GetPosition(), 10);
  EXPECT_EQ(s.GetSize(), 2560);
  EXPECT_EQ(s.Seek(100, soCurrent), 110);
  // Forward seeks stay inside the buffered block, up to its end at 1024. Seeks backwards or past
  // the block are refused.
  EXPECT_EQ(s.Seek(1024, soBeginning), 1024);  // the end of the buffered block
  EXPECT_RAISES(EStreamError, s.Seek(1, soCurrent), "TReadOnlyBufferStream.Seek not allowed.");
  EXPECT_RAISES(EStreamError, s.Seek(0, soBeginning), "TReadOnlyBufferStream.Seek not allowed.");
  // At position 1024 the buffer is used up, and 1500 bytes are read from the source in one
  // request.
  s.ReadBuffer(buffer, 1500);  // larger than the buffer: read straight into the caller's memory
  EXPECT_EQ(buffer[0], 1024 % 256);
  EXPECT_EQ(source.Reads.back(), 1500u);
  // 1024 + 1500 = 2524 of the 2560 bytes have been read, so 36 remain.
  EXPECT_EQ(s.Read(buffer, 2000), 36u);
  EXPECT_RAISES(EStreamError, s.Write(buffer, 1), "TReadOnlyBufferStream.Write not allowed.");
  EXPECT_RAISES(EStreamError, s.SetSize(0), "TReadOnlyBufferStream.SetSize not allowed.");
}

TEST(ReadOnlyExternalBufferStream, ReadsInPlaceAndSeeksOnlyInsideTheBlock) {
  const TBytes data = Sequence(100);
  TReadOnlyExternalBufferStream s(data);
  EXPECT_EQ(s.Seek(-10, soEnd), 90);
  // Peek points into the caller's own data, so reading from this stream makes no copy.
  EXPECT_EQ(s.Peek().data(), data.data() + 90);
  uint8_t buffer[20];
  EXPECT_EQ(s.Read(buffer, 20), 10u);
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  // Any position from 0 to the size of 100 is allowed, and positions outside that range are
  // refused.
  EXPECT_RAISES(EStreamError, s.Seek(101, soBeginning), "TReadOnlyExternalBufferStream.Seek not allowed.");
  EXPECT_RAISES(EStreamError, s.Seek(-1, soCurrent), "TReadOnlyExternalBufferStream.Seek not allowed.");
  EXPECT_RAISES(EStreamError, s.Write(buffer, 1), "TReadOnlyExternalBufferStream.Write not allowed.");
  EXPECT_RAISES(EStreamError, s.SetSize(1), "TReadOnlyExternalBufferStream.SetSize not allowed.");
}

TEST(AtomicFileStream, ReplacesTheTargetOnlyOnCommit) {
  TTempDir dir;
  const std::string name = dir / "t.dat";
  WriteFile(name, Hex("AA BB"));
  ::chmod(name.c_str(), 0640);
  {
    TAtomicFileStream file(name);
    file.WriteBuffer("new", 3);
    EXPECT_EQ(FileBytes(name), Hex("AA BB"));  // still the old content
    // The new content goes to a second file next to the target until Commit.
    EXPECT_EQ(dir.Files().size(), 2u);
  }
  // Dropped without Commit: the old file stays and the temporary file is gone.
  EXPECT_EQ(FileBytes(name), Hex("AA BB"));
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"t.dat"});

  TAtomicFileStream file(name);
  file.WriteBuffer("new", 3);
  // Commit puts the new file in the target's place, leaving one file with the new content.
  file.Commit();
  EXPECT_EQ(FileBytes(name), (TBytes{'n', 'e', 'w'}));
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"t.dat"});
  struct stat st {};
  ::stat(name.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's permissions carry over
}

TEST(AtomicFileStream, FailIfExistsLeavesAnExistingTargetAlone) {
  TTempDir dir;
  const std::string name = dir / "t.dat";
  TAtomicFileStream file(name);
  file.WriteBuffer("new", 3);
  WriteFile(name, Hex("01"));  // appears while the new file is written
  // Commit(true) refuses when the target exists at commit time, even if it appeared after the
  // stream was opened, and it keeps that file.
  EXPECT_THROW(file.Commit(true), EFCreateError);
  EXPECT_EQ(FileBytes(name), Hex("01"));
  // A missing directory already makes the constructor fail, before any write.
  EXPECT_THROW(TAtomicFileStream(dir / "no/such/dir/t.dat"), EFCreateError);
}

TEST(AnsiStringSet, SharesEqualStringsAndSavesInOrder) {
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    TAnsiStringSet set(sorted);
    EXPECT_TRUE(set.Add("pear"));
    EXPECT_TRUE(set.Add(std::string_view("apple")));
    // Add returns false for a string already in the set.
    EXPECT_FALSE(set.Add("pear"));
    TAnsiString first("fig"), second("fig");
    // UnDouble adds "fig" once and points both strings at that single copy, so the count becomes
    // three: pear, apple and fig.
    set.UnDouble(first);
    set.UnDouble(second);
    EXPECT_EQ(first.data(), second.data());  // one copy
    EXPECT_EQ(set.UnDouble(std::string_view("pear")).data(), set.UnDouble(std::string_view("pear")).data());
    EXPECT_EQ(set.Count(), 3);
    EXPECT_TRUE(set.InSet("apple"));
    EXPECT_TRUE(set.Remove("apple"));
    EXPECT_FALSE(set.Remove("apple"));
    set.Add("banana");
    TMemStream out;
    set.SaveToStream(out);
    const std::string text(reinterpret_cast<const char*>(out.Buffer()), out.Size());
    // Each string is saved on its own line ending in CR LF. Sorted sets save in alphabetical
    // order, unsorted ones in insertion order, and removing apple leaves pear and fig ahead of
    // banana.
    EXPECT_EQ(text, sorted ? "banana\r\nfig\r\npear\r\n" : "pear\r\nfig\r\nbanana\r\n");
    EXPECT_EQ(set.AsDataSet()->GetRecordCount(), 3);
    set.Clear();
    EXPECT_EQ(set.Count(), 0);
  }
}

}  // namespace
