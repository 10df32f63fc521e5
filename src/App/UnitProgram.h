#pragma once
// The program `kvt`: its command line, the application object, the modules in their order,
// the main window and the message loop, and the orderly end.
//
//   kvt                 starts the application
//   kvt --version       prints "kvt <version>" and ends
//   kvt --debug-menu    also shows the "[Debug]" menu (the Ctrl key held at start does it too)
//   kvt NODOWNLOAD      does not fetch the newest denomination and firmware lists
//
// Exit codes: 0 after a normal end (also by SIGINT or SIGTERM, which close the main window),
// 1000-1003 when the database cannot be opened (the user is told why first), 2 for a
// command line that was not understood.

#include <functional>

#include "App/UnitStartup.h"

namespace kvt {

class TfrmMain;

struct TRunOptions {
  TProgramOptions Modules;
  bool DebugMenu = false;
  bool FetchLists = true;
  bool Maximised = true;
  // Called once the main window is shown (tests drive the window from here).
  std::function<void(TfrmMain& Window, TProgramModules& Modules)> OnShown;
};

// Runs the program in the existing QApplication (SIGINT and SIGTERM close the window);
// returns the exit code.
int RunProgram(const TRunOptions& Options);

// main: reads the command line, makes the application object, runs the program.
int RunKvt(int argc, char** argv);

}  // namespace kvt
