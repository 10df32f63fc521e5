#pragma once
// Worker endpoints: one std::thread each, running one poll() loop over
//   - the termination eventfd (MarkDestroying),
//   - the message queue's eventfd and the control queue's eventfd (written only while
//     the thread may be asleep, once per empty-to-non-empty transition),
//   - the file descriptors registered with AddHandleAndMsg.
// The thread carries out control requests first, then delivers the queued messages,
// then the messages of the registered descriptors that became ready.

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MessageSystem/UnitMessageSystem.h"
#include "Platform/UnitFileDescriptor.h"

namespace kvt {

class TThreadEndPoint : public TEndPoint {
public:
  // Starts the thread, named after the endpoint.
  TThreadEndPoint(TMessageSystem& Bus, std::string Name);
  ~TThreadEndPoint() override;

  void MarkDestroying() override;
  void Stop() override;
  // Sets FDestroying, detaches all handlers, wakes the thread and waits for it to end
  // ("Waiting for thread to exit: %d" every 2500 ms), then drops what is still queued.
  void Terminate();
  bool HasEnded() const noexcept { return FEnded.load(std::memory_order_acquire); }

  void AddHandleAndMsg(int Fd, std::unique_ptr<TBaseMessage> Message, THandleReadiness Readiness = hrReadCounter,
                       short Events = 0) override;
  void AddHandleAndMsg(platform::TFd Fd, std::unique_ptr<TBaseMessage> Message,
                       THandleReadiness Readiness = hrReadCounter, short Events = 0) override;
  void RemoveHandleAndMsg(int Fd) override;
  void SetPriority(int Priority) override;

  // Used by AlertableWait on this endpoint's thread.
  int WaitAndServe(std::initializer_list<int> Fds, std::chrono::milliseconds Timeout);

protected:
  void DoAddHandleMsg(TFastMessage& Request) override;
  void DoRemoveHandleMsg(int Fd) override;
  int ExitedFd() const noexcept override { return FExited.Fd(); }

private:
  struct TRegistration {
    int Fd;
    platform::TFd Owned;
    std::unique_ptr<TBaseMessage> Message;
    THandleReadiness Readiness;
    short Events;
    uint64_t Serial;
  };

  void Run();
  void Loop();
  void Exit() noexcept;
  bool Sleep(std::vector<pollfd>& Fds, int TimeoutMs);
  void ServeQueues(const std::vector<pollfd>& Fds);
  void ServeRegistrations(const std::vector<pollfd>& Fds, const std::vector<uint64_t>& Serials);
  void AddRegistration(TRegistration Registration);
  void SendRegistration(int Fd, platform::TFd Owned, std::unique_ptr<TBaseMessage> Message,
                        THandleReadiness Readiness, short Events);

  platform::TEventFd FFifoEvent;    // wakes the thread for termination
  platform::TEventFd FMessageEvent;
  platform::TEventFd FControlEvent;
  platform::TEventFd FExited;       // signalled as the thread ends
  std::atomic<bool> FWaiting{false};
  std::atomic<bool> FEnded{false};
  std::vector<TRegistration> FRegistrations;  // FEvents / FEventMessages
  uint64_t FNextSerial = 1;
  uint64_t FDelivering = 0;                          // serial of the registration being delivered
  std::unique_ptr<TBaseMessage> FRemovedWhileDelivering;
  std::thread FThread;
  std::atomic<bool> FStarted{false};
};

// The endpoint whose thread is the calling thread (worker endpoints only), or null.
TThreadEndPoint* CurrentWorkerEndPoint() noexcept;

}  // namespace kvt
