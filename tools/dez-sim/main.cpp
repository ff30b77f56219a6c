// dez-sim: the DEZ gateway's end of the serial line, for the bench, for training and for
// the tests. See usageText() for the command line.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "line.h"
#include "mapping.h"
#include "options.h"
#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/process/std_streams.h"
#include "port/process/user_dirs.h"
#include "port/serial/open_failure.h"
#include "simulator.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
namespace sim = brovik::sim;
using brovik::diagnose;
using brovik::errnoText;
using brovik::statusWordText;
using sim::emit;
using SteadyClock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Runs one simulation from the parsed options: opens one of the three kinds of line, prints a
// banner, then stays in simulator.run() until it returns. The socket is tested first and an empty
// device path then selects the pseudo-terminal, so the last branch is the real device;
// parseOptions has already refused combinations of them.
int serve(const sim::Options& options) {
  sim::setMonotonicStamps(options.timestamps);
  // Ctrl-C, SIGTERM and a closed terminal end the run through the signal pipe.
  brovik::ignoreWriteSignals();
  // This comes before any map entry is made or device held, so that a stop signal during the
  // set-up goes into the pipe instead of ending the process with the entry left behind.
  if (!brovik::installStopSignals()) {
    diagnose(brovik::fill(_("cannot set up the signal pipe: {1}"), {errnoText(errno)}));
    return kExitFailed;
  }
  // The clocks and the process number are mixed by XOR and cut to 32 bits. The banner prints the
  // result, so a run with random faults can be started again with the same --seed.
  const std::uint32_t seed = options.seed.value_or(static_cast<std::uint32_t>(
      SteadyClock::now().time_since_epoch().count() ^
      std::chrono::system_clock::now().time_since_epoch().count() ^ ::getpid()));

  // The port layer that opens and closes a real device, as the window opens its port.
  brovik::PosixPortLayer deviceLayer;
  sim::Line line;
  // Declared after line, so it is destroyed first: on an early return the map entry goes before
  // the terminal it points to.
  sim::Mapping mapping;
  std::string error;
  std::string portLabel;
  std::string where;
  if (!options.socket.empty()) {
    portLabel = options.socket;
    if (!sim::connectSocket(line, options.socket, error)) {
      diagnose(error);
      return kExitFailed;
    }
    where = options.socket + " (an emulated line)";
  } else if (options.device.empty()) {
    portLabel = "COM" + std::to_string(options.com);
    const fs::path dir = brovik::portMapDir(brovik::userConfigDir());
    // The order matters: openPty fills in line.slavePath, which create needs as its target, and a
    // failure there keeps create from running at all.
    if (!sim::openPty(line, error) ||
        !mapping.create(dir, portLabel, line.slavePath, options.force, error)) {
      diagnose(error);
      return kExitFailed;
    }
    where = portLabel + " -> " + line.slavePath + " (device map " + dir.string() + ")";
  } else {
    portLabel = options.device;
    if (!sim::openDevice(line, deviceLayer, options.device, error)) {
      if (!error.empty()) diagnose(error);
      return kExitFailed;
    }
    where = options.device + " at 4800 8E2";
  }

  emit(where + ", status word " + statusWordText(options.status) + " (controllers " +
       sim::controllerList(options.status) + "), seed " + std::to_string(seed) +
       sim::faultsText(options));

  sim::Simulator simulator(options, seed, line, brovik::stopSignalFd(), portLabel);
  const int code = simulator.run();
  // Removed here rather than left to the destructor, so the entry is gone before the summary
  // appears. The destructor's later call finds link_ empty and does nothing, as does this one when
  // a socket or device was served.
  mapping.remove();
  if (!options.device.empty()) sim::closeDevice(line, deviceLayer);
  simulator.printSummary();
  if (const std::uint64_t dropped = sim::finishTrace()) {
    diagnose(brovik::fill(_("{1} trace lines dropped: standard output did not take them"),
                          {std::to_string(dropped)}));
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  brovik::setUpLanguage();
  brovik::setProgramName("dez-sim");
  // The language must be set up by now, because the error texts are looked up through _() while
  // the options are parsed.
  const sim::ParseResult parsed =
      sim::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case sim::ParseResult::Action::Help:
      std::fputs(sim::usageText().c_str(), stdout);
      return brovik::exitAfterOutput(kExitOk, kExitFailed);
    case sim::ParseResult::Action::Version:
      std::fputs(sim::versionText().c_str(), stdout);
      return brovik::exitAfterOutput(kExitOk, kExitFailed);
    // The usage text goes to stderr here, so a reader of stdout does not get help text where it
    // expects a trace.
    case sim::ParseResult::Action::Fail:
      diagnose(parsed.error);
      std::fputs(sim::usageText().c_str(), stderr);
      return kExitUsage;
    case sim::ParseResult::Action::Run:
      break;
  }
  return serve(parsed.options);
}
