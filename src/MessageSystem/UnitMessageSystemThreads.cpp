// Worker endpoint threads and the alertable waits.
#include "MessageSystem/UnitMessageSystemThreads.h"

#include "MessageSystem/UnitMessageException.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

thread_local TThreadEndPoint* tlsWorker = nullptr;

// Fixed positions of the endpoint's own descriptors in the poll set.
constexpr std::size_t TerminateSlot = 0, MessageSlot = 1, ControlSlot = 2, FirstRegistration = 3;
constexpr int SpinRounds = 64;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

int RemainingMs(std::chrono::steady_clock::time_point Deadline, bool Forever) {
  if (Forever) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

int PollMs(std::vector<pollfd>& Fds, int TimeoutMs) {
  int ready = platform::PollRetrying(Fds, std::chrono::milliseconds(TimeoutMs));
  if (ready < 0) platform::ThrowLastError("poll");
  return ready;
}

std::unique_ptr<TFastMessage> HandleRequest(TFastMessageAction Action, int Fd) {
  auto request = std::make_unique<TFastMessage>();
  request->Action = Action;
  request->Handle = Fd;
  return request;
}

}  // namespace

TThreadEndPoint* CurrentWorkerEndPoint() noexcept { return tlsWorker; }

TThreadEndPoint::TThreadEndPoint(TMessageSystem& Bus, std::string Name) : TEndPoint(Bus, std::move(Name)) {
  FFifo = std::make_unique<TFastFifoWithEventFd>(FMessageEvent, &FWaiting);
  FFifoFast = std::make_unique<TFastFifoWithEventFd>(FControlEvent, &FWaiting);
  std::promise<pid_t> started;
  std::future<pid_t> threadId = started.get_future();
  FThread = std::thread([this, &started] {
    tlsWorker = this;
    started.set_value(CurrentThreadId());
    Run();
  });
  FThreadID = threadId.get();
  FStarted.store(true, std::memory_order_release);
  Bus.SetThreadName(FThreadID, FName);
}

TThreadEndPoint::~TThreadEndPoint() {
  try {
    Terminate();
  } catch (...) {
  }
  DiscardQueues();
}

void TThreadEndPoint::SetPriority(int Priority) {
  TEndPoint::SetPriority(Priority);
  // Raising a thread above normal needs CAP_SYS_NICE; without it the thread keeps its
  // priority and the request is only remembered.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FThreadID), -5 * Priority) != 0)
    DebugOut(Format("Thread priority of [%s] not changed (errno %d)", FName, errno));
}

// ---- the thread ------------------------------------------------------------------------------

void TThreadEndPoint::Run() {
  TExceptionHandler::PrepareThread();  // a stack overflow on this thread is reported too
  // Requests made before the constructor finished are only carried out once the thread
  // knows its own identity.
  while (!FStarted.load(std::memory_order_acquire)) std::this_thread::yield();
  try {
    Loop();
  } catch (const std::exception& e) {
    DebugOut("EXCEPTION IN WORKER THREAD: " + ExceptionClassName(e) + ": " + e.what());
  } catch (...) {
    DebugOut("EXCEPTION IN WORKER THREAD: unknown: ");
  }
  Exit();
}

void TThreadEndPoint::Loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> serials;  // registration of each descriptor polled
  while (!Destroying()) {
    fds.clear();
    fds.push_back({FFifoEvent.Fd(), POLLIN, 0});
    fds.push_back({FMessageEvent.Fd(), POLLIN, 0});
    fds.push_back({FControlEvent.Fd(), POLLIN, 0});
    serials.clear();
    for (const TRegistration& r : FRegistrations) {
      fds.push_back({r.Fd, r.Events ? r.Events : short(POLLIN), 0});
      serials.push_back(r.Serial);
    }
    Sleep(fds, -1);
    if (fds[TerminateSlot].revents) FFifoEvent.Consume();
    ServeQueues(fds);
    if (Destroying()) break;
    ServeRegistrations(fds, serials);
  }
}

