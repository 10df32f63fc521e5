// Messages to a GUI component on the main thread, side by side with Qt's own way of
// running code on the GUI thread:
//   Router       the bus to the main endpoint (woken through the Qt event loop), the GUI
//                router, the component's processing operation
//   MainHandler  the bus to a plain handler on the main endpoint (what the router adds)
//   QtQueued     QMetaObject::invokeMethod with Qt::QueuedConnection on a QObject living on
//                the GUI thread, the functor carrying the same heap-allocated message
// Every variant hands over one heap message per call and destroys it after processing.
//   .../Worker   sent by another thread (the usual case: scale answers, timer pings)
//   .../Main     sent by the GUI thread itself
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <cstdlib>
#include <memory>
#include <thread>

#include "MessageSystem/UnitMessageGUI.h"
#include "MessageSystem/UnitMessageSystemQt.h"

namespace kvt {
namespace {

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int64_t MessagesPerRound() { return Smoke() ? 2000 : 200000; }

class TGuiBenchMessage : public TBaseMessage {
  KVT_MESSAGE(TGuiBenchMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
  int64_t FPayload = 0;
};

// Counts what arrives and ends the round's event loop at the last message.
struct TRoundSink {
  int64_t Processed = 0;
  int64_t Target = 0;
  int64_t Sum = 0;
  QEventLoop* Loop = nullptr;
  void Take(const TGuiBenchMessage& M) {
    Sum += M.FPayload;
    if (++Processed == Target) Loop->quit();
  }
};

class TBenchFrame : public TGUIMessageTarget {
public:
  explicit TBenchFrame(TRoundSink& Sink) : FSink(Sink) { KVT_PROCESS(GuiBenchMessage); }
  void ProcessGuiBenchMessage(TGuiBenchMessage& M) { FSink.Take(M); }

private:
  TRoundSink& FSink;
};

class TBenchHandler : public TMessageHandler {
public:
  explicit TBenchHandler(TRoundSink& Sink) : FSink(Sink) { KVT_PROCESS(GuiBenchMessage); }
  void ProcessGuiBenchMessage(TGuiBenchMessage& M) { FSink.Take(M); }

private:
  TRoundSink& FSink;
};

enum TSender { sWorker, sMain };

// One round: Send(n) is called n times from the sender; the GUI thread runs its event
// loop until the last message was processed.
template <class SendOne>
void RunRounds(benchmark::State& State, TRoundSink& Sink, SendOne Send) {
  const int64_t n = MessagesPerRound();
  const auto sender = static_cast<TSender>(State.range(0));
  for (auto _ : State) {
    QEventLoop loop;
    Sink = TRoundSink{0, n, 0, &loop};
    if (sender == sWorker) {
      std::thread producer([&] {
        for (int64_t i = 0; i < n; ++i) Send(i);
      });
      loop.exec();
      producer.join();
    } else {
      for (int64_t i = 0; i < n; ++i) Send(i);
      loop.exec();
    }
    benchmark::DoNotOptimize(Sink.Sum);
  }
  State.SetItemsProcessed(State.iterations() * n);
}

std::unique_ptr<TGuiBenchMessage> Message(const TGUID& Receiver, int64_t Payload) {
  auto m = std::make_unique<TGuiBenchMessage>(Receiver);
  m->FPayload = Payload;
  return m;
}

void Router(benchmark::State& State) {
  TRoundSink sink;
  TBenchFrame frame(sink);
  const TGUID id = GUIHandler()->AttachComponent(frame);
  RunRounds(State, sink, [&](int64_t i) { MessageSystem().Send(Message(id, i)); });
  GUIHandler()->DetachComponent(frame);
}

void MainHandler(benchmark::State& State) {
  TRoundSink sink;
  auto handler = TMessageHandler::CreateAndAttach<TBenchHandler>(static_cast<TEndPoint*>(nullptr), sink);
  const TGUID id = handler->GetID();
  RunRounds(State, sink, [&](int64_t i) { MessageSystem().Send(Message(id, i)); });
  handler->Detach();
}

void QtQueued(benchmark::State& State) {
  TRoundSink sink;
  QObject receiver;  // lives on the GUI thread
  RunRounds(State, sink, [&](int64_t i) {
    TGuiBenchMessage* m = Message(TGUID{}, i).release();
    QMetaObject::invokeMethod(
        &receiver,
        [&sink, m] {
          std::unique_ptr<TGuiBenchMessage> owned(m);
          sink.Take(*owned);
        },
        Qt::QueuedConnection);
  });
}

void SenderArgs(benchmark::internal::Benchmark* B) {
  B->ArgName("sender")->Arg(sWorker)->Arg(sMain)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Router)->Apply(SenderArgs);
BENCHMARK(MainHandler)->Apply(SenderArgs);
BENCHMARK(QtQueued)->Apply(SenderArgs);

}  // namespace
}  // namespace kvt

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  QCoreApplication app(argc, argv);
  {
    kvt::TMessageSystem bus;
    kvt::TMainThreadQtDriver driver(*bus.MainThreadEndPoint());
    kvt::StartGUIRouting();
    benchmark::RunSpecifiedBenchmarks();
    kvt::StopGUIRouting();
    bus.ShutDown();
  }
  benchmark::Shutdown();
  return 0;
}
