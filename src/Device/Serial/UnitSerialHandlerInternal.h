#pragma once
// What both serial stacks (the serial port service and TSerial) share: the log call.

#include <source_location>
#include <string>

#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt::serial {

// One log line of the service through TLogging; the line names the caller's function.
void Log(TLogLevel Level, TLogCategory Category, const std::string& Text,
         std::source_location Where = std::source_location::current());

}  // namespace kvt::serial
