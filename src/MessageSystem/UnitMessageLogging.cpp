// The TLogging facade, the log interface that routes into the file logger, and the
// names of source locations.
#include "MessageSystem/UnitMessageLogging.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

TMessageSystem* Bus() noexcept { return MessageSystemOrNull(); }

// Every llMinimal line also goes to the monitoring identity, when someone serves it.
void SendLog(std::unique_ptr<TLogMessage> Message) {
  TMessageSystem* bus = Bus();
  if (!bus) return;
  if (Message->FLogLevel == llMinimal && bus->RouteCount(SID_LOG_MONITOR) > 0) {
    const TGUID receivers[] = {SID_LOGGING, SID_LOG_MONITOR};
    bus->SendToMany(std::move(Message), receivers);
    return;
  }
  bus->Send(std::move(Message));
}

std::unique_ptr<TLogMessage> NewLogMessage(TLogLevel Level, TLogCategory Category, std::string_view Text,
                                           int64_t Timestamp) {
  auto message = std::make_unique<TLogMessage>();
  message->FThreadID = static_cast<uint32_t>(CurrentThreadId());
  message->FTimestamp = Timestamp ? Timestamp : FileTimeNow();
  message->FCategory = Category;
  message->FLogLevel = Level;
  message->FContent = Text;
  return message;
}

// The message system's log interface while the file logger runs: every LogWrite call
// becomes a log message.
class TBusLogSink final : public ILogSink {
public:
  void Write(TLogCategory Category, TLogLevel Level, std::string_view Text, std::string_view Module,
             std::string_view Function) override {
    auto message = NewLogMessage(Level, Category, Text, 0);
    message->FModule = Module;
    message->FFunction = Function;
    SendLog(std::move(message));
  }
  void Flush() override { TLogging::Flush(); }
};

TBusLogSink GBusLogSink;

bool FileLoggerRuns() noexcept { return GetLogSink() == &GBusLogSink; }

// Skips a balanced bracket run backwards: Text[End - 1] is the closing bracket.
std::size_t SkipBackBalanced(std::string_view Text, std::size_t End, char Open, char Close) {
  int depth = 0;
  for (std::size_t i = End; i-- > 0;) {
    if (Text[i] == Close) ++depth;
    else if (Text[i] == Open && --depth == 0) return i;
  }
  return 0;
}

// Recycled blocks of log messages: a small cache per thread, batches exchanged with a
// shared pool under a lock (one lock per batch, not per message), the pool bounded so
// that a burst of messages does not keep its memory for ever.
constexpr std::size_t CacheSize = 64, BatchSize = 32, PoolLimit = 4096;

struct TBlockPool {
  std::mutex Lock;
  std::vector<void*> Blocks;
};

// Never destroyed: threads give their blocks back as they end, also at the process's end.
TBlockPool& Pool() {
  static TBlockPool* pool = new TBlockPool;
  return *pool;
}

// Trivially destructible, so that it stays usable while a thread ends; TCacheGuard gives
// its blocks back then.
struct TBlockCache {
  void* Blocks[CacheSize];
  std::size_t Count;
  bool Ended;
};
thread_local TBlockCache tlsCache{};

void Release(TBlockCache& Cache, std::size_t Blocks) {
  TBlockPool& pool = Pool();
  std::lock_guard lock(pool.Lock);
  for (; Blocks > 0 && Cache.Count > 0; --Blocks) {
    void* block = Cache.Blocks[--Cache.Count];
    if (pool.Blocks.size() < PoolLimit) pool.Blocks.push_back(block);
    else ::operator delete(block);
  }
}

struct TCacheGuard {
  bool Used = false;
  ~TCacheGuard() {
    Release(tlsCache, CacheSize);
    tlsCache.Ended = true;
  }
};
thread_local TCacheGuard tlsCacheGuard;

void Refill(TBlockCache& Cache) {
  tlsCacheGuard.Used = true;  // the guard's destructor runs for threads that touched it
  TBlockPool& pool = Pool();
  std::lock_guard lock(pool.Lock);
  while (Cache.Count < BatchSize && !pool.Blocks.empty()) {
    Cache.Blocks[Cache.Count++] = pool.Blocks.back();
    pool.Blocks.pop_back();
  }
}

}  // namespace

void* TLogMessage::operator new(std::size_t Size) {
  TBlockCache& cache = tlsCache;
  if (Size != sizeof(TLogMessage) || cache.Ended) return ::operator new(Size);
  if (cache.Count == 0) Refill(cache);
  if (cache.Count > 0) return cache.Blocks[--cache.Count];
  return ::operator new(Size);
}

void TLogMessage::operator delete(void* Block, std::size_t Size) noexcept {
  TBlockCache& cache = tlsCache;
  if (Size != sizeof(TLogMessage) || cache.Ended) {
    ::operator delete(Block);
    return;
  }
  if (cache.Count == 0) tlsCacheGuard.Used = true;  // gives the blocks back when the thread ends
  if (cache.Count == CacheSize) Release(cache, BatchSize);
  cache.Blocks[cache.Count++] = Block;
}

