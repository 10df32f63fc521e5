// --trace FILE: what a command exchanged with a device, as the protocol trace's text form.
#include <iostream>

#include "DataSet/UnitStreams.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// Formats the trace's current snapshot with the program name, the version and the given reason.
// The text goes through an atomic file stream that is committed only after all of it has been
// written.
void WriteTrace(const std::string& File, const std::string& Reason) {
  TTraceTextOptions text;
  text.Program = std::string("kvt-tool ") + KVT_VERSION;
  text.Reason = Reason;
  const std::string content = FormatTrace(ProtocolTrace().Snapshot(), text);
  TAtomicFileStream out(File);
  out.WriteBuffer(content.data(), content.size());
  out.Commit();
}

}  // namespace

void AddTraceOption(CLI::App* Command, std::string& File) {
  Command->add_option("--trace", File,
                      "Write the bytes exchanged with the device (the last 10 minutes, at most 4 MB) to FILE at the "
                      "end, as a protocol trace");
}

TAction WithTrace(const std::shared_ptr<std::string>& File, std::string What, TAction Action) {
  return [File, What = std::move(What), Action = std::move(Action)]() -> int {
    // With no --trace the action runs as it is, and the trace is neither cleared nor written.
    if (File->empty()) return Action();
    // The path is checked before the action, so a bad FILE fails before any device traffic.
    // Clearing the trace first makes the file hold only this command's exchange.
    CheckOutputPath(*File);
    ProtocolTrace().Clear();
    int rc = exitUserError;
    try {
      rc = Action();
    } catch (const std::exception& error) {
      // On an exception the trace is still written, with the error text as the reason, and the
      // exception is rethrown for main to report.
      WriteTrace(*File, What + " failed: " + UserText(error.what()));
      throw;
    }
    // For example, What "download" with rc 1 gives the reason "download ended with exit code 1".
    WriteTrace(*File, What + (rc == exitOk ? " done" : " ended with exit code " + std::to_string(rc)));
    return rc;
  };
}

}  // namespace kvt::tool