bool TThreadEndPoint::Sleep(std::vector<pollfd>& Fds, int TimeoutMs) {
  bool busy = FFifo->HasItems() || FFifoFast->HasItems();
  // A stream of messages usually has the next one on its way: look a few more times
  // (a microsecond or two) before paying for a sleep and a wake-up.
  for (int spin = 0; !busy && spin < SpinRounds; ++spin) {
    CpuRelax();
    busy = FFifo->HasItems() || FFifoFast->HasItems();
  }
  if (!busy) {
    // Announce the sleep, then look again: a sender that pushes after this look sees the
    // announcement and writes the eventfd.
    FWaiting.store(true, std::memory_order_seq_cst);
    busy = FFifo->HasItems() || FFifoFast->HasItems() || Destroying();
  }
  if (busy && Fds.size() <= FirstRegistration) {
    // Work is waiting and no descriptor needs a look: no system call at all.
    for (pollfd& fd : Fds) fd.revents = 0;
    return true;
  }
  // With registrations a busy round still polls (without waiting), so that a stream of
  // messages cannot starve the descriptors.
  int ready = PollMs(Fds, busy ? 0 : TimeoutMs);
  FWaiting.store(false, std::memory_order_relaxed);
  return ready > 0 || busy;
}

void TThreadEndPoint::ServeQueues(const std::vector<pollfd>& Fds) {
  // The queues are looked at before the eventfds are read, which keeps a system call off
  // the path from send to delivery. Nothing is lost: every round looks at the queues
  // before it sleeps, whatever the eventfds say.
  if (FFifoFast->HasItems()) RunControlRequests();
  if (FFifo->HasItems()) DrainMessages();
  if (Fds[ControlSlot].revents) FControlEvent.Consume();
  if (Fds[MessageSlot].revents) FMessageEvent.Consume();
}

void TThreadEndPoint::ServeRegistrations(const std::vector<pollfd>& Fds, const std::vector<uint64_t>& Serials) {
  // Control requests and deliveries may add or remove registrations: each ready
  // descriptor is found again by the serial number it was polled for.
  std::vector<std::pair<uint64_t, short>> ready;
  for (std::size_t i = FirstRegistration; i < Fds.size(); ++i)
    if (Fds[i].revents) ready.emplace_back(Serials[i - FirstRegistration], Fds[i].revents);
  for (const auto& [serial, revents] : ready) {
    if (Destroying()) return;
    // Captured by copy under its own name: clang before 16 cannot capture a binding.
    auto it = std::find_if(FRegistrations.begin(), FRegistrations.end(),
                           [wanted = serial](const TRegistration& r) { return r.Serial == wanted; });
    if (it == FRegistrations.end()) continue;
    if (revents & POLLNVAL) {
      // The descriptor was closed while registered: it would wake the loop forever.
      DebugOut(Format("Handle [%d] of endpoint [%s] was closed while registered; dropped", it->Fd, FName));
      DoRemoveHandleMsg(it->Fd);
      continue;
    }
    if (it->Readiness == hrReadCounter) {
      uint64_t counter = 0;
      (void)platform::ReadRetrying(it->Fd, &counter, sizeof counter);
    }
    // The message stays with its registration; a removal during the delivery keeps the
    // message alive until the delivery is over.
    TBaseMessage* message = it->Message.get();
    FDelivering = serial;
    DeliverRegistered(*message);
    FDelivering = 0;
    FRemovedWhileDelivering.reset();
  }
}

void TThreadEndPoint::Exit() noexcept {
  FDestroying.store(true, std::memory_order_release);
  FRegistrations.clear();
  // Requests that came too late release their waiters; their messages are destroyed.
  DiscardQueues();
  try {
    FBus.SetThreadName(FThreadID, "");
  } catch (...) {
  }
  FEnded.store(true, std::memory_order_release);
  FExited.Signal();
}

void TThreadEndPoint::MarkDestroying() {
  TEndPoint::MarkDestroying();
  FFifoEvent.Signal();
}

void TThreadEndPoint::Stop() { Terminate(); }

void TThreadEndPoint::Terminate() {
  if (!FThread.joinable()) return;
  if (OnOwnThread()) RaiseAssertion("An endpoint cannot wait for its own thread");
  if (!HasEnded()) DetachAll();
  MarkDestroying();
  while (platform::WaitForFd(FExited.Fd(), POLLIN, std::chrono::milliseconds(2500)) == 0)
    DebugOut(Format("Waiting for thread to exit: %d", static_cast<int32_t>(FThreadID)));
  FThread.join();
  DiscardQueues();
}

// ---- registered handles ----------------------------------------------------------------------

void TThreadEndPoint::AddHandleAndMsg(int Fd, std::unique_ptr<TBaseMessage> Message, THandleReadiness Readiness,
                                      short Events) {
  SendRegistration(Fd, platform::TFd(), std::move(Message), Readiness, Events);
}

