// Output side of a simulated serial line: byte chunks written to a pseudo-terminal
// master at the pace of a 9600-baud line (10 bits per byte), or at once in fast mode.
#pragma once

#include "SimEventLoop.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kvt::sim {

// 8N1 framing: start bit, 8 data bits, stop bit.
inline constexpr int kBaudRate = 9600;
inline constexpr int kBitsPerByte = 10;
inline constexpr std::chrono::nanoseconds kByteTime{1'000'000'000LL * kBitsPerByte / kBaudRate};

class TPacedWriter {
public:
  // `wantWritable` asks the owner to watch the descriptor for POLLOUT (true) or not.
  TPacedWriter(TEventLoop& loop, std::function<void(bool)> wantWritable);
  ~TPacedWriter();
  TPacedWriter(const TPacedWriter&) = delete;
  TPacedWriter& operator=(const TPacedWriter&) = delete;

  void Attach(int fd);
  // Forgets the descriptor and everything queued.
  void Detach();
  void SetFast(bool fast);
  bool Fast() const { return FFast; }

  // Queues a chunk; `gapBefore` is a pause on the line after the previous chunk.
  // `tag` lets a caller drop its own chunks that have not started yet.
  void Queue(std::vector<std::uint8_t> bytes, TMillis gapBefore = TMillis(0), int tag = 0);
  void DropQueued(int tag);

  // After `budget` more bytes the writer calls `exhausted` and stalls (a cable pulled in
  // the middle of a reply). std::nullopt lifts the limit.
  void LimitBytes(std::optional<std::size_t> budget, std::function<void()> exhausted = {});

  bool Idle() const { return FChunks.empty(); }
  void OnIdle(std::function<void()> callback) { FOnIdle = std::move(callback); }
  std::size_t BytesWritten() const { return FBytesWritten; }

  // Called by the owner when the descriptor is writable.
  void Pump();

private:
  struct TChunk {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    TMillis gapBefore{0};
    int tag = 0;
    bool started = false;
  };

  void ScheduleAt(TTime when);
  void CancelTimer();

  TEventLoop& FLoop;
  std::function<void(bool)> FWantWritable;
  int FFd = -1;
  bool FFast = false;
  std::deque<TChunk> FChunks;
  TTime FNextByteAt{};
  TTime FLastChunkEnd{};
  std::optional<TEventLoop::TTimerId> FTimer;
  std::optional<std::size_t> FBudget;
  std::function<void()> FExhausted;
  std::function<void()> FOnIdle;
  std::size_t FBytesWritten = 0;
};

}  // namespace kvt::sim
