// kvt-scale-sim end to end: raw bytes over its pseudo-terminal, checked frame by frame
// against the scale protocol's tables, plus its declaration, control socket and faults.
#include "ScaleProtocol.h"
#include "tools/scale-sim/SimHarness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace kvt::simtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Upper bound for each reply read; generous so that a slow run fails on content, not on timing.
// The harness test waits five times this for the simulator's first line.
const milliseconds kReplyTimeout{3000};
// A silence this long after a reply is taken to mean nothing more is coming; used to check that no
// reply runs past its expected length.
const milliseconds kQuiet{150};

// The four-byte trailer that every accepted command's reply ends with; tests compare the last four
// reply bytes against it.
const TBytes kOk{0x4F, 0x4B, 0x0D, 0x0A};

// A bare command frame: the three-byte prefix and the opcode, with no arguments.
TBytes Frame(std::uint8_t opcode) { return {0x24, 0x4D, 0x53, opcode}; }

// Memory-read frame carrying the first and last address, each high byte first. The last address is
// inclusive: first 0x8000 and length 49 give last 0x8030, which the reply echoes back.
TBytes ReadFrame(std::uint16_t first, std::size_t length) {
  // The sum wraps in 16 bits, so a range running past 0xFFFF would wrap around to a small address.
  std::uint16_t last = static_cast<std::uint16_t>(first + length - 1);
  return {0x24, 0x4D, 0x53, 0x04, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
          static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)};
}

// Memory-write frame: a 7-byte header, then the data, zero-padded to 62 bytes, then a CRC.
// `length` is sent as given even when it does not match `data`, so tests can declare 0 or 56 bytes
// while sending 5.
TBytes WriteFrame(std::uint16_t address, const TBytes& data, std::uint8_t length) {
  TBytes frame{0x24, 0x4D, 0x53, 0x14, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), length};
  frame.insert(frame.end(), data.begin(), data.end());
  // Pads, or cuts, the frame to 62 bytes, which leaves room for 62 - 7 = 55 data bytes. Data past
  // that is lost.
  frame.resize(62, 0);
  // The CRC covers all 62 bytes, padding included, and is appended high byte first. Byte 62 of the
  // finished frame is therefore the CRC's high byte.
  std::uint16_t crc = sim::scale::Crc16Xmodem(frame);
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc));
  return frame;
}

