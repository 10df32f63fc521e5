// The protocol trace: the ring's two bounds, its text form read back, masking, and the
// trace files (at most one a minute for failures, the newest 20 kept).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "Device/Serial/UnitProtocolTrace.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view Text) { return {Text.begin(), Text.end()}; }
std::vector<uint8_t> Filled(std::size_t Size, uint8_t From) {
  std::vector<uint8_t> bytes(Size);
  for (std::size_t i = 0; i < Size; ++i) bytes[i] = static_cast<uint8_t>(From + i);
  return bytes;
}
constexpr int64_t Second = 1'000'000'000;

struct TFakeClock {
  int64_t Now = 1000 * Second;
  TTraceClock Clock() {
    return [this] { return Now; };
  }
};

TEST(ProtocolTrace, KeepsTheLastTenMinutes) {
  TFakeClock clock;
  TProtocolTrace trace({}, clock.Clock());
  trace.Record(TTraceChannel::Scale, TTraceDirection::HostToDevice, Bytes("first"));
  clock.Now += 5 * 60 * Second;
  trace.Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, Bytes("second"));
  clock.Now += 6 * 60 * Second;  // the first is 11 minutes old
  trace.Record(TTraceChannel::Counter, TTraceDirection::DeviceToHost, Bytes("third"));
  std::vector<TTraceChunk> chunks = trace.Snapshot();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Data, Bytes("second"));
  EXPECT_EQ(chunks[1].Data, Bytes("third"));
  EXPECT_EQ(chunks[1].Channel, TTraceChannel::Counter);
  // A quiet ring ages too: what is old when it is read is left out.
  clock.Now += 9 * 60 * Second;
  ASSERT_EQ(trace.Snapshot().size(), 1u);
}

// Chunks of every size wrap around the end of the ring's buffer and come back whole; the
// oldest go first and the ring never holds more than its bytes.
TEST(ProtocolTrace, KeepsAtMostItsBytesAndEveryChunkWhole) {
  TProtocolTrace trace({.Bytes = 1000});
  std::vector<std::vector<uint8_t>> recorded;
  for (std::size_t i = 0; i < 200; ++i) {
    recorded.push_back(Filled(1 + (i * 37) % 250, static_cast<uint8_t>(i)));
    trace.Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, recorded.back());
    ASSERT_LE(trace.UsedBytes(), 1000u);
  }
  const std::vector<TTraceChunk> chunks = trace.Snapshot();
  ASSERT_FALSE(chunks.empty());
  std::size_t used = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].Data, recorded[recorded.size() - chunks.size() + i]) << i;
    used += chunks[i].Data.size() + TProtocolTrace::ChunkOverhead;
  }
  EXPECT_EQ(used, trace.UsedBytes());
  // The next older chunk would not have fitted beside them.
  EXPECT_GT(used + recorded[recorded.size() - chunks.size() - 1].size() + TProtocolTrace::ChunkOverhead, 1000u);

  // A chunk larger than the ring keeps its newest bytes.
  const std::vector<uint8_t> large = Filled(5000, 0);
  trace.Record(TTraceChannel::Counter, TTraceDirection::DeviceToHost, large);
  ASSERT_EQ(trace.Snapshot().size(), 1u);
  EXPECT_EQ(trace.Snapshot()[0].Data, std::vector<uint8_t>(large.end() - 986, large.end()));
}

TEST(ProtocolTrace, SwitchedOffRecordsNothingButStillReportsFailures) {
  TProtocolTrace trace;
  std::vector<std::string> failures;
  trace.SetFailureListener([&](TTraceChannel Channel, const std::string& Why) {
    failures.push_back(std::string(TraceChannelName(Channel)) + ": " + Why);
  });
  trace.SetEnabled(false);
  trace.Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, Bytes("x"));
  trace.Failure(TTraceChannel::Scale, "cmdDisplay answered csFailedNoAnswer");
  EXPECT_TRUE(trace.Snapshot().empty());
  trace.SetEnabled(true);
  trace.Failure(TTraceChannel::Counter, "hung up");
  ASSERT_EQ(trace.Snapshot().size(), 1u);
  EXPECT_EQ(trace.Snapshot()[0].Direction, TTraceDirection::Note);
  EXPECT_EQ(failures, (std::vector<std::string>{"scale: cmdDisplay answered csFailedNoAnswer", "counter: hung up"}));
}

