// kvt-counter-sim: a money counter printing its reports on a USB-serial adapter,
// simulated on a pseudo-terminal declared as a port. Prints the device path on stdout.
#include "CounterSimulator.h"
#include "support/SimRuntime.h"

#include <iostream>

int main(int argc, char** argv) {
  using namespace kvt::sim;
  using namespace kvt::sim::counter;
  TCounterOptions options;
  CLI::App app{"Simulated money counter (736-R, 3680, 3390, 3170, 3590) printing on a pseudo-terminal"};
  // The allowed choices are the texts ModelByName accepts, so the model always resolves later.
  app.add_option("--model", options.model, "Counter model of the built-in sample report")
      ->check(CLI::IsMember({"736-R", "3680", "3390", "3170", "3590"}))->capture_default_str();
  app.add_option("--report", options.report, "JSON file (or inline JSON) of a report; printed at start");
  app.add_flag("--print", options.print, "Print the report (or the model's sample) at start");
  // Must be positive; Start would treat a lower value as one print anyway.
  app.add_option("--repeat", options.repeat, "How many times to print it")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--interval", options.intervalMs, "Pause between prints in ms")->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_flag("--exit-when-done", options.exitWhenDone, "Exit once everything is printed");
  app.add_flag("--dump", options.dump, "Write the printout to stdout and exit (no terminal)");
  app.add_flag("--wrong-total", options.printOptions.wrongTotal, "Print a total that is one unit off");
  app.add_flag("--euro", options.printOptions.euro, "Print the currency as EURO");
  app.add_flag("--no-serials", options.printOptions.noSerials, "Leave out the serial numbers");
  app.add_flag("--split", options.printOptions.split, "Send every line in two writes");
  app.add_flag("--noise", options.printOptions.noise, "Printer noise without a line feed before the report and its key line");
  app.add_option("--line-gap", options.printOptions.lineGapMs, "Pause after every line in ms")->check(CLI::NonNegativeNumber);
  AddCommonOptions(app, options.common);
  return RunSimulatorMain(app, argc, argv, "kvt-counter-sim", [&] {
    // --dump skips the port and the event loop but renders through the same path as a real print.
    if (options.dump) {
      TPrintOptions print = options.printOptions;
      TCounterReport report = LoadReport(options.report.empty() ? options.model : options.report, print);
      // Pieces are written back to back, so their pauses and split gaps vanish, while noise and
      // the split bytes still appear.
      for (const TPrintPiece& piece : PrintPieces(RenderReport(WithOptions(report, print)), print)) std::cout << piece.bytes;
      std::cout.flush();
      return 0;
    }
    TEventLoop loop;
    // Constructed after the loop it refers to and destroyed before it.
    TCounterSimulator simulator(loop, options);
    simulator.Start();
    // Runs until something quits the loop, e.g. the settle timer after the last print with
    // --exit-when-done.
    return loop.Run();
  });
}
