// kvt-tool counter: the money counters' printouts turned into counts, as the application
// receives them.
//
//   kvt-tool counter listen                     every delivered count as a table, until Ctrl+C
//   kvt-tool counter listen --json              one JSON object per line: connection, count, serial
//   kvt-tool counter listen --store             also store each count waiting for approval, with
//                                               its serial numbers, in the application's database
//   kvt-tool counter listen --store --database /tmp/KVT.fdb --port /dev/ttyUSB0 --count 1
//
// The printer link runs under a QCoreApplication exactly as in the application: it finds the
// counter's USB-serial adapter (or opens the named port), follows plugging and unplugging,
// and hands over each report once it is complete. Stored counts are made as the count
// overview makes them (PrinterCountDataset, then StoreCount with the model as source).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitFormat.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLinkQt.h"
#include "Platform/UnitFileDescriptor.h"
#include "Platform/UnitQuitSignals.h"
#include "PortFailure.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

using json = nlohmann::ordered_json;

struct TListenOptions {
  std::string Port;      // empty: the adapter the link finds
  bool Store = false;
  std::string Database;  // empty: the application's database
  bool Json = false;
  int Count = 0;         // end after this many counts; 0: until interrupted
};

std::string Amount(int64_t Hundredths) { return Format("%.2f", Hundredths / 100.0); }

// The application's database: "KVT.fdb" in its per-user data directory.
std::string DefaultDatabase() {
  QCoreApplication::setOrganizationName("Vardane");
  QCoreApplication::setApplicationName("KVT");
  const std::filesystem::path directory =
      QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
  std::filesystem::create_directories(directory);
  return (directory / "KVT.fdb").string();
}

std::unique_ptr<TMSDatabase4720> OpenCountStore(const TListenOptions& Options) {
  auto store = std::make_unique<TMSDatabase4720>(
      TMSDatabaseSettings{Options.Database.empty() ? DefaultDatabase() : Options.Database, {}, {}});
  try {
    store->OpenDB();
  } catch (const EStoreOpenError& error) {
    throw TUserError(error.what());
  }
  return store;
}

// The owner of the link: prints (and stores) what it delivers, and follows the connection.
class TCounterListener {
public:
  TCounterListener(const TListenOptions& Options, std::unique_ptr<TMSDatabase4720> Store)
      : FOptions(Options), FStore(std::move(Store)) {}

  void OnResult(const std::string& Source, const std::string& Currency, int32_t& ID, const IMemDataSet& Counts) {
    const int number = FDelivered + 1;
    int32_t stored = 0;
    if (FStore) {
      try {
        stored = StoreCount(*FStore, PrinterCountDataset(Source, Currency, Counts, Now()), Source);
      } catch (const std::exception& error) {
        // The link keeps the count and offers it again with the next one.
        std::cerr << "kvt-tool: the count of the " << Source << " could not be stored: " << error.what() << '\n';
        throw;
      }
    }
    FDelivered = number;
    // Without a store the count's number stands for its ID, so the link attaches the serial
    // numbers to it rather than keeping the count for a later owner.
    ID = FStore ? stored : number;
    FNumberOf[ID] = number;
    PrintCount(number, stored, Source, Currency, Counts);
    if (FOptions.Count > 0 && FDelivered >= FOptions.Count) QCoreApplication::quit();
  }

  int32_t OnSerial(int32_t CountID, std::string_view Currency, std::string_view Serial, int32_t Denom) {
    const int32_t id = FStore ? FStore->SerialInsert(CountID, Currency, Serial, Denom) : 0;
    const int number = FNumberOf.count(CountID) != 0 ? FNumberOf[CountID] : 0;
    if (FOptions.Json) {
      json line = {{"event", "serial"}, {"count", number}};
      if (FStore) line["id"] = CountID;
      line.update(json{{"currency", Currency}, {"denom", Denom}, {"serial", Serial}});
      std::cout << line.dump() << '\n' << std::flush;
    } else {
      std::cout << Format("  serial %-4s %12s  %s\n", std::string(Currency), Amount(Denom), std::string(Serial))
                << std::flush;
    }
    return id;
  }

