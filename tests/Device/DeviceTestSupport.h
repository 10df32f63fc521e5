#pragma once
// Shared pieces of the device tests: byte helpers, a bus on the test's thread with a
// stand-in for the scale protocol handler on SID_DI4720, and a receiver of responses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "MessageSystem/MessageSystemTestSupport.h"
#include "MessageSystem/UnitMessageSystem.h"

namespace kvt::test {

// The denomination word of the euro's 50-cent coin, as the weight tables hold it.
inline constexpr uint32_t EurCoin050 = 0x0196B215;

inline std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> bytes;
  for (int v : Values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

inline std::vector<uint8_t> WithTrailer(std::vector<uint8_t> Bytes) {
  Bytes.insert(Bytes.end(), OKTrailer.begin(), OKTrailer.end());
  return Bytes;
}

inline std::string ResourcePath(std::string_view Relative) { return std::string(KVT_SOURCE_DIR) + "/" + std::string(Relative); }

// ---- weight-table entries ------------------------------------------------------------------

inline uint32_t Word(uint8_t Typ, bool Active, const char* Currency, uint8_t Code) {
  return TDenom4720::KeyToWord(TDenom4720::MakeKey(Typ, Active, Currency, Code));
}

// A regular entry: the word, then eight 16-bit values (weights and deviations, or for
// types 3 to 6 two pairs and the money value bytes).
inline TDenom4720Entry Regular(uint32_t W, std::array<uint16_t, 8> Values) {
  TDenom4720Entry e{};
  WriteBE32(e.data(), W);
  for (std::size_t i = 0; i < 8; ++i) WriteBE16(e.data() + 4 + 2 * i, Values[i]);
  return e;
}

// A package entry of Kind for the parent word W.
inline TDenom4720Entry Package(uint8_t Kind, uint32_t W, std::array<uint16_t, 4> Weights, uint16_t Marker1,
                               uint16_t Content1, uint16_t Marker2, uint16_t Content2) {
  TDenom4720Entry e{};
  WriteBE32(e.data(), (W & 0xFFFFFF) | uint32_t(Kind) << 24);
  for (std::size_t i = 0; i < 4; ++i) WriteBE16(e.data() + 4 + 2 * i, Weights[i]);
  WriteBE16(e.data() + 12, Marker1);
  WriteBE16(e.data() + 14, Content1);
  WriteBE16(e.data() + 16, Marker2);
  WriteBE16(e.data() + 18, Content2);
  return e;
}

inline std::vector<uint8_t> Join(std::initializer_list<TDenom4720Entry> Entries, std::vector<uint8_t> Tail = {}) {
  std::vector<uint8_t> bytes;
  for (const TDenom4720Entry& e : Entries) bytes.insert(bytes.end(), e.begin(), e.end());
  bytes.insert(bytes.end(), Tail.begin(), Tail.end());
  return bytes;
}

inline TDenom4720* Denom(const IMemDataSet& Ds, uint32_t W) {
  return static_cast<TDenom4720*>(Ds->ByInteger(Ds->GetIndexByField(0), TDenom4720::WordToKey(W)));
}

inline std::vector<uint8_t> ReadFile(const std::string& Path) { return ReadFileToBytes(Path); }

// Whether a log line or a debugger-output line of the capture contains Text.
inline bool Logged(TCapture& Capture, std::string_view Text) {
  for (const std::string& line : Capture.Log())
    if (line.find(Text) != std::string::npos) return true;
  return Capture.DebugContains(Text);
}

// ---- the simulator's weight tables ------------------------------------------------------------

// A memory read as the simulator's history notes it.
inline std::string ReadNote(int Address, int Length) {
  char text[32];
  std::snprintf(text, sizeof text, "read %04X %d", Address, Length);
  return text;
}

inline std::vector<uint8_t> SimImage(uint32_t Model) {
  return ReadFile(ResourcePath(Format("resources/sim/weight-table-%d.bin", Model)));
}

// The reads a weight-table download of Image makes, worked out from the image's bytes:
// blocks of 240 from 0 up to the block that holds the first entry that is no regular one
// (or up to Packages), then the package entries sized by the coins and notes, then the
// trailer.
inline std::vector<std::string> ExpectedTableReads(const std::vector<uint8_t>& Image, uint32_t Model) {
  const int packages = Model == 4710 ? 0x36B0 : 0x3CF0;
  int regular = 0, coins = 0, notes = 0;
  while (regular * 20 < packages && Image[regular * 20] >= 1 && Image[regular * 20] <= 6) {
    coins += Image[regular * 20] == 1;
    notes += Image[regular * 20] == 2;
    ++regular;
  }
  std::vector<std::string> reads;
  for (int position = 0; position < packages;) {
    const int length = std::min(240, packages - position);
    reads.push_back(ReadNote(position, length));
    if (regular * 20 < position + length) break;
    position += length;
  }
  const int size = Model == 4700 ? 20 * (coins + notes) : 40 * coins + 60 * notes;
  for (int position = packages; position < packages + size; position += 240)
    reads.push_back(ReadNote(position, std::min(240, packages + size - position)));
  reads.push_back(ReadNote(0x7FF0, 16));
  return reads;
}

// What a response looked like when it arrived.
struct TSeenResponse {
  TDI4720CommandState State;
  TDi4720Command Command;
  double Version;
  std::vector<uint8_t> Data;
  uint16_t Start;
};

// Keeps every response addressed to it.
class TResponseRecorder : public TMessageHandler {
public:
  TResponseRecorder() { Handles<&TResponseRecorder::ProcessDI4720ResponseMessage>(); }
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
    FSeen.push_back({M.State(), M.Command(), M.Version(), M.Data(), M.Start()});
  }
  std::unique_ptr<TDI4720ResponseMessage> NewResponse() const {
    return std::make_unique<TDI4720ResponseMessage>(GetID());
  }
  std::vector<TSeenResponse> FSeen;
};

// Stands in for the scale protocol handler: records each command and keeps its response,
// resumes stacked requests of responses addressed to itself, and lets a test answer.
class TScaleHandlerFake : public TMessageHandler {
public:
  struct TCommand {
    TDi4720Command Command;
    TDI4720Key Key;
    uint16_t Start, Length;
    std::vector<uint8_t> Data;
    std::unique_ptr<TDI4720ResponseMessage> Response;
  };

