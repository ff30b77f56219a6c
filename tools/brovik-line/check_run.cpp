#include "check_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "check_json.h"
#include "check_text.h"
#include "check_view.h"
#include "link/cycle/poll_step.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "port/map/holders.h"
#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/process/user_dirs.h"
#include "port/serial/hold_back.h"
#include "port/serial/line_status.h"
#include "port/serial/open_failure.h"
#include "port/serial/posix_port.h"
#include "port/serial/read_rule.h"
#include "port/view/line_view_client.h"
#include "serial_tree.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// A device that fails a transfer as a pulled adapter does may lose its node a moment
// later: it is looked for this often, this far apart, before the failure counts as a
// plain transfer error.
constexpr int kGoneLooks = 3;
constexpr std::chrono::milliseconds kGoneLookGap{50};

// ---- The alarm that ends a check held past its time-out ---------------------------------

volatile sig_atomic_t alarmPortHandle = -1;
std::string alarmText;  // written by the handler; set before the alarm is armed

extern "C" void onCheckAlarm(int) {
  const int fd = alarmPortHandle;
  if (fd >= 0) {
    // Output that flow control holds back would hold the close at exit for the port's
    // closing wait (30 s by default): it is thrown away first.
    ::tcflush(fd, TCOFLUSH);
    ::ioctl(fd, TIOCNXCL);  // the exclusive flag would outlive the process
  }
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, alarmText.data(), alarmText.size());
  ::_exit(kExitUnknown);
}

void armAlarm(const CheckReport& report, const CheckOptions& options) {
  alarmText.clear();
  if (options.json) {
    alarmText = jsonDocument(report) + "\n";
  } else {
    for (const std::string& line : textOutput(report, true, false)) alarmText += line + "\n";
  }
  struct sigaction action {};
  action.sa_handler = onCheckAlarm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(static_cast<unsigned>(options.timeoutSeconds));
}

void disarmAlarm() {
  ::alarm(0);
  alarmPortHandle = -1;
}

// ---- Waiting ------------------------------------------------------------------------------

// A time left as ppoll() takes it.
timespec asTimespec(Steady::duration left) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<time_t>(secs.count()),
          static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
}

// Waits until the deadline or a stop signal; the signal's number, or 0 at the deadline.
int waitUntil(Steady::time_point deadline) {
  while (true) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return 0;
    const timespec wait = asTimespec(left);
    pollfd p{stopSignalFd(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r > 0) {
      if (const int signal = takeStopSignal()) return signal;
    } else if (r < 0 && errno != EINTR) {
      return 0;
    }
  }
}

