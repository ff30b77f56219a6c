#!/usr/bin/env python3
"""A long run of the real brovik program against a faulty gateway, with its figures.

The program runs as in the end-to-end tests (its own virtual X display, temporary HOME
and XDG_CONFIG_HOME, COM2 leading to dez-sim) and polls, after a click on Start, a
gateway that drops some polls and garbles some replies. At the end it is stopped and its
window closed; then the run is judged:

  link records  the log's records between PollingOn and PollingOff against those that
                the window's poll cycle writes when it is run, on fakes, over the replies
                that the simulator's trace shows (the soak-replay helper)
  memory        resident memory after the first minute and at the end
  descriptors   open descriptors after the first poll and at the end
  CPU           user and system seconds from the process's resource usage, collected
                when it ends, per minute of its life
  responsive    the largest gap between two polls, and how soon the window closes

Standard library only, and the end-to-end driver's session. Exit status: 0 all held,
1 a check failed (named on standard error), 2 bad usage.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # leaves no cache in the source tree
import brovik_session as harness  # noqa: E402  (tests/e2e, on PYTHONPATH from scripts/soak)

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

DEFAULT_MINUTES = 30.0
DEFAULT_SEED = 1
SIM_FAULTS = ("--drop", "0.1", "--garble", "0.05")

# What the run must hold to.
GROWTH_LIMIT_KIB = 1024
CPU_LIMIT_S_PER_MIN = 0.3
POLL_GAP_LIMIT_S = 3.0
CLOSE_LIMIT_S = 5.0

BASELINE_S = 60.0  # resident memory is compared with its size after this long
PROBE_INTERVAL_S = 30.0
# A record's stamp (whole seconds, taken when the tick begins) against the time the
# simulator received that tick's poll.
STAMP_BEFORE_POLL_S = 2.0
STAMP_AFTER_POLL_S = 1.0

POLL_LABEL = re.compile(r"^poll #(\d+)")
REPLY_LABEL = re.compile(r"^reply 0x[0-9A-F]{4} to poll #(\d+)")
LOG_RECORD = re.compile(harness.STAMP + "(.*)")
EVENT_OF_TEXT = {text: event for event, text in harness.RECORD_TEXTS.items()}
LINK_EVENTS = ("LinkEstablished", "LinkLost", "LineProblem")


class Record:
    """A link record: when (seconds from the start of the run), which, and its poll."""

    def __init__(self, at, event, poll=None, stamp=""):
        self.at = at
        self.event = event
        self.poll = poll
        self.stamp = stamp

    def __str__(self):
        where = f"poll #{self.poll}, " if self.poll is not None else ""
        return f"{self.event} ({where}{self.stamp})"


# ---- The process ---------------------------------------------------------------------


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise harness.Failure("no VmRSS in /proc/{pid}/status")


def descriptors(pid):
    """The open descriptors, each with what it leads to."""
    out = {}
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            out[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass  # closed meanwhile
    return out


def cpu_seconds_so_far(pid):
    """User and system time from /proc: a progress figure only (clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reaper:
    """Collects the program's end with its resource usage, which Popen does not keep."""

    def __init__(self, proc):
        self.proc = proc
        self.usage = None
        self.ended_at = None

    def ended(self):
        if self.usage is None:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == 0:
                return False
            self.usage = usage
            self.ended_at = time.monotonic()
            self.proc.returncode = os.waitstatus_to_exitcode(status)
        return True


# ---- The trace and the log ---------------------------------------------------------


def polls_and_replies(trace):
    """The one port session of the run: its polls (number, time), the bytes replied to
    each poll number, and how many replies went out garbled."""
    sessions = harness.port_sessions(trace)
    harness.check(len(sessions) == 1, f"the port was opened {len(sessions)} times, expected once")
    session = sessions[0]
    polls = []
    replies = {}
    garbled = 0
    for line in session["lines"]:
        if line.direction == "<-":
            match = POLL_LABEL.match(line.text)
            harness.check(line.data == harness.POLL_FRAME and match is not None,
                          f"the line carried more than poll frames: {line.data.hex(' ')} "
                          f"({line.text})")
            polls.append((int(match.group(1)), line.time))
        elif line.direction == "->":
            match = REPLY_LABEL.match(line.text)
            harness.check(match is not None, f"a reply the driver cannot place: {line.text}")
            number = int(match.group(1))
            replies[number] = replies.get(number, b"") + line.data
            garbled += " garbled " in line.text
    numbers = [n for n, _ in polls]
    harness.check(numbers == list(range(1, len(polls) + 1)),
                  "the simulator numbered the polls out of order")
    return polls, replies, garbled


def replayed_records(replay, polls, replies, start):
    """The link records that the poll cycle writes over the replies, poll by poll."""
    reads = "".join(replies.get(number, b"").hex(" ") + "\n" for number, _ in polls)
    result = subprocess.run([replay], input=reads, capture_output=True, text=True, timeout=60)
    harness.check(result.returncode == 0,
                  f"soak-replay failed ({result.returncode}): {result.stderr.strip()}")
    records = []
    for line in result.stdout.splitlines():
        number, _, event = line.partition(" ")
        harness.check(number.isdigit() and event in LINK_EVENTS,
                      f"soak-replay wrote {line!r}")
        number = int(number)
        at = polls[number - 1][1]
        records.append(Record(harness.elapsed(start, at), event, number, clock_text(at)))
    return records


def clock_text(seconds_of_day):
    whole = int(seconds_of_day)
    millis = round((seconds_of_day - whole) * 1000)
    return f"{whole // 3600:02}:{whole // 60 % 60:02}:{whole % 60:02}.{millis:03}"


def logged_records(data, start):
    """The log's records as event names, checked to be one run that polled once; and
    the link records between PollingOn and PollingOff."""
    harness.check(data is not None, "no log file")
    try:
        text = data.decode("cp1251")
    except UnicodeDecodeError as error:
        raise harness.Failure(f"the log is not Windows-1251 text: {error}")
    # Each record begins with its line break, so the file ends without one.
    lines = text.split("\r\n")
    harness.check(lines[0] == harness.SEPARATOR, "the log does not begin with the separator line")
    records = []
    for line in lines[1:]:
        match = LOG_RECORD.fullmatch(line)
        event = EVENT_OF_TEXT.get(match.group(6)) if match else None
        harness.check(event is not None, f"a log line that is no record: {line!r}")
        hour, minute, second = (int(match.group(i)) for i in (3, 4, 5))
        stamp = harness.seconds_of_day(hour, minute, second)
        records.append(Record(harness.elapsed(start, stamp), event,
                              stamp=f"logged {hour:02}:{minute:02}:{second:02}"))
    events = [r.event for r in records]
    frame = ["ProgramLoaded", "PollingOn"], ["PollingOff", "ProgramClosed"]
    harness.check(events[:2] == frame[0] and events[-2:] == frame[1] and
                  all(e in LINK_EVENTS for e in events[2:-2]),
                  f"the log's records are not ProgramLoaded, PollingOn, link records, "
                  f"PollingOff, ProgramClosed: {', '.join(events)}")
    return records[2:-2]


def first_difference(expected, logged):
    """Walks both lists in time order; the first record missing from the log or extra in
    it, as a text, and the counts of both. None when they agree."""
    def same(want, got):
        return (want.event == got.event and
                -STAMP_AFTER_POLL_S <= want.at - got.at <= STAMP_BEFORE_POLL_S)

    i = j = 0
    first = None
    missing = extra = 0
    while i < len(expected) or j < len(logged):
        if i < len(expected) and j < len(logged) and same(expected[i], logged[j]):
            i += 1
            j += 1
            continue
        if j >= len(logged) or (i < len(expected) and expected[i].at < logged[j].at + 0.5):
            missing += 1
            text = f"missing record: {expected[i]}"
            i += 1
        else:
            extra += 1
            text = f"extra record: {logged[j]}"
            j += 1
        if first is None:
            around = [str(r) for r in logged[max(0, j - 3):j + 3]]
            first = f"{text}; the log has around it: {', '.join(around) or 'nothing'}"
    return first, missing, extra


def sim_summary(path):
    pattern = re.compile(r"summary: polls (\d+), answers (\d+), unsent (\d+)")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = pattern.search(line)
            if match:
                return tuple(int(g) for g in match.groups())
    return None


# ---- The run ---------------------------------------------------------------------


def soak(s, args, figures, faults):
    duration = args.minutes * 60.0
    baseline_after = min(BASELINE_S, duration / 2)
    s.start_display()
    s.start_sim("--seed", str(args.seed), *SIM_FAULTS)
    spawned = time.monotonic()
    s.start_program()
    reaper = Reaper(s.program)
    pid = s.program.pid
    s.wait_log([["ProgramLoaded"]])

    start = harness.now_seconds_of_day()  # times of the run count from here
    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn"]])
    harness.wait_until(lambda: any(line.direction == "<-" for line in s.trace()),
                       harness.STEP_TIMEOUT_S, "the first poll")
    began = time.monotonic()
    fds_start = descriptors(pid)
    figures["fds_start"] = len(fds_start)
    print(f"soak: {args.minutes:g} min from {datetime.datetime.now():%H:%M:%S}, "
          f"dez-sim {' '.join(SIM_FAULTS)} --seed {args.seed}, pid {pid}", flush=True)

    next_probe = began + PROBE_INTERVAL_S
    figures["probes_held"] = True
    largest_gap = 0.0
    while True:
        now = time.monotonic()
        if now - began >= duration:
            break
        time.sleep(min(1.0, began + duration - now))
        if reaper.ended():
            raise harness.Failure(f"brovik ended during the soak with {s.program.returncode}")
        if "rss_first" not in figures and time.monotonic() - began >= baseline_after:
            figures["rss_first"] = resident_kib(pid)
            figures["cpu_first"] = cpu_seconds_so_far(pid)
            figures["baseline_at"] = time.monotonic() - began
        if time.monotonic() >= next_probe:
            next_probe += PROBE_INTERVAL_S
            # The poll timer keeps firing: the last poll is recent.
            times = [line.time for line in s.trace() if line.direction == "<-"]
            since = harness.elapsed(times[-1], harness.now_seconds_of_day())
            largest_gap = max([largest_gap, since] +
                              [harness.elapsed(a, b) for a, b in zip(times, times[1:])])
            print(f"  {(time.monotonic() - began) / 60:5.1f} min: {len(times)} polls, "
                  f"resident {resident_kib(pid)} KiB, {len(descriptors(pid))} descriptors, "
                  f"CPU {cpu_seconds_so_far(pid):.2f} s, last poll {since:.1f} s ago",
                  flush=True)
            if since > POLL_GAP_LIMIT_S:
                figures["probes_held"] = False
                faults.append(f"no poll for {since:.1f} s at "
                              f"{(time.monotonic() - began) / 60:.1f} min")

    figures["rss_end"] = resident_kib(pid)
    figures["cpu_end"] = cpu_seconds_so_far(pid)
    figures["end_at"] = time.monotonic() - began
    fds_end = descriptors(pid)
    figures["fds_end"] = len(fds_end)
    new = {fd: target for fd, target in fds_end.items() if fds_start.get(fd) != target}
    if len(fds_end) > len(fds_start):
        faults.append(f"descriptors {len(fds_start)} at the start, {len(fds_end)} at the end; "
                      f"new: {', '.join(f'{fd} -> {t}' for fd, t in sorted(new.items()))}")

    # Stop, then close the window as a window manager does.
    s.click("Stop")
    harness.wait_until(lambda: s.log_text().endswith(harness.RECORD_TEXTS["PollingOff"]),
                       harness.STEP_TIMEOUT_S, "the PollingOff record")
    harness.wait_until(lambda: any(line.closed for line in s.trace()), harness.STEP_TIMEOUT_S,
                       "dez-sim to see the port closed")
    asked = time.monotonic()
    result = subprocess.run([args.closer, s.window], env=s.env, capture_output=True, text=True,
                            timeout=20)
    harness.check(result.returncode == 0,
                  f"wm-delete-window failed ({result.returncode}): {result.stderr}")
    harness.wait_until(reaper.ended, harness.EXIT_TIMEOUT_S, "brovik to end after the close")
    figures["close_s"] = reaper.ended_at - asked
    harness.check(s.program.returncode == 0,
                  f"brovik ended with exit code {s.program.returncode} after the close")
    if figures["close_s"] > CLOSE_LIMIT_S:
        faults.append(f"the window took {figures['close_s']:.1f} s to close")
    usage = reaper.usage
    figures["cpu_user"] = usage.ru_utime
    figures["cpu_system"] = usage.ru_stime
    figures["life_min"] = (reaper.ended_at - spawned) / 60
    s.stop_sim()

    # The records.
    trace = s.trace()
    polls, replies, garbled = polls_and_replies(trace)
    times = [t for _, t in polls]
    figures["polls"] = len(polls)
    figures["answers"] = len(replies)
    figures["garbled"] = garbled
    figures["gap"] = max([largest_gap] + [harness.elapsed(a, b) for a, b in zip(times, times[1:])])
    if figures["gap"] > POLL_GAP_LIMIT_S:
        faults.append(f"polls stopped for {figures['gap']:.1f} s")
    summary = sim_summary(s.trace_path)
    harness.check(summary is not None and summary[:2] == (len(polls), len(replies)),
                  f"the simulator's summary {summary} differs from its trace "
                  f"({len(polls)} polls, {len(replies)} answers)")
    expected = replayed_records(args.replay, polls, replies, start)
    logged = logged_records(s.log(), start)
    figures["expected"] = expected
    figures["logged"] = logged
    first, missing, extra = first_difference(expected, logged)
    if first is not None:
        faults.append(f"{missing} missing and {extra} extra link records; first: {first}")

    for name, path in (("log", s.log_path), ("trace", s.trace_path)):
        shutil.copy(path, os.path.join(args.artefacts, f"soak-{name}.txt"))


def counts(records):
    return ", ".join(f"{event} {sum(r.event == event for r in records)}"
                     for event in LINK_EVENTS)


def print_figures(args, figures):
    rows = [("seed", f"{args.seed}, dez-sim {' '.join(SIM_FAULTS)}")]
    if "polls" in figures:
        rows.append(("polls", f"{figures['polls']}"))
        rows.append(("answers", f"{figures['answers']} ({figures['garbled']} of them garbled)"))
    if "expected" in figures:
        rows.append(("link records in the log", f"{len(figures['logged'])}: "
                                                 f"{counts(figures['logged'])}"))
        rows.append(("link records the trace implies", f"{len(figures['expected'])}: "
                                                        f"{counts(figures['expected'])}"))
    if "rss_end" in figures:
        first = figures.get("rss_first")
        if first is None:
            rows.append(("resident memory", f"{figures['rss_end']} KiB at the end"))
        else:
            rows.append((f"resident memory after {figures['baseline_at'] / 60:.1f} min",
                         f"{first} KiB"))
            rows.append(("resident memory at the end",
                         f"{figures['rss_end']} KiB ({figures['rss_end'] - first:+d} KiB)"))
    if "fds_end" in figures:
        rows.append(("descriptors at start / end", f"{figures['fds_start']} / "
                                                    f"{figures['fds_end']}"))
    if "cpu_user" in figures:
        cpu = figures["cpu_user"] + figures["cpu_system"]
        rows.append(("CPU (resource usage)",
                     f"{cpu:.2f} s in {figures['life_min']:.2f} min = "
                     f"{cpu / figures['life_min']:.3f} s/min (user {figures['cpu_user']:.2f}, "
                     f"system {figures['cpu_system']:.2f})"))
        if "cpu_first" in figures:
            minutes = (figures["end_at"] - figures["baseline_at"]) / 60
            steady = (figures["cpu_end"] - figures["cpu_first"]) / minutes
            rows.append((f"CPU after {figures['baseline_at'] / 60:.1f} min",
                         f"{steady:.3f} s/min (clock ticks, a progress figure)"))
    if "gap" in figures:
        rows.append(("largest gap between polls", f"{figures['gap']:.2f} s"))
    if "close_s" in figures:
        rows.append(("window closed after", f"{figures['close_s']:.2f} s"))
    if "gap" in figures:
        responsive = (figures["gap"] <= POLL_GAP_LIMIT_S and
                      figures["close_s"] <= CLOSE_LIMIT_S and figures["probes_held"])
        rows.append(("stayed responsive", "yes" if responsive else "no"))
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("minutes", nargs="?", type=float, default=DEFAULT_MINUTES,
                        help=f"how long to poll (default {DEFAULT_MINUTES:g}; fractions allowed)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"the simulator's seed (default {DEFAULT_SEED})")
    parser.add_argument("--brovik", required=True, help="the program")
    parser.add_argument("--sim", required=True, help="the gateway simulator dez-sim")
    parser.add_argument("--closer", required=True, help="the wm-delete-window helper")
    parser.add_argument("--replay", required=True, help="the soak-replay helper")
    parser.add_argument("--artefacts", default=".", help="folder for the log and the trace")
    try:
        args = parser.parse_args()
    except SystemExit as leaving:
        return EXIT_OK if leaving.code == 0 else EXIT_USAGE
    if not args.minutes > 0 or not 0 <= args.seed <= 0xFFFFFFFF:
        print("soak: MINUTES must be above 0 and the seed 0..4294967295", file=sys.stderr)
        return EXIT_USAGE
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (scripts/deps installs it)", file=sys.stderr)
            return EXIT_FAILED
    # The children run in the session's temporary folder.
    for name in ("brovik", "sim", "closer", "replay", "artefacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.artefacts, exist_ok=True)

    def stop(signum, _frame):
        raise harness.Failure(f"stopped by {signal.Signals(signum).name}")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    session = harness.Session(args, "soak")
    figures = {}
    faults = []
    try:
        soak(session, args, figures, faults)
    except Exception as error:  # every failure gets the diagnostics
        kind = "" if isinstance(error, harness.Failure) else f"{type(error).__name__}: "
        faults.append(f"{kind}{error}")
        session.report()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        session.close()

    growth = figures.get("rss_end", 0) - figures.get("rss_first", figures.get("rss_end", 0))
    if growth > GROWTH_LIMIT_KIB:
        faults.append(f"resident memory grew by {growth} KiB after the first minute")
    if "cpu_user" in figures:
        per_minute = (figures["cpu_user"] + figures["cpu_system"]) / figures["life_min"]
        if per_minute > CPU_LIMIT_S_PER_MIN:
            faults.append(f"{per_minute:.3f} CPU-seconds a minute")
    print_figures(args, figures)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    print("soak: " + ("PASS" if not faults else "FAIL"))
    return EXIT_OK if not faults else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
