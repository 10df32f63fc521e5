/*
 * Exercises port enumeration from three sources: ReadSysfsPorts over a fixture sysfs tree,
 * ParsePortDeclaration and ReadDeclaredPorts over ".port" declaration files, and EnumeratePorts,
 * which merges both and gives each path a number from a TPortNumbers. Tests that call
 * EnumeratePorts repeatedly reuse one TEnumerationOptions pointing at one TPortNumbers, so numbers
 * handed out earlier carry into later calls. Other tests cover thread-safe numbering, the
 * environment lookup of DeclaredPortsDirectory, and owner_pid declarations whose process is gone.
 * Each test makes its own temporary directories, so none depends on another's files.
 */
#include "Platform/UnitPortEnumeration.h"

#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace kvt::platform {
namespace {

namespace fs = std::filesystem;

// KVT_SOURCE_DIR is a macro naming the source tree, so the fixture is found whatever directory the
// test runs from.
const fs::path kFixture = fs::path(KVT_SOURCE_DIR) / "tests/Platform/fixtures/sysfs";

// Builds an expected TPortInfo field by field; declared, number and stale keep their defaults, so
// callers set declared themselves where it must be true.
TPortInfo Port(std::string path, std::string name, std::string manufacturer, std::string vid, std::string pid,
               std::string serial, std::string driver) {
  TPortInfo port;
  port.path = std::move(path);
  port.name = std::move(name);
  port.manufacturer = std::move(manufacturer);
  port.vid = std::move(vid);
  port.pid = std::move(pid);
  port.serial = std::move(serial);
  port.driver = std::move(driver);
  port.hardwareId = MakeHardwareId(port.vid, port.pid);
  return port;
}

TEST(PortEnumeration, SysfsTreeGivesRealPortsWithTheirUsbIdentity) {
  // EXPECT_EQ on vectors compares element by element, so this order (sorted by path) is part of
  // what is checked.
  const std::vector<TPortInfo> expected = {
      Port("/dev/ttyACM0", "Money Scale 4720", "Vardane", "04D8", "000A", "4720A0123", "cdc_acm"),
      // ttyACM1 has no /dev node, ttyS0 is an 8250 placeholder, tty0/console/ptmx are virtual.
      Port("/dev/ttyS4", "ttyS4", "", "", "", "", "serial"),
      Port("/dev/ttyUSB0", "FT232R USB UART", "FTDI", "0403", "6001", "A50285BI", "ftdi_sio"),
      Port("/dev/ttyUSB1", "USB-Serial Controller", "Prolific Technology Inc.", "067B", "2303", "", "pl2303"),
  };
  EXPECT_EQ(ReadSysfsPorts(kFixture), expected);
  // In the source the doubled backslash is one character, so the id reads USB, backslash,
  // VID_04D8&PID_000A.
  EXPECT_EQ(expected[0].hardwareId, "USB\\VID_04D8&PID_000A");
}

// A directory without any sysfs entries yields an empty list, not an error.
TEST(PortEnumeration, MissingSysfsGivesNoPorts) {
  test::TTempDir empty;
  EXPECT_TRUE(ReadSysfsPorts(empty.Path()).empty());
}

// Table-driven: each row gives the file text, whether a port results, the expected port and how
// many diagnostics the callback receives.
TEST(PortEnumeration, DeclarationFilesParse) {
  struct TCase {
    const char* title;
    std::string text;
    bool usable;
    TPortInfo expected;
    std::size_t diagnostics;
  };
  TPortInfo full = Port("/dev/pts/7", "Scale simulator", "Vardane", "04D8", "000B", "SIM-1", "");
  full.declared = true;
  // With no name key the name falls back to the last path component, "9" from "/dev/pts/9".
  TPortInfo bare = Port("/dev/pts/9", "9", "", "", "", "", "");
  bare.declared = true;
  // The three-digit vid "4d8" is dropped while pid "000a" is kept uppercased as "000A"; hardwareId
  // keeps the value copied from bare, because an id needs both vid and pid.
  TPortInfo badVid = bare;
  badVid.pid = "000A";
  // The second row shows that keys and values are trimmed, CR is stripped, hex is uppercased
  // ("000b" becomes "000B"), and unknown keys and lines without '=' are ignored without a
  // diagnostic.
  const TCase cases[] = {
      {"all keys", "path=/dev/pts/7\nvid=04d8\npid=000B\nmanufacturer=Vardane\nname=Scale simulator\nserial=SIM-1\n",
       true, full, 0},
      {"comments, blanks, CRLF, spaces, unknown keys",
       "# scale\r\n\r\n path = /dev/pts/7 \r\nvid= 04D8\r\npid =000b\r\ncolour=blue\r\nmanufacturer=Vardane\r\n"
       "name=Scale simulator\r\nserial=SIM-1\r\nno equals sign\r\n",
       true, full, 0},
      {"path only: name from the path", "path=/dev/pts/9", true, bare, 0},
      {"bad vid ignored, hardware id needs both", "path=/dev/pts/9\nvid=4d8\npid=000a\n", true, badVid, 1},
      {"no path", "vid=04D8\npid=000A\n", false, {}, 1},
      {"empty path", "path=\n", false, {}, 1},
      {"relative path", "path=pts/3\n", false, {}, 1},
      {"empty file", "", false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> told;
    const auto port = ParsePortDeclaration(c.text, "x.port", [&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(port.has_value(), c.usable);
    // Compares contents only when a port was both expected and returned, so a has_value mismatch
    // is reported once and an empty optional is never dereferenced.
    if (port && c.usable) {
      EXPECT_EQ(*port, c.expected);
    }
    EXPECT_EQ(told.size(), c.diagnostics);
    // rfind(prefix, 0) == 0 is a starts-with test.
    for (const auto& text : told) EXPECT_EQ(text.rfind("x.port: ", 0), 0u) << text;
  }
}

// Hidden names (including the bare ".port"), ".tmp" files, other extensions and a directory named
// dir.port are all skipped silently; only broken.port, which has no path, yields a diagnostic.
TEST(PortEnumeration, OnlyVisiblePortFilesAreDeclarations) {
  test::TTempDir dir;
  test::WriteFile(dir.Path() / "b.port", "path=/dev/pts/2\n");
  test::WriteFile(dir.Path() / "a.port", "path=/dev/pts/1\n");
  test::WriteFile(dir.Path() / "broken.port", "name=no path\n");
  test::WriteFile(dir.Path() / ".hidden.port", "path=/dev/pts/3\n");
  test::WriteFile(dir.Path() / ".c.port.tmp", "path=/dev/pts/4\n");
  test::WriteFile(dir.Path() / "notes.txt", "path=/dev/pts/5\n");
  test::WriteFile(dir.Path() / ".port", "path=/dev/pts/6\n");
  fs::create_directory(dir.Path() / "dir.port");

  std::vector<std::string> told;
  const auto ports = ReadDeclaredPorts(dir.Path(), [&](const std::string& text) { told.push_back(text); });
  ASSERT_EQ(ports.size(), 2u);
  // Files were written b before a, yet a comes first: results are sorted by file name.
  EXPECT_EQ(ports[0].fileName, "a.port");
  EXPECT_EQ(ports[0].port.path, "/dev/pts/1");
  EXPECT_EQ(ports[1].port.path, "/dev/pts/2");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("broken.port:", 0), 0u);
  // Called without a callback and on a missing directory, it returns an empty list.
  EXPECT_TRUE(ReadDeclaredPorts(dir.Path() / "missing").empty());
}

TEST(PortEnumeration, NumbersStayWithTheirPathAndAreNeverReused) {
  test::TTempDir declared;
  TPortNumbers numbers;
  std::vector<std::string> told;
  TEnumerationOptions options;
  options.root = kFixture;
  options.declaredDir = declared.Path();
  options.numbers = &numbers;
  options.diagnostics = [&](const std::string& text) { told.push_back(text); };
  // Maps path to number for one EnumeratePorts call; each call shares the TPortNumbers in options,
  // so numbering persists between calls.
  const auto numbered = [&] {
    std::map<std::string, int> result;
    for (const auto& port : EnumeratePorts(options)) result[port.path] = port.number;
    return result;
  };

  using TMap = std::map<std::string, int>;
  // On the first call the four sysfs ports get 1 to 4 in list order.
  EXPECT_EQ(numbered(), (TMap{{"/dev/ttyACM0", 1}, {"/dev/ttyS4", 2}, {"/dev/ttyUSB0", 3}, {"/dev/ttyUSB1", 4}}));

  test::WriteFile(declared.Path() / "sim.port", "path=/dev/pts/3\nvid=04D8\npid=000A\n");
  // A declaration for a path sysfs already lists is dropped, with one diagnostic naming its file.
  test::WriteFile(declared.Path() / "dup.port", "path=/dev/ttyUSB0\n");  // already listed: skipped
  const auto ports = EnumeratePorts(options);
  ASSERT_EQ(ports.size(), 5u);
  // Declared ports follow the sysfs ones, so the new one is last and takes the next number, 5.
  EXPECT_EQ(ports.back().path, "/dev/pts/3");
  EXPECT_EQ(ports.back().number, 5);
  EXPECT_TRUE(ports.back().declared);
  EXPECT_EQ(ports.back().hardwareId, "USB\\VID_04D8&PID_000A");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("dup.port"), std::string::npos);

  // Removing sim.port removes /dev/pts/3 from the list, but its number stays reserved.
  fs::remove(declared.Path() / "sim.port");
  EXPECT_EQ(numbered().count("/dev/pts/3"), 0u);
  test::WriteFile(declared.Path() / "other.port", "path=/dev/pts/4\n");
  // The new path takes 6 because 5 is still held by /dev/pts/3.
  EXPECT_EQ(numbered().at("/dev/pts/4"), 6);  // 5 stays with /dev/pts/3
  test::WriteFile(declared.Path() / "sim.port", "path=/dev/pts/3\n");
  const auto again = numbered();
  // Declaring /dev/pts/3 again brings back its old number 5.
  EXPECT_EQ(again.at("/dev/pts/3"), 5);
  EXPECT_EQ(again.at("/dev/ttyACM0"), 1);
  EXPECT_EQ(numbers.PathOf(5), "/dev/pts/3");
  EXPECT_EQ(numbers.Find("/dev/ttyUSB1"), 4);
  // Only 1 to 6 have been handed out, so 7 maps to no path.
  EXPECT_FALSE(numbers.PathOf(7).has_value());
}

// Four threads ask for numbers over overlapping paths; each writes only its own seen[t], so the
// maps need no lock.
TEST(PortEnumeration, ConcurrentCallersGetOneNumberPerPath) {
  TPortNumbers numbers;
  std::vector<std::thread> threads;
  std::vector<std::map<std::string, int>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // For t = 0 the index i % 50 covers all 50 paths; the other threads revisit subsets of
        // them.
        const std::string path = "/dev/pts/" + std::to_string((i * (t + 1)) % 50);
        seen[t][path] = numbers.NumberFor(path);
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& map : seen)
    for (const auto& [path, number] : map) {
      // Every number a thread was given must still be the one Find reports, so no path got two
      // numbers.
      EXPECT_EQ(numbers.Find(path), number);
      all.insert(number);
    }
  // 50 distinct numbers running from 1 to 50 means one number per path with no gaps or duplicates.
  EXPECT_EQ(all.size(), 50u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 50);
  // After ResetForTests numbering starts over at 1, even for a path that had 49 or 50 before.
  numbers.ResetForTests();
  EXPECT_EQ(numbers.NumberFor("/dev/pts/49"), 1);
}

TEST(PortEnumeration, DeclaredDirectoryComesFromTheEnvironment) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto ports = saved("KVT_PORTS_DIR");
  const auto runtime = saved("XDG_RUNTIME_DIR");

