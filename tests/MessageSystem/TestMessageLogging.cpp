// The file logger, started through TFramework as a program starts it: the line format
// byte for byte, hourly files, the flush rules, per-thread levels, the ".log" marker and
// the ".ini" parameter, the retention of old files, and what happens when the log file
// cannot be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "DataSet/UnitStreams.h"
#include "MessageSystem/UnitFramework.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects every debug output line through the hook. The mutex guards the list, since the hook may
// run on another thread while the test reads it.
std::mutex GDebugLock;
std::vector<std::string> GDebugLines;

void KeepDebugLine(std::string_view Line) {
  std::lock_guard lock(GDebugLock);
  GDebugLines.emplace_back(Line);
}

bool DebugSaid(std::string_view Text) {
  std::lock_guard lock(GDebugLock);
  for (const std::string& line : GDebugLines)
    if (line.find(Text) != std::string::npos) return true;
  return false;
}

// A local date and time as a file time.
int64_t LocalFileTime(int Year, int Month, int Day, int Hour, int Minute, int Second, int Milli) {
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  tm.tm_isdst = -1;
  return UnixToFileTime(std::mktime(&tm)) + Milli * TicksPerMillisecond;
}

std::string ReadFile(const fs::path& Path) {
  // Read in binary mode, so the CR LF that starts each record survives.
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One record as the log writes it.
std::string Record(std::string_view Date, std::string_view Time, std::string_view Thread, std::string_view Category,
                   std::string_view Level, std::string_view Text, std::string_view Unit, std::string_view Function) {
  // Each record begins with CR LF, and seven columns are each followed by a tab, with the function
  // last and no tab after it. For example, date "2024-03-05" and time "10:00:00.000" start the
  // record as "\r\n2024-03-05\t10:00:00.000\t".
  std::string line = "\r\n";
  for (std::string_view part : {Date, Time, Thread, Category, Level, Text, Unit}) line.append(part).append(1, '\t');
  return line.append(Function);
}

// Text of the shape: '9' stands for a digit, every other character for itself.
bool Shaped(std::string_view Text, std::string_view Shape) {
  if (Text.size() != Shape.size()) return false;
  for (std::size_t i = 0; i < Text.size(); ++i)
    if (Shape[i] == '9' ? !std::isdigit(uint8_t(Text[i])) : Text[i] != Shape[i]) return false;
  return true;
}

std::vector<std::string> Split(std::string_view Text, char Separator) {
  std::vector<std::string> parts;
  // Empty parts are kept: "a\t\tb" gives {"a", "", "b"}. On the last part `end` is npos, and the
  // substr takes the rest of the text.
  for (std::size_t start = 0;;) {
    std::size_t end = Text.find(Separator, start);
    parts.emplace_back(Text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Serves the monitoring identity of the minimal lines.
class TMonitor : public TMessageHandler {
public:
  TMonitor() {
    DeclareServiceIDs({SID_LOG_MONITOR});
    KVT_PROCESS(LogMessage);
  }
  void ProcessLogMessage(TLogMessage& M) {
    std::lock_guard lock(FLock);
    FTexts.push_back(M.FContent.str());
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(FLock);
    return FTexts;
  }
  std::mutex FLock;
  std::vector<std::string> FTexts;
};

}  // namespace

class LogFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique name. The log directory under it is not created
    // here.
    char pattern[] = "/tmp/kvt-logging-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FDir = pattern;
    FLogDir = FDir / "log";
    {
      std::lock_guard lock(GDebugLock);
      GDebugLines.clear();
    }
    // Hooked so that DebugSaid can see what the logger reports about its own failures.
    SetDebugOutputHook(&KeepDebugLine);
  }
  void TearDown() override {
    // The framework goes first, so the hook is cleared and the directory removed only after it has
    // stopped.
    FFramework.reset();
    SetDebugOutputHook(nullptr);
    fs::remove_all(FDir);
  }
  TFrameworkOptions Options() {
    TFrameworkOptions options;
    // Files are named after this base, as "test YYYY-MM-DDTHH.log".
    options.LogBaseName = (FLogDir / "test").string();
    // Only the path matters; the marker test looks for "prog.log" beside it.
    options.ExecutablePath = (FDir / "prog").string();
    options.LogLevel = llVerbose;  // every level reaches the file
    return options;
  }
  void Start(const TFrameworkOptions& Options) { FFramework = std::make_unique<TFramework>(Options); }
  void Start() { Start(Options()); }
  // Every message the test's thread sent before is processed and the buffer written out.
  void Sync() {
    auto done = MakeRef<TWaitableEvent>(false);
    // The flush message travels through the bus behind the lines this thread logged. The event is
    // set only once the buffer has been written.
    FFramework->Bus().SendAndSetEvent(std::make_unique<TLogFlushMessage>(), done);
    ASSERT_TRUE(done->Wait(10s));
  }
  // Timed flushes far away: only what a test asks for writes the file.
  void SlowTimer() { TLogging::Settings((FLogDir / "test.log").string(), llVerbose, 600000); }
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    std::error_code error;
    // The error_code overload makes a missing log directory give an empty map instead of throwing.
    for (const auto& entry : fs::directory_iterator(FLogDir, error))
      files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
  }
  std::string Log() {
    std::string all;
    for (const auto& [name, content] : Files()) all += content;
    return all;
  }
  std::size_t LogSize() {
    std::error_code error;
    std::size_t size = 0;
    for (const auto& entry : fs::directory_iterator(FLogDir, error)) size += entry.file_size(error);
    return size;
  }
  // The records of the log, each split into its columns (the leading CR LF dropped).
  std::vector<std::vector<std::string>> Records() {
    std::vector<std::vector<std::string>> records;
    std::string log = Log();
    // A record runs from one CR LF to the next. For the last record `end` is npos, so the length
    // wraps to a huge value and substr takes the rest of the log. Setting start to npos then makes
    // the next find fail and end the loop.
    for (std::size_t start = 0; (start = log.find("\r\n", start)) != std::string::npos;) {
      std::size_t end = log.find("\r\n", start + 2);
      records.push_back(Split(std::string_view(log).substr(start + 2, end - start - 2), '\t'));
      start = end;
    }
    return records;
  }

  fs::path FDir;
  fs::path FLogDir;
  std::unique_ptr<TFramework> FFramework;
};

