// TDI4720Handler against a scale played byte by byte on a pseudo-terminal: how replies are
// cut from the received stream (split, several in one read, stray bytes) and what the
// handler does with memory blocks the scale gets wrong (another address, another length,
// package entries that would run past the table's memory), a download cancelled while a
// read is on the line, a weight-table write refused or cancelled, and, on a clock the test
// moves, replies that never come (a write's among them) and the keep-locked locks.
#include <array>
#include <atomic>

#include "Device/DeviceTestSupport.h"
#include "Device/ScaleHandlerTestSupport.h"
#include "Device/SerialTestSupport.h"

namespace kvt::test {
namespace {

using TWire = std::vector<uint8_t>;

TWire Cat(TWire A, const TWire& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
const TWire OK = {'O', 'K', '\r', '\n'};

// A memory block as the scale sends it (first, last, the data, padding to 255 bytes).
TWire Block(int First, int Last, std::span<const uint8_t> Data) {
  TWire block = {0x04, uint8_t(First >> 8), uint8_t(First), uint8_t(Last >> 8), uint8_t(Last), uint8_t(Last - First + 1)};
  block.insert(block.end(), Data.begin(), Data.end());
  block.resize(255, 0);
  return block;
}

class ScaleWire : public ScaleHandlerTest {
protected:
  void SetUp() override {
    ScaleHandlerTest::SetUp();
    DeclarePort(FDeclared / "wire.port", "path=" + FPty.Path() + "\nvid=04D8\npid=000B\nname=Wire scale\n");
    StartHandler();
    ASSERT_EQ(ReadFrame(), TWire{'Q'}) << "a connection begins with a stop";
    FPty.WriteMaster(OK);
    ASSERT_TRUE(WaitReady());
  }

  // The next frame the handler sends, by its opcode's length.
  TWire ReadFrame(std::chrono::milliseconds Limit = 3s) {
    TWire frame = FPty.ReadMaster(1, Limit);
    if (frame.empty() || frame[0] == 'Q') return frame;
    frame = Cat(frame, FPty.ReadMaster(3, 1s));
    if (frame.size() < 4) return frame;
    const std::size_t rest = frame[3] == 0x04 ? 4 : frame[3] == 0x14 ? 60 : frame[3] == 0x01 ? 1 : 0;
    return Cat(frame, FPty.ReadMaster(rest, 1s));
  }
  // Answers memory reads from Memory until the download tagged Tag is answered; a Tamper
  // may change a block before it goes out. Returns the reads (first address, length).
  std::vector<std::pair<int, int>> ServeReads(int32_t Tag, const std::vector<uint8_t>& Memory,
                                              const std::function<TWire(int, int, TWire)>& Tamper = nullptr) {
    std::vector<std::pair<int, int>> reads;
    while (!WaitUntil([&] { return !FCaller->Tagged(Tag).empty(); }, 1ms)) {
      const TWire frame = ReadFrame(50ms);
      if (frame.size() != 8 || frame[3] != 0x04) continue;
      const int first = frame[4] << 8 | frame[5], last = frame[6] << 8 | frame[7];
      reads.emplace_back(first, last - first + 1);
      TWire block = Block(first, last, std::span(Memory).subspan(first, last - first + 1));
      if (Tamper) block = Tamper(first, last, std::move(block));
      FPty.WriteMaster(Cat(block, OK));
    }
    return reads;
  }
  // Answers the software version as a 4720 does, so the device code is known.
  void KnowDevice4720() {
    TResponse response = NewResponse();
    const int32_t tag = response->FTag;
    TDI4720::GetSoftwareVersion(std::move(response));
    ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x06}));
    FPty.WriteMaster(Cat({0x00, 0xCA}, OK));
    ASSERT_TRUE(WaitAnswer(tag));
  }

  TPty FPty;
};