  // Called every 100 ms: tells when the link connects to a port or loses it.
  void WatchConnection(const TRuzezEzudavaPrinterLink& Link) {
    const std::string path = Link.Connected() ? Link.PortPath() : std::string();
    if (path == FConnectedPath) return;
    FConnectedPath = path;
    if (FOptions.Json) {
      json line = {{"event", path.empty() ? "disconnected" : "connected"}};
      if (!path.empty()) line["path"] = path;
      std::cout << line.dump() << '\n' << std::flush;
    } else {
      std::cerr << "kvt-tool: " << (path.empty() ? "no counter connected" : "counter connected on " + path) << '\n';
    }
  }

  // A report that did not become a whole count: one line on stderr for the operator, and
  // an event in the JSON output.
  void OnNotice(const TPrinterReportNotice& Notice) {
    static constexpr const char* Reason[] = {"total_mismatch", "cut_short", "cut_after_total"};
    static constexpr const char* Text[] = {
        "its lines do not add up to its printed total; the count was refused",
        "it ended before its total; the count was not stored",
        "the counter went away after its total; the count was stored, its serial numbers may be missing"};
    const bool stored = Notice.Kind == TPrinterReportNotice::rnCutAfterTotal;
    if (!stored) ++FLost;
    std::cerr << Format("kvt-tool: warning: a report of the %s (%s, %d lines): %s\n", Notice.Source,
                        Notice.Currency.empty() ? std::string("no currency") : Notice.Currency, Notice.Lines,
                        Text[Notice.Kind])
              << std::flush;
    if (!FOptions.Json) return;
    const json line = {{"event", "warning"}, {"reason", Reason[Notice.Kind]}, {"source", Notice.Source},
                       {"currency", Notice.Currency}, {"line_count", Notice.Lines}, {"stored", stored}};
    std::cout << line.dump() << '\n' << std::flush;
  }

  int Delivered() const { return FDelivered; }
  // Reports told as not stored so far.
  int Lost() const { return FLost; }

private:
  void PrintCount(int Number, int32_t Stored, const std::string& Source, const std::string& Currency,
                  const IMemDataSet& Counts) const {
    int64_t pieces = 0, value = 0;
    json lines = json::array();
    for (TMemRecord* r : Counts->All()) {
      const int32_t denom = r->GetIntFieldN("Denom"), count = r->GetIntFieldN("Count"), v = r->GetIntFieldN("Value");
      pieces += count;
      value += v;
      lines.push_back({{"denom", denom}, {"count", count}, {"value", v}});
    }
    if (FOptions.Json) {
      json line = {{"event", "count"}, {"count", Number}};
      if (FStore) line["id"] = Stored;
      line.update(json{{"source", Source}, {"currency", Currency}, {"lines", lines},
                       {"total", {{"count", pieces}, {"value", value}}}});
      std::cout << line.dump() << '\n' << std::flush;
      return;
    }
    std::cout << "count " << Number << ": " << Source << " " << Currency;
    if (FStore) std::cout << ", stored as count " << Stored << " (waiting for approval)";
    std::cout << '\n' << Format("  %12s %8s %14s\n", "DENOM", "COUNT", "VALUE");
    for (const json& l : lines)
      std::cout << Format("  %12s %8d %14s\n", Amount(l["denom"].get<int64_t>()), l["count"].get<int64_t>(),
                          Amount(l["value"].get<int64_t>()));
    std::cout << Format("  %12s %8d %14s\n", "TOTAL", pieces, Amount(value)) << std::flush;
  }

  TListenOptions FOptions;
  std::unique_ptr<TMSDatabase4720> FStore;
  int FDelivered = 0;
  int FLost = 0;
  std::map<int32_t, int> FNumberOf;  // count ID -> the count's number in this run
  std::string FConnectedPath;
};

// The bytes that reached the adapter before the signal are read before the last report is
// judged: while the device still holds unread bytes, or the reader has just taken some,
// its notifications are served.
void TakeWhatArrived(TSerial& Serial) {
  for (int round = 0; round < 50 && Serial.Active(); ++round) {
    int waiting = 0;
    if (::ioctl(Serial.Handle(), FIONREAD, &waiting) != 0) waiting = 0;
    pollfd notified{Serial.NotifyFd(), POLLIN, 0};
    const bool received = ::poll(&notified, 1, waiting > 0 ? 200 : 50) > 0;
    if (received) Serial.ProcessNotifications();
    if (waiting == 0 && !received) return;
  }
}