// ---- lines --------------------------------------------------------------------------------------

TEST_F(LogFile, EveryCategoryAndLevelByteForByte) {
  Start();
  struct TCase {
    TLogLevel Level;
    TLogCategory Category;
    int64_t Time;
    const char* Text;
  };
  // One record per category and per level text; the times change one part after the other.
  const TCase cases[] = {
      {llOff, lcSystem, LocalFileTime(2024, 3, 5, 9, 7, 3, 45), "first"},
      {llMinimal, lcLogic, LocalFileTime(2024, 3, 5, 9, 7, 3, 46), "second"},
      {llNormal, lcWarning, LocalFileTime(2024, 3, 5, 9, 7, 4, 46), "third"},
      {llDetails, lcError, LocalFileTime(2024, 3, 5, 9, 59, 4, 999), "fourth"},
      {llVerbose, lcBug, LocalFileTime(2024, 3, 5, 9, 59, 59, 0), "fifth: 50% done"},
  };
  // The explicit time decides both the record's date and time and which hourly file it goes to.
  for (const TCase& c : cases) TLogging::LogMessage(c.Level, c.Category, c.Time, c.Text);
  Sync();
  const char* unit = "TestMessageLogging";
  // The function column drops the kvt namespace and joins the remaining scopes with dots.
  const char* function = "test.LogFile_EveryCategoryAndLevelByteForByte_Test.TestBody";
  const std::string expected =
      Record("2024-03-05", "09:07:03.045", "*MAIN* ", "(SYSTEM) ", "OFF    ", "first", unit, function) +
      Record("2024-03-05", "09:07:03.046", "*MAIN* ", "(LOGIC)  ", "MINIMAL", "second", unit, function) +
      Record("2024-03-05", "09:07:04.046", "*MAIN* ", "=WARNING=", "NORMAL ", "third", unit, function) +
      Record("2024-03-05", "09:59:04.999", "*MAIN* ", "==ERROR==", "DETAILS", "fourth", unit, function) +
      Record("2024-03-05", "09:59:59.000", "*MAIN* ", "===BUG===", "VERBOSE", "fifth: 50% done", unit, function);
  // All five times fall in the 09 hour, so there is a single file.
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"test 2024-03-05T09.log", expected}}));
}

