// Exception reports: one report per exception our code throws, with its class chain,
// message and the stack from the throwing function on; no report for a throw while a
// report is being built, for ignored classes, for throws outside our code or on the
// logger's thread; system faults in a child process end it by their signal after their
// report reached the log file.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "DataSet/UnitDateTime.h"
#include "MessageSystem/ExceptionReportTestSupport.h"
#include "MessageSystem/UnitMessageExceptionFaults.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitSymbols.h"

namespace kvt {
namespace {

using test::ReportLines;
using test::TExceptionReportTest;

class EReportTestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
class EIgnoredTestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
class EIgnoredTestChild : public EIgnoredTestError {
public:
  using EIgnoredTestError::EIgnoredTestError;
};

[[gnu::noinline]] void ThrowReportTestError() { throw EReportTestError("report test"); }

[[gnu::noinline]] int ReadOutOfRange() {
  std::vector<int> values(2);
  return values.at(5);
}

struct TThrowCase {
  const char* Name;
  std::function<void()> Throw;
  const char* Information;
  const char* Message;
  const char* Raise;  // the symbol text of the raise holds it
};

TEST_F(TExceptionReportTest, EachThrowIsReportedOnceWithClassChainMessageAndStack) {
  const TThrowCase cases[] = {
      {"conversion error of the dataset library", [] { EncodeDate(2024, 13, 1); },
       "EConvertError <- std::runtime_error <- std::exception", "Invalid argument to date encode",
       "\tUnitDateTime.EncodeDate in UnitDateTime.cpp:"},
      {"standard exception of our own code", [] { ThrowReportTestError(); },
       "(anonymous namespace)::EReportTestError <- std::runtime_error <- std::exception", "report test",
       "ThrowReportTestError in TestExceptionReports.cpp:"},
      {"raised by the standard library for our call", [] { ReadOutOfRange(); },
       "std::out_of_range <- std::logic_error <- std::exception", nullptr, "\tlibstdc++"},
      {"not a class", [] { throw 42; }, "int", "", "TestBody"},
  };
  std::size_t before = 0;
  for (const TThrowCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_ANY_THROW(c.Throw());
    const auto reports = Sink.Reports();
    ASSERT_EQ(reports.size(), before + 1);
    before = reports.size();
    const auto lines = ReportLines(reports.back());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Exception Code:        [C++: Exception]");
    EXPECT_EQ(lines[1], "Exception Information: [" + std::string(c.Information) + "]");
    if (c.Message) {
      EXPECT_EQ(lines[2], "Exception message:     [" + std::string(c.Message) + "]");
    }
    // The raise, then the frames that called it: the test body among them, with its file.
    EXPECT_NE(lines[3].find(c.Raise), std::string::npos) << lines[3];
    EXPECT_TRUE(lines[3].starts_with("$")) << lines[3];
    EXPECT_EQ(lines[3].find('\t'), 17u) << "16 hexadecimal digits: " << lines[3];
    bool bodySeen = false;
    for (std::size_t i = 4; i < lines.size(); ++i)
      bodySeen |= lines[i].find("TestBody in TestExceptionReports.cpp:") != std::string::npos;
    EXPECT_TRUE(bodySeen) << reports.back();
  }
}

TEST_F(TExceptionReportTest, ThrowWhileReportIsBuiltGivesNoSecondReport) {
  // The sink fails once, while it takes the first report: that throw happens inside the
  // report and must neither be reported nor stop the first exception.
  struct TFailingSink : test::TReportSink {
    bool Failed = false;
    void Write(TLogCategory C, TLogLevel L, std::string_view Text, std::string_view M, std::string_view F) override {
      TReportSink::Write(C, L, Text, M, F);
      if (!Failed) {
        Failed = true;
        throw EReportTestError("sink failed");
      }
    }
  } failing;
  SetLogSink(&failing);
  EXPECT_THROW(ThrowReportTestError(), EReportTestError);
  const auto reports = failing.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("[report test]"), std::string::npos);
  // The next exception is reported again.
  EXPECT_THROW(ThrowReportTestError(), EReportTestError);
  EXPECT_EQ(failing.Reports().size(), 2u);
  SetLogSink(&Sink);
}

TEST_F(TExceptionReportTest, SilentCases) {
  IgnoreExceptionClass(typeid(EIgnoredTestError));
  IgnoreExceptionClass(typeid(EIgnoredTestError));
  EXPECT_THROW(throw EIgnoredTestError("ignored"), EIgnoredTestError);
  EXPECT_THROW(throw EIgnoredTestChild("ignored by its ancestor"), EIgnoredTestError);

  // On the logger's thread nothing is reported (its report would be a log line to itself).
  std::thread logger([] {
    pthread_setname_np(pthread_self(), "LOGGING");
    EXPECT_THROW(ThrowReportTestError(), EReportTestError);
  });
  logger.join();

  // A throw whose raise lies in a library that is neither ours nor the C++ runtime (as the
  // database engine's internal exceptions): stands in for the hook with such an address.
  EReportTestError foreign("foreign");
  void* inLibc = static_cast<char*>(dlsym(RTLD_DEFAULT, "getpid")) + 1;
  detail::ReportThrow(&foreign, &typeid(foreign), inLibc);

  // Switched off: nothing.
  TExceptionHandler::Uninstall();
  EXPECT_THROW(ThrowReportTestError(), EReportTestError);
  TExceptionHandler::Install();

  EXPECT_TRUE(Sink.Reports().empty());
  EXPECT_THROW(ThrowReportTestError(), EReportTestError);
  EXPECT_EQ(Sink.Reports().size(), 1u);
}

[[gnu::noinline]] int SymbolTarget(int Value) { return Value * Value + 3; }

TEST(ExceptionSymbols, GetSymbolAndGetAddressNameOurFunctionsAndOnlyTheModuleElsewhere) {
  const auto address = reinterpret_cast<uintptr_t>(&SymbolTarget);
  const std::string text = GetSymbol(address);
  const std::string module = std::filesystem::path(ExecutablePath()).filename();
  EXPECT_TRUE(text.starts_with("$")) << text;
  EXPECT_NE(text.find("\t" + module + "\tTestExceptionReports.SymbolTarget in TestExceptionReports.cpp:"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("(+$"), std::string::npos) << "the function's first byte: " << text;
  EXPECT_NE(GetSymbol(address + 1).find("(+$1)"), std::string::npos);

  std::string unit, function;
  ASSERT_TRUE(GetAddress(address, unit, function));
  EXPECT_EQ(unit, "TestExceptionReports");
  EXPECT_EQ(function, "SymbolTarget");

  // No module there: the address and two tabs, and no names.
  EXPECT_EQ(GetSymbol(0x10), "$0000000000000010\t\t");
  EXPECT_FALSE(GetAddress(0x10, unit, function));
  // A library without debug information: its dynamic symbol. Where the distribution's
  // debug file of the C library is installed (libc6-dbg), that file names it, as kvt-dbgsym's
  // files name our programs' functions.
  void* getpidAddress = dlsym(RTLD_DEFAULT, "getpid");
  const std::string inLibc = GetSymbol(reinterpret_cast<uintptr_t>(getpidAddress) + 2);
  EXPECT_NE(inLibc.find("\tlibc.so.6\t"), std::string::npos) << inLibc;
  Dl_info library{};
  ASSERT_TRUE(dladdr(getpidAddress, &library));
  if (std::filesystem::exists(BuildIdDebugFile(ModuleBuildId(library.dli_fname))))
    EXPECT_NE(inLibc.find("getpid in "), std::string::npos) << inLibc;
  else
    EXPECT_TRUE(inLibc.ends_with("getpid\t + $2")) << inLibc;
}

// ---- system faults ---------------------------------------------------------------------

[[gnu::noinline, gnu::no_sanitize("undefined")]] void DivideByZero() {
  volatile int zero = 0, dividend = 7;
  volatile int result = dividend / zero;
  (void)result;
}

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void WriteToAddressZero() {
  int* volatile target = nullptr;
  *target = 1;
}

class ExceptionFaults : public ::testing::Test {
protected:
  static void FaultInChild(const std::string& LogBase, void (*Fault)()) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    TExceptionHandler::Install();
    TExceptionHandler::SetFaultLogFile(LogBase, ".log");
    Fault();
  }

  void SetUp() override {
    FDirectory = std::filesystem::temp_directory_path() /
                 ("kvt-faults-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(FDirectory);
    std::filesystem::create_directories(FDirectory);
  }
  void TearDown() override { std::filesystem::remove_all(FDirectory); }

  // Runs Fault in a child process with reports on; the child's log file afterwards.
  std::string RunChild(void (*Fault)(), int Signal, const char* StderrPattern) {
    const std::string base = (FDirectory / "crash").string();
    EXPECT_EXIT(FaultInChild(base, Fault), ::testing::KilledBySignal(Signal), StderrPattern);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(FDirectory)) {
      std::ifstream file(entry.path(), std::ios::binary);
      text += std::string(std::istreambuf_iterator<char>(file), {});
    }
    return text;
  }

  std::filesystem::path FDirectory;
};

TEST_F(ExceptionFaults, IntegerDivisionByZeroIsReportedAndEndsTheChildBySigfpe) {
  const std::string log = RunChild(&DivideByZero, SIGFPE, "System: Integer divide by zero");
  EXPECT_NE(log.find("\t==ERROR==\tMINIMAL\tException Code:        [System: Integer divide by zero]\t"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tException Information: [Parameters:]\t"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("\r\n")) << "records as the file logger writes them";
  const std::string module = std::filesystem::path(ExecutablePath()).filename();
  EXPECT_NE(log.find("\t" + module + "\t+$"), std::string::npos) << "frames name the module and offset: " << log;
}

TEST_F(ExceptionFaults, WriteToAddressZeroIsReportedAsWriteAccessAndEndsTheChildBySigsegv) {
  const std::string log = RunChild(&WriteToAddressZero, SIGSEGV, "Write access of address 0000000000000000");
  EXPECT_NE(log.find("[System: Access Violation]"), std::string::npos) << log;
  EXPECT_NE(log.find("Exception Information: [Write access of address 0000000000000000]"), std::string::npos) << log;
}

TEST(ExceptionFaultNames, SignalsAndCodesGiveTheSystemNames) {
  struct TCase {
    int Signal, Code;
    uint64_t Error;
    uintptr_t Address, StackPointer;
    const char* Name;
    bool Access, Write;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 4, 0x1000, 0x7fff0000, "System: Access Violation", true, false},
      {SIGSEGV, SEGV_ACCERR, 6, 0x1000, 0x7fff0000, "System: Access Violation", true, true},
      {SIGSEGV, SEGV_MAPERR, 6, 0x7ffeff00, 0x7fff0000, "System: Stack overflow", true, true},
      {SIGBUS, BUS_ADRERR, 4, 0x2000, 0x7fff0000, "System: Bus error", true, false},
      {SIGFPE, FPE_INTDIV, 0, 0, 0, "System: Integer divide by zero", false, false},
      {SIGFPE, FPE_FLTDIV, 0, 0, 0, "System: Float divide by zero", false, false},
      {SIGFPE, FPE_FLTSUB, 0, 0, 0, "System: Array bounds exceeded", false, false},
      {SIGILL, ILL_PRVOPC, 0, 0, 0, "System: Privileged Instruction", false, false},
      {SIGILL, ILL_ILLOPC, 0, 0, 0, "System: Illegal Instruction", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto fault = detail::DescribeFault(c.Signal, c.Code, c.Address, c.Error, c.StackPointer);
    EXPECT_STREQ(fault.Code, c.Name);
    EXPECT_EQ(fault.AccessFault, c.Access);
    if (c.Access) {
      EXPECT_EQ(fault.Write, c.Write);
    }
  }
}

}  // namespace
}  // namespace kvt
