// The file logger: levels per thread, the line templates and the buffer.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

// Fields of the level table.
constexpr int NameField = 0, ThreadField = 1, LevelField = 2;

// Positions inside the line templates.
constexpr std::size_t PStart = 0, PYear1 = 2, PYear2 = 4, PMonth = 7, PDay = 10, PHour = 13, PMinute = 16,
                      PSecond = 19, PMilli1 = 22, PMilli2 = 24, PThread = 26, PCategory = 34, PLogLevel = 44,
                      PEmpty = 0;

constexpr int64_t TicksPerSecond = 10000000;
constexpr uint32_t MinFlushPeriod = 1000;

// "\r\n    -  -  \t  :  :  .   \t-------\t<9 blanks>\t<7 blanks>\t"
constexpr char NewLogLine[] = "\r\n    -  -  \t  :  :  .   \t-------\t         \t       \t";
constexpr char EmptyLogLine[] = "\r\n          \t            \t       \t         \t       \t";
static_assert(sizeof NewLogLine - 1 == TFileLoggingHandler::PrefixSize);
static_assert(sizeof EmptyLogLine - 1 == TFileLoggingHandler::PrefixSize);

// Packs the hour into one number that Flush unpacks again with /65536, /2048 % 32, /64 % 32 and %
// 64; each field fits under the next one's factor (day*64 ≤ 1984 < 2048, hour < 64). For month 5,
// day 7, hour 13 the low part is 10240 + 448 + 13 = 10701, and 10701 / 2048 = 5, 10701 / 64 % 32 =
// 7, 10701 % 64 = 13.
uint32_t TimeID(int Year, int Month, int Day, int Hour) noexcept {
  return uint32_t(Year) * 65536 + uint32_t(Month) * 2048 + uint32_t(Day) * 64 + uint32_t(Hour);
}

// Case-insensitive, so "Config.INI" counts as well.
bool ContainsIni(std::string_view Parameter) {
  std::string lower(Parameter);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(".ini") != std::string::npos;
}

// The longest prefix of Text of at most Limit bytes that does not end inside a UTF-8
// character.
std::string_view CutUtf8(std::string_view Text, std::size_t Limit) noexcept {
  // When Limit lands on a continuation byte (10xxxxxx), the cut backs off to that character's lead
  // byte and leaves the whole character out. For "é" (C3 A9) and Limit 1, end goes back to 0 and
  // the result is empty.
  if (Text.size() <= Limit) return Text;
  std::size_t end = Limit;
  while (end > 0 && (uint8_t(Text[end]) & 0xC0) == 0x80) --end;
  return Text.substr(0, end);
}

}  // namespace

// A first parameter containing ".ini" leaves the logger inactive with no flush timer, and every
// line is dropped until a settings message switches it on.
TFileLoggingHandler::TFileLoggingHandler(TFileLoggingOptions Options)
    : FLogLevels(CreateMemDataSet("LogLevels", "ThreadName:astr#ThreadID:int#LogLevel:byte")),
      FLocalBuffer(std::make_unique<char[]>(BufferSize)), FMirror(Options.MirrorToStderr),
      FRetentionDays(Options.RetentionDays) {
  std::memcpy(FNewLogLine, NewLogLine, PrefixSize);
  std::memcpy(FEmptyLogLine, EmptyLogLine, PrefixSize);
  // Digit pairs "00".."99", so UpdateTemplate writes any two-digit field with a single memcpy.
  for (int i = 0; i < 100; ++i) {
    FTwoValues[i][0] = char('0' + i / 10);
    FTwoValues[i][1] = char('0' + i % 10);
  }
  DeclareServiceIDs({SID_LOGGING});
  KVT_PROCESS(LogMessage);
  KVT_PROCESS(LogFlushMessage);
  KVT_PROCESS(LogLevelMessage);
  KVT_PROCESS(LogSettingsMessage);
  FLogActive = !ContainsIni(Options.FirstParameter);
  if (!FLogActive) return;
  FLogFilter = Options.Level;
  FLogBaseName = Options.BaseName.empty() ? DefaultLogBaseName() : Options.BaseName;
  FLogExtension = Options.Extension;
  FFlushPeriod = Options.FlushPeriod;
  ScheduleFlush();
}

TFileLoggingHandler::~TFileLoggingHandler() {
  // Normally gone with the detach; a handler that was never attached still has its timer.
  CancelFlush();
}