TEST_F(LogFile, FacadeOperationsWriteTheirLevelAndCategory) {
  Start();
  TLogging::Bug("bug %d", 1);
  TLogging::Error("error %s", "two");
  TLogging::Warning("warning");
  TLogging::Minimal("minimal");
  TLogging::Normal("normal %.2f", 0.5);
  TLogging::Details("details");
  TLogging::Verbose("verbose %d%%", 100);
  LogWrite(lcSystem, llNormal, "from the log interface", "UnitSerialHandler", "TSerialHandler.Open");
  Sync();
  // Bug, Error and Warning are written at the MINIMAL level; the other facade calls log under
  // LOGIC at their own level.
  const std::vector<std::vector<std::string>> expected = {
      {"===BUG===", "MINIMAL", "bug 1"},        {"==ERROR==", "MINIMAL", "error two"},
      {"=WARNING=", "MINIMAL", "warning"},      {"(LOGIC)  ", "MINIMAL", "minimal"},
      {"(LOGIC)  ", "NORMAL ", "normal 0.50"}, {"(LOGIC)  ", "DETAILS", "details"},
      {"(LOGIC)  ", "VERBOSE", "verbose 100%"}, {"(SYSTEM) ", "NORMAL ", "from the log interface"}};
  auto records = Records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i][2]);
    // Eight columns: date, time, thread, category, level, text, unit and function.
    ASSERT_EQ(records[i].size(), 8u);
    EXPECT_TRUE(Shaped(records[i][0], "9999-99-99"));
    EXPECT_TRUE(Shaped(records[i][1], "99:99:99.999"));
    EXPECT_EQ(records[i][2], "*MAIN* ");
    EXPECT_EQ((std::vector<std::string>{records[i][3], records[i][4], records[i][5]}), expected[i]);
  }
  EXPECT_EQ(records[0][6], "TestMessageLogging");
  EXPECT_EQ(records[0][7], "test.LogFile_FacadeOperationsWriteTheirLevelAndCategory_Test.TestBody");
  EXPECT_EQ(records[7][6], "UnitSerialHandler");
  EXPECT_EQ(records[7][7], "TSerialHandler.Open");
}

TEST_F(LogFile, TextOfSeveralLinesGivesContinuationRecords) {
  Start();
  const int64_t when = LocalFileTime(2024, 3, 5, 10, 0, 0, 0);
  TLogging::LogMessage(llNormal, lcLogic, when, "one\r\ntwo\nthree\rfour");
  Sync();
  // A continuation record leaves the five leading columns as spaces of their widths (10, 12, 7, 9
  // and 7). Its text is followed by empty unit and function columns. CR LF, LF and CR alone each
  // start a new record.
  const std::string blank = "\r\n          \t            \t       \t         \t       \t";
  EXPECT_EQ(Log(), Record("2024-03-05", "10:00:00.000", "*MAIN* ", "(LOGIC)  ", "NORMAL ", "one", "TestMessageLogging",
                          "test.LogFile_TextOfSeveralLinesGivesContinuationRecords_Test.TestBody") +
                       blank + "two\t\t" + blank + "three\t\t" + blank + "four\t\t");
}

TEST_F(LogFile, ThreadsAreNamedByTheirEndpointOrNumber) {
  Start();
  std::atomic<pid_t> tid{0};
  std::thread([&] {
    tid = CurrentThreadId();
    TLogging::Normal("from a thread of its own");
  }).join();
  auto logger = TMessageHandler::CreateAndAttach<TRecorder>("SERIAL");
  // The SERIAL thread logs through a message delivered there.
  logger->FOnMessage = [](TCountedMessage&) { TLogging::Normal("from SERIAL"); };
  FFramework->Bus().Send(Counted(logger->GetID()));
  ASSERT_TRUE(WaitUntil([&] { return logger->Count() == 1; }));
  Sync();
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // A thread without an endpoint is named by its number, left-aligned in seven characters and cut
  // to seven.
  EXPECT_EQ(records[0][2], Format("%-7d", int32_t(tid.load())).substr(0, 7));
  // An endpoint's thread is named after the endpoint, padded to seven.
  EXPECT_EQ(records[1][2], "SERIAL ");
  FFramework->Bus().ShutDown();
}