void TThreadEndPoint::AddHandleAndMsg(platform::TFd Fd, std::unique_ptr<TBaseMessage> Message,
                                      THandleReadiness Readiness, short Events) {
  int fd = Fd.Get();
  SendRegistration(fd, std::move(Fd), std::move(Message), Readiness, Events);
}

void TThreadEndPoint::SendRegistration(int Fd, platform::TFd Owned, std::unique_ptr<TBaseMessage> Message,
                                       THandleReadiness Readiness, short Events) {
  if (Fd < 0 || !Message) RaiseAssertion("AddHandleAndMsg: a handle and a message are required");
  if (OnOwnThread()) {
    if (Destroying()) return;  // the message and an owned handle go with this frame
    AddRegistration({Fd, std::move(Owned), std::move(Message), Readiness, Events, 0});
    return;
  }
  auto request = HandleRequest(fmaAddHandleMsg, Fd);
  request->OwnedHandle = std::move(Owned);
  request->Msg = std::move(Message);
  request->Readiness = Readiness;
  request->Events = Events;
  Request(std::move(request), false, false);
}

void TThreadEndPoint::RemoveHandleAndMsg(int Fd) {
  if (OnOwnThread()) {
    DoRemoveHandleMsg(Fd);
    return;
  }
  Request(HandleRequest(fmaRemoveHandleMsg, Fd), false, false);
}

void TThreadEndPoint::DoAddHandleMsg(TFastMessage& Request) {
  if (Destroying()) return;  // the request's destruction destroys the message
  AddRegistration(
      {Request.Handle, std::move(Request.OwnedHandle), std::move(Request.Msg), Request.Readiness, Request.Events, 0});
}

void TThreadEndPoint::AddRegistration(TRegistration Registration) {
  Registration.Serial = FNextSerial++;
  FRegistrations.push_back(std::move(Registration));
}

void TThreadEndPoint::DoRemoveHandleMsg(int Fd) {
  auto it = std::find_if(FRegistrations.begin(), FRegistrations.end(), [Fd](const TRegistration& r) { return r.Fd == Fd; });
  if (it == FRegistrations.end()) return;
  if (it->Serial == FDelivering) FRemovedWhileDelivering = std::move(it->Message);
  // The last entry moves into the freed place.
  if (it != FRegistrations.end() - 1) *it = std::move(FRegistrations.back());
  FRegistrations.pop_back();
}

// ---- alertable waits ------------------------------------------------------------------------

int TThreadEndPoint::WaitAndServe(std::initializer_list<int> Fds, std::chrono::milliseconds Timeout) {
  const bool forever = Timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : Timeout);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({-1, 0, 0});
    fds.push_back({FMessageEvent.Fd(), POLLIN, 0});
    fds.push_back({FControlEvent.Fd(), POLLIN, 0});
    for (int fd : Fds) fds.push_back({fd, POLLIN, 0});
    Sleep(fds, RemainingMs(deadline, forever));
    for (std::size_t i = FirstRegistration; i < fds.size(); ++i)
      if (fds[i].revents) return static_cast<int>(i - FirstRegistration);
    ServeQueues(fds);
    if (!forever && std::chrono::steady_clock::now() >= deadline) return -1;
  }
}

int AlertableWait(std::initializer_list<int> Fds, std::chrono::milliseconds Timeout) {
  if (TThreadEndPoint* worker = CurrentWorkerEndPoint()) return worker->WaitAndServe(Fds, Timeout);
  const bool forever = Timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : Timeout);
  TMessageSystem* bus = MessageSystemOrNull();
  TMainThreadEndpoint* main =
      bus && bus->MainThreadID() == CurrentThreadId() ? bus->MainThreadEndPoint() : nullptr;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (int fd : Fds) fds.push_back({fd, POLLIN, 0});
    if (main) fds.push_back({main->WakeFd(), POLLIN, 0});
    PollMs(fds, RemainingMs(deadline, forever));
    for (std::size_t i = 0; i < Fds.size(); ++i)
      if (fds[i].revents) return static_cast<int>(i);
    if (main && fds.back().revents) main->ProcessQueues();
    if (!forever && std::chrono::steady_clock::now() >= deadline) return -1;
  }
}

void AlertableSleep(std::chrono::milliseconds Duration) { AlertableWait({}, Duration); }

}  // namespace kvt
