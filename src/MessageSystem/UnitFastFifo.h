#pragma once
// The lock-free queue under every endpoint: any number of threads push, one thread (the
// endpoint's) takes everything at once. Pushing is one compare-and-swap on the head of a
// singly linked chain (newest first); taking swaps the head for empty and reverses the
// chain so that the oldest item comes first. A queue raises its signal once per
// transition from empty to non-empty, so one wake-up always drains a whole burst.

#include <atomic>

#include "DataSet/UnitEvents.h"

namespace kvt {

namespace platform {
class TEventFd;
}

// Base of everything that travels through a TFastFifo (every message). The link is not
// part of the value: a copy is in no queue.
class TFastFifoItem {
public:
  TFastFifoItem() noexcept = default;
  TFastFifoItem(const TFastFifoItem&) noexcept {}
  TFastFifoItem& operator=(const TFastFifoItem&) noexcept { return *this; }
  virtual ~TFastFifoItem() = default;

  // The queue link; an item is in at most one queue or chain at a time.
  TFastFifoItem* FNext = nullptr;
};

class TFastFifo {
public:
  TFastFifo() noexcept = default;
  TFastFifo(const TFastFifo&) = delete;
  TFastFifo& operator=(const TFastFifo&) = delete;
  virtual ~TFastFifo() = default;

  // Never blocks. Raises the signal when the queue was empty.
  void Push(TFastFifoItem* Item) noexcept;
  // The whole content, oldest first (linked by FNext), or null.
  TFastFifoItem* TakeAll() noexcept;
  bool HasItems() const noexcept { return FLifo.load(std::memory_order_seq_cst) != nullptr; }

protected:
  virtual void Signal() noexcept {}

private:
  std::atomic<TFastFifoItem*> FLifo{nullptr};
};

// Signals by adding to an eventfd that the consumer polls. When the consumer publishes
// a "waiting" flag, the eventfd is only written while the consumer may be asleep: a
// consumer that is busy finds the items when it checks the queue before sleeping again,
// which saves a system call per burst under load.
class TFastFifoWithEventFd : public TFastFifo {
public:
  TFastFifoWithEventFd(const platform::TEventFd& EventFd, const std::atomic<bool>* ConsumerWaiting) noexcept
      : FEventFd(EventFd), FConsumerWaiting(ConsumerWaiting) {}

protected:
  void Signal() noexcept override;

private:
  const platform::TEventFd& FEventFd;
  const std::atomic<bool>* FConsumerWaiting;
};

// Signals by calling an operation (the main thread's wake-up hook).
class TFastFifoWithCall : public TFastFifo {
public:
  explicit TFastFifoWithCall(TEvent<void()> Call) noexcept : FCall(Call) {}

protected:
  void Signal() noexcept override;

private:
  TEvent<void()> FCall;
};

}  // namespace kvt