void TFileLoggingHandler::ScheduleFlush() {
  // Without the timer service no timer is started and FFlushTimeoutID stays null, so CancelFlush
  // does nothing and the buffer is written only by size, hour change, requests and the detach.
  if (!MessageSystem().Require(TMessageTimer::ComponentName(), 5000)) {
    DebugOut("Logging: the timer service is not ready; the log is written when the buffer fills and at the end");
    return;
  }
  FFlushTimeoutID = TMessageTimer::Send(std::make_unique<TLogFlushMessage>(GetID()), FFlushPeriod, 0);
}

void TFileLoggingHandler::CancelFlush() {
  if (FFlushTimeoutID.IsNull()) return;
  TMessageTimer::Cancel(FFlushTimeoutID);
  FFlushTimeoutID = TGUID{};
}

// Only an active logger prunes, and only once per attach; a retention of 0 or less keeps every
// file.
void TFileLoggingHandler::ProcessAttach() {
  if (FLogActive && FRetentionDays > 0) DeleteOldLogFiles(FLogBaseName, FLogExtension, FRetentionDays);
}

void TFileLoggingHandler::Detach() {
  TEndPoint* endPoint = GetEndPoint();
  TMessageSystem* bus = MessageSystemOrNull();
  // From another thread, the flush message queued behind the pending log messages is answered only
  // after they are processed, so the wait drains them, bounded by the per-handle terminate
  // timeout. On the logger's own thread, waiting would block the very thread that must answer, so
  // it is skipped.
  if (bus && endPoint && !endPoint->OnOwnThread() && !endPoint->Destroying()) {
    auto drained = MakeRef<TWaitableEvent>(false);
    bus->SendAndSetEvent(std::make_unique<TLogFlushMessage>(GetID()), drained);
    drained->WaitAlertable(std::chrono::milliseconds(bus->GetTerminateTimeoutPerHandle()));
  }
  TMessageHandler::Detach();
}

void TFileLoggingHandler::ProcessDetach() {
  // Lines sent from now on go to stderr instead of a logger that no longer takes them.
  detail::RouteLogInterfaceToFileLogger(false);
  // Routing is switched off first, so no LogWrite line can arrive after this last write.
  Flush(fcRequest);
  CancelFlush();
}

// ---- settings and levels ---------------------------------------------------------------------

void TFileLoggingHandler::ProcessLogSettingsMessage(TLogSettingsMessage& M) {
  // Lines already buffered belong to the old file.
  if (FLogActive) Flush(fcRequest);
  FLogActive = true;
  std::string_view name = M.FFilename;
  std::size_t slash = name.find_last_of('/');
  std::size_t dot = name.find_last_of('.');
  // A dot counts only after the last slash: "/tmp/app.txt" gives base "/tmp/app" and ".txt", while
  // "/var/log.d/app" stays whole with ".log".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    FLogBaseName = name.substr(0, dot);
    FLogExtension = name.substr(dot);
  } else {
    FLogBaseName = name;
    FLogExtension = ".log";
  }
  FLogFilter = M.FLogLevel;
  FFlushPeriod = std::max(M.FFrequency, MinFlushPeriod);
  CancelFlush();
  ScheduleFlush();
  // The new default overwrites every known thread's level, including levels set by SetLogLevel,
  // and clearing the cache makes LevelOf read the table again.
  for (TMemRecord* row : FLogLevels->All()) row->SetByteField(LevelField, FLogFilter);
  FCachedThread = 0;
}

void TFileLoggingHandler::ProcessLogLevelMessage(TLogLevelMessage& M) {
  // Thread 0 is ignored here; LevelOf still looks it up (and can add a row for it) on every line
  // from thread 0.
  if (M.FThreadID == 0) return;
  LevelRow(M.FThreadID)->SetByteField(LevelField, M.FLogLevel);
  FCachedThread = 0;
}

// The thread's row: by identity, else by its short name (the identity then stored in
// it), else a new row with the default level.
TMemRecord* TFileLoggingHandler::LevelRow(uint32_t Thread) {
  const int idIndex = FLogLevels->GetIndexByField(ThreadField);
  if (TMemRecord* row = FLogLevels->ByInteger(idIndex, int32_t(Thread))) return row;
  std::string name = MessageSystem().GetThreadNameShort(pid_t(Thread));
  if (TMemRecord* row = FLogLevels->ByAnsiString(FLogLevels->GetIndexByField(NameField), name)) {
    row->SetIntField(ThreadField, int32_t(Thread));
    return row;
  }
  return FLogLevels->AddRecord({name, int32_t(Thread), uint8_t(FLogFilter)});
}

