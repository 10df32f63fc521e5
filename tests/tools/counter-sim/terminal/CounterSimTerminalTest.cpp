// kvt-counter-sim end to end: its declaration as a USB-serial adapter, and its printouts
// as they arrive on the pseudo-terminal.
#include "CounterReport.h"
#include "tools/counter-sim/ReportReader.h"
#include "tools/scale-sim/SimHarness.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kvt::simtest {
namespace {

namespace fs = std::filesystem;
using sim::counter::ModelName;
using sim::counter::RenderReport;
using sim::counter::SampleReport;

// Five seconds for each control reply, event and terminal read.
const milliseconds kTimeout{5000};

// What the terminal should carry for a model's sample report: the rendered lines joined, each with
// its own line end.
std::string Printout(sim::counter::TCounterModel model) {
  std::string text;
  for (const std::string& line : RenderReport(SampleReport(model)).lines) text += line;
  return text;
}

// Prints by control command and gives the bytes that arrived on the terminal.
std::string Print(TSimSession& session, const std::string& arguments) {
  // The reply reads "OK <n>", with n the number of bytes the print will send. The "printed <n>"
  // event then says they have all gone out, so reading exactly n bytes neither stops short nor
  // waits for more.
  std::string reply = session.Control().Command("print " + arguments);
  EXPECT_EQ(reply.substr(0, 3), "OK ") << reply;
  // After a failed reply, the empty result makes the caller's read-back fail instead of stoul
  // throwing.
  if (reply.substr(0, 3) != "OK ") return {};
  std::size_t bytes = std::stoul(reply.substr(3));
  EXPECT_EQ(session.Control().WaitEvent("printed", kTimeout), "printed " + std::to_string(bytes));
  return Text(session.Terminal().Read(bytes, kTimeout));
}

std::vector<TReadResult> Read(const std::string& bytes) {
  TReportReader reader;
  reader.Feed(bytes);
  reader.Finish();
  return reader.Results();
}

TEST(CounterSim, DeclaresItselfAsAProlificAdapterAndTidiesUp) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast"});
  auto files = Declarations(session.PortsDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(DeclarationValue(files[0], "path"), session.Path());
  // 067B and 2303 are the vendor and product ids the test expects in the declaration file.
  EXPECT_EQ(DeclarationValue(files[0], "vid"), "067B");
  EXPECT_EQ(DeclarationValue(files[0], "pid"), "2303");
  EXPECT_NE(DeclarationValue(files[0], "manufacturer").value_or("").find("Prolific"), std::string::npos);
  // After SIGTERM the simulator must exit with 0 and remove its declaration file.
  EXPECT_EQ(session.Process().Stop(SIGTERM), 0);
  EXPECT_TRUE(Declarations(session.PortsDir()).empty());
}

TEST(CounterSim, PrintsEachModelsReportOnTheTerminal) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast"});
  for (auto model : {sim::counter::cm736R, sim::counter::cm3680, sim::counter::cm3390, sim::counter::cm3170, sim::counter::cm3590}) {
    std::string name(ModelName(model));
    SCOPED_TRACE(name);
    std::string bytes = Print(session, name);
    // One session prints all five models in turn, so each print must leave no stray bytes behind
    // for the next.
    EXPECT_EQ(bytes, Printout(model));
    auto results = Read(bytes);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source, name);
  }
}

TEST(CounterSim, PrintsDescriptionsWithTheirVariations) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast"});
  std::string file = std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-3680.json";
  auto plain = Read(Print(session, file));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].serials.size(), 4u);
  // Variations follow the description as words; a wrong total with no serial lines is not
  // delivered at all.
  EXPECT_TRUE(Read(Print(session, file + " wrong-total no-serials")).empty());
  auto euro = Read(Print(session, R"({"model": "3590", "lines": [{"denomination": 20, "count": 3}], "euro": true})"));
  ASSERT_EQ(euro.size(), 1u);
  EXPECT_EQ(euro[0].currency, "EUR");
  // Denomination 20 becomes 2000 hundredths, and 3 of them give 6000.
  EXPECT_EQ(euro[0].rows, (std::vector<TReadRow>{{2000, 3, 6000}}));
  // An unknown variation word is refused with ERR.
  EXPECT_EQ(session.Control().Command("print 3590 sideways").substr(0, 4), "ERR ");
}

TEST(CounterSim, SplitLinesArriveInSeveralWrites) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast", "--split"});
  EXPECT_EQ(session.Control().Command("print 736-R split").substr(0, 3), "OK ");
  std::string all;
  bool midLine = false;  // a read that ends inside a line: the halves came apart
  // The first read waits the full time-out for the print to start. Later reads stop after 300 ms
  // of quiet, and an empty read ends the loop.
  for (std::string part = Text(session.Terminal().ReadOnce(kTimeout)); !part.empty();
       part = Text(session.Terminal().ReadOnce(milliseconds(300)))) {
    midLine |= part.back() != '\n';
    all += part;
  }
  EXPECT_TRUE(midLine);
  EXPECT_EQ(all, Printout(sim::counter::cm736R));
}

TEST(CounterSim, NoiseWithoutLineFeedsPrecedesTheReport) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast"});
  std::string bytes = Print(session, "736-R noise");
  // The noise stands at the very start, yet the reader still finds the 736-R printout after it.
  EXPECT_EQ(bytes.substr(0, sim::counter::kPrinterNoise.size()), sim::counter::kPrinterNoise);
  auto results = Read(bytes);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source, "736-R");
}

TEST(CounterSim, PrintsAtStartAndExitsWhenDone) {
  // --print sends the 3390 report without a control command; --exit-when-done makes the process
  // end with 0 and remove its declaration.
  TSimSession session(KVT_COUNTER_SIM, {"--fast", "--model", "3390", "--print", "--exit-when-done"});
  std::string expected = Printout(sim::counter::cm3390);
  EXPECT_EQ(Text(session.Terminal().Read(expected.size(), kTimeout)), expected);
  EXPECT_EQ(session.Process().WaitExit(kTimeout), 0);
  EXPECT_TRUE(Declarations(session.PortsDir()).empty());
}

TEST(CounterSim, UnplugAndPlugFollowTheControlCommands) {
  TSimSession session(KVT_COUNTER_SIM, {"--fast"});
  EXPECT_EQ(session.Control().Command("unplug"), "OK");
  // Unplugging hangs up the terminal and removes the declaration file.
  EXPECT_TRUE(session.Terminal().WaitHangup(kTimeout));
  EXPECT_TRUE(Declarations(session.PortsDir()).empty());
  std::string reply = session.Control().Command("plug");
  // Plugging back in prints the new device path on stdout; the reply repeats it, and it must
  // differ from the first path.
  auto printed = session.Process().ReadLine(kTimeout);
  ASSERT_TRUE(printed);
  EXPECT_EQ(reply, "OK " + *printed);
  EXPECT_NE(*printed, session.Path());
  EXPECT_EQ(Declarations(session.PortsDir()).size(), 1u);
}

}  // namespace
}  // namespace kvt::simtest