void TLogContent::Assign(std::string_view Text) {
  FHeap.reset();
  FSize = Text.size();
  char* destination = FInline;
  if (FSize > InlineSize) {
    FHeap = std::make_unique_for_overwrite<char[]>(FSize);
    destination = FHeap.get();
  }
  if (FSize) std::memcpy(destination, Text.data(), FSize);
}

// ---- the facade -----------------------------------------------------------------------------

void TLogging::LogFormatted(TLogLevel Level, TLogCategory Category, const TLogText& Text,
                            std::span<const TFormatArg* const> Args) {
  std::string content;
  try {
    content = FormatList(Text.FText, Args);
  } catch (...) {
    try {
      const TFormatArg format(Text.FText);
      const TFormatArg* argument[] = {&format};
      Post(llMinimal, lcBug, FormatList("Wrong format option in logging: [%s]", argument), Text.FWhere, 0);
    } catch (...) {
      DebugOut("Wrong parameters: " + std::string(Text.FText));
    }
    return;
  }
  Post(Level, Category, content, Text.FWhere, 0);
}

void TLogging::LogMessage(TLogLevel Level, TLogCategory Category, int64_t Timestamp, TLogText Text) {
  Post(Level, Category, Text.FText, Text.FWhere, Timestamp);
}

void TLogging::Post(TLogLevel Level, TLogCategory Category, std::string_view Text, const std::source_location& Where,
                    int64_t Timestamp) {
  if (!FileLoggerRuns()) {
    // Before the file logger starts (and after it ended) the lines go where LogWrite
    // sends them.
    LogWrite(Category, Level, Text, LocationUnit(Where.file_name()), LocationFunction(Where.function_name()));
    return;
  }
  auto message = NewLogMessage(Level, Category, Text, Timestamp);
  message->FLocation = Where;
  SendLog(std::move(message));
}

void TLogging::Flush() {
  if (TMessageSystem* bus = Bus()) bus->Send(std::make_unique<TLogFlushMessage>());
}

bool TLogging::FlushAndWait(std::chrono::milliseconds Timeout) {
  TMessageSystem* bus = Bus();
  if (!bus) return true;
  // The event is set once the message is gone, handled or not: a missing logger never holds
  // the caller up.
  auto written = MakeRef<TWaitableEvent>(false);
  bus->SendAndSetEvent(std::make_unique<TLogFlushMessage>(), written);
  return written->Wait(Timeout);
}

void TLogging::SetLogLevel(uint32_t Thread, TLogLevel Level) {
  if (Thread == 0) return;
  auto message = std::make_unique<TLogLevelMessage>();
  message->FThreadID = Thread;
  message->FLogLevel = Level;
  if (TMessageSystem* bus = Bus()) bus->Send(std::move(message));
}

void TLogging::Settings(std::string_view BaseFilename, TLogLevel LogLevel, uint32_t Frequency) {
  auto message = std::make_unique<TLogSettingsMessage>();
  message->FFilename = BaseFilename;
  message->FLogLevel = LogLevel;
  message->FFrequency = Frequency;
  if (TMessageSystem* bus = Bus()) bus->Send(std::move(message));
}

// ---- the log interface ------------------------------------------------------------------------

namespace detail {
void RouteLogInterfaceToFileLogger(bool On) noexcept {
  if (On) {
    SetLogSink(&GBusLogSink);
  } else if (FileLoggerRuns()) {
    SetLogSink(nullptr);
  }
}
}  // namespace detail

// ---- names of source locations ----------------------------------------------------------------

std::string LocationUnit(std::string_view FileName) {
  std::size_t slash = FileName.find_last_of('/');
  if (slash != std::string_view::npos) FileName.remove_prefix(slash + 1);
  std::size_t dot = FileName.find('.');
  if (dot != std::string_view::npos) FileName = FileName.substr(0, dot);
  return std::string(FileName);
}

std::string LocationFunction(std::string_view FunctionName) {
  // "void kvt::TSerialHandler::Open(int) const [with T = int]" -> "TSerialHandler.Open"
  std::string_view name = FunctionName.substr(0, std::min(FunctionName.size(), FunctionName.find(" [with ")));
  // A lambda is named after the function it stands in.
  name = name.substr(0, std::min(name.size(), name.find("::<lambda")));
  while (!name.empty() && name.back() != ')') name.remove_suffix(1);  // qualifiers after the parameters
  if (!name.empty()) name = name.substr(0, SkipBackBalanced(name, name.size(), '(', ')'));
  if (name.empty()) name = FunctionName;
  // The return type ends at the last blank outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') ++depth;
    else if (name[i] == '>' || name[i] == ')') --depth;
    else if (name[i] == ' ' && depth == 0) start = i + 1;
  }
  name.remove_prefix(std::min(start, name.size()));
  std::string result;
  result.reserve(name.size());
  auto startsName = [&](std::size_t i) { return i == 0 || !(std::isalnum(uint8_t(name[i - 1])) || name[i - 1] == '_'); };
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 5) == "kvt::" && startsName(i)) {
      i += 5;
    } else if (name.substr(i, 13) == "{anonymous}::") {
      i += 13;
    } else if (name.substr(i, 2) == "::") {
      result += '.';
      i += 2;
    } else {
      result += name[i++];
    }
  }
  return result;
}

}  // namespace kvt
