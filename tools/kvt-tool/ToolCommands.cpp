/*
 * Adds every subject's subcommands to the application in one place; the call order here is the
 * order the subjects are added to it, which CLI11 keeps in its help listing.
 */
#include "ToolCommands.h"

#include "ToolCommon.h"

namespace kvt::tool {

void RegisterAllCommands(CLI::App& app) {
  RegisterDatasetCommands(app);
  RegisterLocalesCommands(app);
  RegisterPortsCommands(app);
  RegisterWeightsCommands(app);
  RegisterDbCommands(app);
  RegisterScaleCommands(app);
  RegisterCounterCommands(app);
  RegisterPdfCommands(app);
  RegisterZipCommands(app);
  RegisterReportCommands(app);
  RegisterSupportCommands(app);
  RegisterPrintCommands(app);
}

}  // namespace kvt::tool