// ---- files and flushes ------------------------------------------------------------------------

TEST_F(LogFile, LinesOfTwoHoursGoToTwoFiles) {
  Start();
  TLogging::LogMessage(llNormal, lcLogic, LocalFileTime(2024, 7, 1, 13, 59, 59, 999), "last of 13");
  // Within the same day, one millisecond later falls in the next hour, and so in a second file.
  TLogging::LogMessage(llNormal, lcLogic, LocalFileTime(2024, 7, 1, 14, 0, 0, 0), "first of 14");
  Sync();
  auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files["test 2024-07-01T13.log"].find("13:59:59.999\t*MAIN* \t(LOGIC)  \tNORMAL \tlast of 13\t"),
            std::string::npos);
  EXPECT_NE(files["test 2024-07-01T14.log"].find("14:00:00.000\t*MAIN* \t(LOGIC)  \tNORMAL \tfirst of 14\t"),
            std::string::npos);
  // Appended, never truncated.
  TLogging::LogMessage(llNormal, lcLogic, LocalFileTime(2024, 7, 1, 14, 30, 0, 0), "second of 14");
  Sync();
  EXPECT_NE(Files()["test 2024-07-01T14.log"].find("first of 14"), std::string::npos);
}

TEST_F(LogFile, FullBufferIsWrittenWithoutWaitingForTheTimer) {
  Start();
  SlowTimer();
  const std::string text(1000, 'x');
  // 300 lines of 1000 bytes pass FlushThreshold, so a flush starts without waiting for the slow
  // timer.
  for (int i = 0; i < 300; ++i) TLogging::Normal(text);
  // The flush may reach the file in more than one write: wait for all of it.
  ASSERT_TRUE(WaitUntil([&] { return LogSize() >= TFileLoggingHandler::FlushThreshold; }));
  EXPECT_GE(LogSize(), TFileLoggingHandler::FlushThreshold);
  // Less than all 300000 bytes: what came after the flush is still held in the buffer.
  EXPECT_LT(LogSize(), 300u * 1000) << "the lines after the flush wait in the buffer";
}

TEST_F(LogFile, TimedFlushWritesThePeriodAtLeastASecondApart) {
  Start();
  SlowTimer();
  Sync();
  const auto sent = std::chrono::steady_clock::now();
  TLogging::Settings((FLogDir / "test.log").string(), llVerbose, 200);
  TLogging::Normal("waits for the timer");
  std::this_thread::sleep_for(500ms);
  // The file is checked only if less than a second has really passed, so a slow machine cannot
  // fail the test once the raised 1000 ms period is legitimately over.
  if (std::chrono::steady_clock::now() - sent < 1000ms) {
    EXPECT_EQ(LogSize(), 0u) << "200 ms is raised to 1000 ms";
  }
  ASSERT_TRUE(WaitUntil([&] { return LogSize() > 0; }));
  // A reference is kept so FlushPeriod can still be read after shutdown.
  TRef<TFileLoggingHandler> logger(FFramework->Logger());
  FFramework->ShutDown();
  EXPECT_EQ(logger->FlushPeriod(), 1000u);
}

TEST_F(LogFile, DetachWritesTheBufferOut) {
  Start();
  SlowTimer();
  TLogging::Normal("written at the end");
  FFramework->ShutDown();
  EXPECT_NE(Log().find("written at the end"), std::string::npos);
  // Shutdown detaches the file logger, writes out its buffer and clears the sink.
  EXPECT_EQ(GetLogSink(), nullptr) << "after the end LogWrite goes to stderr again";
}

// ---- levels ---------------------------------------------------------------------------------------