// Joins byte runs in order. Used to build an expected reply from its payload and the trailer.
TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Copies `length` bytes starting at `offset`. There is no bounds check, so offset + length must
// not exceed the size.
TBytes Slice(const TBytes& bytes, std::size_t offset, std::size_t length) {
  return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Fixture owning one simulator session. The raw pointers cache parts of that session and are valid
// only until the next Start or the end of the test.
class ScaleSimTest : public ::testing::Test {
protected:
  // Starts a simulator with the sample counts file. `--fast` is added unless `fast` is false, and
  // then `extra` is appended, so callers can add options or repeat a flag.
  void Start(std::vector<std::string> extra = {}, bool fast = true) {
    // Drops any previous session before creating the new one, so tests that restart in a loop do
    // not hold two simulators.
    FSession.reset();
    std::vector<std::string> args{"--counts", std::string(KVT_SOURCE_DIR) + "/resources/sim/counts-sample.json"};
    if (fast) args.push_back("--fast");
    args.insert(args.end(), extra.begin(), extra.end());
    FSession = std::make_unique<TSimSession>(KVT_SCALE_SIM, args);
    FSim = &FSession->Process();
    FControl = &FSession->Control();
    FTerminal = &FSession->Terminal();
    FPath = FSession->Path();
  }

  // Sends a frame and reads exactly `length` reply bytes.
  TBytes Exchange(const TBytes& frame, std::size_t length) {
    FTerminal->Write(frame);
    return FTerminal->Read(length, kReplyTimeout);
  }

  TBytes ReadMemory(std::uint16_t first, std::size_t length) {
    // A memory read is always answered with 259 bytes, a 255-byte block plus the trailer, whatever
    // length was asked for.
    TBytes reply = Exchange(ReadFrame(first, length), 255 + 4);
    EXPECT_EQ(reply.size(), 259u);
    if (reply.size() != 259) return {};
    EXPECT_EQ(Slice(reply, 255, 4), kOk);
    // The requested bytes start at reply offset 6. A short reply returns an empty result instead,
    // so callers comparing contents fail rather than slicing out of bounds.
    return Slice(reply, 6, length);
  }

  fs::path PortsDir() const { return FSession->PortsDir(); }
  fs::path Socket() const { return FSession->Socket(); }

  std::unique_ptr<TSimSession> FSession;
  TSimProcess* FSim = nullptr;
  TControlClient* FControl = nullptr;
  TTerminal* FTerminal = nullptr;
  std::string FPath;
};

// For each signal, it checks that one declaration file names this terminal and the given ids. It
// then checks that stopping with that signal exits with status 0 and removes both the declaration
// and the control socket.
TEST_F(ScaleSimTest, DeclaresItselfAsTheScaleAndTidiesUpOnSignals) {
  // Each signal gets its own pid value, so the test confirms the `--pid` option is carried into
  // the declaration on every run.
  for (auto [signal, pid] : {std::pair{SIGTERM, "000A"}, std::pair{SIGINT, "000B"}}) {
    SCOPED_TRACE(signal);
    Start({"--pid", pid});
    auto files = Declarations(PortsDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(DeclarationValue(files[0], "path"), FPath);
    EXPECT_EQ(DeclarationValue(files[0], "vid"), "04D8");
    EXPECT_EQ(DeclarationValue(files[0], "pid"), pid);
    EXPECT_FALSE(DeclarationValue(files[0], "manufacturer").value_or("").empty());
    EXPECT_EQ(FSim->Stop(signal), 0);
    EXPECT_TRUE(Declarations(PortsDir()).empty());
    EXPECT_FALSE(fs::exists(Socket()));
  }
}

// A test or benchmark that aborts takes its simulator with it: left running, the simulator
// would hold the output pipe of whoever ran the program (CTest waits for its end).
TEST(ScaleSimHarness, TheSimulatorGoesWithTheProcessThatStartedIt) {
  TTempDir dir;
  fs::create_directories(dir.Path() / "ports");
  // `ready` carries the starter's one-byte report that the simulator is up. `hold` keeps the
  // starter alive until the parent closes its write end.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The forked starter owns the simulator. The parent only talks to it over the control socket.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {  // starts the simulator, then ends without a word to it
    ::close(ready[0]);
    ::close(hold[1]);
    TSimProcess sim(KVT_SCALE_SIM, {"--fast", "--control", (dir.Path() / "ctl").string(), "--ports-dir",
                                    (dir.Path() / "ports").string()});
    // One line from the simulator counts as started. The result goes to the parent as 1 or 0.
    const char started = sim.ReadLine(kReplyTimeout * 5) ? 1 : 0;
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &started, 1);
    char none;
    // Blocks until the parent closes `hold[1]`, when the read returns end of file. `_exit` then
    // ends the child without running destructors, so `sim` is never stopped by its own owner.
    [[maybe_unused]] const ssize_t held = ::read(hold[0], &none, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char started = 0;
  // The parent must see the starter's report before it talks to the simulator; otherwise the
  // control socket may not exist yet.
  ASSERT_EQ(::read(ready[0], &started, 1), 1);
  ASSERT_EQ(started, 1);
  TControlClient control(dir.Path() / "ctl");
  EXPECT_EQ(control.Command("status").rfind("OK", 0), 0u);
  ::close(hold[1]);  // the starter ends
  // Reaps the starter. From here on, the simulator has only the ended process to follow.
  EXPECT_EQ(::waitpid(starter, nullptr, 0), starter);
  // The control socket ends with the simulator; a simulator still there answers.
  EXPECT_FALSE(control.WaitEvent("never sent", milliseconds(20000)));
  std::string answer;
  // A failed connection throws, and the throw leaves `answer` empty, which is the expected
  // outcome.
  try {
    answer = control.Command("status", milliseconds(1000));
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(answer, "");
  // A simulator that still answers is told to quit, so it does not outlive the test.
  if (!answer.empty()) control.Command("quit");
  ::close(ready[0]);
}

TEST_F(ScaleSimTest, AnswersEveryCommandWithItsFixedReply) {
  Start();
  struct Case {
    const char* name;
    TBytes frame;
    TBytes reply;
  };
  // Each reply is read at exactly its expected length, so an extra byte would show up at the start
  // of the next case's reply. The stop command is a single byte, not a framed command.
  const std::vector<Case> cases{
      {"stop", {0x51}, kOk},
      {"software version 2.02, protocol family 0", Frame(0x06), Concat({{0x00, 0xCA}, kOk})},
      {"weight-table date as BCD", Frame(0x07), Concat({{0x24, 0x03, 0x15, 0x09, 0x00, 0x00, 0x00, 0x00}, kOk})},
      {"hardware id little-endian", Frame(0xF0), Concat({{0x70, 0x12}, kOk})},
      {"lock", Frame(0x09), kOk},
      {"unlock", Frame(0x0A), kOk},
      {"clear current count", Frame(0x0E), kOk},
      {"CC on", Frame(0x0C), kOk},
      {"CC off", Frame(0x0D), kOk},
      {"key", {0x24, 0x4D, 0x53, 0x01, 0x04}, Concat({{0x04}, kOk})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.frame, c.reply.size()), c.reply);
  }
  // The display reply is 42 bytes: a two-byte header, a 36-byte body with a currency name at body
  // offset 30, and the trailer.
  TBytes display = Exchange(Frame(0x02), 42);
  ASSERT_EQ(display.size(), 42u);
  EXPECT_EQ(Slice(display, 0, 2), (TBytes{0x02, 0x00}));
  EXPECT_EQ(Text(Slice(display, 2 + 30, 3)), "EUR");  // the table's first currency
  EXPECT_EQ(Slice(display, 38, 4), kOk);
  EXPECT_TRUE(FTerminal->ReadUntilQuiet(kQuiet).empty()) << "no reply is longer than its table length";
}

// Each case restarts the simulator with its own options. The trace is labelled with the model
// value, `args[1]`. The last two cases differ only in `--version-family`, which changes only the
// version word.
TEST_F(ScaleSimTest, VersionWordAndHardwareIdFollowModelAndFirmware) {
  struct Case {
    std::vector<std::string> args;
    TBytes version;
    TBytes hardwareId;
  };
  const std::vector<Case> cases{
      {{"--model", "4700", "--firmware", "2.19"}, {0x10, 0xDB}, {0x5C, 0x12}},
      {{"--model", "4710", "--firmware", "2.05"}, {0x10, 0xCD}, {0x66, 0x12}},
      {{"--model", "4720"}, {0x00, 0xCA}, {0x70, 0x12}},
      {{"--model", "4720", "--version-family", "1"}, {0x10, 0xCA}, {0x70, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Start(c.args);
    EXPECT_EQ(Exchange(Frame(0x06), 6), Concat({c.version, kOk}));
    EXPECT_EQ(Exchange(Frame(0xF0), 6), Concat({c.hardwareId, kOk}));
  }
}

TEST_F(ScaleSimTest, MemoryReadAnswersABlockAndThenTheTrailer) {
  Start();
  TBytes reply = Exchange(ReadFrame(0x8000, 49), 259);
  ASSERT_EQ(reply.size(), 259u);
  // Reply bytes 1 to 4 echo the first and last address. 0x8000 plus 49 bytes ends at 0x8030.
  EXPECT_EQ(Slice(reply, 1, 4), (TBytes{0x80, 0x00, 0x80, 0x30}));
  TBytes machine = Slice(reply, 6, 49);
  EXPECT_EQ(machine[31], 3);                              // counts stored
  EXPECT_EQ(Slice(machine, 41, 2), (TBytes{0x00, 0xCA}));  // firmware version word
  EXPECT_EQ(Slice(reply, 255, 4), kOk);

  EXPECT_EQ(Exchange(Frame(0x0B), 4), kOk);  // erase the stored counts
  // Offset 31 of the 49-byte machine block is the stored count number, which the erase command
  // must bring to zero.
  EXPECT_EQ(ReadMemory(0x8000 + 31, 1), TBytes{0});
  // 0x8031 is 0x8000 + 49, the first byte after the machine block, where the first stored count
  // block begins.
  EXPECT_EQ(ReadMemory(0x8031, 16), TBytes(16, 0));
}

TEST_F(ScaleSimTest, StoredCountsComeBackInFiveReadsFromTheirBlockAddresses) {
  Start();
  // Count blocks are 1044 bytes long and follow one another from 0x8031, so this is where the
  // second block starts.
  const std::uint16_t second = 0x8031 + 1044;
  TBytes block;
  // 4 × 247 + 56 = 1044. Each read starts where the bytes gathered so far end.
  for (std::size_t length : {247, 247, 247, 247, 56}) {
    TBytes part = ReadMemory(static_cast<std::uint16_t>(second + block.size()), length);
    ASSERT_EQ(part.size(), length);
    block.insert(block.end(), part.begin(), part.end());
  }
  ASSERT_EQ(block.size(), 1044u);
  // 2024-05-21 16:05:00, reference 1202.
  EXPECT_EQ(Slice(block, 1, 5), (TBytes{0x98, 0xAA, 0x40, 0x01, 0x01}));
  EXPECT_EQ(Slice(block, 7, 2), (TBytes{0x04, 0xB2}));
  // Coin 1.00 (code 0x21) × 88: subtotal 88.00, version 1.
  EXPECT_EQ(Slice(block, 9, 13), (TBytes{0x01, 0x16, 0xB2, 0x00, 0x00, 0x21, 0x00, 0x00, 0x22, 0x60, 0x00, 0x58, 0x01}));
  // Total 88.00 + 700.00 + 20.00 + 45.90 = 853.90, bank 3.
  EXPECT_EQ(Slice(block, 1037, 7), (TBytes{0x8E, 0x4D, 0x01, 0x00, 0x03, 0x00, 0x00}));

  TBytes third = ReadMemory(0x8031 + 2 * 1044, 12);
  EXPECT_EQ(Slice(third, 10, 2), (TBytes{0x1C, 0x50}));  // GBP
  // 0x8031 + 29 × 1044 = 0xF675, the block at index 29 counting from zero.
  EXPECT_EQ(ReadMemory(0xF675, 9), TBytes(9, 0));       // slot 29 is empty
}

TEST_F(ScaleSimTest, MemoryWriteLandsOnlyWithAGoodCrcAndAddress) {
  Start();
  const TBytes data{0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char* name;
    std::uint16_t address;
    TBytes frame;
    bool accepted;
  };
  // Each case writes to its own address, so an accepted write in one case cannot hide a rejected
  // one in another.
  TBytes badCrc = WriteFrame(0xF900, data, 5);
  // Flips one bit of the CRC's high byte, leaving the header and data intact.
  badCrc[62] ^= 0x01;
  // The cases cover a zero length, a length of 56 (one more than the 55 data bytes a frame can
  // hold), and 0x7FFD + 5 bytes, which spans 0x7FFD to 0x8001.
  const std::vector<Case> cases{
      {"good", 0xF800, WriteFrame(0xF800, data, 5), true},
      {"bad CRC", 0xF900, badCrc, false},
      {"no data", 0xFA00, WriteFrame(0xFA00, data, 0), false},
      {"56 bytes", 0xFB00, WriteFrame(0xFB00, data, 56), false},
      {"across 0x8000", 0x7FFD, WriteFrame(0x7FFD, data, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes before = ReadMemory(c.address, 5);
    // After a rejection, the bytes at the address must read back unchanged.
    EXPECT_EQ(Exchange(c.frame, 4), c.accepted ? kOk : Bytes("ER\r\n"));
    EXPECT_EQ(ReadMemory(c.address, 5), c.accepted ? data : before);
  }
}

// For each model, the test checks the table trailer, counts the regular 20-byte entries, and
// checks the first package entry at the model's package address.
TEST_F(ScaleSimTest, WeightTableImagesFollowTheModelsMemoryMap) {
  struct Case {
    const char* model;
    std::uint16_t packages;
    std::string region;
    TBytes stamp;
    std::size_t regular;
    TBytes firstWord;  // the smallest active coin of the first currency in sort order
  };
  const std::vector<Case> cases{
      {"4700", 0x3CF0, "     USA", {0x23, 0x11, 0x20, 0x14, 0x15, 0x00}, 23, {0x01, 0x8C, 0x24, 0x05}},
      {"4710", 0x36B0, "EAST EUR", {0x24, 0x02, 0x01, 0x08, 0x30, 0x00}, 30, {0x01, 0x96, 0xB2, 0x01}},
      {"4720", 0x3CF0, "  EUROPE", {0x24, 0x03, 0x15, 0x09, 0x00, 0x00}, 27, {0x01, 0x96, 0xB2, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Start({"--model", c.model});
    // The last 16 bytes below 0x8000 hold an 8-byte region text, a 6-byte stamp and two unchecked
    // bytes.
    TBytes trailer = ReadMemory(0x7FF0, 16);
    EXPECT_EQ(Text(Slice(trailer, 0, 8)), c.region);
    EXPECT_EQ(Slice(trailer, 8, 6), c.stamp);
    // Regular entries run from 0 up to the first entry whose type byte is 0.
    std::size_t regular = 0;
    // Reads 12 entries per 240-byte chunk. It moves to the next chunk only while every entry so
    // far was regular, that is while `regular` equals `at / 20`, and never past the package
    // address.
    for (std::uint16_t at = 0; at < c.packages && regular == at / 20; at += 240) {
      TBytes entries = ReadMemory(at, 240);
      // Counts entries until the first type byte of 0. For 23 regular entries, the first chunk
      // gives 12 and the second stops at entry 23. Then `at` = 480, 480 / 20 = 24 differs from 23,
      // and the outer loop ends.
      for (std::size_t i = 0; i < 240 && entries[i] != 0 && regular * 20 == at + i; i += 20) ++regular;
    }
    EXPECT_EQ(regular, c.regular);
    TBytes first = ReadMemory(0, 20);
    EXPECT_EQ(Slice(first, 0, 4), c.firstWord);
    TBytes package = ReadMemory(c.packages, 20);
    EXPECT_EQ(package[0], 250);                          // a roll
    EXPECT_EQ(Slice(package, 1, 3), Slice(first, 1, 3));  // of the first coin
  }
}

// The live script is armed over the control socket. The live command is then sent on the terminal,
// and each scripted packet is read back at its exact length, in script order.
TEST_F(ScaleSimTest, LiveCountStreamsTheScriptPacketByPacket) {
  Start();
  // Control commands are one line each.
  EXPECT_EQ(FControl->Command(R"(live {"events": [{"packet": "display"}, )"
                              R"({"packet": "line", "type": "Coin", "currency": "EUR", "denomination": 0.50, "count": 40}, )"
                              R"({"packet": "ok"}, )"
                              R"({"packet": "line", "type": "Roll", "denomination": 0.20, "count": 2, "content": 40, "version": 2, "header": 4353}, )"
                              R"({"packet": "reset"}, )"
                              R"({"packet": "refbank", "reference": 1203, "bank": 3, "currency": "EUR"}, )"
                              R"({"packet": "error", "code": 515}]})"),
            "OK armed");
  // The live command itself is answered with the trailer alone, before any packet.
  EXPECT_EQ(Exchange(Frame(0x10), 4), kOk);
  TBytes display = FTerminal->Read(42, kReplyTimeout);
  ASSERT_EQ(display.size(), 42u);
  EXPECT_EQ(Slice(display, 0, 2), (TBytes{0x10, 0x00}));
  EXPECT_EQ(Slice(display, 38, 4), kOk);
  EXPECT_EQ(FTerminal->Read(21, kReplyTimeout),
            Concat({{0x10, 0x01, 0x01, 0x16, 0xB2, 0x00, 0x00, 0x32, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x28, 0x01, 0x00, 0x00}, kOk}));
  EXPECT_EQ(FTerminal->Read(4, kReplyTimeout), kOk);
  // Roll of 40 × 0.20, twice: the running subtotal is 20.00 + 16.00.
  EXPECT_EQ(FTerminal->Read(21, kReplyTimeout),
            Concat({{0x11, 0x01, 0xFA, 0x16, 0xB2, 0x00, 0x00, 0x14, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x02, 0x02, 0x00, 0x28}, kOk}));
  EXPECT_EQ(FTerminal->Read(6, kReplyTimeout), Concat({{0x10, 0x02}, kOk}));
  EXPECT_EQ(FTerminal->Read(15, kReplyTimeout),
            Concat({{0x10, 0x03, 0x00, 0x04, 0xB3, 0x00, 0x00, 0x00, 0x03, 0x16, 0xB2}, kOk}));
  EXPECT_EQ(FTerminal->Read(8, kReplyTimeout), Concat({{0x10, 0x04, 0x03, 0x02}, kOk}));
  // The script ends at its error packet. The simulator then reports it is no longer live and
  // answers normal commands again.
  EXPECT_TRUE(FControl->WaitEvent("live-done", kReplyTimeout));
  EXPECT_NE(FControl->Command("status").find("live=no"), std::string::npos);  // the error ended it
  EXPECT_EQ(Exchange(Frame(0x09), 4), kOk);
}

// The second reset is delayed by 500 ms, so a stop sent after the first reset arrives before the
// second one is due.
TEST_F(ScaleSimTest, StopEndsTheLiveCountAndOtherCommandsWaitForIt) {
  Start();
  FControl->Command(R"(live [{"packet": "reset"}, {"delay": 500, "packet": "reset"}])");
  EXPECT_EQ(Exchange(Frame(0x10), 4), kOk);
  EXPECT_EQ(FTerminal->Read(6, kReplyTimeout), Concat({{0x10, 0x02}, kOk}));
  // If the lock got an answer, its bytes would come before the stop's trailer and break the next
  // check.
  FTerminal->Write(Frame(0x09));  // a lock in the middle of the live count gets no answer
  EXPECT_EQ(Exchange({0x51}, 4), kOk);
  // 800 ms is longer than the 500 ms delay, so a delayed reset that was not cancelled would show
  // up here.
  EXPECT_TRUE(FTerminal->ReadUntilQuiet(milliseconds(800)).empty()) << "no packet after the stop";
  EXPECT_EQ(Exchange(Frame(0x09), 4), kOk);
}

TEST_F(ScaleSimTest, ResetDisappearsAndComesBackOnANewTerminal) {
  Start();
  std::string oldPath = FPath;
  // The reset command is acknowledged on the old terminal before the terminal goes away.
  EXPECT_EQ(Exchange(Frame(0x0F), 4), kOk);
  EXPECT_TRUE(FControl->WaitEvent("unplugged", kReplyTimeout));
  EXPECT_TRUE(FTerminal->WaitHangup(kReplyTimeout));
  EXPECT_TRUE(Declarations(PortsDir()).empty());
  // The plugged event carries the new terminal path. The simulator also prints that path on its
  // output, and the test checks that the two match.
  auto plugged = FControl->WaitEvent("plugged", milliseconds(6000));
  ASSERT_TRUE(plugged);
  auto newPath = FSim->ReadLine(kReplyTimeout);
  ASSERT_TRUE(newPath);
  EXPECT_EQ(*plugged, "plugged " + *newPath);
  // The new terminal must differ from the old one. The test then opens it directly, since the
  // fixture's terminal is hung up.
  EXPECT_NE(*newPath, oldPath);
  auto files = Declarations(PortsDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(DeclarationValue(files[0], "path"), *newPath);
  TTerminal again(*newPath);
  again.Write(Frame(0x06));
  EXPECT_EQ(again.Read(6, kReplyTimeout), Concat({{0x00, 0xCA}, kOk}));
}

TEST_F(ScaleSimTest, UnplugAndPlugFollowTheControlCommands) {
  Start();
  EXPECT_EQ(FControl->Command("unplug"), "OK");
  EXPECT_TRUE(FTerminal->WaitHangup(kReplyTimeout));
  EXPECT_TRUE(Declarations(PortsDir()).empty());
  // While unplugged there is no terminal, so asking for its path is an error.
  EXPECT_EQ(FControl->Command("path"), "ERR unplugged");
  std::string reply = FControl->Command("plug");
  auto printed = FSim->ReadLine(kReplyTimeout);
  ASSERT_TRUE(printed);
  // Plug answers with the new path, the same one the simulator prints.
  EXPECT_EQ(reply, "OK " + *printed);
  EXPECT_EQ(Declarations(PortsDir()).size(), 1u);
  TTerminal again(*printed);
  again.Write(Frame(0xF0));
  EXPECT_EQ(again.Read(6, kReplyTimeout), Concat({{0x70, 0x12}, kOk}));
}

// Each case arms a fault for one use over the control socket. The test then checks the faulty
// reply, checks that nothing follows it, and finally checks that the same command gets a normal
// reply.
TEST_F(ScaleSimTest, FaultsChangeTheNextReplyOnly) {
  Start();
  struct Case {
    const char* fault;
    TBytes frame;
    TBytes reply;         // complete, or the first bytes of it when `length` is larger
    std::size_t length;   // of the faulty reply
    std::size_t normal;   // of the reply once the fault is used up
  };
  const std::vector<Case> cases{
      {"drop-reply cmd=version count=1", Frame(0x06), {}, 0, 6},
      {"short-reply cmd=version count=1", Frame(0x06), {0x00, 0xCA, 0x4F, 0x4B, 0x0D}, 5, 6},
      {"corrupt-trailer cmd=hwid count=1", Frame(0xF0), {0x70, 0x12, 0x4F, 0x58, 0x0D, 0x0A}, 6, 6},
      {"rogue-bytes cmd=version count=1", Frame(0x06), Concat({{0xA5, 0x5A, 0xC3, 0x00, 0xCA}, kOk}), 9, 6},
      {"bad-display-header count=1", Frame(0x02), {0x02, 0x01}, 42, 42},
      {"bad-table-date count=1", Frame(0x07), {0x24, 0x13, 0x15}, 12, 12},
      {"block-out-of-range count=1", ReadFrame(0x8000, 49), {0x04, 0x80, 0x00, 0x7F, 0xFF}, 259, 259},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A control reply starting with OK means the fault was accepted. Anything else stops the test.
    ASSERT_EQ(FControl->Command(std::string("fault ") + c.fault).substr(0, 2), "OK");
    FTerminal->Write(c.frame);
    // A length of 0 means no reply is expected, so nothing is read, and the quiet check that
    // follows confirms that nothing arrived.
    TBytes reply = c.length ? FTerminal->Read(c.length, kReplyTimeout) : TBytes{};
    EXPECT_EQ(reply.size(), c.length);
    // The comparison is capped at the shorter of the two, so the slice stays in bounds on a short
    // reply; a short reply already fails the size check above.
    EXPECT_EQ(Slice(reply, 0, std::min(reply.size(), c.reply.size())), c.reply);
    EXPECT_TRUE(FTerminal->ReadUntilQuiet(kQuiet).empty()) << "nothing beyond the faulty reply";
    TBytes normal = Exchange(c.frame, c.normal);
    ASSERT_EQ(normal.size(), c.normal);
    // The normal reply must end in the trailer, which the corrupted-trailer and short cases do
    // not.
    EXPECT_EQ(Slice(normal, normal.size() - 4, 4), kOk) << "the fault is used up";
  }
}

TEST_F(ScaleSimTest, SplitReplyArrivesInPieces) {
  Start({"--fault", "split-reply,cmd=read,arg=100"});
  FTerminal->Write(ReadFrame(0x8000, 49));
  // Takes only what one read returns. With the split at 100 bytes, that is at most the first
  // piece.
  TBytes first = FTerminal->ReadOnce(kReplyTimeout);
  EXPECT_LE(first.size(), 100u);
  TBytes rest = FTerminal->Read(259 - first.size(), kReplyTimeout);
  EXPECT_EQ(first.size() + rest.size(), 259u);
  EXPECT_EQ(Slice(rest, rest.size() - 4, 4), kOk);
}

TEST_F(ScaleSimTest, LiveFaultsHitThePackets) {
  Start({"--fault", "unknown-live-header,cmd=packet,count=1", "--fault", "stray-trailers,count=1"});
  FControl->Command(R"(live [{"packet": "reset"}, {"packet": "reset"}])");
  EXPECT_EQ(Exchange(Frame(0x10), 4), kOk);
  // 16 bytes is the trigger's trailer plus two six-byte reset packets. The first packet's header
  // differs from the normal reset header, which the second packet still carries.
  EXPECT_EQ(FTerminal->Read(16, kReplyTimeout), Concat({kOk, {0x20, 0x00}, kOk, {0x10, 0x02}, kOk}));
}

TEST_F(ScaleSimTest, UnplugAfterBytesCutsTheReplyAndTheCable) {
  Start();
  FControl->Command("fault unplug-after cmd=read arg=100");
  FTerminal->Write(ReadFrame(0x8000, 49));
  // The reply stops after 100 of its 259 bytes, and the read gives back only what arrived before
  // the terminal went away.
  EXPECT_EQ(FTerminal->Read(259, kReplyTimeout).size(), 100u);
  EXPECT_TRUE(FControl->WaitEvent("unplugged", kReplyTimeout));
  EXPECT_TRUE(Declarations(PortsDir()).empty());
}

TEST_F(ScaleSimTest, StrayBytesAndUnfinishedFramesAreSkipped) {
  Start();
  FTerminal->Write(Bytes("xyz"));
  EXPECT_EQ(Exchange(Frame(0x06), 6), Concat({{0x00, 0xCA}, kOk}));
  // The prefix, the read opcode and one address byte, with the rest of the read frame never sent.
  FTerminal->Write(Bytes("$MS\x04\x80"));  // a read that never ends
  // The unfinished frame gets no reply. After this pause the simulator is expected to drop it, so
  // the next frame is read on its own.
  EXPECT_TRUE(FTerminal->ReadUntilQuiet(milliseconds(700)).empty());
  EXPECT_EQ(Exchange(Frame(0xF0), 6), Concat({{0x70, 0x12}, kOk}));
  std::string history = FControl->Command("history");
  EXPECT_NE(history.find("ignored 3 stray bytes"), std::string::npos) << history;
  EXPECT_NE(history.find("dropped 5 bytes of an unfinished frame"), std::string::npos) << history;
}

TEST_F(ScaleSimTest, ControlShowsAndChangesMemory) {
  Start();
  EXPECT_EQ(FControl->Command("poke 0xF800 01 02 03"), "OK");
  EXPECT_EQ(FControl->Command("memory 0xF800 3"), "OK 01 02 03");
  EXPECT_EQ(ReadMemory(0xF800, 3), (TBytes{1, 2, 3}));
  // Replaces the stored count sets with one empty set; the reply is the number of sets. The
  // machine block's count byte then reads 1.
  EXPECT_EQ(FControl->Command(R"(counts [{"records": []}])"), "OK 1");
  EXPECT_EQ(ReadMemory(0x8000 + 31, 1), TBytes{1});
  EXPECT_NE(FControl->Command("status").find("model=4720"), std::string::npos);
  EXPECT_EQ(FControl->Command("fly").substr(0, 4), "ERR ");
  // A two-byte read starting at 0xFFFF would run past the end of the 16-bit address space.
  EXPECT_EQ(FControl->Command("memory 0xFFFF 2").substr(0, 4), "ERR ");
}

TEST_F(ScaleSimTest, RepliesArePacedAt9600Baud) {
  // Without `--fast`, replies are paced at the serial speed. The read timeout is raised to 10 s to
  // allow for it.
  Start({}, /*fast=*/false);
  auto start = Clock::now();
  FTerminal->Write(ReadFrame(0x8000, 49));
  TBytes reply = FTerminal->Read(259, milliseconds(10000));
  auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_EQ(reply.size(), 259u);
  // 259 bytes of 10 bits at 9600 baud take 270 ms; a generous lower bound only.
  EXPECT_GE(elapsed.count(), 200);
}

}  // namespace
}  // namespace kvt::simtest
