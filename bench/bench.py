#!/usr/bin/env python3
"""The bench: what brovik costs a workstation, beside the floors, in one table.

Measured in one run, every program on the same kind of line (a pseudo-terminal with
dez-sim answering), on a virtual X display (Xvfb, no window manager), each run with its
own temporary HOME and XDG_CONFIG_HOME:

  brovik              the window, idle and then polling
  brovik-line check   the command-line line check, polling
  C poller            the line's floor: the poll cycle in plain C (bench/c_poller.c)
  empty Qt 6 window   the toolkit's floor: the window's style and font, nothing else
  one line of text    for reference, no target: the empty window with one label, which
                      loads the font database, a font file, FreeType and HarfBuzz

Columns: exec to the MapNotify of the window; VmRSS after a minute of polling (of idling
for the empty window); CPU-seconds a minute from the process's CPU clock, idle and
polling; the poll period and its deviation from the poll period, from dez-sim's receive
times; how long after a reply's last byte the read returns. Below the table, each target
against its figure. The measuring is here, the report in report.py; the
programs, the simulator and the display run through the end-to-end tests' brovik_session.
Standard library only; scripts/bench builds the programs and runs it.
"""

import argparse
import datetime
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # leaves no cache in the source tree
import brovik_session as harness  # noqa: E402  (tests/e2e, on PYTHONPATH from scripts/bench)
import report  # noqa: E402

QUICK = os.environ.get("QUICK", "") not in ("", "0")

# ---- Durations -------------------------------------------------------------------------

START_RUNS = 3 if QUICK else 11          # per program, interleaved; the first is dropped
SETTLE_S = 3.0                            # after the window is mapped, before measuring
IDLE_S = 10.0 if QUICK else 120.0
POLLING_S = 15.0 if QUICK else 125.0      # at least 200 polls at 560 ms
MEMORY_AFTER_S = 8.0 if QUICK else 60.0   # VmRSS taken this long into the phase
READ_RETURNS = 30 if QUICK else 200

TIMEOUT_S = 30.0                          # for anything that must happen soon

# The line check's command line; {device} is the pseudo-terminal, {polls} the count.
# The check ends itself within its time-out (30 s by default): the longest is asked for.
LINE_CHECK = ["check", "--device", "{device}", "--polls", "{polls}", "--timeout", "3600"]

# ---- Plumbing -------------------------------------------------------------------------


class BenchError(Exception):
    pass


def median(values):
    return statistics.median(values) if values else None


