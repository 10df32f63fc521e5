/*
 * Handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL build a fault report in a fixed buffer on the
 * stack and write it twice: first as log records appended to the hour's log file, then as plain
 * lines to stderr. The globals are filled outside signal context, by SetFaultLogFile and
 * InstallFaultHandlers, and the handler only reads them; GHaveLogFile publishes the log-file
 * buffers with release/acquire ordering. The handler runs on the per-thread alternate stack that
 * PrepareFaultStack sets up, so a thread needs that call before a stack overflow on it can be
 * reported. The local time comes from a stored UTC offset instead of localtime.
 */
#include "MessageSystem/UnitMessageExceptionFaults.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "MessageSystem/UnitMessageLogging.h"

namespace kvt::detail {

namespace {

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t FaultStackSize = 64 * 1024;
constexpr uintptr_t StackOverflowReach = 64 * 1024;  // a fault this close to the stack pointer overflowed it
// backtrace fills at most this many frames; with the fault address line added, a report lists at
// most 64 stack lines.
constexpr int MaxFaultFrames = 63;

// Set outside the handler, read inside it: plain buffers, published by the flag.
char GLogBase[2048];
char GLogExtension[32];
char GProgramName[256];
std::atomic<bool> GHaveLogFile{false};
std::atomic<long> GUtcOffset{0};  // seconds east of UTC, taken when the log file was set
// The actions in place before InstallFaultHandlers, indexed like FaultSignals;
// UninstallFaultHandlers puts them back.
struct sigaction GPrevious[std::size(FaultSignals)];
// Keeps a second InstallFaultHandlers from saving this file's own handler into GPrevious over the
// real previous actions.
bool GHandlersInstalled = false;

// Copies at most Size - 1 bytes and always terminates, so Size must be at least 1; for example,
// Size 32 and 40 characters of text keep the first 31.
void CopyText(char* To, std::size_t Size, std::string_view Text) {
  const std::size_t length = std::min(Size - 1, Text.size());
  std::memcpy(To, Text.data(), length);
  To[length] = '\0';
}

// A report line by line in a fixed buffer, with formatting that needs no allocation.
class TFaultText {
public:
  // Text beyond the buffer's end is dropped, so an oversized report is cut short instead of
  // written past the buffer.
  void Add(std::string_view Text) noexcept {
    const std::size_t length = std::min(Text.size(), sizeof FBuffer - FSize);
    std::memcpy(FBuffer + FSize, Text.data(), length);
    FSize += length;
  }
  // Collects digits least significant first, pads with '0' up to Width (at most 24), then emits
  // them in reverse; for example, Value 255, Width 4, Base 16 collects "FF", pads to "FF00", and
  // emits "00FF". The digit set has 16 characters, so Base goes up to 16.
  void Number(uint64_t Value, int Width, int Base, bool Upper = true) noexcept {
    char digits[24];
    int count = 0;
    const char* set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      digits[count++] = set[Value % Base];
      Value /= Base;
    } while (Value && count < 24);
    while (count < Width && count < 24) digits[count++] = '0';
    while (count) Add({&digits[--count], 1});
  }
  // Not NUL-terminated; WriteToLogFile appends its own terminator before handing data() to open.
  std::string_view View() const noexcept { return {FBuffer, FSize}; }
  void Clear() noexcept { FSize = 0; }

private:
  // FaultHandler holds one of these and WriteToLogFile a second, both on the 64 KiB alternate
  // stack.
  char FBuffer[12288];
  std::size_t FSize = 0;
};

// Loops over partial writes and stops at the first call that returns zero or an error; whatever is
// left is dropped.
void WriteAll(int File, std::string_view Bytes) noexcept {
  while (!Bytes.empty()) {
    const ssize_t written = ::write(File, Bytes.data(), Bytes.size());
    if (written <= 0) return;
    Bytes.remove_prefix(std::size_t(written));
  }
}

struct TCivilTime {
  int64_t Year;
  int Month, Day, Hour, Minute, Second, Milli;
};

// Local time from the remembered UTC offset (localtime is not async-signal-safe).
TCivilTime LocalNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = int64_t(now.tv_sec) + GUtcOffset.load(std::memory_order_relaxed);
  int64_t days = local / 86400;
  int64_t seconds = local % 86400;
  // Floor division for times before the epoch: local -1 gives days 0 and seconds -1, corrected to
  // day -1 at 86399 seconds.
  if (seconds < 0) seconds += 86400, --days;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  days += 719468;
  // 146097 days make one 400-year era; negative day counts are floored.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months counted from March, 0 to 11. For example, 1970-01-01: days 719468, era 4, dayOfEra
  // 135080, yearOfEra 369, dayOfYear 306, monthIndex 10, so month 1, day 1, and year 369 + 1600 +
  // 1 = 1970.
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  return {yearOfEra + era * 400 + (month <= 2), month, int(dayOfYear - (153 * monthIndex + 2) / 5 + 1),
          int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60), int(now.tv_nsec / 1000000)};
}