TEST_F(ScaleWire, RepliesAreCutFromTheStreamWhateverItsPieces) {
  // A reply in three pieces is decoded once, when its last byte is there.
  TResponse version = NewResponse();
  const int32_t versionTag = version->FTag;
  TDI4720::GetSoftwareVersion(std::move(version));
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x06}));
  FPty.WriteMaster({0x10});
  Settle(50ms);
  FPty.WriteMaster({0xCA, 'O'});
  Settle(50ms);
  EXPECT_TRUE(FCaller->Tagged(versionTag).empty());
  FPty.WriteMaster({'K', '\r', '\n'});
  TAnswer a = WaitAnswer(versionTag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_DOUBLE_EQ(a->Version(), 2.02);
  EXPECT_EQ(TDI4720::ProtocolMode(), pm4700AndAbove);
  EXPECT_EQ(TDI4720::ConnectedDeviceCode(), 0u) << "the older protocol tells no device code";

  // The hardware id's reply and seven stray bytes in one read: the reply is decoded and
  // the rest dropped in the same batch.
  TResponse hardware = NewResponse();
  const int32_t hardwareTag = hardware->FTag;
  TDI4720::GetHardwareID(std::move(hardware));
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0xF0}));
  FPty.WriteMaster(Cat(Cat({0x70, 0x12}, OK), {1, 2, 3, 4, 5, 6, 7}));
  a = WaitAnswer(hardwareTag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Version(), 4720);
  EXPECT_EQ(TDI4720::ConnectedDeviceCode(), 4720u);
  EXPECT_TRUE(WaitUntil([&] { return Logged("Ignoring incoming rogue bytes: 7"); }, 1s));
  EXPECT_TRUE(Logged("Vardane ARM VID/PID found."));
}

TEST_F(ScaleWire, CountBlockFromAnotherAddressOrOfAnotherLengthFailsTheDownload) {
  std::vector<uint8_t> memory(0x10000, 0x5A);
  struct TCase {
    const char* Name;
    std::function<TWire(int, int, TWire)> Tamper;
  };
  const TCase cases[] = {
      // The second block names an address far outside the count.
      {"address", [](int First, int Last, TWire B) {
         if (First == 0x8031) return B;
         const int first = 0x0100, last = first + (Last - First);
         B[1] = uint8_t(first >> 8), B[2] = uint8_t(first), B[3] = uint8_t(last >> 8), B[4] = uint8_t(last);
         return B;
       }},
      // The first block is ten bytes shorter than asked for.
      {"length", [](int, int Last, TWire B) {
         B[3] = uint8_t((Last - 10) >> 8), B[4] = uint8_t(Last - 10);
         return B;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TResponse response = NewResponse();
    const int32_t tag = response->FTag;
    TDI4720::GetCount(0, std::move(response));
    ServeReads(tag, memory, c.Tamper);
    TAnswer a = WaitAnswer(tag);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), csFailedData);
    EXPECT_EQ(a->Command(), cmdGetCount);
    EXPECT_TRUE(Logged("Download: asked for 247 bytes at"));
    EXPECT_TRUE(WaitReady(1s));
  }
}

// A plain read (the machine data) answered with a block of another address or length is
// no answer to it: it fails instead of handing the caller bytes from elsewhere.
TEST_F(ScaleWire, PlainReadAnsweredWithAnotherBlockFails) {
  const std::vector<uint8_t> memory(0x10000, 0x5A);
  struct TCase {
    const char* Name;
    int First, Last;
    TDI4720CommandState Expected;
  };
  const TCase cases[] = {{"another address", 0x7E00, 0x7E30, csFailedData},
                         {"another length", 0x8000, 0x8009, csFailedData},
                         {"the block asked for", 0x8000, 0x8030, csSuccess}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TResponse response = NewResponse();
    const int32_t tag = response->FTag;
    TDI4720::GetData(0x8000, 49, std::move(response));
    ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x80, 0x00, 0x80, 0x30}));
    FPty.WriteMaster(Cat(Block(c.First, c.Last, std::span(memory).subspan(c.First, c.Last - c.First + 1)), OK));
    TAnswer a = WaitAnswer(tag);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), c.Expected);
    EXPECT_TRUE(WaitReady(1s)) << "the block's trailer is still taken";
  }
}

