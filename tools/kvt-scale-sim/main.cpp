// kvt-scale-sim: a money-counting scale on a pseudo-terminal, declared as a port so that
// KVT finds it like the real USB device. Prints the device path on stdout.
#include "ScaleSimulator.h"
#include "support/SimRuntime.h"

// Each option writes straight into its TScaleOptions field during parsing. RunSimulatorMain then
// receives the parser and a lambda that builds the loop and the simulator and runs them.
int main(int argc, char** argv) {
  using namespace kvt::sim;
  using namespace kvt::sim::scale;
  TScaleOptions options;
  CLI::App app{"Simulated money-counting scale (models 4700, 4710, 4720) on a pseudo-terminal"};
  app.add_option("--model", options.model, "Scale model")->check(CLI::IsMember({4700, 4710, 4720}))->capture_default_str();
  app.add_option("--pid", options.pid, "USB product id declared for the port")->check(CLI::IsMember({"000A", "000B"}))->capture_default_str();
  app.add_option("--firmware", options.firmware, "Firmware version, e.g. 2.02")->capture_default_str();
  // This option has no capture_default_str because versionFamily is an optional that stays empty
  // unless given; the help text names the per-model default that applies then.
  app.add_option("--version-family", options.versionFamily,
                 "Top four bits of the version word (default 0 for the 4720, 1 for the others)")->check(CLI::Range(0, 15));
  app.add_option("--serial", options.serial, "Serial number in the machine data")->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--table", options.table, "Weight-table image (32768 bytes); default: the bundled one of the model; 'none': empty");
  app.add_option("--counts", options.counts, "JSON file (or inline JSON) of the counts stored in the scale");
  app.add_option("--live-script", options.liveScript, "JSON live script played after every live-count start");
  // options.faults is a vector, so the option may repeat and each occurrence adds one entry.
  app.add_option("--fault", options.faults, "Arm a fault: 'name[,cmd=NAME][,count=N][,skip=N][,arg=N]' (repeatable)");
  app.add_option("--replay", options.replay,
                 "Answer the host with the replies a protocol trace recorded (its [scale] section), in order")
      ->check(CLI::ExistingFile);
  app.add_flag("--verbose", options.verbose, "Log every frame on stderr");
  AddCommonOptions(app, options.common);
  return RunSimulatorMain(app, argc, argv, "kvt-scale-sim", [&] {
    // The loop is declared before the simulator, so the simulator is destroyed first while the
    // loop still exists; its control server's destructor unwatches descriptors on that loop.
    TEventLoop loop;
    TScaleSimulator simulator(loop, options);
    simulator.Start();
    return loop.Run();
  });
}