  TScaleHandlerFake() {
    DeclareServiceIDs({SID_DI4720});
    Handles<&TScaleHandlerFake::ProcessDI4720CmdMessage>();
    Handles<&TScaleHandlerFake::ProcessDI4720ResponseMessage>();
  }
  void ProcessDI4720CmdMessage(TDI4720CmdMessage& M) {
    FCommands.push_back({M.Command(), M.Key(), M.Start(), M.Length(), M.Data(), M.TakeResponse()});
    if (FOnCommand) FOnCommand(FCommands.back());
  }
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
    ++FSelfAddressed;
    TDI4720::ResumeStacked(M);
  }
  std::vector<TDi4720Command> Commands() const {
    std::vector<TDi4720Command> commands;
    for (const TCommand& c : FCommands) commands.push_back(c.Command);
    return commands;
  }
  // Answers the last command's response with State.
  void AnswerLast(TDI4720CommandState State) {
    TDI4720ResponseMessage::Answer(std::move(FCommands.back().Response), State);
  }

  std::vector<TCommand> FCommands;
  int FSelfAddressed = 0;
  std::function<void(TCommand&)> FOnCommand;
};

// A bus per test with the fake handler and a response recorder on the main endpoint; the
// device status starts disconnected.
class TScaleBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    TDI4720DeviceStatus::Reset();
    FBus = std::make_unique<TMessageSystem>();
    FHandler = MakeRef<TScaleHandlerFake>();
    FHandler->Attach(FBus->MainThreadEndPoint());
    FCaller = MakeRef<TResponseRecorder>();
    FCaller->Attach(FBus->MainThreadEndPoint());
    Pump();
  }
  void TearDown() override {
    FHandler->Detach();
    FCaller->Detach();
    Pump();
    FHandler->FCommands.clear();
    FBus.reset();
    TDI4720DeviceStatus::Reset();
  }
  void Pump() {
    for (int i = 0; i < 100 && FBus->MainThreadEndPoint()->HasWork(); ++i) FBus->MainThreadEndPoint()->ProcessQueues();
  }
  void Connected(uint32_t DeviceCode, TProtocolMode Mode) {
    TDI4720DeviceStatus::Publish({msReady, DeviceCode, Mode, {}});
  }

  std::unique_ptr<TMessageSystem> FBus;
  TRef<TScaleHandlerFake> FHandler;
  TRef<TResponseRecorder> FCaller;
};

}  // namespace kvt::test
