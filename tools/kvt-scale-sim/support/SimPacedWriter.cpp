/*
 * Writes queued byte chunks to a terminal at the pace of a serial line. Each chunk may wait a gap
 * after the previous chunk ended, and outside fast mode each byte becomes due kByteTime after the
 * one before, counted from FNextByteAt. Pump does all the writing. Queue, LimitBytes and the
 * writer's own timer call it, and when it has to wait it schedules itself again or asks the owner
 * through FWantWritable to report when the descriptor can be written. An optional byte budget
 * stops the output after a set count and calls a one-shot callback.
 */
#include "SimPacedWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvt::sim {

TPacedWriter::TPacedWriter(TEventLoop& loop, std::function<void(bool)> wantWritable)
    : FLoop(loop), FWantWritable(std::move(wantWritable)) {}

TPacedWriter::~TPacedWriter() { CancelTimer(); }

void TPacedWriter::Attach(int fd) {
  Detach();
  FFd = fd;
  // A newly attached line owes no gap and has no backlog of byte time.
  FNextByteAt = FLastChunkEnd = TClock::now();
}

void TPacedWriter::Detach() {
  CancelTimer();
  FChunks.clear();
  FFd = -1;
  FBudget.reset();
  FExhausted = nullptr;
}

void TPacedWriter::SetFast(bool fast) { FFast = fast; }

void TPacedWriter::Queue(std::vector<std::uint8_t> bytes, TMillis gapBefore, int tag) {
  // Empty chunks are ignored, so they never sit in the queue with a gap or tag.
  if (FFd < 0 || bytes.empty()) return;  // an unplugged line swallows everything
  FChunks.push_back(TChunk{std::move(bytes), 0, gapBefore, tag, false});
  Pump();
}

void TPacedWriter::DropQueued(int tag) {
  // Only chunks that have not begun are removed; a partly sent chunk is always finished.
  std::erase_if(FChunks, [tag](const TChunk& c) { return !c.started && c.tag == tag; });
}

void TPacedWriter::LimitBytes(std::optional<std::size_t> budget, std::function<void()> exhausted) {
  FBudget = budget;
  FExhausted = std::move(exhausted);
  Pump();
}

void TPacedWriter::CancelTimer() {
  if (FTimer) FLoop.Cancel(*FTimer);
  FTimer.reset();
}

void TPacedWriter::ScheduleAt(TTime when) {
  CancelTimer();
  FTimer = FLoop.At(when, [this] {
    FTimer.reset();
    Pump();
  });
}

void TPacedWriter::Pump() {
  CancelTimer();
  const bool hadWork = !FChunks.empty();
  while (FFd >= 0 && !FChunks.empty()) {
    // A budget of zero holds everything queued until LimitBytes lifts the limit or Detach clears
    // the queue.
    if (FBudget && *FBudget == 0) return;  // stalled until the limit is lifted or the line detached
    TChunk& chunk = FChunks.front();
    TTime now = TClock::now();
    if (!chunk.started) {
      // The gap is counted from the moment the previous chunk's last byte was due, not from when
      // Pump happens to run.
      TTime ready = FLastChunkEnd + chunk.gapBefore;
      if (chunk.gapBefore.count() > 0 && now < ready) return ScheduleAt(ready);
      chunk.started = true;
      // After an idle spell pacing restarts from now, so no burst of bytes makes up for the idle
      // time.
      FNextByteAt = std::max(FNextByteAt, now);  // the line may have been idle
    }
    std::size_t allowed = chunk.bytes.size() - chunk.sent;
    if (!FFast) {
      if (now < FNextByteAt) return ScheduleAt(FNextByteAt);
      // Counts the bytes due by now: 2.5 byte times past FNextByteAt gives 1 + 2 = 3, the first of
      // which was due at FNextByteAt itself.
      auto due = 1 + (now - FNextByteAt) / kByteTime;
      allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(due));
    }
    if (FBudget) allowed = std::min(allowed, *FBudget);
    ssize_t n = allowed == 0 ? 0 : ::write(FFd, chunk.bytes.data() + chunk.sent, allowed);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        FWantWritable(true);  // the other side is not reading: wait for room
        return;
      }
      // Any other write error drops every queued chunk.
      FChunks.clear();  // the terminal is gone; the owner sees it on the read side
      return;
    }
    FWantWritable(false);
    chunk.sent += static_cast<std::size_t>(n);
    FBytesWritten += static_cast<std::size_t>(n);
    // In paced mode the time advances by exactly the bytes written, so after a short write the
    // rest stays on schedule.
    FNextByteAt = FFast ? now : FNextByteAt + kByteTime * n;
    if (FBudget) {
      *FBudget -= static_cast<std::size_t>(n);
      if (*FBudget == 0) {
        // The callback is moved out and cleared before the call, so it runs once and may set a new
        // limit; the unfinished chunk stays at the head of the queue.
        auto exhausted = std::move(FExhausted);
        FExhausted = nullptr;
        if (exhausted) exhausted();
        return;
      }
    }
    if (chunk.sent == chunk.bytes.size()) {
      // The next chunk's gap is counted from this moment.
      FLastChunkEnd = FNextByteAt;
      FChunks.pop_front();
    }
  }
  // OnIdle fires only when this call emptied a queue that had chunks, not on every Pump that finds
  // nothing to do.
  if (hadWork && FChunks.empty() && FOnIdle) FOnIdle();
}

}  // namespace kvt::sim
