#pragma once
// System faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) of the exception reports: the handler
// writes its report with async-signal-safe calls only (no allocation, no locks, no
// logger), to the hour's log file and to stderr, then lets the signal end the process as
// it would have without a handler, leaving its core.

#include <cstdint>
#include <span>
#include <string_view>

namespace kvt::detail {

void InstallFaultHandlers();
void UninstallFaultHandlers();
void SetFaultLogFile(std::string_view BaseName, std::string_view Extension);
void PrepareFaultStack();

// What the report says about one fault; also used by tests without raising a signal.
struct TFaultDescription {
  const char* Code;      // "System: Access Violation"
  bool AccessFault;      // the information names the access, else lists parameters
  bool Write;            // of an access fault
  uintptr_t Address;     // the address accessed
};
TFaultDescription DescribeFault(int Signal, int Code, uintptr_t Address, uint64_t ErrorRegister,
                                uintptr_t StackPointer) noexcept;

}  // namespace kvt::detail