std::vector<TTraceChunk> SampleChunks() {
  const int64_t t0 = 50 * Second;
  return {
      {t0, TTraceChannel::Scale, TTraceDirection::Note, Bytes("connected /dev/pts/3 (COM1) at 9600 8N1"), {}},
      {t0 + 105'000'000, TTraceChannel::Scale, TTraceDirection::HostToDevice, {0x24, 0x4D, 0x53, 0x06}, {}},
      {t0 + 112'400'000, TTraceChannel::Scale, TTraceDirection::DeviceToHost, {0x00, 0xCA, 0x4F, 0x4B, 0x0D, 0x0A}, {}},
      {t0 + 2 * Second, TTraceChannel::Counter, TTraceDirection::DeviceToHost, Bytes("EUR 50 10 500\r\n"), {}},
      {t0 + int64_t{12345} * 1'000'000, TTraceChannel::Scale, TTraceDirection::HostToDevice, {0x1B, 0x53}, {}},
  };
}

TEST(ProtocolTrace, TextFormIsOneLinePerChunkAndReadsBack) {
  TTraceTextOptions options;
  options.Program = "kvt 1.0.0";
  options.Reason = "asked for";
  options.MonotonicNow = 70 * Second;
  const std::string text = FormatTrace(SampleChunks(), options);
  EXPECT_NE(text.find("# KVT protocol trace 1\n# program kvt 1.0.0\n"), std::string::npos);
  EXPECT_NE(text.find("\n# reason asked for\n"), std::string::npos);
  EXPECT_NE(text.find("\n[scale]\n+0.000 # connected /dev/pts/3 (COM1) at 9600 8N1\n+0.105 > 24 4D 53 06\n"
                      "+0.112 < 00 CA 4F 4B 0D 0A\n+12.345 > 1B 53\n\n[counter]\n+2.000 < 45 55 52 20 35 30"),
            std::string::npos)
      << text;

  const TTraceFile file = ParseTrace(text);
  EXPECT_EQ(file.Header.at("reason"), "asked for");
  EXPECT_EQ(file.Header.at("masked"), "no");
  ASSERT_EQ(file.Chunks.size(), 5u);
  EXPECT_EQ(file.Chunks[2].Time, 112'000'000);  // milliseconds are what the file keeps
  EXPECT_EQ(file.Chunks[2].Data, (std::vector<uint8_t>{0x00, 0xCA, 0x4F, 0x4B, 0x0D, 0x0A}));
  EXPECT_EQ(std::string(file.Chunks[0].Data.begin(), file.Chunks[0].Data.end()),
            "connected /dev/pts/3 (COM1) at 9600 8N1");
  EXPECT_EQ(file.Stream(TTraceChannel::Counter, TTraceDirection::DeviceToHost), Bytes("EUR 50 10 500\r\n"));
  EXPECT_EQ(file.Stream(TTraceChannel::Scale, TTraceDirection::HostToDevice),
            (std::vector<uint8_t>{0x24, 0x4D, 0x53, 0x06, 0x1B, 0x53}));
}

TEST(ProtocolTrace, UnreadableLinesAreNamed) {
  for (const char* text : {"[scale]\n+0.1 > 2", "[scale]\n+0.1 > ZZ", "+0.1 > 24", "[printer]\n", "[scale]\n+x > 24",
                           "[scale]\n+0.1 ! 24"})
    EXPECT_THROW(ParseTrace(text), std::invalid_argument) << text;
}

std::string Shown(const TTraceChunk& Chunk) {
  std::string text;
  for (std::size_t i = 0; i < Chunk.Data.size(); ++i) {
    const bool masked = !Chunk.Masked.empty() && Chunk.Masked[i];
    text += masked ? '.' : static_cast<char>(Chunk.Data[i] >= 0x20 && Chunk.Data[i] < 0x7F ? Chunk.Data[i] : '~');
  }
  return text;
}

