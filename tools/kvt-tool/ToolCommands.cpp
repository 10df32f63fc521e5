#include "ToolCommands.h"

#include "ToolCommon.h"

namespace kvt::tool {

void RegisterAllCommands(CLI::App& app) {
  RegisterDatasetCommands(app);
  RegisterWeightsCommands(app);
}

}  // namespace kvt::tool
