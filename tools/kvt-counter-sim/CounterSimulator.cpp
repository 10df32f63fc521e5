/*
 * Drives one simulated counter: its printer port, its prints and its control commands. The
 * constructor ties the port writer's idle callback to OnIdle. Start plugs the port and may begin a
 * print, and Print renders a report, queues its pieces with their pauses and sets FPrinting.
 * OnIdle runs whenever the writer has nothing left: it announces finished sends and prints, then
 * schedules the next repeat or, with exitWhenDone, quits. FPrinting, FPrintsLeft and FRepeatTimer
 * are shared by these steps and by the print command.
 */
#include "CounterSimulator.h"

#include "support/SimCommon.h"
#include "support/SimRuntime.h"

#include <sstream>
#include <utility>

namespace kvt::sim::counter {

namespace {

// The identity the simulated port reports for its USB adapter; the last field is left empty.
TPortIdentity AdapterIdentity() {
  return TPortIdentity{std::string(kAdapterVendorId), std::string(kAdapterProductId), std::string(kAdapterManufacturer),
                       std::string(kAdapterName), ""};
}

std::optional<std::filesystem::path> DeclareDir(const TCommonOptions& common) {
  // No declaration directory when the common options turn declaring off.
  if (common.noDeclare) return std::nullopt;
  return DeclaredPortsDir(common.portsDir);
}

}  // namespace

TCounterReport LoadReport(const std::string& source, TPrintOptions& options) {
  // A model name wins over a file or JSON of the same text and yields the sample, leaving options
  // untouched.
  if (auto model = ModelByName(source)) return SampleReport(*model);
  return ParseReport(LoadJsonArgument(source), options);
}

void ApplyPrintFlag(const std::string& word, TPrintOptions& options) {
  if (word == "wrong-total") {
    options.wrongTotal = true;
  } else if (word == "euro") {
    options.euro = true;
  } else if (word == "no-serials") {
    options.noSerials = true;
  } else if (word == "split") {
    options.split = true;
  } else if (word == "noise") {
    options.noise = true;
  } else if (word.rfind("gap=", 0) == 0) {
    options.lineGapMs = static_cast<int>(ParseNumber(word.substr(4)));
  } else {
    throw std::invalid_argument("unknown print flag: " + word);
  }
}

TCounterSimulator::TCounterSimulator(TEventLoop& loop, const TCounterOptions& options)
    : FLoop(loop), FOptions(options), FPort(loop, AdapterIdentity(), "kvt-counter-sim", DeclareDir(options.common)) {
  FPort.Writer().SetFast(options.common.fast);
  // Every completion report, repeat and exit runs through this callback.
  FPort.Writer().OnIdle([this] { OnIdle(); });
  FPort.OnReceive = [](std::span<const std::uint8_t>) {};  // a printer port only talks
  FPort.OnPlugChange = [this](bool plugged, const std::string& path) {
    Broadcast(std::string(plugged ? "plugged " : "unplugged ") + path);
  };
  if (!options.common.control.empty())
    FControl = std::make_unique<TControlServer>(loop, options.common.control,
                                                [this](const std::string& line) { return Control(line); });
}

// FControl is declared after FPort and so is destroyed first; clearing the plug callback keeps
// FPort's teardown from broadcasting through it. The repeat timer captures this and is cancelled
// too.
TCounterSimulator::~TCounterSimulator() {
  if (FRepeatTimer) FLoop.Cancel(*FRepeatTimer);
  FPort.OnPlugChange = nullptr;
}

void TCounterSimulator::Start() {
  FPort.Plug();
  if (FOptions.print || !FOptions.report.empty()) {
    // A repeat below 1 still prints once.
    FPrintsLeft = std::max(FOptions.repeat, 1);
    // A copy, because a JSON report merges its own options into it.
    TPrintOptions options = FOptions.printOptions;
    Print(LoadReport(FOptions.report.empty() ? FOptions.model : FOptions.report, options), options);
  } else if (FOptions.exitWhenDone) {
    // Nothing to print, so the loop ends straight away.
    FLoop.Quit(0);
  }
}

void TCounterSimulator::Broadcast(const std::string& text) {
  if (FControl) FControl->Broadcast(text);
}

void TCounterSimulator::Print(const TCounterReport& report, const TPrintOptions& options) {
  std::vector<TPrintPiece> pieces = PrintPieces(RenderReport(WithOptions(report, options)), options);
  // Counts every piece, noise included; the "printed" broadcast and the print reply report this
  // number.
  FPrintBytes = 0;
  for (const TPrintPiece& piece : pieces) FPrintBytes += piece.bytes.size();
  FPrinting = false;  // in fast mode the writer runs idle after every piece: not done yet
  for (TPrintPiece& piece : pieces)
    FPort.Writer().Queue(std::vector<std::uint8_t>(piece.bytes.begin(), piece.bytes.end()), TMillis(piece.gapBeforeMs));
  FPrinting = true;
  if (FPort.Writer().Idle()) OnIdle();  // all written already, or nothing goes out of an unplugged adapter
}

void TCounterSimulator::OnIdle() {
  if (FSendBytes > 0) {
    Broadcast("sent " + std::to_string(std::exchange(FSendBytes, 0)));
  }
  if (!FPrinting) return;
  FPrinting = false;
  ++FPrinted;
  Broadcast("printed " + std::to_string(FPrintBytes));
  // The report is reloaded for each repeat, so a changed JSON file shows in the next print.
  if (FPrintsLeft > 1) {
    --FPrintsLeft;
    FRepeatTimer = FLoop.After(TMillis(FOptions.intervalMs), [this] {
      FRepeatTimer.reset();
      TPrintOptions options = FOptions.printOptions;
      Print(LoadReport(FOptions.report.empty() ? FOptions.model : FOptions.report, options), options);
    });
    return;
  }
  FPrintsLeft = 0;
  if (FOptions.exitWhenDone) FRepeatTimer = FLoop.After(kExitSettle, [this] { FLoop.Quit(0); });
}

std::string TCounterSimulator::Status() {
  std::ostringstream out;
  out << "OK plugged=" << (FPort.Plugged() ? "yes" : "no") << " path=" << FPort.Path()
      << " printing=" << (FPrinting ? "yes" : "no") << " printed=" << FPrinted
      << " fast=" << (FPort.Writer().Fast() ? "yes" : "no");
  return out.str();
}

std::string TCounterSimulator::Control(const std::string& line) {
  auto [command, rest] = SplitCommand(line);
  std::vector<std::string> words = SplitWords(rest);
  return GuardedReply([&]() -> std::string {
    if (command == "help") return "OK help status path plug unplug print send noise fast quit";
    if (command == "status") return Status();
    if (auto reply = CommonControl(command, words, FPort, FLoop)) return *reply;
    if (command == "unplug") {
      FPort.Unplug();
      // Runs the idle handling at once, so a print or send in progress is reported and FPrinting
      // is cleared.
      OnIdle();
      return "OK";
    }
    if (command == "print") {
      // Prints never queue behind one another.
      if (FPrinting) throw std::invalid_argument("a report is being printed");
      TPrintOptions options;
      TCounterReport report = SampleReport(ModelByName(FOptions.model).value_or(cm3590));
      // Inline JSON takes the whole rest of the line, leaving no room for flags.
      if (!rest.empty() && rest.front() == '{') {
        report = LoadReport(rest, options);
      } else {
        std::size_t first = 0;
        // The first word is a report when it is a model name or looks like a path (a dot or
        // slash); otherwise every word is a flag.
        if (!words.empty() && (ModelByName(words[0]) || words[0].find('.') != std::string::npos ||
                               words[0].find('/') != std::string::npos)) {
          report = LoadReport(words[0], options);
          first = 1;
        }
        for (std::size_t i = first; i < words.size(); ++i) ApplyPrintFlag(words[i], options);
      }
      // A print started from control never repeats.
      FPrintsLeft = 1;
      Print(report, options);
      return "OK " + std::to_string(FPrintBytes);
    }
    if (command == "send") {
      std::string bytes = Unescape(rest);
      // Bytes of earlier sends still going out stay counted, and after this write the writer's
      // idle state triggers one "sent" for the whole sum.
      const std::size_t before = FSendBytes;
      FSendBytes = 0;  // in fast mode the writer runs idle after the piece: not told yet
      FPort.Writer().Queue(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      FSendBytes = before + bytes.size();
      if (FPort.Writer().Idle()) OnIdle();
      return "OK";
    }
    if (command == "noise") {
      // Noise goes out without touching the byte counts or the print state.
      FPort.Writer().Queue(std::vector<std::uint8_t>(kPrinterNoise.begin(), kPrinterNoise.end()));
      return "OK";
    }
    return "ERR unknown command: " + command;
  });
}

}  // namespace kvt::sim::counter
