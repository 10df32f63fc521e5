/*
 * Exercises the hot-plug sources: a watcher over a directory of .port declarations, and a monitor
 * merging several sources behind one pollable descriptor. It also covers the udev-or-kernel device
 * source and the factory's machine source. Each test drives a source as a poll loop would, through
 * Collect, which waits on the source's descriptor, reads events and then looks once more for
 * strays. Declarations are written atomically or in place, and events are compared whole, in the
 * order read.
 */
#include "Platform/UnitHotPlug.h"

#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvt::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

THotPlugEvent Arrival(std::string path) { return {THotPlugKind::Arrival, std::move(path), true}; }
THotPlugEvent Removal(std::string path) { return {THotPlugKind::Removal, std::move(path), true}; }
const THotPlugEvent kChanged{THotPlugKind::DeclaredChanged, {}, true};

// Collects events as a poll loop would, until `count` arrived or a second passed, then
// checks that the source went quiet.
std::vector<THotPlugEvent> Collect(IHotPlugSource& source, std::size_t count) {
  std::vector<THotPlugEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  // Polls in 20 ms steps until enough events have come or a second has passed.
  while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (!(WaitForFd(source.Fd(), POLLIN, 20ms) & POLLIN)) continue;
    auto more = source.ReadEvents();
    events.insert(events.end(), more.begin(), more.end());
  }
  // One more 50 ms look catches events beyond the expected count, so an exact comparison fails on
  // extras. With count 0, only this look runs.
  if (WaitForFd(source.Fd(), POLLIN, 50ms) & POLLIN) {
    auto more = source.ReadEvents();
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

TEST(DeclaredPortsWatcher, ReportsDeclaredPortsComingAndGoing) {
  test::TTempDir temp;
  const fs::path dir = temp.Path() / "kvt/ports.d";  // created by the watcher
  TDeclaredPortsWatcher watcher(dir);
  ASSERT_TRUE(fs::is_directory(dir));

  // Only the renamed declaration may be reported, not the hidden .tmp file written first.
  test::WriteFileAtomically(dir / "scale.port", "path=/dev/pts/11\nvid=04D8\npid=000A\n");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Arrival("/dev/pts/11")});

  test::WriteFile(dir / "counter.port", "path=/dev/pts/12\n");  // written in place, not renamed
  EXPECT_EQ(Collect(watcher, 1), std::vector{Arrival("/dev/pts/12")});

  test::WriteFileAtomically(dir / "scale.port", "path=/dev/pts/11\nname=Renamed\n");
  // The same path with other keys is a change, not a removal followed by an arrival.
  EXPECT_EQ(Collect(watcher, 1), std::vector{kChanged});

  test::WriteFileAtomically(dir / "scale.port", "path=/dev/pts/13\n");  // plugged again elsewhere
  // A new path in the same file removes the old port before the new one arrives.
  EXPECT_EQ(Collect(watcher, 2), (std::vector{Removal("/dev/pts/11"), Arrival("/dev/pts/13")}));

  fs::remove(dir / "counter.port");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Removal("/dev/pts/12")});

  fs::rename(dir / "scale.port", temp.Path() / "parked");
  // Moving the file out of the directory counts as its removal.
  EXPECT_EQ(Collect(watcher, 1), std::vector{Removal("/dev/pts/13")});
}

TEST(DeclaredPortsWatcher, IgnoresFilesThatAreNotDeclarations) {
  test::TTempDir temp;
  TDeclaredPortsWatcher watcher(temp.Path());
  // Only visible files ending in .port that name a path count; a hidden .tmp name is what the
  // atomic helper writes before renaming.
  test::WriteFile(temp.Path() / "README", "path=/dev/pts/1\n");
  test::WriteFile(temp.Path() / ".scale.port.tmp", "path=/dev/pts/2\n");
  test::WriteFile(temp.Path() / "broken.port", "vid=04D8\n");  // no path: not a port
  EXPECT_TRUE(Collect(watcher, 0).empty());
}