TEST_F(LogFile, LevelsArePerThread) {
  Start();
  std::mutex lock;
  std::condition_variable changed;
  int step = 0;
  auto waitFor = [&](int s) {
    std::unique_lock l(lock);
    // The two steps order the threads. The worker publishes its id at step 1, and the main thread
    // sets that id's level and syncs before step 2 lets the worker log.
    changed.wait(l, [&] { return step >= s; });
  };
  auto go = [&](int s) {
    std::lock_guard l(lock);
    step = s;
    changed.notify_all();
  };
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = CurrentThreadId();
    go(1);
    waitFor(2);
    TLogging::Normal("worker normal");
    TLogging::Details("worker details");
  });
  waitFor(1);
  TLogging::SetLogLevel(uint32_t(tid.load()), llNormal);
  // Thread id 0 names no thread, so this call changes nothing.
  TLogging::SetLogLevel(0, llOff);  // ignored
  Sync();
  go(2);
  worker.join();
  // The main thread keeps the verbose level from the options, so its details line is written.
  TLogging::Details("main details");
  Sync();
  const std::string log = Log();
  EXPECT_NE(log.find("worker normal"), std::string::npos);
  EXPECT_EQ(log.find("worker details"), std::string::npos);
  EXPECT_NE(log.find("main details"), std::string::npos);
}

TEST_F(LogFile, SettingsSetTheLevelOfEveryThread) {
  Start();
  TLogging::SetLogLevel(uint32_t(CurrentThreadId()), llVerbose);
  // Settings applies its level to every thread, overriding the verbose level set just before.
  // Details and verbose are then dropped, and normal and warning are kept.
  TLogging::Settings((FLogDir / "test.log").string(), llNormal, 5000);
  TLogging::Normal("normal");
  TLogging::Details("details");
  TLogging::Verbose("verbose");
  TLogging::Warning("warning");
  Sync();
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][5], "normal");
  EXPECT_EQ(records[1][5], "warning");
}

// ---- start-up switches ---------------------------------------------------------------------------

// A program logs at the normal level: the bytes on the serial lines (verbose) only when the
// marker asks for them.
TEST_F(LogFile, WithoutTheMarkerVerboseLinesAreDropped) {
  TFrameworkOptions options = Options();
  // The default level of TFrameworkOptions drops verbose lines.
  options.LogLevel = TFrameworkOptions{}.LogLevel;
  Start(options);
  EXPECT_FALSE(FFramework->VerboseMarker());
  TLogging::Verbose("verbose");
  TLogging::Normal("normal");
  Sync();
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][5], "normal");
}

TEST_F(LogFile, MarkerBesideTheExecutableSwitchesVerboseLoggingOn) {
  // A "prog.log" file beside the executable "prog" acts as the marker.
  std::ofstream(FDir / "prog.log").put('\n');
  TFrameworkOptions options = Options();
  options.LogLevel = TFrameworkOptions{}.LogLevel;
  Start(options);
  EXPECT_TRUE(FFramework->VerboseMarker());
  TLogging::Verbose("verbose");
  Sync();
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][3], "(SYSTEM) ");
  // The switch is logged as a system record naming the marker, before any line of the test.
  EXPECT_EQ(records[0][5], "Verbose logging switched on by [" + (FDir / "prog.log").string() + "]");
  EXPECT_EQ(records[1][5], "verbose");
  EXPECT_EQ(LogMarkerPath("/usr/bin/kvt"), "/usr/bin/kvt.log");
  // The executable's extension is replaced by ".log", and ".log" is appended to a name without
  // one.
  EXPECT_EQ(LogMarkerPath("/opt/kvt/kvt.bin"), "/opt/kvt/kvt.log");
}

TEST_F(LogFile, IniFirstParameterLeavesLoggingOffUntilSettings) {
  // Each of these parameters leaves logging off until Settings is called. Lines logged before that
  // are lost, not buffered.
  for (const char* parameter : {"C:\\KVT\\SETTINGS.INI", "kvt.ini", "x.Ini.bak"}) {
    SCOPED_TRACE(parameter);
    TFrameworkOptions options = Options();
    options.FirstParameter = parameter;
    Start(options);
    TLogging::Error("dropped");
    Sync();
    EXPECT_TRUE(Files().empty());
    TLogging::Settings((FLogDir / "test.log").string(), llVerbose, 5000);
    TLogging::Error("written");
    Sync();
    EXPECT_EQ(Log().find("dropped"), std::string::npos);
    EXPECT_NE(Log().find("written"), std::string::npos);
    // Each parameter starts with a new framework and an empty log directory.
    FFramework.reset();
    fs::remove_all(FLogDir);
  }
  TFrameworkOptions options = Options();
  // A parameter of another kind leaves logging on from the start.
  options.FirstParameter = "NODOWNLOAD";
  Start(options);
  TLogging::Error("written");
  Sync();
  EXPECT_NE(Log().find("written"), std::string::npos);
}

TEST_F(LogFile, FilesOlderThanThirtyDaysAreDeletedAtStart) {
  fs::create_directories(FLogDir);
  auto make = [&](const std::string& Name, int DaysOld) {
    std::ofstream(FLogDir / Name) << "x";
    // Sets both access and modification times DaysOld × 86400 seconds back.
    const std::time_t when = std::time(nullptr) - std::time_t(DaysOld) * 86400;
    timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, (FLogDir / Name).c_str(), times, 0);
  };
  make("test 2020-01-01T10.log", 31);
  make("test 2020-02-01T10.log", 29);
  make("other 2020-01-01T10.log", 40);
  make("test notes.log", 40);
  make("test 2020-01-01T10.txt", 40);
  Start();
  Sync();
  std::set<std::string> left;
  for (const auto& [name, content] : Files()) left.insert(name);
  // Only the file with the configured base name, a date and hour, the ".log" extension and an age
  // over thirty days is deleted. The 29-day file, the other base name, the non-date name and the
  // other extension all stay.
  EXPECT_EQ(left, (std::set<std::string>{"test 2020-02-01T10.log", "other 2020-01-01T10.log", "test notes.log",
                                          "test 2020-01-01T10.txt"}));
}

TEST_F(LogFile, MirrorCopiesEveryLineToStderr) {
  const fs::path captured = FDir / "stderr";
  // stderr is flushed first and the descriptor saved with dup, so the redirection catches only the
  // framework's output. It is restored only after the framework is destroyed, so nothing it writes
  // late is missed.
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  TFrameworkOptions options = Options();
  options.MirrorLogToStderr = true;
  Start(options);
  TLogging::LogMessage(llNormal, lcLogic, LocalFileTime(2024, 3, 5, 9, 7, 3, 45), "two\nlines");
  Sync();
  FFramework.reset();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The mirror writes the same columns without the leading CR LF and ends each record with LF,
  // continuation records included.
  EXPECT_EQ(ReadFile(captured),
            "2024-03-05\t09:07:03.045\t*MAIN* \t(LOGIC)  \tNORMAL \ttwo\tTestMessageLogging\t"
            "test.LogFile_MirrorCopiesEveryLineToStderr_Test.TestBody\n"
            "          \t            \t       \t         \t       \tlines\t\t\n");
}

TEST_F(LogFile, MinimalLinesAlsoReachTheMonitor) {
  Start();
  auto monitor = TMessageHandler::CreateAndAttach<TMonitor>("MONITOR");
  TLogging::Normal("normal");
  TLogging::Warning("warning");
  Sync();
  // Only the warning, logged at the MINIMAL level, is also sent to the monitoring identity; the
  // normal line is not.
  ASSERT_TRUE(WaitUntil([&] { return monitor->Texts().size() == 1; }));
  EXPECT_EQ(monitor->Texts()[0], "warning");
  EXPECT_NE(Log().find("warning"), std::string::npos);
  FFramework->Bus().ShutDown();
}

// Streams report bytes they lost on destruction through their hook; while the framework
// runs, that is the log file.
TEST_F(LogFile, LostStreamBytesAreLoggedAsErrors) {
  Start();
  LogStreamError("TWriteOnlyBufferStream: 3 buffered bytes lost: disk full");
  Sync();
  const std::string log = Log();
  const std::size_t at = log.find("TWriteOnlyBufferStream: 3 buffered bytes lost: disk full");
  ASSERT_NE(at, std::string::npos) << log;
  // The stream's loss shows up as a record of the error category.
  EXPECT_NE(log.rfind(LogCategoryText(lcError), at), std::string::npos);
}

// ---- faults ----------------------------------------------------------------------------------------