int pendingStopSignal() {
  pollfd p{stopSignalFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? takeStopSignal() : 0;
}

// ---- The port -----------------------------------------------------------------------------

// Why the port could not be opened, in the port layer's words, which it has said on
// standard error already. A device that is missing or gone is the line down (CRITICAL);
// anything else keeps the check from telling (UNKNOWN).
CheckError describeOpenFailure(int e, const PortLabel& label, const fs::path& device) {
  OpenFailure o = brovik::describeOpenFailure(e, label.text(), device);
  CheckError f{o.kind, o.message, CheckState::Unknown, std::move(o.holders)};
  if (f.kind == "missing" || f.kind == "gone") f.state = CheckState::Critical;
  if (e == EIO && isPortWithoutUart(FsRoots{}, device)) {
    f.kind = "no-uart";
    f.message = fill(_("{1}: {2}: the port is there, but no UART answers at it"),
                     {label.text(), noUartText()});
  }
  return f;
}

std::optional<CheckError> unreadablePortMap(const std::string& port, const fs::path& configDir) {
  if (configDir.empty()) return std::nullopt;
  const fs::path dir = portMapDir(configDir);
  struct stat st {};
  if (::lstat((dir / port).c_str(), &st) == 0 || errno == ENOENT || errno == ENOTDIR)
    return std::nullopt;
  const int e = errno;
  CheckError f;
  f.kind = "port-map";
  f.message = fill(_("{1}: the port map {2} cannot be read by the user {3}: {4} (HOME is {5}; "
                     "run the check with the user's own HOME, or name the device with --device)"),
                   {port, dir.string(), userName(), errnoText(e), homeDir().string()});
  return f;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Holders that are all copies of this program: another check, which ends soon.
bool heldByOtherChecks(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return false;
  return std::all_of(holders.begin(), holders.end(), [](const PortHolder& h) {
    return sameFile("/proc/" + std::to_string(h.pid) + "/exe", "/proc/self/exe");
  });
}

// Whether one of these processes still has the device open: a look at their descriptors
// alone, cheap enough to repeat while waiting (finding the holders looks at every
// process's).
bool stillHeldBy(const std::vector<PortHolder>& holders, const fs::path& device) {
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return false;
  for (const PortHolder& h : holders) {
    std::error_code ec;
    for (const fs::directory_entry& fd :
         fs::directory_iterator("/proc/" + std::to_string(h.pid) + "/fd", ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == target.st_rdev)
        return true;
    }
  }
  return false;
}

// The device the descriptor was opened on, by its names: the path opened and where it
// led. Gone when a name no longer exists or leads to another device, as when a USB
// adapter is pulled out.
class DeviceNames {
 public:
  DeviceNames(int handle, const fs::path& opened, const std::string& target)
      : opened_(opened), target_(target) {
    struct stat st {};
    if (::fstat(handle, &st) == 0) rdev_ = st.st_rdev;
  }

  bool gone() const { return nameGone(opened_) || (!target_.empty() && nameGone(target_)); }

  // Looks for the device a few times, kGoneLookGap apart.
  bool goneAfterLooks() const {
    for (int look = 0; look < kGoneLooks; ++look) {
      if (look > 0) std::this_thread::sleep_for(kGoneLookGap);
      if (gone()) return true;
    }
    return false;
  }

 private:
  bool nameGone(const fs::path& name) const {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
      return errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR;
    return rdev_ && (!S_ISCHR(st.st_mode) || st.st_rdev != *rdev_);
  }

  fs::path opened_;
  fs::path target_;
  std::optional<dev_t> rdev_;
};

// A transfer failure of the kind that a device gone away causes.
bool goneKindOfFailure(const PortError& error) {
  if (error.kind == PortError::Kind::HandleEof) return true;
  return error.kind == PortError::Kind::Errno &&
         (error.sysErrno == EIO || error.sysErrno == ENODEV || error.sysErrno == ENXIO);
}

// A failed transfer in words: the port layer's, but for a hang-up, which the port layer
// words as the window's boxes do.
std::string transferError(PosixPortLayer& layer, const PortError& error) {
  if (error.kind == PortError::Kind::HandleEof) return _("the line hung up");
  return layer.describe(error);
}

void readLine(PollResult& result, int handle) {
  const LineStatus line = readLineStatus(handle);
  result.hardwareFlowControl = line.hardwareFlowControl;
  result.clearToSend = line.clearToSend;
  result.outputQueued = line.outputQueued.value_or(0);
}

// A failed transfer: its words, and whether the device went away.
void transferFailed(PollResult& result, PosixPortLayer& layer, const char* what,
                    const PortError& error, const DeviceNames& names) {
  result.failure = fill(what, {transferError(layer, error)});
  if (goneKindOfFailure(error) && names.goneAfterLooks()) {
    result.disconnected = true;
    result.failure += _(", the device is gone");
  }
}

// What the port brought between two polls: the bytes, and when the last of them came.
struct Heard {
  std::vector<std::uint8_t> bytes;
  std::optional<Steady::time_point> last;
  bool portDone = false;  // the port failed a read: no more listening to it

  void clear() {
    bytes.clear();
    last.reset();
  }
};

// Reads what waits on the port now into heard; false when the read failed.
bool takeArrivals(PosixPortLayer& layer, int handle, Heard& heard) {
  std::array<std::uint8_t, kReplyBufferSize> buffer{};
  std::uint32_t moved = 0;
  PortError error;
  if (!layer.read(handle, buffer.data(), buffer.size(), moved, error)) return false;
  heard.bytes.insert(heard.bytes.end(), buffer.begin(), buffer.begin() + moved);
  if (moved > 0) heard.last = layer.lastByteTime();
  return true;
}

// Waits until the deadline or a stop signal, reading and stamping what the port brings
// meanwhile; the signal's number, or 0 at the deadline.
int waitListening(Steady::time_point deadline, PosixPortLayer& layer, int handle, Heard& heard) {
  while (true) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return 0;
    const timespec wait = asTimespec(left);
    std::array<pollfd, 2> p{pollfd{stopSignalFd(), POLLIN, 0}, pollfd{handle, POLLIN, 0}};
    const int r = ::ppoll(p.data(), heard.portDone ? 1 : 2, &wait, nullptr);
    if (r < 0 && errno != EINTR) return 0;
    if (r <= 0) continue;
    if (p[0].revents != 0) {
      if (const int signal = takeStopSignal()) return signal;
    }
    if (!heard.portDone && p[1].revents != 0 && !takeArrivals(layer, handle, heard))
      heard.portDone = true;
  }
}

// The input thrown away before a request, as bytes are read until the line has been quiet
// for the read's gap and the driver's hold-back (a flush alone would leave what a UART's
// FIFO holds), within one poll period for a line that never goes quiet.
// holdBack is the driver's, looked up once at the open: a device that is being pulled can
// keep a look into its sysfs folder waiting for seconds.
void drainInput(PosixPortLayer& layer, int handle, std::chrono::microseconds holdBack,
                Heard& heard) {
  if (heard.portDone) return;
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      kReadInterval + holdBack + std::chrono::microseconds(999));
  const Steady::time_point end = Steady::now() + kPollInterval;
  while (Steady::now() < end) {
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const std::size_t before = heard.bytes.size();
    if (!takeArrivals(layer, handle, heard) || heard.bytes.size() == before) {
      heard.portDone = true;
      return;
    }
  }
}

