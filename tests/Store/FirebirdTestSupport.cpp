/*
 * Supplies the process and file plumbing for Firebird tests: temporary directories, the shared
 * scratch root that also sets FIREBIRD_LOCK, and a fork/exec child wrapper with optional pipes.
 * RunProgram drives a child through write, close input, read all, then wait. A child's exit status
 * is cached in FStatus once reaped, so Wait, Running and Kill agree after the child exits.
 * TEmbeddedDatabaseTest makes a fresh directory in SetUp and removes it in TearDown.
 */
#include "Store/FirebirdTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvt::test {

namespace {

// Appends strerror(errno), so it must run right after the failing system call, before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Copies the environment minus every key named in overrides, then appends the overrides with
// non-empty values, so an empty value removes a variable. For example,
// {{"FIREBIRD","/t"},{"X",""}} drops X and replaces FIREBIRD with FIREBIRD=/t.
std::vector<std::string> MergedEnvironment(const TEnvironment& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' gives npos here and is taken whole as its key.
    const std::string_view key = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || name == key;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into texts, which must stay alive and unchanged until execve; the trailing
// null ends the argv or envp array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TTempDirectory::TTempDirectory(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so the buffer then holds the created directory's path.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
  FPath = pattern;
}

TTempDirectory::~TTempDirectory() {
  std::error_code ignored;
  // Errors are swallowed so the destructor never throws.
  std::filesystem::remove_all(FPath, ignored);
}

const std::filesystem::path& TestRoot() {
  // A static local initialized once per process; every later call returns the same path without
  // touching the environment again.
  static const std::filesystem::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is not an absolute path is ignored in favour of /tmp.
    const std::filesystem::path base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    const std::filesystem::path lock = base / ("kvt-store-tests-" + std::to_string(::getuid())) / "firebird-lock";
    EnsurePrivateDirectory(base, lock);
    ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
    // The root is the lock directory's parent, the per-user directory.
    return lock.parent_path();
  }();
  return root;
}

// ---------------------------------------------------------------------------------------------

TChildProcess::TChildProcess(const TOptions& options) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children; dup2 in the child makes copies without the
  // flag on the standard descriptors.
  if (options.PipeInput && ::pipe2(input, O_CLOEXEC) != 0) Fail("pipe");
  if (options.PipeOutput && ::pipe2(output, O_CLOEXEC) != 0) Fail("pipe");
  int outputFile = -1;
  if (!options.PipeOutput && !options.OutputFile.empty()) {
    // O_APPEND lets successive launches, such as each server attempt, add to one file.
    outputFile = ::open(options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outputFile < 0) Fail("open " + options.OutputFile.string());
  }
  // Everything the child needs is prepared here: between fork and exec only system calls.
  std::vector<std::string> arguments = options.Arguments;
  std::vector<std::string> environment = MergedEnvironment(options.Environment);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  // Taken before fork so the child can tell whether its parent died before prctl took effect.
  const pid_t parent = ::getpid();

  FPid = ::fork();
  if (FPid < 0) Fail("fork");
  // Only system calls run between fork and execve. If execve fails, _exit(127) leaves without
  // running destructors or atexit handlers copied from the parent.
  if (FPid == 0) {
    if (options.DieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent is already gone, the death signal would never come, so the child quits at
      // once.
      if (::getppid() != parent) ::_exit(127);
    }
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(options.PipeInput ? input[0] : devNull, STDIN_FILENO);
    // Output goes to the pipe if requested, else to the file, else to /dev/null; stderr shares
    // stdout.
    const int out = options.PipeOutput ? output[1] : outputFile >= 0 ? outputFile : devNull;
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes the child's ends, so the child sees end of input once CloseInput runs, and
  // reads here see end of file once the child's copies close.
  if (options.PipeInput) {
    ::close(input[0]);
    FInput = input[1];
  }
  if (options.PipeOutput) {
    ::close(output[1]);
    FOutput = output[0];
  }
  if (outputFile >= 0) ::close(outputFile);
}

TChildProcess::~TChildProcess() {
  // Kills and reaps a child still running, so no zombie is left.
  if (Running()) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseInput();
  if (FOutput >= 0) ::close(FOutput);
}

