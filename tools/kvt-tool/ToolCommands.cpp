#include "ToolCommands.h"

#include "ToolCommon.h"

namespace kvt::tool {

void RegisterAllCommands(CLI::App& app) {
  (void)app;
}

}  // namespace kvt::tool