// The scale's requests stay whole; of its replies the trailers and the two bytes that
// start a reply stay, across chunk boundaries; of a printout the words without digits.
TEST(ProtocolTrace, MaskingKeepsHowTheDevicesTalkedAndHidesWhatWasCounted) {
  std::vector<TTraceChunk> chunks = {
      {0, TTraceChannel::Scale, TTraceDirection::HostToDevice, Bytes("$MS\x04\x80\x31\x81\x28"), {}},
      {1, TTraceChannel::Scale, TTraceDirection::DeviceToHost, Bytes("\x04\x80\x31\x81\x28\xF7" "1234567OK"), {}},
      {2, TTraceChannel::Scale, TTraceDirection::DeviceToHost, Bytes("\r\n\x10\x01" "abcdefOK\r\n"), {}},
      {3, TTraceChannel::Counter, TTraceDirection::DeviceToHost, Bytes("EUR     50      1"), {}},
      {4, TTraceChannel::Counter, TTraceDirection::DeviceToHost, Bytes("0     500\r\nSERIAL NO.\r\nEUR 200 WA18372\r\n"), {}},
      {5, TTraceChannel::Scale, TTraceDirection::Note, Bytes("closed /dev/pts/3"), {}},
  };
  MaskTraceData(chunks);
  EXPECT_EQ(Shown(chunks[0]), "$MS~~1~(");
  EXPECT_EQ(Shown(chunks[1]), "~~...........OK");
  EXPECT_EQ(Shown(chunks[2]), "~~~~......OK~~");
  EXPECT_EQ(Shown(chunks[3]), "EUR     ..      .");
  EXPECT_EQ(Shown(chunks[4]), ".     ...~~SERIAL NO.~~EUR ... .......~~");
  EXPECT_EQ(Shown(chunks[5]), "closed /dev/pts/3");

  TTraceTextOptions options;
  options.Masked = true;
  const TTraceFile file = ParseTrace(FormatTrace(chunks, options));
  EXPECT_EQ(file.Header.at("masked"), "yes");
  EXPECT_EQ(Shown(file.Chunks[1]), "~~...........OK");  // still read back: ".." stands for a byte
  EXPECT_EQ(file.Chunks[1].Data.size(), 15u);
}

TEST(ProtocolTrace, FailureFilesComeAtMostOnceAMinuteAndTheNewestTwentyStay) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kvt-trace-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TTraceArchive archive({.Directory = dir.string()});
  const auto t0 = std::chrono::steady_clock::time_point(100h);
  EXPECT_EQ(archive.Due(t0), t0);
  EXPECT_EQ(archive.Due(t0), std::nullopt);  // one is due already
  TTraceTextOptions text;
  text.WallNow = std::chrono::system_clock::from_time_t(1'700'000'000);
  const std::string first = archive.Write(SampleChunks(), text, t0);
  EXPECT_TRUE(std::filesystem::path(first).filename().string().starts_with("trace-2023111"));
  EXPECT_EQ(archive.Due(t0 + 20s), t0 + 60s);  // within the minute: written when it has passed
  EXPECT_EQ(archive.Due(t0 + 30s), std::nullopt);
  archive.Write(SampleChunks(), text, t0 + 60s);
  EXPECT_EQ(archive.Due(t0 + 121s), t0 + 121s);

  // 27 files within one second: the oldest seven go, and a name pruning freed is not taken
  // again (it would count among the oldest).
  for (int i = 0; i < 25; ++i) archive.Write(SampleChunks(), text, t0 + 1h);
  const std::vector<std::string> files = TTraceArchive::Files(dir.string());
  ASSERT_EQ(files.size(), 20u);
  const std::string stamp = std::filesystem::path(first).stem().string();
  EXPECT_EQ(std::filesystem::path(files.front()).filename().string(), stamp + "-8.txt");
  EXPECT_EQ(std::filesystem::path(files.back()).filename().string(), stamp + "-27.txt");
  std::ifstream in(files.back());
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(ParseTrace(content.str()).Chunks.size(), SampleChunks().size());
  std::filesystem::remove_all(dir);

  EXPECT_EQ(TraceDirectoryBeside("/home/k/.local/state/kvt/log/kvt"), "/home/k/.local/state/kvt/trace");
}

// The files oldest first, whatever their names' letters say: the first of a second before
// its "-2", "-9" before "-10"; other names that start alike by their text.
TEST(ProtocolTrace, TraceFilesAreListedInTheOrderTheyWereWritten) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kvt-trace-order-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::vector<std::string> oldestFirst = {
      "trace-20240521-103014-3.txt", "trace-20240521-103015.txt",    "trace-20240521-103015-2.txt",
      "trace-20240521-103015-9.txt", "trace-20240521-103015-10.txt", "trace-20240521-103016.txt",
      "trace-manual.txt",
  };
  for (auto name = oldestFirst.rbegin(); name != oldestFirst.rend(); ++name) std::ofstream(dir / *name) << "#\n";
  std::ofstream(dir / "other.txt") << "#\n";  // not a trace file
  std::vector<std::string> listed;
  for (const std::string& file : TTraceArchive::Files(dir.string()))
    listed.push_back(std::filesystem::path(file).filename().string());
  EXPECT_EQ(listed, oldestFirst);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvt
