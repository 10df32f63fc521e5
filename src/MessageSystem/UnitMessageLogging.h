#pragma once
// Logging: the TLogging facade, the log messages and the file logger.
//
// Every component logs through TLogging, from any thread:
//
//   TLogging::Normal("Port [%s] opened at %d baud", path, baud);
//   TLogging::Error("Scale did not answer");             // plain text: no formatting
//
// The facade turns each call into a TLogMessage (thread, time stamp, category, level,
// text, and the source location of the call) and sends it to SID_LOGGING. The file
// logger, TFileLoggingHandler on its worker endpoint "LOGGING", filters by the level of
// the sending thread, writes fixed-width lines into a 256 KiB buffer and appends the
// buffer to an hourly file: on a timer, when the hour changes, when the buffer fills and
// when it is detached. Callers never wait for file input or output.
//
// Until the file logger runs (and after it was detached) the calls go to the message
// system's log interface (LogWrite: stderr, or the sink a test installs); while it runs,
// LogWrite calls of the other modules reach the file logger too.
//
// See docs/Logging.md.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

inline constexpr TGUID SID_LOGGING{0x2C29518D, 0x07ED, 0x40F7, {0xBC, 0xFF, 0x02, 0xDD, 0x8F, 0x5F, 0x1D, 0x6D}};
// Monitoring receiver of every llMinimal line (nobody serves it unless a monitor attaches).
inline constexpr TGUID SID_LOG_MONITOR{0x3E0C356E, 0xF9AB, 0x4537, {0xA6, 0x91, 0x51, 0x01, 0xA5, 0xCB, 0xBF, 0xB4}};

// ---- messages ---------------------------------------------------------------------------

// The text of a log message (UTF-8). Up to InlineSize bytes it is kept inside the message,
// so that a typical line costs the caller one allocation, which the logger's thread frees.
class TLogContent {
public:
  static constexpr std::size_t InlineSize = 160;
  TLogContent() noexcept = default;
  TLogContent(std::string_view Text) { Assign(Text); }
  TLogContent(const TLogContent& Other) { Assign(Other.view()); }
  TLogContent& operator=(const TLogContent& Other) {
    if (this != &Other) Assign(Other.view());
    return *this;
  }
  TLogContent& operator=(std::string_view Text) {
    Assign(Text);
    return *this;
  }
  std::string_view view() const noexcept { return {FHeap ? FHeap.get() : FInline, FSize}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  bool operator==(std::string_view Text) const noexcept { return view() == Text; }

private:
  void Assign(std::string_view Text);
  std::unique_ptr<char[]> FHeap;
  std::size_t FSize = 0;
  char FInline[InlineSize];
};

// One logging call.
class TLogMessage : public TBaseMessage {
  KVT_MESSAGE(TLogMessage, TBaseMessage)
  TLogMessage() noexcept : TBaseMessage(SID_LOGGING) {}

  uint32_t FThreadID = 0;            // the sending thread (gettid)
  std::source_location FLocation;    // the logging call; empty file name: none
  int64_t FTimestamp = 0;            // file time: 100-ns units since 1601-01-01 UTC
  TLogCategory FCategory = lcLogic;
  TLogLevel FLogLevel = llNormal;
  TLogContent FContent;              // UTF-8
  std::string FModule;               // unit and function named by the caller instead of
  std::string FFunction;             // a location (LogWrite of the other modules)

  // Log messages are many and short-lived, made on every thread and freed on "LOGGING":
  // their blocks are recycled instead of going through the allocator every time.
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;
};

// Writes the buffer out now.
class TLogFlushMessage : public TBaseMessage {
  KVT_MESSAGE(TLogFlushMessage, TBaseMessage)
  TLogFlushMessage() noexcept : TBaseMessage(SID_LOGGING) {}
  using TBaseMessage::TBaseMessage;
};

// The level of one thread.
class TLogLevelMessage : public TBaseMessage {
  KVT_MESSAGE(TLogLevelMessage, TBaseMessage)
  TLogLevelMessage() noexcept : TBaseMessage(SID_LOGGING) {}
  uint32_t FThreadID = 0;
  TLogLevel FLogLevel = llNormal;
};

// File name, default level and flush period; switches an inactive logger on.
class TLogSettingsMessage : public TBaseMessage {
  KVT_MESSAGE(TLogSettingsMessage, TBaseMessage)
  TLogSettingsMessage() noexcept : TBaseMessage(SID_LOGGING) {}
  std::string FFilename;             // UTF-8 path; its extension (".log" when none) is kept
  TLogLevel FLogLevel = llVerbose;
  uint32_t FFrequency = 5000;        // ms between timed flushes (at least 1000)
};

// ---- the facade ---------------------------------------------------------------------------

// The text (or format string) of a logging call together with where the call stands;
// made implicitly from any string argument, so the location is the caller's.
class TLogText {
public:
  template <class S, std::enable_if_t<std::is_convertible_v<const S&, std::string_view>, int> = 0>
  TLogText(const S& Text, std::source_location Where = std::source_location::current()) noexcept
      : FText(Text), FWhere(Where) {}
  std::string_view FText;
  std::source_location FWhere;
};

// Static logging operations, callable from any thread. Each writing operation takes a
// plain text, or a format string of Format (UTF-8, printf conversions) and its
// arguments.
//
//   operation   level       category
//   Bug         llMinimal   lcBug
//   Error       llMinimal   lcError
//   Warning     llMinimal   lcWarning
//   Minimal     llMinimal   lcLogic
//   Normal      llNormal    lcLogic
//   Details     llDetails   lcLogic
//   Verbose     llVerbose   lcLogic
class TLogging {
public:
  template <class... A>
  static void Bug(TLogText Text, const A&... Args) { LogMessage(llMinimal, lcBug, Text, Args...); }
  template <class... A>
  static void Error(TLogText Text, const A&... Args) { LogMessage(llMinimal, lcError, Text, Args...); }
  template <class... A>
  static void Warning(TLogText Text, const A&... Args) { LogMessage(llMinimal, lcWarning, Text, Args...); }
  template <class... A>
  static void Minimal(TLogText Text, const A&... Args) { LogMessage(llMinimal, lcLogic, Text, Args...); }
  template <class... A>
  static void Normal(TLogText Text, const A&... Args) { LogMessage(llNormal, lcLogic, Text, Args...); }
  template <class... A>
  static void Details(TLogText Text, const A&... Args) { LogMessage(llDetails, lcLogic, Text, Args...); }
  template <class... A>
  static void Verbose(TLogText Text, const A&... Args) { LogMessage(llVerbose, lcLogic, Text, Args...); }

