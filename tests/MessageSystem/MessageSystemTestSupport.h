#pragma once
// Shared pieces of the message-system tests: a bus per test on the test's thread (which
// is then the main thread), a log sink and a debugger-output hook that keep what they
// get, counted messages, and a handler that records what it receives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageSystemThreads.h"

namespace kvt::test {

// Every log line and every debugger-output line of the process, while installed.
class TCapture : public ILogSink {
public:
  TCapture() {
    Instance() = this;
    SetLogSink(this);
    SetDebugOutputHook(&TCapture::OnDebugOut);
  }
  ~TCapture() override {
    SetLogSink(nullptr);
    SetDebugOutputHook(nullptr);
    Instance() = nullptr;
  }
  void Write(TLogCategory Category, TLogLevel, std::string_view Text, std::string_view, std::string_view) override {
    std::lock_guard lock(FLock);
    FLog.emplace_back(std::to_string(int(Category)) + ":" + std::string(Text));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(FLock);
    return FLog;
  }
  // Debugger lines without their time stamp.
  std::vector<std::string> Debug() {
    std::lock_guard lock(FLock);
    return FDebug;
  }
  bool DebugContains(std::string_view Text) {
    for (const std::string& line : Debug())
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }

private:
  static TCapture*& Instance() {
    static TCapture* instance = nullptr;
    return instance;
  }
  static void OnDebugOut(std::string_view Line) {
    if (TCapture* c = Instance()) {
      std::lock_guard lock(c->FLock);
      // "yyyy-mm-dd hh:nn:ss.zzz " is 24 characters.
      c->FDebug.emplace_back(Line.size() > 24 ? Line.substr(24) : Line);
    }
  }
  std::mutex FLock;
  std::vector<std::string> FLog;
  std::vector<std::string> FDebug;
};

// Counts live instances, so that a test can tell that every message was destroyed.
inline std::atomic<int>& LiveMessages() {
  static std::atomic<int> live{0};
  return live;
}
inline std::atomic<int>& Copies() {
  static std::atomic<int> copies{0};
  return copies;
}

class TCountedMessage : public TSenderMessage {
  KVT_MESSAGE(TCountedMessage, TSenderMessage)
  TCountedMessage() noexcept { ++LiveMessages(); }
  TCountedMessage(const TGUID& Receiver, int Number = 0) noexcept : FNumber(Number) {
    FReceiver = Receiver;
    ++LiveMessages();
  }
  TCountedMessage(const TCountedMessage& Other) noexcept : TSenderMessage(Other), FNumber(Other.FNumber), FProducer(Other.FProducer) {
    ++LiveMessages();
    ++Copies();
  }
  TCountedMessage& operator=(const TCountedMessage&) = default;
  ~TCountedMessage() override { --LiveMessages(); }
  int FNumber = 0;
  int FProducer = 0;
};

class TDerivedCountedMessage : public TCountedMessage {
  KVT_MESSAGE(TDerivedCountedMessage, TCountedMessage)
  using TCountedMessage::TCountedMessage;
};

// Waits until Condition holds, serving the calling thread's endpoint meanwhile.
inline bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    AlertableSleep(std::chrono::milliseconds(1));
  }
  return true;
}

// A bus per test; the test's thread is its main thread.
class TBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    LiveMessages() = 0;
    Copies() = 0;
    FBus = std::make_unique<TMessageSystem>();
  }
  void TearDown() override {
    FBus.reset();
    EXPECT_EQ(LiveMessages().load(), 0) << "messages left alive after the bus was destroyed";
  }
  // Serves the main endpoint until nothing is queued.
  void Pump() {
    for (int i = 0; i < 100 && FBus->MainThreadEndPoint()->HasWork(); ++i) FBus->MainThreadEndPoint()->ProcessQueues();
  }
  TEndPoint* Worker(const char* Name) { return FBus->GetThreadEndPoint(Name); }

  TCapture FCapture;
  std::unique_ptr<TMessageSystem> FBus;
};

}  // namespace kvt::test

namespace kvt::test {

// Records what reaches it: counted messages by number (with the instance and the thread),
// every other message by class name in ProcessBaseMessage.
class TRecorder : public TMessageHandler {
public:
  struct TSeen {
    const TBaseMessage* Instance;
    int Number;
    int Producer;
    std::string Class;
    pid_t Thread;
  };

  explicit TRecorder(std::vector<TGUID> Services = {}) {
    DeclareServiceIDs(std::span<const TGUID>(Services));
    KVT_PROCESS(CountedMessage);
  }
  ~TRecorder() override { ++Destroyed(); }

  // The callback runs first: once a test sees the message counted, the callback is done.
  void ProcessCountedMessage(TCountedMessage& M) {
    if (FOnMessage) FOnMessage(M);
    std::lock_guard lock(FLock);
    FSeen.push_back({&M, M.FNumber, M.FProducer, M.ClassName(), CurrentThreadId()});
  }
  void ProcessBaseMessage(TBaseMessage& M) override {
    std::lock_guard lock(FLock);
    FOther.emplace_back(M.ClassName());
  }
  void ProcessAttach() override {
    ++FAttaches;
    if (FOnAttach) FOnAttach();
  }
  void ProcessDetach() override {
    ++FDetaches;
    if (FOnDetach) FOnDetach();
  }

  std::vector<TSeen> Seen() {
    std::lock_guard lock(FLock);
    return FSeen;
  }
  std::vector<int> Numbers() {
    std::vector<int> numbers;
    for (const TSeen& s : Seen()) numbers.push_back(s.Number);
    return numbers;
  }
  std::vector<std::string> Other() {
    std::lock_guard lock(FLock);
    return FOther;
  }
  std::size_t Count() {
    std::lock_guard lock(FLock);
    return FSeen.size();
  }
  static std::atomic<int>& Destroyed() {
    static std::atomic<int> destroyed{0};
    return destroyed;
  }

  std::function<void(TCountedMessage&)> FOnMessage;
  std::function<void()> FOnAttach;
  std::function<void()> FOnDetach;
  std::atomic<int> FAttaches{0};
  std::atomic<int> FDetaches{0};

private:
  std::mutex FLock;
  std::vector<TSeen> FSeen;
  std::vector<std::string> FOther;
};

inline std::unique_ptr<TCountedMessage> Counted(const TGUID& Receiver, int Number = 0) {
  return std::make_unique<TCountedMessage>(Receiver, Number);
}

}  // namespace kvt::test