// "yyyy-mm-dd" + Separator + "hh" as in the log's records and its file names.
void AddDateAndHour(TFaultText& Out, const TCivilTime& Time, std::string_view Separator) noexcept {
  Out.Number(uint64_t(Time.Year), 4, 10);
  Out.Add("-");
  Out.Number(Time.Month, 2, 10);
  Out.Add("-");
  Out.Number(Time.Day, 2, 10);
  Out.Add(Separator);
  Out.Number(Time.Hour, 2, 10);
}

// The first record of a log entry as the file logger writes it, then continuation records.
void AddRecordPrefix(TFaultText& Out, const TCivilTime& Time, bool First) noexcept {
  // Continuation records use blank fields as wide as the date (10), the time (12) and the thread
  // (7), then the category and level columns, so the text lines up under the first record's text.
  if (!First) {
    Out.Add("\r\n          \t            \t       \t         \t       \t");
    return;
  }
  Out.Add("\r\n");
  AddDateAndHour(Out, Time, "\t");
  Out.Add(":");
  Out.Number(Time.Minute, 2, 10);
  Out.Add(":");
  Out.Number(Time.Second, 2, 10);
  Out.Add(".");
  Out.Number(Time.Milli, 3, 10);
  Out.Add("\t");
  // The kernel's thread name is at most 16 bytes, which the zeroed 17-byte buffer always
  // terminates; it is cut or padded with blanks to exactly 7 columns.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  char thread[8] = "       ";
  std::memcpy(thread, name, std::min<std::size_t>(7, std::strlen(name)));
  Out.Add({thread, 7});
  Out.Add("\t");
  // Every fault record is an error at level llMinimal.
  Out.Add(LogCategoryText(lcError));
  Out.Add("\t");
  Out.Add(LogLevelText(llMinimal));
  Out.Add("\t");
}

// One stack line: address, module and offset into the module ("addr2line -e <module>
// <offset>" names the function and line afterwards).
void AddFrame(TFaultText& Out, uintptr_t Address) noexcept {
  // _dl_find_object finds the module that holds the address. An unknown address leaves the module
  // field empty and has no offset. The main executable's link map has an empty name, so
  // GProgramName stands in for it.
  Out.Add("$");
  Out.Number(Address, 16, 16);
  Out.Add("\t");
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(Address), &found) != 0 || !found.dlfo_link_map) {
    Out.Add("\t");
    return;
  }
  const char* path = found.dlfo_link_map->l_name;
  if (!path || !*path) path = GProgramName;
  const char* slash = std::strrchr(path, '/');
  Out.Add(slash ? slash + 1 : path);
  Out.Add("\t+$");
  // Offset from the module's load base, in lower-case hex without padding; for example,
  // 0x55D4C3A0B1F2 in a module loaded at 0x55D4C3A00000 gives "+$b1f2".
  Out.Number(Address - found.dlfo_link_map->l_addr, 1, 16, false);
}

