// The file logger's files: names, paths, writing the buffer out, and the retention of
// old files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

namespace {

namespace fs = std::filesystem;

// "yyyy-mm-ddThh"
constexpr std::size_t HourStampLength = 13;

bool IsHourStamp(std::string_view Text) {
  if (Text.size() != HourStampLength) return false;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    const bool ok = i == 4 || i == 7 ? c == '-' : i == 10 ? c == 'T' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/tmp";
}

}  // namespace

// ---- names and paths ------------------------------------------------------------------------------

std::string ExecutablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string ProgramName() {
  std::string name = fs::path(ExecutablePath()).stem().string();
  return name.empty() ? "kvt" : name;
}

std::string DefaultLogBaseName(std::string_view Program) {
  // The XDG base directory rule: a relative $XDG_STATE_HOME is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path root = state && *state == '/' ? fs::path(state) : fs::path(HomeDirectory()) / ".local" / "state";
  return (root / "kvt" / "log" / (Program.empty() ? ProgramName() : std::string(Program))).string();
}

std::string LogMarkerPath(std::string_view Executable) {
  return fs::path(Executable).replace_extension(".log").string();
}

std::string LogFileName(std::string_view BaseName, std::string_view Extension, int Year, int Month, int Day,
                        int Hour) {
  return Format("%s %4.4d-%2.2d-%2.2dT%2.2d%s", BaseName, Year, Month, Day, Hour, Extension);
}

int DeleteOldLogFiles(std::string_view BaseName, std::string_view Extension, int Days,
                      std::chrono::system_clock::time_point Now) {
  const fs::path base(BaseName);
  const std::string prefix = base.filename().string() + " ";
  const auto limit = Now - std::chrono::hours(24) * Days;
  std::error_code error;
  int deleted = 0;
  for (fs::directory_iterator it(base.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(Extension) || name.size() != prefix.size() + HourStampLength + Extension.size())
      continue;
    if (!IsHourStamp(std::string_view(name).substr(prefix.size(), HourStampLength))) continue;
    struct stat info {};
    if (lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(info.st_mtime) >= limit) continue;
    if (unlink(it->path().c_str()) == 0) ++deleted;
  }
  return deleted;
}

// ---- writing the buffer out -------------------------------------------------------------------------

bool TFileLoggingHandler::Flush(TFlushCause Cause) {
  if (FLocalBufferPos == 0) return true;
  // After a failure, a full buffer waits for the next timed flush (dropping its oldest
  // lines meanwhile) instead of trying the file again with every line.
  if (FWriteFailed && Cause == fcSize) return false;
  const uint32_t id = FLocalTimeID;
  const std::string name =
      LogFileName(FLogBaseName, FLogExtension, int(id / 65536), int(id / 2048 % 32), int(id / 64 % 32), int(id % 64));
  FWriteFailed = !WriteBuffer(name);
  return !FWriteFailed;
}

bool TFileLoggingHandler::WriteBuffer(const std::string& FileName) {
  // The directory is made when the file cannot be opened for want of it.
  platform::TFd file(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!file && errno == ENOENT) {
    const fs::path directory = fs::path(FileName).parent_path();
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) DebugOut(Format("LOGFILE WRITING FAILED ( Dir )! [%s]", directory.string()));
    file.Reset(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  }
  if (!file) {
    // The lines stay in the buffer for the next attempt.
    DebugOut(Format("LOGFILE WRITING FAILED ( Create )! [%s]", FileName));
    return false;
  }
  std::size_t written = 0;
  while (written < FLocalBufferPos) {
    ssize_t n = platform::WriteRetrying(file.Get(), FLocalBuffer.get() + written, FLocalBufferPos - written);
    if (n < 0) {
      DebugOut(Format("LOGFILE WRITING FAILED ( Write )! [%s] (errno %d)", FileName, errno));
      break;
    }
    if (n == 0) {
      DebugOut(Format("LOGFILE WRITING FAILED ( Bytes )! [%s]", FileName));
      break;
    }
    written += std::size_t(n);
  }
  // What was not written stays for the next attempt.
  std::memmove(FLocalBuffer.get(), FLocalBuffer.get() + written, FLocalBufferPos - written);
  FLocalBufferPos -= written;
  if (written > 0) FDroppedBytes = FMarkerSize = 0;
  return FLocalBufferPos == 0;
}

void TFileLoggingHandler::DropOldest(std::size_t Bytes) {
  // The file cannot be written and the buffer is full: the oldest lines make room, at
  // least a quarter of the buffer at a time, and a line in their place says so.
  std::string marker(FNewLogLine, PrefixSize);
  std::memcpy(marker.data() + 26, "LOGGING", 7);
  std::memcpy(marker.data() + 34, LogCategoryText(lcError), 9);
  std::memcpy(marker.data() + 44, LogLevelText(llMinimal), 7);
  const std::size_t markerRoom = marker.size() + 128;
  const std::size_t needed = FLocalBufferPos + Bytes + markerRoom > BufferSize ? FLocalBufferPos + Bytes + markerRoom - BufferSize : 0;
  std::size_t cut = std::min(std::max(needed, BufferSize / 4), FLocalBufferPos);
  const std::string_view buffered(FLocalBuffer.get(), FLocalBufferPos);
  std::size_t boundary = buffered.find("\r\n", cut);
  cut = boundary == std::string_view::npos ? FLocalBufferPos : boundary;
  // A marker of an earlier drop at the front goes too; its count is carried on.
  FDroppedBytes += cut - std::min(cut, FMarkerSize);
  marker += Format("%d bytes of log lines dropped: the log file could not be written", int64_t(FDroppedBytes));
  marker += "\t\t";
  const std::size_t kept = FLocalBufferPos - cut;
  std::memmove(FLocalBuffer.get() + marker.size(), FLocalBuffer.get() + cut, kept);
  std::memcpy(FLocalBuffer.get(), marker.data(), marker.size());
  FLocalBufferPos = marker.size() + kept;
  FMarkerSize = marker.size();
}

}  // namespace kvt