  // Any level and category; without arguments the text is taken as it is.
  template <class... A>
  static void LogMessage(TLogLevel Level, TLogCategory Category, TLogText Text, const A&... Args);
  // A plain text with its own time stamp (a file time; 0: now).
  static void LogMessage(TLogLevel Level, TLogCategory Category, int64_t Timestamp, TLogText Text);

  // Asks the file logger to write its buffer out.
  static void Flush();
  // The same, and waits up to Timeout until the logger has written every line sent before;
  // false when it did not answer in time. For readers of the log file (never the logger's
  // own thread).
  static bool FlushAndWait(std::chrono::milliseconds Timeout);
  // The level of one thread (its gettid number; 0 is ignored).
  static void SetLogLevel(uint32_t Thread, TLogLevel Level);
  // File name (its extension kept, ".log" when it has none), default level of every
  // thread, flush period in ms (at least 1000); switches an inactive file logger on.
  static void Settings(std::string_view BaseFilename, TLogLevel LogLevel, uint32_t Frequency);

private:
  static void LogFormatted(TLogLevel Level, TLogCategory Category, const TLogText& Text,
                           std::span<const TFormatArg* const> Args);
  static void Post(TLogLevel Level, TLogCategory Category, std::string_view Text, const std::source_location& Where,
                   int64_t Timestamp);
};

template <class... A>
void TLogging::LogMessage(TLogLevel Level, TLogCategory Category, TLogText Text, const A&... Args) {
  if constexpr (sizeof...(A) == 0) {
    Post(Level, Category, Text.FText, Text.FWhere, 0);
  } else {
    const TFormatArg converted[] = {TFormatArg(Args)...};
    const TFormatArg* pointers[sizeof...(A)];
    for (std::size_t i = 0; i < sizeof...(A); ++i) pointers[i] = &converted[i];
    LogFormatted(Level, Category, Text, pointers);
  }
}

// The unit and function names of a source location as the log writes them: the file's
// name without folder and extension ("UnitSerialHandler"), the function's qualified name
// without return type, parameters and the kvt namespace, "." between the parts
// ("TSerialHandler.ProcessSerialConnectMessage").
std::string LocationUnit(std::string_view FileName);
std::string LocationFunction(std::string_view FunctionName);

namespace detail {
// Routes LogWrite into the file logger (On) or back to stderr; the file logger's start
// and end call it.
void RouteLogInterfaceToFileLogger(bool On) noexcept;
}  // namespace detail

// ---- the file logger ------------------------------------------------------------------------

struct TFileLoggingOptions {
  std::string BaseName;               // log file path without extension; empty: DefaultLogBaseName()
  std::string Extension = ".log";
  std::string FirstParameter;         // the program's first parameter: ".ini" in it switches logging off
  TLogLevel Level = llVerbose;        // default level of every thread
  uint32_t FlushPeriod = 5000;        // ms
  bool MirrorToStderr = false;        // every line written also goes to stderr
  int RetentionDays = 30;             // older log files are deleted at start; 0 keeps them all
};

// $XDG_STATE_HOME/kvt/log/<ProgramName> ($XDG_STATE_HOME defaults to ~/.local/state);
// ProgramName empty: the executable's file name.
std::string DefaultLogBaseName(std::string_view ProgramName = {});
// The executable's path (/proc/self/exe) and its file name.
std::string ExecutablePath();
std::string ProgramName();
// The marker beside the executable that switches verbose logging on: the executable's
// path with its extension changed to ".log" ("/usr/bin/kvt" gives "/usr/bin/kvt.log").
std::string LogMarkerPath(std::string_view ExecutablePath);
// The file of one hour: BaseName + " " + "yyyy-mm-ddThh" + Extension.
std::string LogFileName(std::string_view BaseName, std::string_view Extension, int Year, int Month, int Day,
                        int Hour);
// Deletes the log files of BaseName/Extension (only names of the hourly form) last
// written more than Days days before Now; returns how many went.
int DeleteOldLogFiles(std::string_view BaseName, std::string_view Extension, int Days,
                      std::chrono::system_clock::time_point Now = std::chrono::system_clock::now());

class TFileLoggingHandler : public TMessageHandler {
public:
  static constexpr std::size_t BufferSize = 262144;      // 256 KiB
  static constexpr std::size_t FlushThreshold = 0x3C000;  // flushed after a message beyond this
  static constexpr std::size_t PrefixSize = 52;