TLogLevel TFileLoggingHandler::LevelOf(uint32_t Thread) {
  // Only the last thread's level is cached; thread 0 is never served from the cache, because 0
  // also marks the cache as empty.
  if (Thread != FCachedThread || Thread == 0) {
    FCachedLevel = TLogLevel(LevelRow(Thread)->GetByteField(LevelField));
    FCachedThread = Thread;
  }
  return FCachedLevel;
}

// ---- lines --------------------------------------------------------------------------------------

TFileLoggingHandler::TLocalTime TFileLoggingHandler::LocalTime(int64_t Timestamp) {
  // Moves the file time to the Unix epoch and rounds the second down for times before it, so milli
  // stays within 0..999: ticks = -1 gives second -1 and milli 999.
  int64_t ticks = Timestamp - UnixToFileTime(0);
  int64_t second = ticks >= 0 ? ticks / TicksPerSecond : -((-ticks + TicksPerSecond - 1) / TicksPerSecond);
  int milli = int((ticks - second * TicksPerSecond) / TicksPerMillisecond);
  if (second != FLastSecond) {
    // The time zone is looked up once per second of log time, not once per line.
    std::time_t t = std::time_t(second);
    localtime_r(&t, &FLastTm);
    FLastSecond = second;
  }
  return {FLastTm.tm_year + 1900, FLastTm.tm_mon + 1, FLastTm.tm_mday, FLastTm.tm_hour,
          FLastTm.tm_min,        FLastTm.tm_sec,     milli};
}

void TFileLoggingHandler::UpdateTemplate(const TLocalTime& Time, uint32_t Thread, TLogCategory Category,
                                         TLogLevel Level) {
  // Values go through % 100, so the year is written as two pairs, century and rest.
  auto pair = [this](std::size_t Position, int Value) { std::memcpy(FNewLogLine + Position, FTwoValues[Value % 100], 2); };
  TLocalTime& last = FLastSystemTime;
  // Only the fields that changed since the previous line are rewritten; FLastSystemTime starts at
  // -1 everywhere, so the first line writes them all.
  if (Time.Year != last.Year) {
    pair(PYear1, Time.Year / 100);
    pair(PYear2, Time.Year % 100);
  }
  if (Time.Month != last.Month) pair(PMonth, Time.Month);
  if (Time.Day != last.Day) pair(PDay, Time.Day);
  if (Time.Hour != last.Hour) pair(PHour, Time.Hour);
  if (Time.Minute != last.Minute) pair(PMinute, Time.Minute);
  if (Time.Second != last.Second) pair(PSecond, Time.Second);
  if (Time.Milli != last.Milli) {
    pair(PMilli1, Time.Milli / 10);
    FNewLogLine[PMilli2] = char('0' + Time.Milli % 10);
  }
  last = Time;
  // The short thread name is padded or cut to exactly 7 bytes to keep the columns fixed.
  if (Thread != FLastThreadID || Thread == 0) {
    std::string name = MessageSystem().GetThreadNameShort(pid_t(Thread));
    name.resize(7, ' ');
    std::memcpy(FNewLogLine + PThread, name.data(), 7);
    FLastThreadID = Thread;
  }
  std::memcpy(FNewLogLine + PCategory, LogCategoryText(Category), 9);
  std::memcpy(FNewLogLine + PLogLevel, LogLevelText(Level), 7);
}

const TFileLoggingHandler::TUnitAndFunction& TFileLoggingHandler::Resolve(const TLogMessage& M) {
  // Given module or function names, or a location with an empty file name, bypass the cache.
  // FGiven is reused, so the returned reference holds only until the next call.
  if (!M.FModule.empty() || !M.FFunction.empty() || !*M.FLocation.file_name()) {
    FGiven.Unit = M.FModule;
    FGiven.Function = M.FFunction;
    return FGiven;
  }
  // Keyed by the pointers of the location strings, not by their text.
  TLocationKey key{M.FLocation.file_name(), M.FLocation.function_name()};
  auto found = FLocations.find(key);
  if (found == FLocations.end())
    found = FLocations.emplace(key, TUnitAndFunction{LocationUnit(key.File), LocationFunction(key.Function)}).first;
  return found->second;
}

