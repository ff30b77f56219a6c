#include "check_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "check_alarm.h"
#include "check_device.h"
#include "check_open.h"
#include "check_poll.h"
#include "check_view.h"
#include "check_wait.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "port/map/port_map.h"
#include "port/process/deadline.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/process/user_dirs.h"
#include "port/serial/hold_back.h"
#include "port/serial/open_failure.h"
#include "port/serial/posix_port.h"
#include "port/view/line_view_client.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// The end of a report: its error said on standard error, in the lines of said where they
// are given and in the report's own words otherwise; the report printed; its exit code.
int finish(const CheckReport& report, const CheckOptions& options, std::FILE* out, std::FILE* err,
           const std::vector<std::string>& said = {}) {
  disarmAlarm();
  if (report.error) {
    if (said.empty()) diagnose(report.error->message, err);
    for (const std::string& line : said) diagnose(line, err);
  }
  printReport(report, options, out);
  return exitCode(report.state());
}

}  // namespace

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
  const auto fail = [&](CheckError error, const std::vector<std::string>& said = {}) {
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
    return finish(failed, options, out, err, said);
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

  OpenFailure failure;
  const auto openPort = [&] {
    return options.device.empty() ? layer.open(options.port, failure)
                                  : layer.openDevice(device, report.label.text(), failure);
  };
  int handle = openPort();
  // A port that another check holds is given back within that check's time-out: wait.
  while (handle == kNoPortHandle && failure.kind == "held") {
    const std::vector<PortHolder> holders = failure.holders;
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
      if (const int signal = waitUntil(Deadline(next))) {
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
    // A port without a UART is told once, in brovik-line's own, closer words.
    return fail(openError(std::move(failure), report.label, device));
  }
  setAlarmPort(handle);

  if (!layer.applyTimeouts(handle, failure) || !layer.applyLineSettings(handle, failure)) {
    layer.close(handle);
    // Standard error tells the step that failed; the report, the port not configured.
    return fail(
        {"setup",
         fill(_("cannot configure {1}: {2}"), {report.label.text(), errnoText(failure.sysErrno)}),
         CheckState::Unknown,
         {}},
        {failure.message});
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
        facts.stopSignal = waitListening(Deadline(std::min(next, lastStart)), layer, handle, heard);
        drainInput(layer, handle, held.time, heard);
        creditLateReply(report.polls.back(), heard, writtenAt);
      }
      break;
    }
    facts.stopSignal = waitListening(Deadline(next), layer, handle, heard);
    if (facts.stopSignal == 0) facts.stopSignal = pendingStopSignal();
  }
  layer.close(handle);
  setAlarmPort(-1);
  // A stop signal during the last poll or the close is seen before the verdict.
  if (facts.stopSignal == 0) facts.stopSignal = pendingStopSignal();

  report.verdict = judge(report.polls, facts, options.rules);
  return finish(report, options, out, err);
}

}  // namespace brovik::line