// A poll that read no reply frame, and what the port brought after its read: a reply
// frame there makes it a late poll, and its status word tells the controllers.
void creditLateReply(PollResult& poll, const Heard& heard, Steady::time_point writtenAt) {
  if (poll.replied() || !poll.failure.empty() || heard.bytes.empty()) return;
  std::array<std::uint8_t, kReplyBufferSize> buffer{};
  std::copy_n(heard.bytes.begin(), std::min(heard.bytes.size(), buffer.size()), buffer.begin());
  const std::optional<std::uint16_t> status = scanReply(buffer);
  if (!status) return;
  poll.late = true;
  if (heard.last) {
    poll.lateMs = std::chrono::duration<double, std::milli>(*heard.last - writtenAt).count();
  }
  poll.status = status;
  poll.controllers = controllersOf(*status);
  poll.garbled = garbledPoll(poll.bytes + heard.bytes.size(), status);
}

// One poll as the window's poll tick makes it (the poll cycle's own step), straight on
// the port layer: the failures are the check's to tell.
PollResult pollOnce(PosixPortLayer& layer, int handle, LinkState& state, int n,
                    const DeviceNames& names, Steady::time_point& writtenAt) {
  PollResult result;
  result.n = n;
  result.when = std::chrono::system_clock::now();
  DirectTransfers transfers(layer, handle);
  const PollStep step = pollStep(state, transfers);
  writtenAt = step.writtenAt;
  if (!step.written) {
    const PortError& error = transfers.error();
    result.outputStalled = error == PortError::fromErrno(ETIMEDOUT);
    if (result.outputStalled) {
      // A write that gave up because the port took nothing before its deadline.
      result.failure = fill(_("write failed: {1}"), {_("the port took no output in time")});
    } else {
      transferFailed(result, layer, _("write failed: {1}"), error, names);
    }
    if (!result.disconnected) readLine(result, handle);
    return result;
  }
  // The step returns as its read ends: the scan after it takes no time worth telling.
  result.readMs = std::chrono::duration<double, std::milli>(Steady::now() - step.writtenAt).count();
  result.bytes = step.bytes;
  if (result.bytes > 0) {
    result.gapMs = std::chrono::duration<double, std::milli>(layer.longestGap()).count();
  }
  result.received.assign(state.replyBuffer.begin(),
                         state.replyBuffer.begin() +
                             static_cast<std::ptrdiff_t>(std::min(result.bytes, kReplyBufferSize)));
  if (!step.read) {
    transferFailed(result, layer, _("read failed: {1}"), transfers.error(), names);
    if (result.disconnected) return result;
  }
  readLine(result, handle);
  if (!step.read) return result;

  result.answered = step.outcome == PollOutcome::Answered;
  result.late = step.outcome == PollOutcome::Late;
  result.replyMs = step.replyMs;
  if (result.late && step.waitingBefore == 0 && step.sinceWriteMs)
    result.lateMs = step.sinceWriteMs;
  result.status = step.status;
  if (step.status) result.controllers = controllersOf(*step.status);
  result.garbled = step.garbled;
  return result;
}

// Why a check that may only read a window's view has nothing to judge: the device missing
// or gone is the line down, as for the open; a device that no window polls is unknown.
CheckError noViewError(const PortLabel& label, const fs::path& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    OpenFailure o = brovik::describeOpenFailure(errno, label.text(), device);
    CheckError f{o.kind, o.message, CheckState::Unknown, {}};
    if (f.kind == "missing" || f.kind == "gone") f.state = CheckState::Critical;
    return f;
  }
  return {"no-view",
          fill(_("{1}: no brovik window offers a view of the line, and --view-only keeps the "
                 "check from opening the port"),
               {label.text()}),
          CheckState::Unknown,
          {}};
}