// A plain read is answered once its OK trailer is in, as a download's reads are: the block
// and its trailer come in separate reads a moment apart (the trailer takes about 4 ms at 9600
// baud), and a caller that sends its next command as soon as it has the bytes finds the
// line free instead of being refused with csFailedWrongState.
TEST_F(ScaleWire, APlainReadIsAnsweredOnceItsTrailerIsIn) {
  const std::vector<uint8_t> memory(0x10000, 0x3C);
  TResponse response = NewResponse();
  const int32_t tag = response->FTag;
  TDI4720::GetData(0x8000, 49, std::move(response));
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x80, 0x00, 0x80, 0x30}));
  FPty.WriteMaster(Block(0x8000, 0x8030, std::span(memory).subspan(0x8000, 49)));
  Settle(30ms);  // the trailer is still on the wire
  EXPECT_TRUE(FCaller->Tagged(tag).empty()) << "answered before its trailer";
  FPty.WriteMaster(OK);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Data().size(), 49u);

  TResponse next = NewResponse();
  const int32_t nextTag = next->FTag;
  TDI4720::GetSoftwareVersion(std::move(next));  // at once, as kvt-tool scale counts does
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x06}));
  FPty.WriteMaster(Cat({0x00, 0xCA}, OK));
  a = WaitAnswer(nextTag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
}

// The block came whole but its trailer is garbled: the read fails as any reply with a broken
// trailer does, instead of handing over bytes the scale did not confirm.
TEST_F(ScaleWire, APlainReadWithAGarbledTrailerFails) {
  const std::vector<uint8_t> memory(0x10000, 0x5A);
  TResponse response = NewResponse();
  const int32_t tag = response->FTag;
  TDI4720::GetData(0x8000, 49, std::move(response));
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x80, 0x00, 0x80, 0x30}));
  FPty.WriteMaster(Cat(Block(0x8000, 0x8030, std::span(memory).subspan(0x8000, 49)), TWire{'O', 'X', '\r', '\n'}));
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedOnDevice);
  EXPECT_TRUE(WaitReady(1s));
}

TEST_F(ScaleWire, PackageEntriesThatWouldRunPastTheTableFailTheDownload) {
  KnowDevice4720();
  // 437 coins: their package entries (40 bytes each from 0x3CF0) would end beyond 0x8000.
  std::vector<uint8_t> memory(0x10000, 0);
  for (int i = 0; i < 437; ++i) {
    const std::string currency = {char('A' + i / 26 % 26), char('A' + i % 26), 'X'};
    const uint32_t word = TDenom4720::KeyToWord(TDenom4720::MakeKey(1, true, currency, 0x15));
    uint8_t* entry = memory.data() + 20 * i;
    entry[0] = uint8_t(word >> 24), entry[1] = uint8_t(word >> 16), entry[2] = uint8_t(word >> 8), entry[3] = uint8_t(word);
    for (int b = 4; b < 20; ++b) entry[b] = uint8_t(0x10 + b);
  }
  TResponse response = NewResponse();
  const int32_t tag = response->FTag;
  TDI4720::GetWeightTable(std::move(response));
  const auto reads = ServeReads(tag, memory);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  ASSERT_FALSE(reads.empty());
  EXPECT_LT(reads.back().first, 0x3CF0) << "nothing is read beyond the regular entries";
  EXPECT_TRUE(Logged("package entries up to 8138 do not fit the table's memory"));
  EXPECT_TRUE(WaitReady(1s));
}