  explicit TFileLoggingHandler(TFileLoggingOptions Options = {});
  ~TFileLoggingHandler() override;

  // Takes every line queued before the detach first: the endpoint carries out control
  // requests before queued messages, so the last lines before a shutdown would be lost.
  void Detach() override;
  void ProcessAttach() override;
  void ProcessDetach() override;
  void ProcessLogMessage(TLogMessage& M);
  void ProcessLogFlushMessage(TLogFlushMessage& M);
  void ProcessLogLevelMessage(TLogLevelMessage& M);
  void ProcessLogSettingsMessage(TLogSettingsMessage& M);

  // State for tests and diagnostics ("LOGGING" thread, or once detached).
  bool Active() const noexcept { return FLogActive; }
  uint32_t FlushPeriod() const noexcept { return FFlushPeriod; }
  const std::string& BaseName() const noexcept { return FLogBaseName; }
  std::size_t BufferedBytes() const noexcept { return FLocalBufferPos; }

private:
  struct TLocalTime {
    int Year, Month, Day, Hour, Minute, Second, Milli;
  };
  struct TUnitAndFunction {
    std::string Unit, Function;
  };
  struct TLocationKey {
    const char* File;
    const char* Function;
    bool operator==(const TLocationKey&) const = default;
  };
  struct TLocationHash {
    std::size_t operator()(const TLocationKey& K) const noexcept {
      return std::hash<const void*>()(K.File) * 31 + std::hash<const void*>()(K.Function);
    }
  };
  enum TFlushCause : uint8_t { fcRequest, fcSize };

  void ScheduleFlush();
  void CancelFlush();
  TLogLevel LevelOf(uint32_t Thread);
  TMemRecord* LevelRow(uint32_t Thread);
  TLocalTime LocalTime(int64_t Timestamp);
  void UpdateTemplate(const TLocalTime& Time, uint32_t Thread, TLogCategory Category, TLogLevel Level);
  const TUnitAndFunction& Resolve(const TLogMessage& M);
  void AppendLine(const char* Prefix, std::string_view Line, std::string_view Unit, std::string_view Function);
  void Append(std::string_view Bytes);
  void MakeRoom(std::size_t Bytes);
  void DropOldest(std::size_t Bytes);
  bool Flush(TFlushCause Cause);
  bool WriteBuffer(const std::string& FileName);

  char FNewLogLine[PrefixSize];
  char FEmptyLogLine[PrefixSize];
  TLocalTime FLastSystemTime{-1, -1, -1, -1, -1, -1, -1};
  uint32_t FLastThreadID = 0;
  char FTwoValues[100][2];
  TLogLevel FLogFilter = llVerbose;
  std::string FLogBaseName;
  std::string FLogExtension;
  uint32_t FFlushPeriod = 5000;
  IMemDataSet FLogLevels;
  bool FLogActive = false;
  TGUID FFlushTimeoutID;
  uint32_t FLocalTimeID = 0;
  std::size_t FLocalBufferPos = 0;
  std::unique_ptr<char[]> FLocalBuffer;

  bool FMirror = false;
  std::string FMirrorText;
  int FRetentionDays = 30;
  bool FWriteFailed = false;                 // the last flush left lines behind
  std::size_t FDroppedBytes = 0;             // dropped since the file was last written
  std::size_t FMarkerSize = 0;               // the drop marker at the buffer's front
  uint32_t FCachedThread = 0;                // last thread whose level was looked up
  TLogLevel FCachedLevel = llOff;
  int64_t FLastSecond = INT64_MIN;           // the second FLastTm belongs to
  std::tm FLastTm{};
  std::unordered_map<TLocationKey, TUnitAndFunction, TLocationHash> FLocations;
  TUnitAndFunction FGiven;
};

// Starts the file logger: attaches a TFileLoggingHandler to "LOGGING", registers it for
// the orderly shutdown and routes the message system's log interface (LogWrite) into it.
// Needs the timer service for its timed flushes.
TRef<TFileLoggingHandler> StartFileLogging(TFileLoggingOptions Options = {});

}  // namespace kvt