void TChildProcess::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(FInput, text.data(), text.size());
    // Retries on EINTR and loops over partial writes until every byte is written.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) Fail("write to child");
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TChildProcess::CloseInput() {
  if (FInput >= 0) ::close(FInput);
  FInput = -1;
}

// Lines already in FPending are served first; otherwise it polls FOutput for the time left and
// appends what arrives.
std::string TChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = FPending.find('\n');
    if (end != std::string::npos) {
      std::string line = FPending.substr(0, end);
      FPending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd descriptor{FOutput, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check above.
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(FOutput, buffer, sizeof buffer);
    // At end of output, a last line without a line feed comes back whole.
    if (got <= 0) return std::exchange(FPending, {});
    FPending.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string TChildProcess::ReadAll() {
  std::string text = std::exchange(FPending, {});
  char buffer[4096];
  // Reads until end of file, which comes only once every writer of the pipe has closed it; text
  // already buffered by ReadLine comes first.
  for (ssize_t got; (got = ::read(FOutput, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Polls waitpid with WNOHANG every 10 ms and caches the first reaped status, since a pid can be
// waited for only once. For example, exit(3) gives 3 and death by SIGKILL (9) gives 137.
int TChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FStatus < 0) {
    int status = 0;
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid) {
      FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // -1 also when waitpid fails.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return FStatus;
}

// A zero timeout makes this one non-blocking check that also reaps an exited child.
bool TChildProcess::Running() { return FPid > 0 && Wait(std::chrono::milliseconds(0)) < 0; }

void TChildProcess::Kill(int signal) {
  // Once the status is known, no signal is sent, so a reaped pid the system may reuse is never
  // signalled.
  if (FPid > 0 && FStatus < 0) ::kill(FPid, signal);
}

TProgramResult RunProgram(const std::vector<std::string>& arguments, const TEnvironment& environment,
                          std::string_view input) {
  // Piped input and output, no output file, and the child dies with this process.
  TChildProcess child({arguments, environment, true, true, {}, true});
  child.Write(input);  // the inputs here are far below the pipe's capacity
  child.CloseInput();
  TProgramResult result;
  result.Output = child.ReadAll();
  // ReadAll has already seen end of output, so this mainly reaps the child; -1 if it still runs
  // after 30 s.
  result.ExitCode = child.Wait(std::chrono::seconds(30));
  return result;
}

EDatabaseError CaptureDatabaseError(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error;
  }
  // Reached only when action returns normally; other exception types pass through.
  ADD_FAILURE() << "no EDatabaseError raised";
  return EDatabaseError(TDBErrorKind::dekOther, "");
}

std::string RunIsql(const std::filesystem::path& database, std::string_view sql) {
  // Runs with the inherited environment, so a FIREBIRD_LOCK set by TestRoot applies.
  const TProgramResult result = RunProgram({"/usr/bin/isql-fb", "-q", "-user", "SYSDBA", database.string()}, {}, sql);
  if (result.ExitCode != 0) ADD_FAILURE() << "isql-fb failed: " << result.Output;
  return result.Output;
}

// ---------------------------------------------------------------------------------------------

void TEmbeddedDatabaseTest::SetUp() { FDirectory = std::make_unique<TTempDirectory>(TestRoot(), "test"); }

// Removes the test's directory and every database in it.
void TEmbeddedDatabaseTest::TearDown() { FDirectory.reset(); }

std::filesystem::path TEmbeddedDatabaseTest::DatabasePath(std::string_view file) const {
  return FDirectory->Path() / file;
}

TDBConnectParams TEmbeddedDatabaseTest::LocalParams(std::string_view file) const {
  TDBConnectParams params;
  params.DatabaseName = DatabasePath(file).string();
  return params;
}

// The file goes into this test's own directory, so this needs SetUp to have run.
std::unique_ptr<TDBDatabase> TEmbeddedDatabaseTest::CreateDatabase(std::string_view file) const {
  auto db = std::make_unique<TDBDatabase>(LocalParams(file));
  db->Create();
  return db;
}

}  // namespace kvt::test