// A download keeps the line from its first read to its last trailer. A command that
// comes while a read is unanswered, or between a block and its trailer, is refused and
// never reaches the line; the next read follows the trailer at once, and the download
// completes intact.
TEST_F(ScaleWire, CommandsDuringADownloadAreRefusedAndNeverReachTheLine) {
  std::vector<uint8_t> memory(0x10000);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i * 13 + 1);
  const int32_t tag = Post([](TResponse r) { TDI4720::GetCount(0, std::move(r)); });
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x80, 0x31, 0x81, 0x27}));
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedWrongState) << "a read is on the line";

  FPty.WriteMaster(Block(0x8031, 0x8127, std::span(memory).subspan(0x8031, 247)));
  // Whether the block is in yet or not, its trailer is still to come.
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedWrongState);
  EXPECT_EQ(Run(TDI4720::GetDisplay)->State(), csFailedWrongState);
  FPty.WriteMaster(OK);
  EXPECT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x81, 0x28, 0x82, 0x1E})) << "the next read, and nothing else";
  FPty.WriteMaster(Cat(Block(0x8128, 0x821E, std::span(memory).subspan(0x8128, 247)), OK));

  const auto reads = ServeReads(tag, memory);
  EXPECT_EQ(reads.size(), 3u);
  const TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_TRUE(std::equal(a->Data().begin(), a->Data().end(), memory.begin() + 0x8031));
  EXPECT_EQ(a->Data().size(), 1044u);
  EXPECT_TRUE(WaitReady(1s));
}

// The cancel comes while the second read is on the line: the download is answered at once,
// the read's reply is still taken, and the scale is unlocked before anything else.
TEST_F(ScaleWire, CancelledDownloadIsAnsweredAndLeavesTheScaleUnlocked) {
  const std::vector<uint8_t> memory(0x10000, 0x5A);
  const int32_t tag = Post([](TResponse r) { TDI4720::GetCount(0, std::move(r)); });
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x80, 0x31, 0x81, 0x27}));
  FPty.WriteMaster(Cat(Block(0x8031, 0x8127, std::span(memory).subspan(0x8031, 247)), OK));
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x04, 0x81, 0x28, 0x82, 0x1E}));

  TAnswer cancel = Run([](TResponse r) { TDI4720::CancelDownload(std::move(r)); });
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->State(), csSuccess);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedCancelled);
  EXPECT_EQ(a->Command(), cmdGetCount);
  EXPECT_EQ(FCaller->Progress(tag), (std::vector<std::pair<int, int>>{{0, 5}, {1, 5}}));

  FPty.WriteMaster(Cat(Block(0x8128, 0x821E, std::span(memory).subspan(0x8128, 247)), OK));
  EXPECT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x0A})) << "the unlock, and no further read";
  FPty.WriteMaster(OK);
  ASSERT_TRUE(WaitReady(2s));
  EXPECT_EQ(Run([](TResponse r) { TDI4720::CancelDownload(std::move(r)); })->State(), csFailedWrongState)
      << "no download runs";
}

// Two writes of a weight table on a 4720: bytes 0 and 100 changed.
struct TTwoWrites {
  std::vector<uint8_t> Scale = std::vector<uint8_t>(WeightTableImageSize, 0x11);
  std::vector<uint8_t> Table = [this] {
    std::vector<uint8_t> t = Scale;
    t[0] = 0x22, t[100] = 0x33;
    return t;
  }();
  TWritePlan Plan() const { return *TWritePlan::Make(Scale, Table); }
};