def p95(values):
    """The 95th percentile by nearest rank."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[math.ceil(0.95 * len(ordered)) - 1]


class Tools:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.closer = os.path.abspath(args.closer)
        self.line = os.path.join(self.bin, "brovik-line")

    def path(self, name):
        return os.path.join(self.bin, name)


class Measured:
    """A command run under bench_run: its report lines as they come."""

    def __init__(self, tools, home, name, argv, stop, map_window=False):
        self.name = name
        self.output = home.file(f"{name}.out")
        command = [tools.path("bench_run")] + (["--map"] if map_window else [])
        command += ["--output", self.output, "--", *argv]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=home.env,
                                     cwd=home.root, preexec_fn=harness.kill_with_parent)
        self.stop = stop
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.pid = int(self.expect("pid")[0])
        self.window = None

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.split())
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def expect(self, kind, label=None, timeout=TIMEOUT_S):
        """The fields of the first report line of this kind (and label)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for fields in self.lines:
                    if fields is None:
                        raise BenchError(f"{self.name} ended before reporting {kind}: "
                                         f"{self.stderr_text()}")
                    if fields and fields[0] == kind and (label is None or fields[1] == label):
                        return fields[1:] if label is None else fields[2:]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError(f"timed out waiting for {self.name} to report {kind}")
                self.cond.wait(left)

    def stderr_text(self):
        try:
            with open(self.output, encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def mapped(self):
        ms, window = self.expect("mapped")
        self.window = window
        return float(ms)

    def mark(self, label):
        """(ms since exec, CPU microseconds, VmRSS KiB) now."""
        self.proc.stdin.write(f"mark {label}\n")
        self.proc.stdin.flush()
        ms, cpu, rss = self.expect("mark", label)
        return float(ms), int(cpu), int(rss)

    def finished(self, timeout=TIMEOUT_S):
        """(exit code, ms, CPU microseconds, peak KiB) at the command's end."""
        code, ms, cpu, peak = self.expect("exit", timeout=timeout)
        self.proc.wait(timeout=TIMEOUT_S)
        return int(code), float(ms), int(cpu), int(peak)

    def close_window(self, tools, env):
        result = subprocess.run([tools.closer, self.window], env=env, capture_output=True,
                                text=True, timeout=TIMEOUT_S)
        if result.returncode != 0:
            raise BenchError(f"closing the {self.name} window failed: {result.stderr}")
        return self.finished()

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.stop(self.proc)


class Simulator:
    """dez-sim on a pseudo-terminal mapped as COMn in the home's device map."""

    STAMPED = re.compile(r"^(\d+\.\d{6}) \S+ <- [0-9A-F ]+  poll #(\d+)")

    def __init__(self, tools, home, stop, com=harness.PORT):
        self.stop_process = stop
        self.trace = home.file("dez-sim.trace")
        self.device = home.port_entry(com)
        with open(self.trace, "wb") as out:
            self.proc = harness.start_simulator(tools.path("dez-sim"), home, ["--timestamps"], com,
                                                stdout=out, stderr=subprocess.STDOUT)
        if self.proc.poll() is not None:
            raise BenchError(f"dez-sim ended at start: {self.text()[-2000:]}")

    def text(self):
        with open(self.trace, encoding="utf-8", errors="replace") as f:
            return f.read()

    def poll_times(self):
        """Monotonic seconds at which each poll frame was read, in order."""
        times = []
        for line in self.text().splitlines():
            m = self.STAMPED.match(line)
            if m:
                times.append(float(m.group(1)))
        return times

    def stop(self):
        self.stop_process(self.proc)


def period_figures(times, period_ms):
    """Median interval and p95 of the absolute deviation from the period, in ms."""
    intervals = [(b - a) * 1000.0 for a, b in zip(times, times[1:])]
    deviations = [abs(i - period_ms) for i in intervals]
    return {"polls": len(times), "period": median(intervals), "deviation": p95(deviations)}


def per_minute(cpu_us, ms):
    return cpu_us / 1e6 / (ms / 1000.0) * 60.0


def voluntary_switches(pid):
    """The voluntary context switches of all of a process's threads so far: each is a
    wake-up after a wait (a timer, a poll, a socket)."""
    total = 0
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def wake_figures(before, after):
    """Wake-ups a second and CPU microseconds a wake-up between two (mark, switches)."""
    (ms0, cpu0, _), switches0 = before
    (ms1, cpu1, _), switches1 = after
    wakes = switches1 - switches0
    seconds = (ms1 - ms0) / 1000.0
    return {"wakes": wakes / seconds if seconds > 0 else None,
            "cpu_per_wake": (cpu1 - cpu0) / wakes if wakes > 0 else None}


READ_RETURN = re.compile(r"read return after the last byte: median ([\d.]+) ms, p95 ([\d.]+) ms")


def read_return_of(text):
    m = READ_RETURN.search(text)
    if not m:
        return None
    return {"median": float(m.group(1)), "p95": float(m.group(2))}


# ---- The bench --------------------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = Tools(args)
        # The end-to-end driver's session keeps the display; every run gets a home of its
        # own in the session's environment.
        self.session = harness.Session(argparse.Namespace(
            brovik=self.tools.path("brovik"), sim=self.tools.path("dez-sim"),
            closer=self.tools.closer, artefacts=None), "bench")
        self.base_env = self.session.env
        self.homes = []
        self.running = []
        self.rows = {"brovik": {}, "line": {}, "c": {}, "empty": {}, "text": {}}
        self.floor_windows = {"empty": [self.tools.path("bench_empty_window")],
                              "text": [self.tools.path("bench_empty_window"), "--text"]}
        self.notes = []
        self.durations = {"quick": QUICK, "start_runs": START_RUNS, "idle_s": IDLE_S,
                          "polling_s": POLLING_S, "memory_after_s": MEMORY_AFTER_S,
                          "read_returns": READ_RETURNS}
        figures = subprocess.run([self.tools.path("bench_c_poller"), "--figures"],
                                 capture_output=True, text=True, check=True).stdout
        self.period_ms = float(re.search(r"poll period (\d+) ms", figures).group(1))
        self.figures = figures.strip()

    def home(self, name):
        home = harness.Home(self.base_env, f"brovik-bench-{name}-")
        self.homes.append(home)
        return home

    def measured(self, home, name, argv, map_window=False):
        run = Measured(self.tools, home, name, argv, self.session.stop_process, map_window)
        self.running.append(run)
        return run

    def say(self, text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)

    def click_start(self, run):
        geometry = {}
        for item in self.session.xdotool("getwindowgeometry", "--shell", run.window).stdout.split():
            key, _, value = item.partition("=")
            geometry[key] = int(value)
        self.session.origin = (geometry["X"], geometry["Y"])
        self.session.click("Start")

    # -- the measurements

    def start_times(self):
        """Exec to MapNotify, brovik and the floor windows interleaved."""
        programs = {"brovik": [self.tools.path("brovik")], **self.floor_windows}
        times = {key: [] for key in programs}
        for _ in range(START_RUNS):
            for key, argv in programs.items():
                home = self.home(f"start-{key}")
                run = self.measured(home, key, argv, map_window=True)
                times[key].append(run.mapped())
                run.close_window(self.tools, home.env)
                home.remove()
        for key, values in times.items():
            kept = values[1:]
            self.rows[key]["start"] = median(kept)
            self.rows[key]["start_runs"] = values
        self.say("start (ms): " + " | ".join(
            f"{key} " + " ".join(f"{t:.1f}" for t in values) for key, values in times.items()))

    def windows(self):
        """The floor windows idling beside brovik idling; then brovik polling."""
        floors = {}
        for key, argv in self.floor_windows.items():
            floor_home = self.home(key)
            floors[key] = (self.measured(floor_home, key, argv, map_window=True), floor_home)
            floors[key][0].mapped()
        home = self.home("brovik")
        sim = Simulator(self.tools, home, self.session.stop_process)
        try:
            brovik = self.measured(home, "brovik", [self.tools.path("brovik")], map_window=True)
            brovik.mapped()
            time.sleep(SETTLE_S)
            f0 = {key: run.mark("idle0") for key, (run, _) in floors.items()}
            b0 = brovik.mark("idle0")
            w0 = voluntary_switches(brovik.pid)
            time.sleep(MEMORY_AFTER_S)
            f1 = {key: run.mark("minute") for key, (run, _) in floors.items()}
            time.sleep(max(0.0, IDLE_S - MEMORY_AFTER_S))
            f2 = {key: run.mark("idle1") for key, (run, _) in floors.items()}
            b2 = brovik.mark("idle1")
            w2 = voluntary_switches(brovik.pid)
            for key, (run, floor_home) in floors.items():
                run.close_window(self.tools, floor_home.env)
                self.rows[key]["memory"] = f1[key][2] / 1024.0
                self.rows[key]["idle"] = per_minute(f2[key][1] - f0[key][1],
                                                    f2[key][0] - f0[key][0])
            self.rows["brovik"]["idle"] = per_minute(b2[1] - b0[1], b2[0] - b0[0])
            self.rows["brovik"]["idle_wakes"] = wake_figures((b0, w0), (b2, w2))
            self.say("idle (CPU-s/min): " + ", ".join(
                f"{key} {self.rows[key]['idle']:.4f}" for key in ("brovik", *floors)))

            self.click_start(brovik)
            harness.wait_until(lambda: sim.poll_times(), TIMEOUT_S, "the first poll of brovik")
            p0 = brovik.mark("poll0")
            v0 = voluntary_switches(brovik.pid)
            time.sleep(MEMORY_AFTER_S)
            p1 = brovik.mark("minute")
            time.sleep(max(0.0, POLLING_S - MEMORY_AFTER_S))
            p2 = brovik.mark("poll1")
            v2 = voluntary_switches(brovik.pid)
            code = brovik.close_window(self.tools, home.env)[0]
            if code != 0:
                raise BenchError(f"brovik ended with {code}")
        finally:
            sim.stop()
        row = self.rows["brovik"]
        row["memory"] = p1[2] / 1024.0
        row["polling"] = per_minute(p2[1] - p0[1], p2[0] - p0[0])
        row["polling_wakes"] = wake_figures((p0, v0), (p2, v2))
        row.update(period_figures(sim.poll_times(), self.period_ms))
        self.say(f"brovik polling: {row['polling']:.4f} CPU-s/min, {row['polls']} polls, "
                 f"median {row['period']:.3f} ms, p95 deviation {row['deviation']:.3f} ms")
        for phase in ("idle", "polling"):
            w = row[f"{phase}_wakes"]
            self.say(f"brovik {phase} wake-ups: {report.number(w['wakes'], 2)}/s, "
                     f"{report.number(w['cpu_per_wake'], 1)} us CPU each")

    def poller(self, key, name, argv_of):
        """A command-line poller on its own line: rusage at its exit, period, memory."""
        home = self.home(key)
        sim = Simulator(self.tools, home, self.session.stop_process)
        polls = math.ceil(POLLING_S * 1000.0 / self.period_ms) + 1
        try:
            run = self.measured(home, key, argv_of(sim.device, polls))
            time.sleep(MEMORY_AFTER_S)
            minute = run.mark("minute")
            code, ms, cpu, _ = run.finished(timeout=POLLING_S + TIMEOUT_S)
        finally:
            sim.stop()
        if code != 0:
            raise BenchError(f"{name} ended with {code}: {run.stderr_text()}")
        row = self.rows[key]
        row["memory"] = minute[2] / 1024.0
        row["polling"] = per_minute(cpu, ms)
        row.update(period_figures(sim.poll_times(), self.period_ms))
        with open(run.output, encoding="utf-8", errors="replace") as f:
            returns = read_return_of(f.read())
        if returns:
            row["read_return"] = returns
        self.say(f"{name}: {row['polling']:.4f} CPU-s/min, {row['polls']} polls, "
                 f"median {row['period']:.3f} ms, p95 deviation {row['deviation']:.3f} ms")

    def c_poller(self):
        self.poller("c", "C poller", lambda device, polls: [
            self.tools.path("bench_c_poller"), device, str(polls)])

    def line_check(self):
        if not os.access(self.tools.line, os.X_OK):
            self.rows["line"]["missing"] = True
            self.say("brovik-line: not built")
            return
        self.poller("line", "brovik-line check", lambda device, polls: [
            self.tools.line] + [a.format(device=device, polls=polls) for a in LINE_CHECK])

    def read_return(self):
        home = self.home("read")
        sim = Simulator(self.tools, home, self.session.stop_process)
        try:
            run = self.measured(home, "read", [self.tools.path("bench_read_return"), f"COM{harness.PORT}",
                                               str(READ_RETURNS)])
            code, _, _, _ = run.finished(timeout=READ_RETURNS + TIMEOUT_S)
        finally:
            sim.stop()
        with open(run.output, encoding="utf-8", errors="replace") as f:
            text = f.read()
        returns = read_return_of(text)
        if code != 0 or returns is None:
            raise BenchError(f"bench_read_return failed ({code}): {text[-2000:]}")
        self.rows["brovik"]["read_return"] = returns
        if not self.rows["line"].get("missing"):
            self.rows["line"]["read_return"] = returns
        self.say(f"read return (port layer): {text.strip().splitlines()[-1]}")

    def run(self, only=None):
        steps = [("start times", self.start_times), ("windows", self.windows),
                 ("C poller", self.c_poller), ("brovik-line check", self.line_check),
                 ("read return", self.read_return)]
        if only:
            steps = [(name, step) for name, step in steps if name in only]
        self.session.start_display()
        for name, step in steps:
            self.say(f"{name} ...")
            try:
                step()
            except Exception as error:  # a failed step leaves its cells empty
                known = isinstance(error, (BenchError, harness.Failure))
                kind = "" if known else f"{type(error).__name__}: "
                self.notes.append(f"{name} failed: {kind}{error}")
                self.say(f"{name} FAILED: {kind}{error}")
            finally:
                for run in self.running:
                    run.kill()
                self.running = []

    def close(self):
        for run in self.running:
            run.kill()
        self.session.close()
        for home in self.homes:
            home.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--closer", required=True, help="the wm-delete-window helper")
    parser.add_argument("--commit", help="the commit measured, for the report")
    parser.add_argument("--results", help="write the report to this file as well")
    parser.add_argument("--only", action="append", metavar="STEP",
                        choices=["start times", "windows", "C poller", "brovik-line check",
                                 "read return"],
                        help="make this step alone (repeatable): to compare two builds' "
                             "windows side by side, --only windows")
    args = parser.parse_args()

    def stop(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, stop)
    started = datetime.datetime.now()
    bench = Bench(args)
    try:
        bench.run(args.only)
    finally:
        bench.close()
    lines = report.report(bench, started, args.commit)
    print("\n" + "\n".join(lines))
    if args.results:
        with open(args.results, "w", encoding="utf-8") as f:
            f.write("# Bench results\n\n" + "\n".join(lines) + "\n")
        print(f"\nwritten to {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