// The end of a report: printed, and its exit code.
// told: the port layer has said the report's error on standard error already.
int finish(const CheckReport& report, const CheckOptions& options, std::FILE* out, std::FILE* err,
           bool told = false) {
  disarmAlarm();
  if (report.error && !told) diagnose(report.error->message, err);
  printReport(report, options, out);
  return exitCode(report.state());
}

}  // namespace

void printReport(const CheckReport& report, const CheckOptions& options, std::FILE* out) {
  if (options.json) {
    writeLine(out, jsonDocument(report));
    return;
  }
  std::string text;
  for (const std::string& line : textOutput(report, options.quiet, options.verbose))
    text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

int runCheck(const CheckOptions& options, std::FILE* out, std::FILE* err) {
  const Steady::time_point start = Steady::now();
  const auto timeout = std::chrono::seconds(options.timeoutSeconds);
  // The window's view and a port held by another check are waited for until this; the
  // rest of the time-out is for the polls, the close and the report.
  const Steady::time_point lastStart =
      start + timeout - std::min<Steady::duration>(kTimeoutReserve, timeout / 2);
  // The first poll always starts; no later poll starts after this, nor does the check
  // listen for a late reply: the last kTimeoutReserve is for the last poll, the close
  // and the report.
  const Steady::time_point lastLaterPoll = start + timeout - kTimeoutReserve;

  CheckReport report;
  report.rules = options.rules;
  report.timeoutSeconds = options.timeoutSeconds;
  report.pollsPlanned = options.polls;
  report.label.port = options.device.empty() ? options.port : "";
  const auto fail = [&](CheckError error, bool told = false) {
    const CheckReport failed = [&] {
      CheckReport r = errorReport(report.label, std::move(error));
      r.rules = report.rules;
      r.timeoutSeconds = report.timeoutSeconds;
      r.waitedSeconds = report.waitedSeconds;
      r.waitedFor = report.waitedFor;
      r.notes = report.notes;
      r.squatter = report.squatter;
      return r;
    }();
    return finish(failed, options, out, err, told);
  };

  ignoreWriteSignals();
  if (!installStopSignals()) {
    return fail({"other",
                 fill(_("cannot catch the stop signals: {1}"), {errnoText(errno)}),
                 CheckState::Unknown,
                 {}});
  }

  const fs::path configDir = userConfigDir();
  if (options.device.empty()) {
    if (std::optional<CheckError> unreadable = unreadablePortMap(options.port, configDir)) {
      return fail(*unreadable);
    }
  }
  PosixPortLayer layer(configDir);
  const fs::path device =
      options.device.empty() ? resolvePortDevice(options.port, configDir) : options.device;
  // The texts name the device itself, where a map entry or a stable name leads.
  std::error_code ec;
  const fs::path target = fs::canonical(device, ec);
  report.label.device = ec ? device.string() : target.string();

  {
    CheckError timedOut{"timeout", "", CheckState::Unknown, {}};
    timedOut.message = fill(_("{1}: the check did not end within its time-out of {2} s"),
                            {report.label.text(), std::to_string(options.timeoutSeconds)});
    armAlarm(errorReport(report.label, timedOut), options);
  }

  // A brovik window that polls the port holds it all shift long: its view of the line is
  // reported instead. Only where no window tells one is the port opened here.
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastStart - Steady::now());
    const FetchedLineView fetched =
        fetchLineView(device, std::clamp(left, std::chrono::milliseconds(0), kViewFetchTime),
                      programBeside("brovik"), stopSignalFd());
    // A process on the name that is no verified window is no window: the port is polled
    // here where it is free, and held by the process that holds it otherwise.
    if (std::optional<ViewSquatter> squatter = viewSquatter(fetched, options.windowUsers)) {
      report.notes.push_back(squatterText(*squatter));
      report.squatter = std::move(squatter);
    }
    if (options.viewOnly && pollsItself(fetched, options.windowUsers)) {
      return fail(noViewError(report.label, device));
    }
    if (!pollsItself(fetched, options.windowUsers)) {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch());
      CheckReport viewed = viewReport(fetched, report.label, options.rules, now.count(), userName(),
                                      options.windowUsers);
      viewed.timeoutSeconds = report.timeoutSeconds;
      return finish(viewed, options, out, err);
    }
  }

  PortError error;
  const auto openPort = [&] {
    return options.device.empty() ? layer.open(options.port, error)
                                  : layer.openDevice(device, report.label.text(), error);
  };
  int handle = openPort();
  // A port that another check holds is given back within that check's time-out: wait.
  while (handle == kNoPortHandle && (error.sysErrno == EBUSY || error.sysErrno == EWOULDBLOCK)) {
    const std::vector<PortHolder> holders = findPortHolders(device);
    if (!heldByOtherChecks(holders)) break;
    report.waitedFor = holders;
    while (stillHeldBy(holders, device)) {
      const Steady::time_point next = Steady::now() + kHeldPortLook;
      if (next > lastStart) {
        report.waitedSeconds = std::chrono::duration<double>(Steady::now() - start).count();
        return fail({"timeout",
                     fill(_("timed out after {1} s waiting for {2}, held by {3}"),
                          {std::to_string(options.timeoutSeconds), report.label.text(),
                           holdersText(report.waitedFor)}),
                     CheckState::Unknown, report.waitedFor});
      }
      if (const int signal = waitUntil(next)) {
        report.waitedSeconds = std::chrono::duration<double>(Steady::now() - start).count();
        return fail({"signal",
                     fill(_("interrupted by {1} while waiting for {2}, held by {3}"),
                          {signalName(signal), report.label.text(), holdersText(report.waitedFor)}),
                     CheckState::Unknown, report.waitedFor});
      }
    }
    report.waitedSeconds = std::chrono::duration<double>(Steady::now() - start).count();
    handle = openPort();
  }
  if (handle == kNoPortHandle) {
    // A port without a UART is told here in brovik-line's own, closer words as well.
    CheckError failure = describeOpenFailure(error.sysErrno, report.label, device);
    const bool told = failure.kind != "no-uart";
    return fail(std::move(failure), told);
  }
  alarmPortHandle = handle;

  if (!layer.applyTimeouts(handle, error) || !layer.applyLineSettings(handle, error)) {
    layer.close(handle);
    return fail(
        {"setup",
         fill(_("cannot configure {1}: {2}"), {report.label.text(), errnoText(error.sysErrno)}),
         CheckState::Unknown,
         {}},
        true);
  }

  // A driver that holds received bytes back widens the read's gap and total by that much.
  const HoldBack held = layer.holdBack(handle);
  if (held.time.count() > 0) {
    // The key stays as it is in every language: scripts look for it.
    report.notes.push_back("hold-back: " + fill(_("reads wait {1} longer ({2})"),
                                                {holdBackText(held.time), held.reason}));
  }

  // As the window's Start: the counters from 0, the poll ticks at its period from now.
  const DeviceNames names(handle, device, ec ? std::string() : target.string());
  LinkState state;
  state.silentPolls = 0;
  state.replyStreak = 0;
  LinkFacts facts;
  facts.stopSignal = pendingStopSignal();
  const Steady::time_point first = Steady::now();
  Heard heard;
  Steady::time_point writtenAt{};
  for (int n = 1; n <= options.polls && facts.stopSignal == 0; ++n) {
    // The input emptied first: a reply that comes after its own poll's read belongs to
    // that poll, as a late one.
    drainInput(layer, handle, held.time, heard);
    if (!report.polls.empty()) creditLateReply(report.polls.back(), heard, writtenAt);
    const std::size_t drained = heard.bytes.size();
    heard.clear();
    report.polls.push_back(pollOnce(layer, handle, state, n, names, writtenAt));
    report.polls.back().drained = drained;
    if (report.polls.back().disconnected) {
      facts.disconnected = true;
      break;
    }
    // The next tick on the period's grid; ticks missed while a poll overran are not made up.
    const Steady::time_point next =
        first + ((Steady::now() - first) / kPollInterval + 1) *
                    std::chrono::duration_cast<Steady::duration>(kPollInterval);
    if (n == options.polls || next > lastLaterPoll) {
      if (n < options.polls) facts.timedOutAfter = options.timeoutSeconds;
      // After the last poll, a reply it did not get in time is listened for until the
      // tick that would have come next.
      if (!report.polls.back().replied() && report.polls.back().failure.empty()) {
        facts.stopSignal = waitListening(std::min(next, lastStart), layer, handle, heard);
        drainInput(layer, handle, held.time, heard);
        creditLateReply(report.polls.back(), heard, writtenAt);
      }
      break;
    }
    facts.stopSignal = waitListening(next, layer, handle, heard);
    if (facts.stopSignal == 0) facts.stopSignal = pendingStopSignal();
  }
  layer.close(handle);
  alarmPortHandle = -1;
  // A stop signal during the last poll or the close is seen before the verdict.
  if (facts.stopSignal == 0) facts.stopSignal = pendingStopSignal();

  report.verdict = judge(report.polls, facts, options.rules);
  return finish(report, options, out, err);
}

}  // namespace brovik::line