TEST_F(ScaleWire, WriteRefusedOrCancelledUnlocksTheScaleBeforeItIsAnswered) {
  KnowDevice4720();
  const TTwoWrites two;
  const TWire ccOn = {'$', 'M', 'S', 0x0C}, unlock = {'$', 'M', 'S', 0x0A};
  const TWire refused = {'E', 'R', '\r', '\n'};

  // The scale refuses the first write: the unlock follows, and only its acknowledgement
  // answers the write.
  int32_t tag = Post([&](TResponse r) { TDI4720::WriteWeightTable(two.Plan(), true, std::move(r)); });
  ASSERT_EQ(ReadFrame(), ccOn);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedWrongState) << "the write keeps the line";
  FPty.WriteMaster(OK);
  EXPECT_EQ(ReadFrame(), two.Plan().Writes()[0].Frame);
  FPty.WriteMaster(refused);
  EXPECT_EQ(ReadFrame(), unlock) << "no second write";
  EXPECT_TRUE(FCaller->Tagged(tag).empty());
  FPty.WriteMaster(OK);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedOnDevice);
  EXPECT_EQ(a->FBlocksDone, 0);
  EXPECT_TRUE(a->FIncomplete) << "a write went on the line";

  // Cancelled while the first write is on the line: it is still acknowledged, then the
  // unlock goes instead of the second.
  tag = Post([&](TResponse r) { TDI4720::WriteWeightTable(two.Plan(), true, std::move(r)); });
  ASSERT_EQ(ReadFrame(), ccOn);
  FPty.WriteMaster(OK);
  EXPECT_EQ(ReadFrame(), two.Plan().Writes()[0].Frame);
  EXPECT_EQ(Run([](TResponse r) { TDI4720::CancelDownload(std::move(r)); })->State(), csSuccess);
  FPty.WriteMaster(OK);
  EXPECT_EQ(ReadFrame(), unlock);
  FPty.WriteMaster(OK);
  a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedCancelled);
  EXPECT_EQ(a->FBlocksDone, 1);
  EXPECT_EQ(FCaller->Progress(tag), (std::vector<std::pair<int, int>>{{0, 2}}));
  ASSERT_TRUE(WaitReady(2s));
}

// The wire with the handler's timers on a clock of the test's own: a reply that never
// comes is answered when, and only when, the test has moved the clock past its time-out.
class ScaleWireTimed : public ScaleWire {
protected:
  ScaleWireTimed() {
    FTimerClock = &FClock;
    FAdjustOptions = [](TDI4720HandlerOptions& Options) {
      Options.ConnectDelay = 0ms;
      Options.ReplyTimeout = 3s;
    };
  }
  // Moves the clock and lets the timer service deliver what is due, before anything the
  // test sends afterwards reaches the handler.
  void Advance(std::chrono::milliseconds Time) { AdvanceTimers(*FBus, FClock, *FTimers, Time); }
  // Plays Bytes as the scale and returns once the handler has acted on them: the serial
  // service logs what it reads before it passes it on, and a ping behind each hop comes
  // back only after that hop's earlier work.
  void Answer(const TWire& Bytes) {
    const std::size_t before = BytesRead();
    FPty.WriteMaster(Bytes);
    ASSERT_TRUE(WaitUntil([&] { return BytesRead() >= before + Bytes.size(); }));
    ASSERT_TRUE(PingThrough(*FBus, FSerial->GetID()));
    // Through a neighbour on the handler's thread: the handler itself holds messages back
    // while it pauses.
    if (!FNeighbour) FNeighbour = TMessageHandler::CreateAndAttach<TRecorder>(FBus->GetThreadEndPoint("DI4720"));
    ASSERT_TRUE(PingThrough(*FBus, FNeighbour->GetID()));
  }
  void TearDown() override {
    if (FNeighbour) FNeighbour->Detach();
    FNeighbour = nullptr;
    ScaleWire::TearDown();
  }
  // The bytes the serial service has read from the line ("RX: 4F 4B ..." lines).
  std::size_t BytesRead() {
    std::size_t bytes = 0;
    for (const std::string& line : FCapture.Log())
      if (const std::size_t at = line.find("RX: "); at != std::string::npos) bytes += (line.size() - at - 4 + 1) / 3;
    return bytes;
  }
  // A lock goes out and its acknowledgement answers it: the handler takes commands.
  bool LockAccepted() {
    const int32_t tag = Post(TDI4720::Lock);
    if (ReadFrame() != TWire{'$', 'M', 'S', 0x09}) return false;
    FPty.WriteMaster(OK);
    const TAnswer a = WaitAnswer(tag);
    return a && a->State() == csSuccess;
  }

