// The list of subjects kvt-tool knows. Each subject lives in Command<Subject>.cpp.
#pragma once

#include <CLI/CLI.hpp>

namespace kvt::tool {

void RegisterAllCommands(CLI::App& app);
void RegisterDatasetCommands(CLI::App& app);
void RegisterDatasetConvertCommand(CLI::App& dataset);
void RegisterLocalesCommands(CLI::App& app);
void RegisterPortsCommands(CLI::App& app);
void RegisterWeightsCommands(CLI::App& app);
void RegisterDbCommands(CLI::App& app);
void RegisterScaleCommands(CLI::App& app);
void RegisterCounterCommands(CLI::App& app);
void RegisterPdfCommands(CLI::App& app);
void RegisterZipCommands(CLI::App& app);
void RegisterReportCommands(CLI::App& app);
void RegisterSupportCommands(CLI::App& app);
// Only where printing is built (Qt print support and poppler-qt6).
void RegisterPrintCommands(CLI::App& app);

}  // namespace kvt::tool
