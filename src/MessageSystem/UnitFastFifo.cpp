/*
 * Implements the queue's push and take-all, and the two ways a subclass wakes its consumer.
 */
#include "MessageSystem/UnitFastFifo.h"

#include "Platform/UnitFileDescriptor.h"

namespace kvt {

void TFastFifo::Push(TFastFifoItem* Item) noexcept {
  TFastFifoItem* head = FLifo.load(std::memory_order_relaxed);
  do {
    Item->FNext = head;
  } while (!FLifo.compare_exchange_weak(head, Item, std::memory_order_seq_cst, std::memory_order_relaxed));
  // A null head means the queue was empty before this push, so only the first item of a burst
  // signals.
  if (!head) Signal();
}

TFastFifoItem* TFastFifo::TakeAll() noexcept {
  TFastFifoItem* chain = FLifo.exchange(nullptr, std::memory_order_acquire);
  TFastFifoItem* oldestFirst = nullptr;
  while (chain) {
    TFastFifoItem* next = chain->FNext;
    chain->FNext = oldestFirst;
    oldestFirst = chain;
    chain = next;
  }
  return oldestFirst;
}

void TFastFifoWithEventFd::Signal() noexcept {
  // Without a flag pointer the eventfd is written on every signal.
  if (!FConsumerWaiting || FConsumerWaiting->load(std::memory_order_seq_cst)) FEventFd.Signal();
}

void TFastFifoWithCall::Signal() noexcept {
  if (FCall) FCall();
}

}  // namespace kvt