  ::setenv("KVT_PORTS_DIR", "/srv/ports", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(DeclaredPortsDirectory(), "/srv/ports");
  ::setenv("KVT_PORTS_DIR", "", 1);
  // An empty KVT_PORTS_DIR counts as unset, so XDG_RUNTIME_DIR/kvt/ports.d is used.
  EXPECT_EQ(DeclaredPortsDirectory(), "/run/user/1000/kvt/ports.d");
  ::unsetenv("XDG_RUNTIME_DIR");
  // With neither variable set the fallback is a per-user directory under /tmp named by the real
  // uid.
  EXPECT_EQ(DeclaredPortsDirectory(), "/tmp/kvt-" + std::to_string(::getuid()) + "/ports.d");

  ports ? ::setenv("KVT_PORTS_DIR", ports->c_str(), 1) : ::unsetenv("KVT_PORTS_DIR");
  runtime ? ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
}

// Root is left at its default and the declared directory is empty; the test only checks that each
// listed path starts with /dev/ and exists, so it passes with any hardware, including none.
TEST(PortEnumeration, RunsOnThisMachine) {
  test::TTempDir declared;
  TPortNumbers numbers;
  TEnumerationOptions options;
  options.declaredDir = declared.Path();
  options.numbers = &numbers;
  for (const auto& port : EnumeratePorts(options)) {
    EXPECT_EQ(port.path.rfind("/dev/", 0), 0u);
    EXPECT_TRUE(fs::exists(port.path)) << port.path;
  }
}

// A simulator killed with SIGKILL leaves its declaration behind: once its process is gone
// the declaration is stale, left out of the list (and named) unless asked for. One without
// owner_pid, a bridge set up by hand, never goes stale.
TEST(PortEnumeration, DeclarationsOfAProcessThatIsGoneAreStale) {
  // The child exits at once, giving a process id that certainly existed.
  const pid_t child = ::fork();
  // _exit keeps the child from running the parent's exit handlers and flushing its duplicated
  // stdio buffers.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // reaped: the process id names no process now
  test::TTempDir declared;
  // Four cases: a process that is gone, this live test process, no owner_pid at all, and an
  // owner_pid that is not a number.
  test::WriteFile(declared.Path() / "a-gone.port", "path=/dev/pts/41\nowner_pid=" + std::to_string(child) + "\n");
  test::WriteFile(declared.Path() / "b-alive.port", "path=/dev/pts/42\nowner_pid=" + std::to_string(::getpid()) + "\n");
  test::WriteFile(declared.Path() / "c-bridge.port", "path=/dev/pts/43\n");
  test::WriteFile(declared.Path() / "d-bad.port", "path=/dev/pts/44\nowner_pid=12x\n");
  TPortNumbers numbers;
  std::vector<std::string> told;
  TEnumerationOptions options;
  options.root = kFixture;
  options.declaredDir = declared.Path();
  options.numbers = &numbers;
  options.diagnostics = [&](const std::string& text) { told.push_back(text); };
  const auto declaredPaths = [&] {
    std::vector<std::pair<std::string, bool>> paths;
    for (const auto& port : EnumeratePorts(options))
      if (port.declared) paths.emplace_back(port.path, port.stale);
    return paths;
  };
  using TList = std::vector<std::pair<std::string, bool>>;
  // a-gone is left out; d-bad is kept and not stale, its bad owner_pid only producing a
  // diagnostic.
  EXPECT_EQ(declaredPaths(), (TList{{"/dev/pts/42", false}, {"/dev/pts/43", false}, {"/dev/pts/44", false}}));
  // The parse diagnostic for d-bad comes before the stale notice for a-gone although a sorts
  // first, so staleness is reported after all files are parsed.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("owner_pid '12x'"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("a-gone.port: its declaring process " + std::to_string(child) + " is gone"), std::string::npos)
      << told[1];
  // With includeStale the gone process's declaration returns, flagged stale, in file name order.
  options.includeStale = true;
  EXPECT_EQ(declaredPaths(),
            (TList{{"/dev/pts/41", true}, {"/dev/pts/42", false}, {"/dev/pts/43", false}, {"/dev/pts/44", false}}));
}

}  // namespace
}  // namespace kvt::platform