TEST(DeclaredPortsWatcher, KeepsWatchingWhenTheDirectoryIsRecreated) {
  test::TTempDir temp;
  const fs::path dir = temp.Path() / "ports.d";
  TDeclaredPortsWatcher watcher(dir);
  test::WriteFile(dir / "a.port", "path=/dev/pts/21\n");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Arrival("/dev/pts/21")});

  // Removing the directory removes its ports, and the watcher creates the directory again.
  fs::remove_all(dir);
  EXPECT_EQ(Collect(watcher, 1), std::vector{Removal("/dev/pts/21")});
  ASSERT_TRUE(fs::is_directory(dir));
  test::WriteFile(dir / "b.port", "path=/dev/pts/22\n");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Arrival("/dev/pts/22")});

  // The watcher follows the name, not the moved directory. d.port in the moved copy must not be
  // reported, and Collect's final look would catch it if it were.
  fs::rename(dir, temp.Path() / "moved");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Removal("/dev/pts/22")});
  test::WriteFile(dir / "c.port", "path=/dev/pts/23\n");
  test::WriteFile(temp.Path() / "moved" / "d.port", "path=/dev/pts/24\n");
  EXPECT_EQ(Collect(watcher, 1), std::vector{Arrival("/dev/pts/23")});
}

TEST(HotPlugMonitor, MergesSourcesBehindOneDescriptor) {
  auto first = std::make_unique<TFakeHotPlugSource>();
  auto second = std::make_unique<TFakeHotPlugSource>();
  auto* secondRaw = second.get();
  std::vector<std::unique_ptr<IHotPlugSource>> sources;
  sources.push_back(std::move(first));
  sources.push_back(std::move(second));
  THotPlugMonitor monitor(std::move(sources));
  // The sources' descriptions are joined with ", ".
  EXPECT_EQ(monitor.Description(), "fake, fake");
  // Nothing has been pushed yet, so the merged descriptor is not readable.
  EXPECT_EQ(WaitForFd(monitor.Fd(), POLLIN, 0ms), 0);

  const THotPlugEvent removal{THotPlugKind::Removal, "/dev/ttyUSB0", false};
  secondRaw->Push(removal);
  secondRaw->Push(Arrival("/dev/pts/4"));
  EXPECT_TRUE(WaitForFd(monitor.Fd(), POLLIN, 1s) & POLLIN);
  // Events come back in push order, and reading them leaves the descriptor quiet again.
  EXPECT_EQ(monitor.ReadEvents(), (std::vector{removal, Arrival("/dev/pts/4")}));
  EXPECT_EQ(WaitForFd(monitor.Fd(), POLLIN, 0ms), 0);
}

TEST(UdevHotPlugSource, ChoosesTheKernelSourceWithoutAUdevDaemon) {
  test::TTempDir root;
  // Without run/udev/control under the given root, the kernel source is chosen; that file's
  // presence alone switches to udev.
  EXPECT_EQ(TUdevHotPlugSource::DefaultSource(root.Path()), "kernel");
  fs::create_directories(root.Path() / "run/udev");
  test::WriteFile(root.Path() / "run/udev/control", "");
  EXPECT_EQ(TUdevHotPlugSource::DefaultSource(root.Path()), "udev");
}

TEST(UdevHotPlugSource, MonitorIsSetUpAndReadsWithoutBlocking) {
  for (const char* source : {"", "kernel"}) {
    SCOPED_TRACE(source);
    try {
      // The empty name leaves the choice to the source; a host without a device event socket skips
      // the test.
      TUdevHotPlugSource monitor(source);
      EXPECT_GE(monitor.Fd(), 0);
      EXPECT_TRUE(monitor.Description() == "udev" || monitor.Description() == "kernel");
      const auto events = monitor.ReadEvents();  // usually none; must return at once
      // Every reported path must start with /dev/.
      for (const auto& event : events) EXPECT_EQ(event.path.rfind("/dev/", 0), 0u);
    } catch (const ESystemError& error) {
      GTEST_SKIP() << "no device event socket here: " << error.what();
    }
  }
}

TEST(HotPlug, MachineSourceWatchesTheDeclaredDirectory) {
  test::TTempDir temp;
  std::vector<std::string> told;
  auto source = CreateHotPlugSource(temp.Path(), [&](const std::string& text) { told.push_back(text); });
  EXPECT_NE(source->Description().find("inotify"), std::string::npos);
  test::WriteFileAtomically(temp.Path() / "sim.port", "path=/dev/pts/31\n");
  const auto events = Collect(*source, 1);
  // The arrival is searched for among the events rather than compared whole.
  EXPECT_TRUE(std::find(events.begin(), events.end(), Arrival("/dev/pts/31")) != events.end());
}

}  // namespace
}  // namespace kvt::platform
