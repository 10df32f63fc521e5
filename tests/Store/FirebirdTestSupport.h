#pragma once

// Test support for code that uses the real Firebird engine: temporary directories, child
// processes (tools like isql-fb and fbstat, helper programs) and a fixture that gives every
// test a fresh directory for its databases.

#include "Store/UnitDatabaseAccess.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::test {

using TEnvironment = std::vector<std::pair<std::string, std::string>>;

// A fresh directory, removed with everything in it when the object goes.
class TTempDirectory {
 public:
  explicit TTempDirectory(const std::filesystem::path& parent, std::string_view prefix = "kvt");
  ~TTempDirectory();
  TTempDirectory(const TTempDirectory&) = delete;
  TTempDirectory& operator=(const TTempDirectory&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

// The scratch directory of the tests, "$TMPDIR/kvt-store-tests-<uid>" (private to the user),
// with the engine's lock directory inside it. The first call points FIREBIRD_LOCK there,
// before the first Firebird call of the process, so tests never touch the lock files of the
// user's own programs; child processes inherit it. Test processes share it as the programs
// of one user share theirs (the engine recreates it at exit, so it is kept); every test makes
// its own directory below it for its databases.
const std::filesystem::path& TestRoot();

// A process started with optional pipes to its standard input and output.
class TChildProcess {
 public:
  struct TOptions {
    std::vector<std::string> Arguments;  // program (absolute path) and arguments
    TEnvironment Environment;            // set or overridden in the child; "" removes one
    bool PipeInput = false;
    bool PipeOutput = false;             // stdout and stderr into one pipe
    std::filesystem::path OutputFile;    // else: stdout and stderr appended to this file
    bool DieWithParent = false;          // the child is killed when this process ends
  };
  explicit TChildProcess(const TOptions& options);
  ~TChildProcess();  // kills a child still running
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  void Write(std::string_view text);
  void CloseInput();
  // The next line of output (without the line feed); empty at the end of output or on time-out.
  std::string ReadLine(std::chrono::milliseconds timeout);
  std::string ReadAll();
  // Exit code, or 128 + signal; -1 while still running after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Kill(int signal);

 private:
  pid_t FPid = -1;
  int FInput = -1;
  int FOutput = -1;
  int FStatus = -1;
  std::string FPending;
};

struct TProgramResult {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr
};
// Runs a program to its end (at most 30 seconds), feeding `input` to its standard input.
TProgramResult RunProgram(const std::vector<std::string>& arguments, const TEnvironment& environment = {},
                          std::string_view input = {});

// Every test gets its own directory below TestRoot(); databases go there.
class TEmbeddedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path DatabasePath(std::string_view file = "test.fdb") const;
  TDBConnectParams LocalParams(std::string_view file = "test.fdb") const;
  // Creates the database (page size 4096, UTF8) and returns it connected.
  std::unique_ptr<TDBDatabase> CreateDatabase(std::string_view file = "test.fdb") const;

  std::unique_ptr<TTempDirectory> FDirectory;
};

// The EDatabaseError that `action` raises; a test failure (and an empty error) when it
// raises none.
EDatabaseError CaptureDatabaseError(const std::function<void()>& action);

// Runs `sql` through isql-fb against a local database; returns its output.
std::string RunIsql(const std::filesystem::path& database, std::string_view sql);

}  // namespace kvt::test
