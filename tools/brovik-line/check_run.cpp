#include "check_run.h"

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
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
#include "port/hold_back.h"
#include "port/holders.h"
#include "port/line_status.h"
#include "port/port_map.h"
#include "port/posix_port.h"
#include "port/signal_pipe.h"
#include "port/user_dirs.h"
#include "serial_tree.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC

void printLine(std::FILE* to, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string errnoText(int e) {
  return std::generic_category().message(e);
}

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

// Why the port could not be opened, for the report.
struct OpenFailure {
  std::string kind;  // "held", "missing", "forbidden", "not-a-tty", "no-uart", "setup", "other"
  std::string message;
  std::vector<PortHolder> holders;
};

std::string groupAdvice(const fs::path& device) {
  struct stat st {};
  std::string group = "dialout";
  if (::stat(device.c_str(), &st) == 0) {
    if (const ::group* g = ::getgrgid(st.st_gid)) group = g->gr_name;
  }
  return "the user may need to be in the " + group + " group (sudo adduser $USER " + group +
         ", then log in again)";
}

OpenFailure describeOpenFailure(int e, const PortLabel& label, const fs::path& device) {
  OpenFailure f;
  const std::string what = label.text();
  if (e == EBUSY || e == EWOULDBLOCK) {
    f.kind = "held";
    f.holders = findPortHolders(device);
    f.message = what + " is held by another program: " + heldByText(f.holders, e);
    return f;
  }
  if (e == ENOENT) {
    f.kind = "missing";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(device, ec))) {
      f.message = what + ": the device map entry " + device.string() + " points to " +
                  fs::read_symlink(device, ec).string() + ", which does not exist";
    } else {
      f.message = what + ": no such device";
    }
    return f;
  }
  if (e == EACCES || e == EPERM) {
    f.kind = "forbidden";
    f.message = what + ": " + errnoText(e) + "; " + groupAdvice(device);
    return f;
  }
  if (e == ENOTTY) {
    f.kind = "not-a-tty";
    f.message = what + ": not a serial port (terminal) device";
    return f;
  }
  if (e == EIO && isPortWithoutUart(FsRoots{}, device)) {
    f.kind = "no-uart";
    f.message = what + ": " + std::string(kNoUartText) +
                ": the port is there, but no UART answers at it";
    return f;
  }
  f.kind = "other";
  f.message = what + ": " + errnoText(e);
  return f;
}

void reportFailure(const CheckOptions& options, const PortLabel& label, const OpenFailure& f,
                   std::FILE* out, std::FILE* err) {
  printLine(err, "brovik-line: " + f.message);
  if (!options.json) {
    printLine(out, unknownLine(f.message));
    return;
  }
  printLine(out, errorJson(label, f.kind, f.message, f.holders));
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
    printLine(err, "brovik-line: cannot catch the stop signals: " + errnoText(errno));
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

  const int handle =
      options.device.empty() ? layer.open(options.port) : layer.openDevice(device, device.string());
  if (handle == kNoPortHandle) {
    reportFailure(options, label, describeOpenFailure(layer.lastOpenError(), label, device), out,
                  err);
    return kExitUnknown;
  }

  if (!layer.applyTimeouts(handle) || !layer.applyLineSettings(handle)) {
    const int e = errno;
    layer.close(handle);
    reportFailure(options, label,
                  {"setup", "cannot configure " + label.text() + ": " + errnoText(e), {}}, out,
                  err);
    return kExitUnknown;
  }

  // A driver that holds received bytes back widens the read's gap and total by that much.
  if (const HoldBack held = layer.holdBack(handle);
      held.time.count() > 0 && !options.json && !options.quiet) {
    printLine(out,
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
      printLine(out, options.json ? pollJson(polls.back()) : pollLine(polls.back(), options.polls));
    }
    if (n == options.polls) break;
    // The next tick on the period's grid; ticks missed while a poll overran are not made up.
    const auto ticks = (Steady::now() - start) / kPollInterval + 1;
    interrupted = waitUntil(start + ticks * kPollInterval) || stopRequested();
  }
  layer.close(handle);

  const Verdict verdict = judge(polls, interrupted);
  if (options.json) {
    printLine(out, summaryJson(verdict, label));
  } else {
    if (!options.quiet) {
      for (const std::string& line : summaryLines(verdict, label)) printLine(out, line);
    }
    printLine(out, pluginLine(verdict));
  }
  return exitCode(verdict.state);
}

}  // namespace brovik::line