// AsRecords true gives the log-file form, with record prefixes and module/function columns; false
// gives bare lines for stderr, ending with a newline.
void AddFaultLines(TFaultText& Out, const TFaultDescription& Fault, uintptr_t FaultAddress, const TCivilTime& Time,
                   bool AsRecords) noexcept {
  auto line = [&](bool First) {
    if (AsRecords) AddRecordPrefix(Out, Time, First);
    else if (!First) Out.Add("\n");
  };
  line(true);
  Out.Add("Exception Code:        [");
  Out.Add(Fault.Code);
  Out.Add("]");
  // Only the first record fills the module and function columns; later records leave them empty
  // with "\t\t".
  if (AsRecords) Out.Add("\tUnitMessageException\tFaultHandler");
  line(false);
  Out.Add("Exception Information: [");
  if (Fault.AccessFault) {
    Out.Add(Fault.Write ? "Write access of address " : "Read access of address ");
    Out.Number(Fault.Address, 16, 16);
  } else {
    Out.Add("Parameters:");
  }
  Out.Add("]");
  if (AsRecords) Out.Add("\t\t");
  void* frames[MaxFaultFrames];
  const int count = backtrace(frames, MaxFaultFrames);
  // The stack goes on after the faulting instruction; without it, from the top.
  int start = 0;
  for (int i = 0; i < count; ++i)
    if (reinterpret_cast<uintptr_t>(frames[i]) == FaultAddress) start = i + 1;
  line(false);
  AddFrame(Out, FaultAddress);
  if (AsRecords) Out.Add("\t\t");
  for (int i = start; i < count; ++i) {
    line(false);
    // Return addresses point just past their call, so subtracting one keeps the lookup inside the
    // calling instruction; the faulting pc itself is used as it is.
    AddFrame(Out, reinterpret_cast<uintptr_t>(frames[i]) - 1);
    if (AsRecords) Out.Add("\t\t");
  }
  if (!AsRecords) Out.Add("\n");
}

// Opens, appends and closes on each report; O_CREAT makes the hour's file if the logger has not
// written it yet.
void WriteToLogFile(std::string_view Report, const TCivilTime& Time) noexcept {
  if (!GHaveLogFile.load(std::memory_order_acquire)) return;
  // The file logger's name of the hour: "<base> yyyy-mm-ddThh<extension>".
  TFaultText name;
  name.Add(GLogBase);
  name.Add(" ");
  AddDateAndHour(name, Time, "T");
  name.Add(GLogExtension);
  // Adds the terminating NUL that open needs, since View is not terminated.
  name.Add({"", 1});
  const int file = ::open(name.View().data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return;
  WriteAll(file, Report);
  ::close(file);
}

void FaultHandler(int Signal, siginfo_t* Info, void* Context) {
  // open and write may change errno; it is restored for the interrupted code when the handler
  // returns.
  const int savedErrno = errno;
  const auto* registers = static_cast<const ucontext_t*>(Context)->uc_mcontext.gregs;
  const uintptr_t pc = uintptr_t(registers[REG_RIP]);
  // Reads pc, stack pointer and page-fault error code from the x86-64 machine context.
  const TFaultDescription fault = DescribeFault(Signal, Info->si_code, reinterpret_cast<uintptr_t>(Info->si_addr),
                                                uint64_t(registers[REG_ERR]), uintptr_t(registers[REG_RSP]));
  const TCivilTime time = LocalNow();
  TFaultText text;  // on the alternate stack, which has room for it
  AddFaultLines(text, fault, pc, time, true);
  WriteToLogFile(text.View(), time);
  text.Clear();
  AddFaultLines(text, fault, pc, time, false);
  WriteAll(STDERR_FILENO, text.View());
  // The action is the default again (SA_RESETHAND): a fault recurs as the instruction is
  // run again, a signal someone sent is sent once more; either ends the process by it.
  if (Info->si_code <= 0) raise(Signal);
  errno = savedErrno;
}

}  // namespace

