#pragma once
// The program `kvt`: its command line, the application object, the modules in their order,
// the main window and the message loop, and the orderly end.
//
//   kvt                 starts the application
//   kvt --version       prints "kvt <version>" and ends
//   kvt --debug-menu    also shows the "[Debug]" menu (the Ctrl key held at start does it too)
//   kvt NODOWNLOAD      does not fetch the newest denomination and firmware lists
//   kvt --status        shows the count overview and writes a line to stdout whenever the
//                       badge or the overview's lists change (for tests: UnitStatusOutput)
//
// Exit codes (a shell sees the low 8 bits only, so all lie within 0..255):
//   0   a normal end, also by SIGINT or SIGTERM (they end the program in order, whatever
//       box is open)
//   1   an error nothing else caught (shown and written to stderr)
//   2   a command line that was not understood
//   3   KVT already runs for these settings: its window was brought forward
//   10  a new local database could not be created
//   11  an existing local database could not be opened
//   12  the database on a server could not be opened
//   13  the folder of a local database does not exist or cannot be created
// The user is told why before the program ends with 3 or 10..13 (a box, and stderr).

#include <functional>

#include "App/UnitStartup.h"

namespace kvt {

class TfrmMain;

enum TExitCode : int {
  ecOk = 0,
  ecFailed = 1,
  ecUsage = 2,
  ecAlreadyRunning = 3,
  ecDatabaseCreateFailed = 10,
  ecDatabaseOpenFailed = 11,
  ecDatabaseServerFailed = 12,
  ecDatabaseNoFolder = 13,
};

struct TRunOptions {
  TProgramOptions Modules;
  bool DebugMenu = false;
  bool FetchLists = true;
  bool AutomaticBackups = false;  // the program's own start (RunKvt) turns them on
  bool Maximised = true;
  // Only one program per settings file (tests that start several in turn may leave it on).
  bool SingleInstance = true;
  // Called once the main window is shown (tests drive the window from here).
  std::function<void(TfrmMain& Window, TProgramModules& Modules)> OnShown;
};

// Runs the program in the existing QApplication (SIGINT and SIGTERM close the window);
// returns the exit code.
int RunProgram(const TRunOptions& Options);

// main: reads the command line, makes the application object, runs the program.
int RunKvt(int argc, char** argv);

}  // namespace kvt
