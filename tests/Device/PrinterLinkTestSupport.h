#pragma once
// Shared pieces of the printer-link tests: a clock the test moves, recorders for delivered
// counts and inserted serial numbers, a pseudo-terminal standing in for the adapter, and a
// pump for the serial component's notifications.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Device/Serial/UnitSerial.h"
#include "MessageSystem/MessageSystemTestSupport.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt::test {

using namespace std::chrono_literals;

struct TFakeClock {
  std::chrono::steady_clock::time_point Now{std::chrono::seconds(1000)};
  std::function<std::chrono::steady_clock::time_point()> Function() {
    return [this] { return Now; };
  }
};

struct TRow {
  int32_t Denom, Count, Value;
  bool operator==(const TRow&) const = default;
};

inline std::vector<TRow> Rows(const IMemDataSet& Lines) {
  std::vector<TRow> rows;
  for (TMemRecord* r : Lines->All()) rows.push_back({r->GetIntField(0), r->GetIntField(1), r->GetIntField(2)});
  return rows;
}

struct TDelivered {
  std::string Source, Currency;
  std::vector<TRow> Rows;
  int32_t ID = 0;
};

// The owner's side of OnCountResult: records every offer and stores it under the next ID
// unless told to refuse (leave the ID at 0) or to fail (throw).
class TResultRecorder {
public:
  enum TMode { rmStore, rmRefuse, rmThrow };
  TMode Mode = rmStore;
  int32_t NextID = 100;
  std::vector<TDelivered> Offers;

  void OnResult(const std::string& Source, const std::string& Currency, int32_t& ID, const IMemDataSet& Counts) {
    Offers.push_back({Source, Currency, Rows(Counts), 0});
    if (Mode == rmThrow) throw std::runtime_error("the database is gone");
    if (Mode == rmStore) ID = Offers.back().ID = NextID++;
  }
  TPrintResultEvent Handler() { return TPrintResultEvent(this, &TResultRecorder::OnResult); }
  // The offers that were stored.
  std::vector<TDelivered> Stored() const {
    std::vector<TDelivered> stored;
    for (const TDelivered& d : Offers)
      if (d.ID > 0) stored.push_back(d);
    return stored;
  }
};

struct TInsertedSerial {
  int32_t CountID;
  std::string Currency, Serial;
  int32_t Denom;
  bool operator==(const TInsertedSerial&) const = default;
};

struct TSerialRecorder {
  std::vector<TInsertedSerial> Inserted;
  int Refuse = 0;  // this many next inserts fail, as a store that is busy would
  TSerialInsertFunction Function() {
    return [this](int32_t CountID, std::string_view Currency, std::string_view Serial, int32_t Denom) {
      if (Refuse > 0 && Refuse--) throw std::runtime_error("lock conflict on no wait transaction");
      Inserted.push_back({CountID, std::string(Currency), std::string(Serial), Denom});
      return static_cast<int32_t>(Inserted.size());
    };
  }
};

inline std::string ReadTextFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string SimCapture(std::string_view Model) {
  return ReadTextFile(std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-" + std::string(Model) + ".prn");
}

// Lines joined with CR LF, as the counters print them.
inline std::string Printout(std::initializer_list<std::string_view> Lines) {
  std::string text;
  for (std::string_view line : Lines) (text += line) += "\r\n";
  return text;
}

// A pseudo-terminal: the test writes the counter's side on the master; the slave is the
// adapter's device, known to the process-wide port numbers.
class TPseudoTerminal {
public:
  TPseudoTerminal() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) throw std::runtime_error("no pseudo-terminal");
    FPath = ::ptsname(FMaster);
    // Keeps the line up while the component is closed, as a plugged adapter does.
    FSlave = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(FSlave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(FSlave, TCSANOW, &raw);
    FNumber = platform::TPortNumbers::Global().NumberFor(FPath);
  }
  ~TPseudoTerminal() { Unplug(); }
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  const std::string& Path() const { return FPath; }
  int Number() const { return FNumber; }
  void Write(std::string_view Bytes) {
    while (!Bytes.empty()) {
      const ssize_t n = ::write(FMaster, Bytes.data(), Bytes.size());
      if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
      Bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What the component sent, waiting up to Timeout for the first byte.
  std::string Read(std::chrono::milliseconds Timeout) {
    pollfd entry{FMaster, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(Timeout.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Both ends closed: the component sees a hang-up.
  void Unplug() {
    if (FSlave >= 0) ::close(FSlave);
    if (FMaster >= 0) ::close(FMaster);
    FSlave = FMaster = -1;
  }

private:
  int FMaster = -1, FSlave = -1;
  int FNumber = 0;
  std::string FPath;
};

// Whether a log line captured contains Text.
inline bool LogContains(TCapture& Capture, std::string_view Text) {
  for (const std::string& line : Capture.Log())
    if (line.find(Text) != std::string::npos) return true;
  return false;
}

// Runs the component's notifications on this thread until Done holds or Timeout passes.
inline bool PumpUntil(TSerial& Serial, const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{Serial.NotifyFd(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) Serial.ProcessNotifications();
  }
  return true;
}

}  // namespace kvt::test