TEST_F(LogFile, FailedCreateKeepsTheLinesForTheNextFlush) {
  // A file where the log directory should be: no log file can be created in it.
  std::ofstream(FDir / "log").put('x');
  Start();
  SlowTimer();
  TLogging::Normal("kept while the file cannot be written");
  Sync();
  // The failed create is reported to the debug output, naming the path the file should have had.
  EXPECT_TRUE(DebugSaid("LOGFILE WRITING FAILED ( Create )! [" + (FLogDir / "test ").string()));
  fs::remove(FDir / "log");
  TLogging::Normal("next");
  Sync();
  const std::string log = Log();
  EXPECT_NE(log.find("kept while the file cannot be written"), std::string::npos);
  // The line held across the failure is written before the newer one, so order is kept.
  EXPECT_LT(log.find("kept while the file cannot be written"), log.find("next"));
}

TEST_F(LogFile, FailingFileDropsTheOldestLinesWithAMarkerLine) {
  std::ofstream(FDir / "log").put('x');
  Start();
  SlowTimer();
  Sync();
  const std::string text(1000, 'y');
  // About 400000 bytes are logged while no file can be written, far more than the buffer can hold.
  for (int i = 0; i < 400; ++i) TLogging::Normal("%d %s", i, text);
  Sync();
  fs::remove(FDir / "log");
  Sync();
  auto records = Records();
  ASSERT_FALSE(records.empty());
  // The marker record is attributed to the thread name "LOGGING" and counts the dropped bytes. The
  // count is at least 100000, since the whole 400 lines cannot fit.
  EXPECT_EQ(records[0][2], "LOGGING");
  EXPECT_EQ(records[0][3], "==ERROR==");
  const std::string dropped = records[0][5];
  EXPECT_TRUE(dropped.ends_with(" bytes of log lines dropped: the log file could not be written")) << dropped;
  EXPECT_GE(std::atoi(dropped.c_str()), 100000) << dropped;
  // The newest lines survive, the buffer never grew beyond its size.
  EXPECT_TRUE(records.back()[5].starts_with("399 "));
  // Dropping keeps the oldest bytes out, so the written log never exceeds BufferSize.
  EXPECT_LE(LogSize(), TFileLoggingHandler::BufferSize);
  EXPECT_GT(records.size(), 100u);
}

TEST_F(LogFile, OverlongLineIsCutBeforeACharacterNotInsideIt) {
  Start();
  SlowTimer();
  const std::size_t limit = TFileLoggingHandler::BufferSize - TFileLoggingHandler::PrefixSize;
  // "é" is two bytes and would be cut in half at the limit.
  const std::string text = std::string(limit - 1, 'a') + "\xC3\xA9" + "tail";
  TLogging::LogMessage(llNormal, lcLogic, LocalFileTime(2024, 3, 5, 9, 0, 0, 0), text);
  Sync();
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][5], std::string(limit - 1, 'a'));
}

// ---- names of source locations ------------------------------------------------------------------

TEST(LogLocation, UnitAndFunctionNames) {
  // The unit is the file name without its directory or extension.
  EXPECT_EQ(LocationUnit("/work/src/Device/Serial/UnitSerialHandler.cpp"), "UnitSerialHandler");
  EXPECT_EQ(LocationUnit("UnitMessageLogging.h"), "UnitMessageLogging");
  const std::pair<const char*, const char*> functions[] = {
      {"void kvt::TSerialHandler::ProcessSerialConnectMessage(kvt::TSerialConnectMessage&)",
       "TSerialHandler.ProcessSerialConnectMessage"},
      {"virtual void kvt::TTimerHandler::ProcessAttach()", "TTimerHandler.ProcessAttach"},
      {"int kvt::{anonymous}::Helper(int) const", "Helper"},
      {"std::vector<int> kvt::Load(std::string_view) [with T = int]", "Load"},
      {"kvt::TFoo::Bar()::<lambda(int)>", "TFoo.Bar"},
      {"int main(int, char**)", "main"},
      {"mykvt::Run()", "mykvt.Run"},
  };
  // The function's name loses its return type, parameters, template note, lambda suffix and the
  // kvt and anonymous namespaces. "mykvt" stays because only the exact kvt namespace is dropped.
  for (const auto& [raw, expected] : functions) EXPECT_EQ(LocationFunction(raw), expected) << raw;
}

}  // namespace kvt::test
