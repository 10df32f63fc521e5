// Weight-table images: LoadFromImage + ToBytes round trips per second, for the simulator's
// 4720 table (27 denominations, 65 package entries) and for the largest coin table a 4720
// holds (428 coins with a roll and a bag each, 856 package entries up to 0x7FF0;
// KVT_BENCH_SMOKE=1: 100 coins). No peer does this work: the plain copy of the 32768-byte
// image beside it is a floor (no round trip can be faster), not a peer, and its ratio is
// no performance claim.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "DataSet/UnitDataSetIO.h"
#include "Device/Scale/UnitDI4720HandlerDenom.h"

namespace {

using namespace kvt;

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }

const std::vector<uint8_t>& SimulatorImage() {
  static const std::vector<uint8_t> image =
      ReadFileToBytes(std::string(KVT_SOURCE_DIR) + "/resources/sim/weight-table-4720.bin");
  return image;
}

// Coins of many currencies, each with a roll and a bag.
const std::vector<uint8_t>& FullImage() {
  static const std::vector<uint8_t> image = [] {
    const int count = Smoke() ? 100 : 428;
    IMemDataSet ds = TDenom4720::CreateDataset();
    for (int i = 0; i < count; ++i) {
      const char currency[] = {char('A' + i / 144 % 26), char('A' + i / 144 / 26), 'X', 0};
      const auto code = static_cast<uint8_t>((i % 144) / 9 << 4 | ((i % 9) + 1));
      auto* d = static_cast<TDenom4720*>(ds->AddRecord({TDenom4720::MakeKey(1, true, currency, code)}));
      d->SetFields({5.0 + i * 0.001, 0.05, 5.02, 0.055, 5.1, 0.05, 5.12, 0.055}, 1);
      for (int kind : {250, 251}) {
        d->SetPackageContent1(kind, 40);
        d->SetPackageContent2(kind, 40);
        d->SetPackageWeight1(kind, 1.8);
        d->SetPackageWeight2(kind, 1.8);
      }
    }
    return TDenom4720::ToBytes(ds, EncodeDateTime(2024, 3, 15, 9, 0, 0), 4720);
  }();
  return image;
}

void RoundTrip(benchmark::State& State, const std::vector<uint8_t>& Image) {
  for (auto _ : State) {
    IMemDataSet ds = TDenom4720::LoadFromImage(Image);
    std::vector<uint8_t> bytes = TDenom4720::ToBytes(ds, ds->GetTimestamp(), 4720);
    benchmark::DoNotOptimize(bytes.data());
    if (bytes != Image) State.SkipWithError("round trip changed the image");
  }
  State.counters["round_trips/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Image.size()));
}

void BM_RoundTripSimulatorTable(benchmark::State& State) { RoundTrip(State, SimulatorImage()); }
void BM_RoundTripFullTable(benchmark::State& State) { RoundTrip(State, FullImage()); }

// Peer: copying the image, the least a round trip can cost.
void BM_FloorMemcpyImage(benchmark::State& State) {
  const std::vector<uint8_t>& image = SimulatorImage();
  std::vector<uint8_t> copy(image.size());
  for (auto _ : State) {
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  State.counters["round_trips/s"] = benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(image.size()));
  State.SetLabel("floor, not a peer: a copy does none of the work");
}

// The two halves of a round trip on the simulator's table.
void BM_LoadFromImage(benchmark::State& State) {
  for (auto _ : State) benchmark::DoNotOptimize(TDenom4720::LoadFromImage(SimulatorImage()).get());
}
void BM_ToBytes(benchmark::State& State) {
  IMemDataSet ds = TDenom4720::LoadFromImage(SimulatorImage());
  for (auto _ : State) benchmark::DoNotOptimize(TDenom4720::ToBytes(ds, ds->GetTimestamp(), 4720).data());
}

BENCHMARK(BM_RoundTripSimulatorTable);
BENCHMARK(BM_RoundTripFullTable);
BENCHMARK(BM_FloorMemcpyImage);
BENCHMARK(BM_LoadFromImage);
BENCHMARK(BM_ToBytes);

}  // namespace

BENCHMARK_MAIN();