// Starts from an access violation at si_addr, with write taken from bit 1 of the page-fault error
// code. A SIGSEGV within 64 KiB of the stack pointer becomes a stack overflow; for example, sp
// 0x7ffd1000 and address 0x7ffcf000 are 8192 apart. SIGBUS keeps the access details; SIGFPE and
// the default branch drop them.
TFaultDescription DescribeFault(int Signal, int Code, uintptr_t Address, uint64_t ErrorRegister,
                                uintptr_t StackPointer) noexcept {
  TFaultDescription fault{"System: Access Violation", true, (ErrorRegister & 2) != 0, Address};
  switch (Signal) {
    case SIGSEGV: {
      const uintptr_t distance = Address > StackPointer ? Address - StackPointer : StackPointer - Address;
      if (distance < StackOverflowReach) fault.Code = "System: Stack overflow";
      return fault;
    }
    case SIGBUS:
      fault.Code = "System: Bus error";
      return fault;
    case SIGFPE:
      fault.AccessFault = false;
      switch (Code) {
        case FPE_INTDIV: fault.Code = "System: Integer divide by zero"; break;
        case FPE_INTOVF: fault.Code = "System: Integer overflow"; break;
        case FPE_FLTDIV: fault.Code = "System: Float divide by zero"; break;
        case FPE_FLTOVF: fault.Code = "System: Float overflow"; break;
        case FPE_FLTUND: fault.Code = "System: Float underflow"; break;
        case FPE_FLTRES: fault.Code = "System: Float inexact result"; break;
        case FPE_FLTSUB: fault.Code = "System: Array bounds exceeded"; break;
        default: fault.Code = "System: Float invalid operation"; break;
      }
      return fault;
    default:
      fault.AccessFault = false;
      fault.Code = Code == ILL_PRVOPC || Code == ILL_PRVREG ? "System: Privileged Instruction"
                                                            : "System: Illegal Instruction";
      return fault;
  }
}

// Clears the flag before touching the buffers, so a concurrent fault never reads half-copied
// names. An empty base or an oversized name leaves stderr as the only output. The UTC offset is
// captured here, outside signal context.
void SetFaultLogFile(std::string_view BaseName, std::string_view Extension) {
  GHaveLogFile.store(false, std::memory_order_release);
  if (BaseName.empty() || BaseName.size() >= sizeof GLogBase || Extension.size() >= sizeof GLogExtension) return;
  CopyText(GLogBase, sizeof GLogBase, BaseName);
  CopyText(GLogExtension, sizeof GLogExtension, Extension);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  GUtcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
  GHaveLogFile.store(true, std::memory_order_release);
}

// The alternate signal stack of one thread, given up before its memory is freed.
class TFaultStack {
public:
  // Allocates FaultStackSize bytes and registers them as the thread's alternate stack; if
  // sigaltstack fails, the memory is freed and the destructor does nothing.
  TFaultStack() : FMemory(std::make_unique<char[]>(FaultStackSize)) {
    stack_t alternate{};
    alternate.ss_sp = FMemory.get();
    alternate.ss_size = FaultStackSize;
    if (sigaltstack(&alternate, nullptr) != 0) FMemory.reset();
  }
  // The body runs before FMemory's destructor, so the stack is disabled while its memory still
  // exists.
  ~TFaultStack() {
    if (!FMemory) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
  }
  TFaultStack(const TFaultStack&) = delete;
  TFaultStack& operator=(const TFaultStack&) = delete;

private:
  std::unique_ptr<char[]> FMemory;
};

// Constructed on the first call in each thread and destroyed when that thread ends; later calls on
// the same thread do nothing.
void PrepareFaultStack() { thread_local TFaultStack stack; }

void InstallFaultHandlers() {
  if (GHandlersInstalled) return;
  // Copied here, outside signal context, for AddFrame to name the main executable.
  CopyText(GProgramName, sizeof GProgramName, ExecutablePath());
  struct sigaction action{};
  action.sa_sigaction = &FaultHandler;
  // SA_SIGINFO supplies siginfo and the context, SA_ONSTACK uses the alternate stack where the
  // thread has one, and SA_RESETHAND restores the default action on entry, so the repeated fault
  // ends the process.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(FaultSignals); ++i) sigaction(FaultSignals[i], &action, &GPrevious[i]);
  GHandlersInstalled = true;
}

void UninstallFaultHandlers() {
  if (!GHandlersInstalled) return;
  for (std::size_t i = 0; i < std::size(FaultSignals); ++i) sigaction(FaultSignals[i], &GPrevious[i], nullptr);
  GHandlersInstalled = false;
}

}  // namespace kvt::detail