  TManualTimerClock FClock;
  TRef<TRecorder> FNeighbour;
};

TEST_F(ScaleWireTimed, CommandWithoutReplyIsAnsweredNoAnswerAndTheLineIsStopped) {
  const int32_t tag = Post(TDI4720::GetDisplay);
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x02}));
  Advance(2999ms);
  const TAnswer refused = Run(TDI4720::Lock);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->State(), csFailedWrongState) << "still within the time-out";
  EXPECT_TRUE(FCaller->Tagged(tag).empty());
  Advance(1ms);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedNoAnswer);
  // The receive state is reset as by a state reset: a stop, acknowledged.
  EXPECT_EQ(ReadFrame(), TWire{'Q'});
  FPty.WriteMaster(OK);
  ASSERT_TRUE(WaitReady(2s));
  EXPECT_TRUE(LockAccepted());
  EXPECT_TRUE(Logged("No answer from the scale to cmdDisplay"));
}

TEST_F(ScaleWireTimed, ReadWithoutReplyEndsItsDownloadAndAnUnansweredStopIsNotRepeated) {
  const int32_t tag = Post([](TResponse r) { TDI4720::GetCount(3, std::move(r)); });
  ASSERT_EQ(ReadFrame().size(), 8u);
  // Silence. (Bytes written now could reach the handler before or after the time-out.)
  Advance(3s);
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedNoAnswer);
  EXPECT_EQ(ReadFrame(), TWire{'Q'});
  // The stop is not answered either: the handler gives up waiting, sends nothing more and
  // takes commands again.
  Advance(3s);
  ASSERT_TRUE(WaitReady(2s));
  EXPECT_TRUE(LockAccepted());
}

TEST_F(ScaleWireTimed, WriteWithoutReplyStopsTheLineUnlocksAndIsAnsweredNoAnswer) {
  KnowDevice4720();
  const TTwoWrites two;
  const int32_t tag = Post([&](TResponse r) { TDI4720::WriteWeightTable(two.Plan(), false, std::move(r)); });
  ASSERT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x0D}));
  FPty.WriteMaster(OK);
  ASSERT_EQ(ReadFrame(), two.Plan().Writes()[0].Frame);
  Advance(3s);
  EXPECT_EQ(ReadFrame(), TWire{'Q'});
  FPty.WriteMaster(OK);
  EXPECT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x0A}));
  EXPECT_TRUE(FCaller->Tagged(tag).empty()) << "answered once the scale is unlocked";
  FPty.WriteMaster(OK);
  const TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedNoAnswer);
  EXPECT_TRUE(a->FIncomplete);
  ASSERT_TRUE(WaitReady(2s));
  EXPECT_TRUE(LockAccepted());
}

TEST_F(ScaleWireTimed, KeepLockedSendsALockAfterEveryAcknowledgementUntilSwitchedOff) {
  const TWire lock = {'$', 'M', 'S', 0x09};
  TDI4720::KeepLocked(true);
  ASSERT_EQ(ReadFrame(), lock);
  // Never idle meanwhile: a command that needs the idle state is refused.
  EXPECT_EQ(Run(TDI4720::GetDisplay)->State(), csFailedWrongState);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Answer(OK);
    Advance(499ms);
    EXPECT_TRUE(FPty.ReadMaster(1, 0ms).empty()) << "the lock waits 500 ms after the acknowledgement";
    Advance(1ms);
    ASSERT_EQ(ReadFrame(), lock);
  }
  // Switched off while a lock is on the line: that lock is the last.
  TDI4720::KeepLocked(false);
  Answer(OK);
  Advance(5s);
  const int32_t tag = Post(TDI4720::GetDisplay);
  EXPECT_EQ(ReadFrame(), (TWire{'$', 'M', 'S', 0x02})) << "the line is free and no lock follows";
  EXPECT_TRUE(FCaller->Tagged(tag).empty());
}

}  // namespace
}  // namespace kvt::test
