// Fuzz target for the binary dataset stream: whatever the bytes, loading either fails
// with an exception or gives a dataset that saves and loads again to the same bytes.
// Loading in place and through a 1024-byte read-ahead buffer (every value may cross a
// buffer boundary) must agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DataSet/UnitDataSetIO.h"

namespace {

using namespace kvt;

struct TOutcome {
  std::vector<uint8_t> Saved;  // the dataset saved again, when loading succeeded
  std::string Error;           // the error text, when it failed
};

template <class F>
TOutcome Attempt(F&& load) {
  TOutcome outcome;
  try {
    IMemDataSet ds = load();
    if (!ds) std::abort();  // only the quiet option may give no dataset
    outcome.Saved = SaveDataSetToBytes(ds);
  } catch (const std::exception& e) {
    outcome.Error = e.what();
    if (outcome.Error.empty()) outcome.Error = "(empty message)";
  }
  return outcome;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "dataset_stream: %s\n", what);
    std::abort();
  }
}

void RoundTrip(const std::vector<uint8_t>& saved) {
  const TOutcome again = Attempt([&] { return LoadDataSetFromBytes(saved); });
  Check(again.Error.empty(), "a saved dataset does not load");
  Check(again.Saved == saved, "saving a reloaded dataset gives other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data, size);
  const TOutcome direct = Attempt([&] { return LoadDataSetFromBytes(bytes); });
  const TOutcome buffered = Attempt([&] {
    TReadOnlyExternalBufferStream source(bytes);
    TReadOnlyBufferStream stream(source, 1024);
    return LoadDataSetFromStream(&stream);
  });
  Check(direct.Error == buffered.Error, "loading in place and through a buffer fail differently");
  Check(direct.Saved == buffered.Saved, "loading in place and through a buffer give other datasets");
  if (direct.Error.empty()) RoundTrip(direct.Saved);

  const TOutcome shaped = Attempt(
      [&] { return LoadDataSetFromBytes(bytes, dsioLoadUnDouble | dsioLoadMakeIndexStatic | dsioLoadCollateNatural); });
  if (shaped.Error.empty()) RoundTrip(shaped.Saved);
  Check(!(direct.Error.empty() && !shaped.Error.empty()), "a stream that loads fails with static indexes");
  Check(LoadDataSetFromBytes(bytes, dsioLoadQuiet).get() == nullptr || direct.Error.empty(),
        "the quiet option gives a dataset where loading fails");
  return 0;
}