void TFileLoggingHandler::ProcessLogMessage(TLogMessage& M) {
  // A line is dropped when its level is above its thread's level, and every line is dropped while
  // the logger is inactive.
  if (!FLogActive || M.FLogLevel > LevelOf(M.FThreadID)) return;
  const TLocalTime time = LocalTime(M.FTimestamp);
  UpdateTemplate(time, M.FThreadID, M.FCategory, M.FLogLevel);
  const uint32_t timeID = TimeID(time.Year, time.Month, time.Day, time.Hour);
  // The flush runs before FLocalTimeID changes, so the buffered lines go to the previous hour's
  // file.
  if (timeID != FLocalTimeID) {
    // The buffer only ever holds the lines of one hour (unless its file could not be
    // written: those lines then go to the next hour's file rather than nowhere).
    Flush(fcRequest);
    FLocalTimeID = timeID;
  }
  const TUnitAndFunction& where = Resolve(M);
  std::string_view text = M.FContent;
  bool first = true;
  // Each CR, LF or CRLF ends a line and only the first line gets the unit and function; "a\n\nb"
  // gives three lines, the middle one empty, and "a\r\nb" gives two.
  for (;;) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    AppendLine(first ? FNewLogLine : FEmptyLogLine, line, first ? where.Unit : std::string_view(),
               first ? where.Function : std::string_view());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    first = false;
  }
  // The threshold is 16 KiB below BufferSize, so a full line rarely has to wait for MakeRoom.
  if (FLocalBufferPos > FlushThreshold) Flush(fcSize);
  if (FMirror && !FMirrorText.empty()) {
    std::fwrite(FMirrorText.data(), 1, FMirrorText.size(), stderr);
    FMirrorText.clear();
  }
}

// Room is made separately for the prefix with the text and for the tail; unit and function are cut
// to a quarter of the buffer each.
void TFileLoggingHandler::AppendLine(const char* Prefix, std::string_view Line, std::string_view Unit,
                                     std::string_view Function) {
  // A single line longer than the buffer is cut, never inside a UTF-8 character.
  Line = CutUtf8(Line, BufferSize - PrefixSize);
  MakeRoom(PrefixSize + Line.size());
  Append({Prefix, PrefixSize});
  Append(Line);
  const std::size_t tail = 2 + Unit.size() + Function.size();
  MakeRoom(tail);
  Append("\t");
  Append(Unit.substr(0, BufferSize / 4));
  Append("\t");
  Append(Function.substr(0, BufferSize / 4));
  if (FMirror) {
    // The mirror copy drops the prefix's leading CRLF and ends the line with "\n" instead.
    FMirrorText.append(Prefix + 2, PrefixSize - 2);
    FMirrorText.append(Line);
    FMirrorText.append(1, '\t').append(Unit).append(1, '\t').append(Function).append(1, '\n');
  }
}

void TFileLoggingHandler::Append(std::string_view Bytes) {
  if (Bytes.empty()) return;
  std::memcpy(FLocalBuffer.get() + FLocalBufferPos, Bytes.data(), Bytes.size());
  FLocalBufferPos += Bytes.size();
}

// A flush is tried first; if lines are still left behind (the write failed), the oldest lines are
// dropped.
void TFileLoggingHandler::MakeRoom(std::size_t Bytes) {
  if (FLocalBufferPos + Bytes <= BufferSize) return;
  Flush(fcSize);
  if (FLocalBufferPos + Bytes > BufferSize) DropOldest(Bytes);
}

void TFileLoggingHandler::ProcessLogFlushMessage(TLogFlushMessage&) { Flush(fcRequest); }

// Routing comes last, once the handler is attached and registered, so LogWrite calls never reach a
// logger that is not attached yet.
TRef<TFileLoggingHandler> StartFileLogging(TFileLoggingOptions Options) {
  auto handler = TMessageHandler::CreateAndAttach<TFileLoggingHandler>("LOGGING", std::move(Options));
  MessageSystem().AddMessageHandler(handler);
  detail::RouteLogInterfaceToFileLogger(true);
  return handler;
}

}  // namespace kvt