// SIGINT and SIGTERM end the event loop through the quit descriptor. They are blocked on the
// main thread while listening, so the database engine's threads and the serial reader,
// started from it, never take them.
int Listen(const TListenOptions& Options) {
  static int argc = 1;
  static char name[] = "kvt-tool";
  static char* argv[] = {name, nullptr};
  const platform::TQuitSignalsBlocked blocked;
  QCoreApplication app(argc, argv);

  TCounterListener listener(Options, Options.Store ? OpenCountStore(Options) : nullptr);
  TPrinterLinkOptions linkOptions;
  linkOptions.Port = Options.Port;
  linkOptions.SerialInsert = [&listener](int32_t CountID, std::string_view Currency, std::string_view Serial,
                                         int32_t Denom) { return listener.OnSerial(CountID, Currency, Serial, Denom); };
  linkOptions.OnNotice = [&listener](const TPrinterReportNotice& Notice) { listener.OnNotice(Notice); };
  // A busy or forbidden adapter is said at once, not left to a silent wait; the link tries
  // again at the next change of the ports.
  linkOptions.OnOpenFailed = [](const std::string& Path, int Errno) {
    std::cerr << "kvt-tool: " << PortOpenFailureText("the counter's", Path, Errno)
              << "; waiting for a change of the ports\n"
              << std::flush;
  };
  TRuzezEzudavaPrinterLink link(std::move(linkOptions));
  link.SetOnCountResult(TPrintResultEvent(&listener, &TCounterListener::OnResult));
  TPrinterLinkQtDriver driver(link);

  const platform::TEventFd& quit = platform::QuitSignalDescriptor();
  QSocketNotifier quitNotifier(quit.Fd(), QSocketNotifier::Read);
  QObject::connect(&quitNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &app, [&] { listener.WatchConnection(link); });
  watch.start(TPrinterLinkQtDriver::TimerPeriodMs);
  std::cerr << "kvt-tool: waiting for "
            << (Options.Port.empty() ? std::string("a money counter's adapter") : Options.Port) << "; Ctrl+C ends\n";
  app.exec();
  platform::RestoreDefaultQuitSignals();
  // A report complete with its total is not left to a delivery delay that will never pass;
  // one cut short by the end is named.
  const int lostBefore = listener.Lost();
  TakeWhatArrived(link.Serial());
  link.Finish();
  int rc = listener.Lost() > lostBefore ? exitUserError : exitOk;
  if (link.PendingDeliveries() > 0) {
    // Counts the link still holds were received but not stored: the run did not do its job.
    std::cerr << "kvt-tool: " << link.PendingDeliveries() << " count(s) could not be stored\n";
    rc = exitUserError;
  }
  return rc;
}

}  // namespace

void RegisterCounterCommands(CLI::App& app) {
  CLI::App* counter = app.add_subcommand("counter", "Money counters: their printed reports as counts");
  counter->require_subcommand(1);
  auto options = std::make_shared<TListenOptions>();
  CLI::App* listen = counter->add_subcommand(
      "listen", "Print every count a money counter delivers (model, currency, lines, serial numbers) until interrupted");
  listen->add_option("--port", options->Port, "Device path of the counter's port (default: the adapter found)");
  listen->add_flag("--store", options->Store, "Store each count, waiting for approval, with its serial numbers");
  listen->add_option("--database", options->Database,
                     "Database file for --store, or host:path on a server (default: KVT.fdb in the application's "
                     "data directory)");
  listen->add_flag("--json", options->Json, "One JSON object per line: connected, disconnected, count, serial");
  listen->add_option("--count", options->Count, "End after this many counts")->check(CLI::NonNegativeNumber);
  auto trace = std::make_shared<std::string>();
  AddTraceOption(listen, *trace);
  SetAction(listen, WithTrace(trace, "kvt-tool counter listen", [options] {
              if (!options->Database.empty() && !options->Store) throw TUsageError("--database needs --store");
              return Listen(*options);
            }));
}

}  // namespace kvt::tool
