// kvt-tool ports: the serial ports as the serial port service sees them (the port list
// the scale handler searches), and their arrivals and removals.
//
//   kvt-tool ports                 a table: number, device path, name, manufacturer, VID, PID, hardware id
//   kvt-tool ports --json          the same as a JSON array
//   kvt-tool ports --watch         the table, then one line per arrival (+) and removal (-) until Ctrl+C
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Device/Serial/UnitSerialHandler.h"
#include "Platform/UnitFileDescriptor.h"
#include "Platform/UnitHotPlug.h"
#include "Platform/UnitQuitSignals.h"
#include "Support/UnitSupportBundle.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// A port as the application sees it; stale: a declaration whose declaring process is gone.
using TPortLine = platform::TPortInfo;

void Diagnose(const std::string& Text) { std::cerr << "kvt-tool: " << Text << '\n'; }

// The ports as the application sees them, and the stale declarations it passes over.
std::vector<TPortLine> ListPorts() {
  platform::TEnumerationOptions options;
  options.diagnostics = Diagnose;
  options.includeStale = true;
  return platform::EnumeratePorts(options);
}

std::string StateText(const TPortLine& Port) {
  return Port.stale ? "stale (process " + std::to_string(Port.ownerPid) + " is gone)" : std::string();
}

void PrintTable(const std::vector<TPortLine>& Ports) {
  const std::vector<std::string> titles = {"COM", "Path", "Name", "Manufacturer", "VID", "PID", "HardwareID", "State"};
  std::vector<std::vector<std::string>> rows = {titles};
  for (const TPortLine& p : Ports)
    rows.push_back({std::to_string(p.number), p.path, p.name, p.manufacturer, p.vid, p.pid, p.hardwareId, StateText(p)});
  std::vector<std::size_t> widths(titles.size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i)
      line += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
    std::cout << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
  }
  std::cout << std::flush;
}

// One change as a line: "+ COM7 /dev/pts/5 Name [Manufacturer] USB\VID_...", or a JSON
// object with "event" first.
void PrintChange(const char* Event, const TPortLine& Port, bool Json) {
  if (Json) {
    nlohmann::ordered_json line = {{"event", Event}};
    line.update(PortJson(Port));
    std::cout << line.dump() << '\n' << std::flush;
    return;
  }
  std::string text = std::string(Event == std::string_view("removal") ? "- " : "+ ") + "COM" +
                     std::to_string(Port.number) + " " + Port.path + " " + Port.name;
  if (!Port.manufacturer.empty()) text += " [" + Port.manufacturer + "]";
  if (!Port.hardwareId.empty()) text += " " + Port.hardwareId;
  std::cout << text << '\n' << std::flush;
}

// Prints what came and went between two lists (by device path).
void PrintChanges(const std::vector<TPortLine>& Before, const std::vector<TPortLine>& After, bool Json) {
  auto find = [](const std::vector<TPortLine>& List, const std::string& Path) {
    return std::find_if(List.begin(), List.end(), [&](const TPortLine& p) { return p.path == Path; }) != List.end();
  };
  for (const TPortLine& p : Before)
    if (!find(After, p.path)) PrintChange("removal", p, Json);
  for (const TPortLine& p : After)
    if (!find(Before, p.path)) PrintChange("arrival", p, Json);
}

int Watch(bool Json) {
  const platform::TEventFd& signals = platform::QuitSignalDescriptor();
  const auto source = platform::CreateHotPlugSource(platform::DeclaredPortsDirectory(), Diagnose);
  std::vector<TPortLine> ports = ListPorts();
  if (Json) {
    for (const TPortLine& p : ports) PrintChange("present", p, true);
  } else {
    PrintTable(ports);
  }
  std::cerr << "kvt-tool: watching " << source->Description() << "; Ctrl+C ends\n";
  // Like the service, a burst of device changes is taken in as one: the list is read
  // again once no change came for this long.
  constexpr auto Settle = std::chrono::milliseconds(TSerialHandler::ListMessageDelayMs);
  bool changed = false;
  for (;;) {
    pollfd fds[] = {{signals.Fd(), POLLIN, 0}, {source->Fd(), POLLIN, 0}};
    const int ready = platform::PollRetrying(fds, changed ? Settle : std::chrono::milliseconds(-1));
    if (ready < 0) platform::ThrowLastError("poll");
    if (fds[0].revents) return exitOk;
    if (fds[1].revents) {
      changed |= !source->ReadEvents().empty();
      continue;
    }
    if (changed) {
      std::vector<TPortLine> now = ListPorts();
      PrintChanges(ports, now, Json);
      ports = std::move(now);
      changed = false;
    }
  }
}

}  // namespace

void RegisterPortsCommands(CLI::App& app) {
  CLI::App* ports = app.add_subcommand("ports", "List the serial ports with their port numbers and USB identity");
  auto json = std::make_shared<bool>(false), watch = std::make_shared<bool>(false);
  ports->add_flag("--json", *json, "Print a JSON array (with --watch: one JSON object per line)");
  ports->add_flag("--watch", *watch, "Then print every arrival and removal until interrupted");
  SetAction(ports, [json, watch] {
    if (*watch) return Watch(*json);
    const std::vector<TPortLine> lines = ListPorts();
    if (*json) {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const TPortLine& p : lines) array.push_back(PortJson(p));
      std::cout << array.dump(2) << '\n' << std::flush;
    } else {
      PrintTable(lines);
    }
    return int(exitOk);
  });
}

}  // namespace kvt::tool
