// The live count end to end with kvt-scale-sim: each packet reaches the caller as a copy
// of the live count's response, stray trailers are skipped, and the live count ends with
// the stop, an error packet or an unknown header (after which the scale is stopped).
#include "Device/ScaleHandlerTestSupport.h"

namespace kvt::test {
namespace {

// The copies of the live count's response, waited for until there are Count of them.
std::vector<TAnswer> WaitCopies(ScaleHandlerTest& Test, TScaleCaller& Caller, int32_t Tag, std::size_t Count) {
  WaitUntil([&] { return Caller.Tagged(Tag).size() >= Count; }, 5s);
  (void)Test;
  return Caller.Tagged(Tag);
}

class ScaleLiveCount : public ScaleHandlerTest {
protected:
  int32_t StartLive(const std::string& Script) {
    TResponse live = NewResponse();
    const int32_t tag = live->FTag;
    TDI4720::LiveCountStart(std::move(live));
    EXPECT_TRUE(WaitUntil([&] { return Control("status").find("live=yes") != std::string::npos; }, 3s))
        << Control("status");
    // The live start is acknowledged before the script plays: the handler waits for packets.
    EXPECT_TRUE(WaitReady(2s));
    EXPECT_EQ(Control("live " + Script).rfind("OK", 0), 0u);
    return tag;
  }
};

TEST_F(ScaleLiveCount, EachPacketReachesTheCallerUntilTheStop) {
  StartScale();
  const int32_t tag = StartLive(
      R"({"events":[{"delay":5,"packet":"display"},)"
      R"({"delay":5,"packet":"line","type":"Coin","currency":"EUR","denomination":0.50,"count":40,"version":1},)"
      R"({"delay":5,"packet":"ok"},{"delay":5,"packet":"reset"},)"
      R"({"delay":5,"packet":"refbank","reference":1203,"bank":3,"currency":"EUR"}]})");
  const std::vector<TAnswer> copies = WaitCopies(*this, *FCaller, tag, 4);
  ASSERT_EQ(copies.size(), 4u);
  for (const TAnswer& a : copies) EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(copies[0]->Command(), cmdDisplay);
  EXPECT_TRUE(copies[0]->Display().HasOKTrailer());
  EXPECT_EQ(copies[1]->Command(), cmdCountLine);
  const TCountRecord4720Live& line = copies[1]->CountLine();
  EXPECT_EQ(line.Typ, 1);
  EXPECT_EQ(line.Currency(), "EUR");
  EXPECT_EQ(line.DenomValue.Value(), 50u);
  EXPECT_EQ(line.Count.Value(), 40u);
  EXPECT_EQ(copies[2]->Command(), cmdClearCurrentCount);
  EXPECT_EQ(copies[3]->Command(), cmdRefBank);
  EXPECT_EQ(copies[3]->RefBank().Reference.Value(), 1203u);
  EXPECT_EQ(copies[3]->RefBank().Bank.Value(), 3u);
  EXPECT_EQ(copies[3]->RefBank().Currency(), "EUR");

  // Only the stop is accepted while the live count runs.
  EXPECT_EQ(TDI4720::GetState(), msReady);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedWrongState);
  TAnswer stop = Run(TDI4720::LiveCountStop);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->State(), csSuccess);
  Settle(100ms);
  EXPECT_EQ(FCaller->Tagged(tag).size(), 4u) << "the live count's own response goes unanswered";
  EXPECT_NE(Control("status").find("live=no"), std::string::npos);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);
}

TEST_F(ScaleLiveCount, AnErrorPacketEndsTheLiveCount) {
  StartScale();
  const int32_t tag = StartLive(R"({"events":[{"delay":5,"packet":"display"},{"delay":5,"packet":"error","code":515}]})");
  const std::vector<TAnswer> answers = WaitCopies(*this, *FCaller, tag, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]->Command(), cmdLiveCountError);
  EXPECT_EQ(answers[1]->State(), csFailedOnDevice) << "a device error is a failure";
  EXPECT_EQ(answers[1]->Data(), (std::vector<uint8_t>{0x03, 0x02})) << "error bytes in the order received";
  EXPECT_TRUE(WaitUntil([&] { return Logged("LiveCountError: 0203"); }, 1s));
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess) << "the handler is idle again";
}

TEST_F(ScaleLiveCount, StrayTrailersAreSkippedAndAnUnknownHeaderStopsTheScale) {
  StartScale();
  Control("fault stray-trailers cmd=packet count=2");
  Control("fault unknown-live-header cmd=packet skip=2 count=1");
  const int32_t tag = StartLive(R"({"events":[{"delay":5,"packet":"display"},{"delay":5,"packet":"display"},)"
                                R"({"delay":30,"packet":"display"}]})");
  const std::vector<TAnswer> answers = WaitCopies(*this, *FCaller, tag, 3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]->Command(), cmdDisplay);
  EXPECT_EQ(answers[1]->Command(), cmdDisplay);
  // The scale would stream on: the live count fails and the scale is told to stop.
  EXPECT_EQ(answers[2]->State(), csFailedOnDevice);
  EXPECT_EQ(answers[2]->Command(), cmdLiveCountStart) << "the end is not taken for one more display packet";
  EXPECT_TRUE(Logged("Underflow"));
  EXPECT_TRUE(WaitUntil([&] { return Control("status").find("live=no") != std::string::npos; }, 2s));
  EXPECT_TRUE(WaitReady(2s));
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);
}

}  // namespace
}  // namespace kvt::test
