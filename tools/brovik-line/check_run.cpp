#include "check_run.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "check_report.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "port/diagnostics.h"
#include "port/hold_back.h"
#include "port/holders.h"
#include "port/line_status.h"
#include "port/port_map.h"
#include "port/posix_port.h"
#include "port/signal_pipe.h"
#include "port/user_dirs.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// A failed transfer in words.
std::string transferError(const PortError& error) {
  switch (error.kind) {
    case PortError::Kind::None:
      return "no error";
    case PortError::Kind::HandleEof:
      return "the line hung up";
    case PortError::Kind::AlreadyExists:
      return "already exists";
    case PortError::Kind::IoPending:
      return "still pending";
    case PortError::Kind::Errno:
      return errnoText(error.sysErrno);
  }
  return "unknown error";
}

void reportFailure(const CheckOptions& options, const PortLabel& label, const OpenFailure& f,
                   std::FILE* out) {
  if (!options.json) {
    writeLine(out, unknownLine(f.message));
    return;
  }
  writeLine(out, errorJson(label, f.kind, f.message, f.holders));
}

// Waits until the deadline or a stop signal; true for the signal.
bool waitUntil(Steady::time_point deadline) {
  while (true) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    pollfd p{stopSignalFd(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r > 0) return takeStopSignal() != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool stopRequested() {
  pollfd p{stopSignalFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && takeStopSignal() != 0;
}

// A write that gave up because the port took nothing before its deadline.
constexpr std::string_view kOutputStalledText = "the port took no output in time";

// The port sends only while CTS is high, and it is low.
bool ctsBlocked(const LineStatus& line) {
  return line.hardwareFlowControl && line.clearToSend == false;
}

// One poll as the window's poll tick makes it: the counter raised, the poll frame
// written, the receive buffer zeroed and read, the reply scanner run.
PollResult pollOnce(PosixPortLayer& layer, int handle, LinkState& state, int n) {
  PollResult result;
  result.n = n;
  result.when = std::chrono::system_clock::now();
  state.stationOnline.fill(0);
  state.silentPolls = state.silentPolls + 1;

  PortError error;
  if (!layer.write(handle, pollRequest.data(), pollRequest.size(), state.bytesMoved, error)) {
    result.outputStalled = error == PortError::fromErrno(ETIMEDOUT);
    result.failure = "write failed: " + (result.outputStalled ? std::string(kOutputStalledText)
                                                              : transferError(error));
    result.ctsBlocked = ctsBlocked(readLineStatus(handle));
    return result;
  }
  const Steady::time_point written = Steady::now();
  std::fill_n(state.replyBuffer.begin(), kReplyBytesZeroed, 0);
  const bool read =
      layer.read(handle, state.replyBuffer.data(), kReplyBufferSize, state.bytesMoved, error);
  result.bytes = state.bytesMoved;
  if (!read) result.failure = "read failed: " + transferError(error);

  const LineStatus line = readLineStatus(handle);
  result.ctsBlocked = ctsBlocked(line);
  result.outputQueued = line.outputQueued.value_or(0);

  if (!read) return result;
  Nastrojka(state);
  result.answered = state.silentPolls == 0;
  if (!result.answered) return result;
  if (layer.lastByteTime() != Steady::time_point{}) {
    result.replyMs =
        std::chrono::duration<double, std::milli>(layer.lastByteTime() - written).count();
  }
  result.status = static_cast<std::uint16_t>(state.statusWord);
  for (int k = 1; k <= kDecodedStations; ++k) {
    if (state.stationOnline[static_cast<std::size_t>(k)] == 1) result.controllers.push_back(k);
  }
  return result;
}

}  // namespace

int runCheck(const CheckOptions& options, std::FILE* out, std::FILE* err) {
  ignoreWriteSignals();
  if (!installStopSignals()) {
    diagnose("cannot catch the stop signals: " + errnoText(errno), err);
    return kExitUnknown;
  }

  PosixPortLayer layer;
  PortLabel label;
  label.port = options.device.empty() ? options.port : "";
  const fs::path device =
      options.device.empty() ? resolvePortDevice(options.port, userConfigDir()) : options.device;
  // The texts name the device itself, where a map entry or a stable name leads.
  std::error_code ec;
  const fs::path target = fs::canonical(device, ec);
  label.device = ec ? device.string() : target.string();

  // The port layer tells a failure on standard error; the report gives it once more, on
  // standard output, for the monitoring system.
  PortError error;
  const int handle = options.device.empty() ? layer.open(options.port, error)
                                            : layer.openDevice(device, label.text(), error);
  if (handle == kNoPortHandle) {
    reportFailure(options, label, describeOpenFailure(error.sysErrno, label.text(), device), out);
    return kExitUnknown;
  }

  if (!layer.applyTimeouts(handle, error) || !layer.applyLineSettings(handle, error)) {
    layer.close(handle);
    reportFailure(
        options, label,
        {"setup", "cannot configure " + label.text() + ": " + errnoText(error.sysErrno), {}}, out);
    return kExitUnknown;
  }

  // A driver that holds received bytes back widens the read's gap and total by that much.
  if (const HoldBack held = layer.holdBack(handle);
      held.time.count() > 0 && !options.json && !options.quiet) {
    writeLine(out,
              "hold-back: reads wait " + holdBackText(held.time) + " longer (" + held.reason + ")");
  }

  // As the window's Start: the counters from 0, the poll ticks at its period from now.
  LinkState state;
  state.silentPolls = 0;
  state.replyStreak = 0;
  std::vector<PollResult> polls;
  bool interrupted = stopRequested();
  const Steady::time_point start = Steady::now();
  for (int n = 1; n <= options.polls && !interrupted; ++n) {
    polls.push_back(pollOnce(layer, handle, state, n));
    if (!options.quiet) {
      writeLine(out, options.json ? pollJson(polls.back()) : pollLine(polls.back(), options.polls));
    }
    if (n == options.polls) break;
    // The next tick on the period's grid; ticks missed while a poll overran are not made up.
    const auto ticks = (Steady::now() - start) / kPollInterval + 1;
    interrupted = waitUntil(start + ticks * kPollInterval) || stopRequested();
  }
  layer.close(handle);

  const Verdict verdict = judge(polls, interrupted);
  if (options.json) {
    writeLine(out, summaryJson(verdict, label));
  } else {
    if (!options.quiet) {
      for (const std::string& line : summaryLines(verdict, label)) writeLine(out, line);
    }
    writeLine(out, pluginLine(verdict));
  }
  return exitCode(verdict.state);
}

}  // namespace brovik::line
