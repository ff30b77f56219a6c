#!/usr/bin/env python3
"""End-to-end runs of the brovik program as a technician uses it.

The real program runs on its own virtual X display (Xvfb) with its own temporary HOME
and XDG_CONFIG_HOME; its COM2 leads through a pseudo-terminal to the gateway simulator
dez-sim, whose trace shows every byte that reaches the gateway. The controls are clicked
with xdotool at their places in the window, and the window is closed the way a window
manager closes it (a WM_DELETE_WINDOW message, sent by the wm-delete-window helper).

Scenarios (one per run, named on the command line):
  startup  the log's first records, a refused second copy, closing, and a second run
  polling  Start, the poll rhythm, an outage of the gateway, Stop
  send     the escape block and the probe text
  signals  SIGTERM, SIGINT and SIGHUP while polling, inside a box and during a send
  hostile  standard error closed, a FIFO log, a file-size limit, the display gone
  lineview the window's view of the line read from its socket: idle, polling with the
           link up, the simulator stopped (link down, the reply ageing), a stranger

Standard library only. Exit status 0 when the scenario passed, 1 when it failed.
"""

import argparse
import ctypes
import datetime
import fcntl
import os
import resource
import struct
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# ---- What the program is expected to do --------------------------------------------

WINDOW_TITLE = " " * 35 + "Бровик  DEZ в паре с Р-130"
CLIENT_SIZE = (396, 189)
SCREEN_SIZE = (1024, 768)
LOG_NAME = "Бровик Р-130.txt"
PORT = 2

# Controls: left, top, width, height in the window's client area.
CONTROLS = {
    "Start": (16, 80, 113, 25),
    "Stop": (144, 80, 113, 25),
    "Button1": (16, 120, 41, 25),
    "Button2": (72, 120, 75, 25),
}

POLL_FRAME = bytes.fromhex("10 02 04 10 03 29")
ESCAPE_BLOCK = bytes.fromhex("2B 2B 2B 00 00")
PROBE_TEXT = bytes.fromhex(
    "20 E4 E0 20 EF EE F8 E5 EB 20 F2 FB 20 F1 EE 20 F1 E2 EE E8 EC 20 44 45 5A 20"
    " 2E 2E 2E 2E 20 00 00 00 00")
# Pause of a send command before the port is opened and between the write and the close.
SEND_PAUSE_S = 0.5
# Linux: whether a terminal is in exclusive mode.
TIOCGEXCL = 0x80045440

SOM = "\u0421\u041e\u041c"  # "СОМ" in Cyrillic letters, as the log writes it
SEPARATOR = " " * 16 + "..."
RECORD_TEXTS = {
    "ProgramLoaded": ", Загрузка программы Brovik",
    "ProgramClosed": ", Закрытие программы Brovik",
    "PollingOn": f",  Передача  импульсов включена, {SOM} порт № {PORT}",
    "PollingOff": f",  Передача  импульсов отключена, {SOM} порт № {PORT}",
    "LinkEstablished": f",  Связь установлена, {SOM} порт № {PORT}",
    "LinkLost": f",  Чего-то связь пропала, {SOM} порт № {PORT}",
    "LineProblem": f",  Проблема с линией связи, {SOM} порт № {PORT}",
}
STAMP = r"(\d{1,2})-(\d{1,2}), (\d{1,2}):(\d{1,2}):(\d{1,2})"

# ---- Timing (wide: two busy cores) -----------------------------------------------------

STARTUP_TIMEOUT_S = 25.0
STEP_TIMEOUT_S = 15.0
EXIT_TIMEOUT_S = 15.0
QUIET_AFTER_STOP_S = 2.0
POLL_INTERVAL_RANGE_MS = (450.0, 700.0)
# A run gives up by itself before the test runner's limit would kill it uncleaned.
RUN_LIMIT_S = 80


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def seconds_of_day(hours, minutes, seconds, millis=0):
    return hours * 3600 + minutes * 60 + seconds + millis / 1000.0


def now_seconds_of_day():
    now = datetime.datetime.now()
    return seconds_of_day(now.hour, now.minute, now.second, now.microsecond // 1000)


def elapsed(earlier, later):
    """Seconds from one time of day to a later one, across midnight."""
    diff = later - earlier
    return diff + 86400 if diff < -43200 else diff


def kill_with_parent():
    """Children of the driver get SIGTERM when it dies, even by SIGKILL from a timeout."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


# ---- The gateway simulator's trace ---------------------------------------------------


class TraceLine:
    PATTERN = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) (<-|->|--) (.*)$")

    def __init__(self, match):
        h, m, s, ms = (int(match.group(i)) for i in range(1, 5))
        self.time = seconds_of_day(h, m, s, ms)
        self.direction = match.group(5)
        rest = match.group(6)
        self.data = b""
        self.text = rest
        if self.direction in ("<-", "->"):
            hex_part, _, self.text = rest.partition("  ")
            self.data = bytes.fromhex(hex_part)

    @property
    def opened(self):
        return self.direction == "--" and self.text.endswith(" opened")

    @property
    def closed(self):
        return self.direction == "--" and " closed" in self.text


def read_trace(path):
    lines = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for raw in f:
                match = TraceLine.PATTERN.match(raw.rstrip("\n"))
                if match:
                    lines.append(TraceLine(match))
    except FileNotFoundError:
        pass
    return lines


def port_sessions(lines):
    """The stretches of the trace from each open of the port to its close (or to now)."""
    sessions = []
    current = None
    for line in lines:
        if line.opened:
            current = {"opened": line, "lines": [], "closed": None}
            sessions.append(current)
        elif current is not None:
            if line.closed:
                current["closed"] = line
                current = None
            else:
                current["lines"].append(line)
    return sessions


def received(lines):
    return b"".join(line.data for line in lines if line.direction == "<-")


# ---- The log -------------------------------------------------------------------------


def log_pattern(runs):
    """The whole log as a pattern: runs is a list of runs, each a list of event names."""
    records = []
    for run in runs:
        for event in run:
            record = STAMP + re.escape(RECORD_TEXTS[event])
            if event == "ProgramLoaded":
                record = re.escape(SEPARATOR) + "\r\n" + record
            records.append(record)
    return re.compile("\r\n".join(records))


def describe_log(data):
    if data is None:
        return "  (no log file)"
    try:
        text = data.decode("cp1251")
    except UnicodeDecodeError as error:
        return f"  (not Windows-1251: {error}) {data!r}"
    shown = [f"  {line!r}" for line in text.split("\r\n")]
    ending = "ends with CR LF" if data.endswith(b"\r\n") else "no CR LF at the end"
    return "\n".join(shown) + f"\n  ({len(data)} bytes, {ending})"


# ---- The window's view of the line ----------------------------------------------------

VIEW_FORMAT = "brovik-line-view"
VIEW_VERSION = "1"
VIEW_MAX_BYTES = 1023
VIEW_KEYS = ["format", "version", "mode", "port", "device", "device_number", "last_polls",
             "sent", "answered", "garbled", "silent_polls", "link", "reply_age_ms",
             "controllers", "status_word", "tick_mono_ms", "now_mono_ms"]


def view_name(device):
    """The abstract socket name of the view of the line on a device."""
    rdev = os.stat(device).st_rdev
    return f"\0brovik/line/{os.major(rdev)}:{os.minor(rdev)}"


def read_view_bytes(device, timeout=5.0):
    """What the window sends a reader of its view: the bytes up to its close."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(view_name(device))
        data = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return data
            data += chunk
            check(len(data) <= VIEW_MAX_BYTES, f"the view is longer than {VIEW_MAX_BYTES} bytes")


def read_view(device):
    """The window's view of the line on a device, as a dictionary."""
    data = read_view_bytes(device)
    text = data.decode("ascii")
    check(text.endswith("\n"), f"the view does not end with a newline: {text!r}")
    pairs = [line.partition("=") for line in text[:-1].split("\n")]
    check([key for key, _, _ in pairs] == VIEW_KEYS, f"the view's keys differ:\n{text}")
    view = {key: value for key, _, value in pairs}
    check(view["format"] == VIEW_FORMAT and view["version"] == VIEW_VERSION,
          f"not a view of version {VIEW_VERSION}:\n{text}")
    return view


# ---- One run: display, simulator, program ------------------------------------------


class Session:
    def __init__(self, args, scenario):
        self.args = args
        self.scenario = scenario
        self.tmp = tempfile.mkdtemp(prefix=f"brovik-e2e-{scenario}-")
        self.home = os.path.join(self.tmp, "home")
        self.config = os.path.join(self.tmp, "config")
        runtime = os.path.join(self.tmp, "runtime")
        for d in (self.home, self.config, runtime):
            os.makedirs(d, mode=0o700)
        self.log_path = os.path.join(self.home, LOG_NAME)
        self.map_entry = os.path.join(self.config, "brovik", "ports", f"COM{PORT}")
        self.trace_path = os.path.join(self.tmp, "dez-sim.out")
        self.processes = []  # (name, Popen), in the order started
        self.program = None
        self.sim = None
        self.window = None
        self.origin = None
        self.display = None
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QT_", "WAYLAND_", "XDG_", "DBUS_"))}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=runtime,
                        QT_QPA_PLATFORM="xcb")
        self.env.pop("DISPLAY", None)

    # -- processes

    def spawn(self, name, argv, prepare=None, **kwargs):
        """Starts a child; prepare runs in the child before the exec."""
        out = open(os.path.join(self.tmp, f"{name}.out"), "wb")
        err = open(os.path.join(self.tmp, f"{name}.err"), "wb")

        def preexec():
            kill_with_parent()
            if prepare is not None:
                prepare()

        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=self.env, cwd=self.tmp, preexec_fn=preexec,
                                    **kwargs)
        finally:
            out.close()
            err.close()
        self.processes.append((name, proc))
        return proc

    def output(self, name, stream):
        try:
            with open(os.path.join(self.tmp, f"{name}.{stream}"), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def stop_process(self, proc, sig=signal.SIGTERM, timeout=5.0):
        if proc.poll() is None:
            try:
                proc.send_signal(sig)
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=timeout)
        return proc.returncode

    def close(self):
        for _, proc in reversed(self.processes):
            try:
                self.stop_process(proc)
            except Exception as error:  # keep cleaning up
                print(f"cleanup: {error}", file=sys.stderr)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- the virtual display

    def start_display(self):
        # -noreset: otherwise the server resets whenever its last client leaves (every
        # xdotool call, a closed program) and refuses connections meanwhile.
        read_end, write_end = os.pipe()
        try:
            self.spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                f"{SCREEN_SIZE[0]}x{SCREEN_SIZE[1]}x24", "-nolisten", "tcp",
                                "-noreset"],
                       pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            text = b""
            deadline = time.monotonic() + STARTUP_TIMEOUT_S
            while not text.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.2)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        break
                    text += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        check(text.strip().isdigit(),
              f"Xvfb gave no display number:\n{self.output('Xvfb', 'err')}")
        self.display = ":" + text.decode().strip()
        self.env["DISPLAY"] = self.display

    def xdotool(self, *argv, check_rc=True):
        result = subprocess.run(["xdotool", *argv], env=self.env, capture_output=True,
                                text=True, timeout=20)
        if check_rc:
            check(result.returncode == 0,
                  f"xdotool {' '.join(argv)} failed ({result.returncode}): {result.stderr}")
        return result

    def program_windows(self):
        result = self.xdotool("search", "--onlyvisible", "--name", "DEZ", check_rc=False)
        return [w for w in result.stdout.split() if w.isdigit()]

    # -- the simulator

    def start_sim(self, *options):
        self.sim = self.spawn("dez-sim", [self.args.sim, "--com", str(PORT), *options])
        wait_until(lambda: os.path.islink(self.map_entry) or self.sim.poll() is not None,
                   STARTUP_TIMEOUT_S, "dez-sim to map COM2")
        check(self.sim.poll() is None,
              f"dez-sim ended at start ({self.sim.returncode}):\n{self.output('dez-sim', 'err')}")

    def trace(self):
        return read_trace(self.trace_path)

    def stop_sim(self):
        code = self.stop_process(self.sim)
        check(code == 0, f"dez-sim ended with {code} on SIGTERM")
        check(not os.path.lexists(self.map_entry), "dez-sim left its COM2 entry behind")

    # -- the program

    def start_program(self, prepare=None):
        check(not self.program_windows(), "a brovik window is already on the display")
        self.program = self.spawn("brovik", [self.args.brovik], prepare=prepare)

        def window_up():
            check(self.program.poll() is None,
                  f"brovik ended at start ({self.program.returncode})")
            windows = self.program_windows()
            return windows[0] if len(windows) == 1 else None

        self.window = wait_until(window_up, STARTUP_TIMEOUT_S, "the brovik window")
        title = self.xdotool("getwindowname", self.window).stdout.rstrip("\n")
        check(title == WINDOW_TITLE, f"window title {title!r}, expected {WINDOW_TITLE!r}")
        geometry = {}
        for line in self.xdotool("getwindowgeometry", "--shell", self.window).stdout.split():
            key, _, value = line.partition("=")
            geometry[key] = int(value)
        size = (geometry["WIDTH"], geometry["HEIGHT"])
        self.origin = (geometry["X"], geometry["Y"])
        check(size == CLIENT_SIZE, f"window client area {size}, expected {CLIENT_SIZE}")
        centred = tuple((s - c) // 2 for s, c in zip(SCREEN_SIZE, CLIENT_SIZE))
        check(all(abs(o - c) <= 1 for o, c in zip(self.origin, centred)),
              f"window at {self.origin}, expected centred at {centred}")
        # The window is mapped; give the toolkit a moment to take input.
        time.sleep(0.3)

    def click(self, control):
        left, top, width, height = CONTROLS[control]
        x = self.origin[0] + left + width // 2
        y = self.origin[1] + top + height // 2
        # "mousemove --sync" waits for the pointer to move, which it never does when it is
        # there already (the same control of a window in the same place, clicked again).
        here = self.xdotool("getmouselocation", "--shell").stdout.split()
        if f"X={x}" in here and f"Y={y}" in here:
            self.xdotool("click", "1")
        else:
            self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")

    def close_window(self):
        result = subprocess.run([self.args.closer, self.window], env=self.env,
                                capture_output=True, text=True, timeout=20)
        check(result.returncode == 0,
              f"wm-delete-window failed ({result.returncode}): {result.stderr}")
        try:
            code = self.program.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"brovik did not end within {EXIT_TIMEOUT_S:.0f} s of the close")
        check(code == 0, f"brovik ended with exit code {code} after the close, expected 0")

    def wait_exit(self, what, expected=0):
        try:
            code = self.program.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure(f"brovik did not end within {EXIT_TIMEOUT_S:.0f} s of {what}")
        check(code == expected, f"brovik ended with exit code {code} after {what}, "
                                f"expected {expected}")
        return code

    # -- a bare line: a pseudo-terminal that nobody answers, held open by the test

    def map_bare_line(self):
        master, slave = os.openpty()
        os.set_blocking(master, False)
        self.map_to(os.ttyname(slave))
        return master, slave

    def map_to(self, target):
        os.makedirs(os.path.dirname(self.map_entry), exist_ok=True)
        if os.path.lexists(self.map_entry):
            os.unlink(self.map_entry)
        os.symlink(target, self.map_entry)

    def wait_bytes(self, master, count, timeout=STEP_TIMEOUT_S):
        """Reads from the far end of a bare line until count bytes have come."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            check(left > 0, f"the line carried {data.hex(' ') or 'nothing'}, "
                            f"waited for {count} bytes")
            ready, _, _ = select.select([master], [], [], min(left, 0.2))
            if ready:
                try:
                    data += os.read(master, 256)
                except BlockingIOError:
                    pass
        return data

    def program_box(self, caption):
        result = self.xdotool("search", "--onlyvisible", "--name", caption, check_rc=False)
        return [w for w in result.stdout.split() if w.isdigit()]

    def screenshot(self, name):
        """A picture of the window (of the screen when there is none); optional."""
        if shutil.which("import") is None or self.display is None:
            return None
        path = os.path.join(self.args.artefacts, f"{name}.png")
        target = self.window if self.window else "root"
        try:
            result = subprocess.run(["import", "-display", self.display, "-window", target,
                                     f"png:{path}"], env=self.env, capture_output=True,
                                    timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return path if result.returncode == 0 else None

    # -- the log

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def log_text(self):
        data = self.log()
        return "" if data is None else data.decode("cp1251", errors="replace")

    def log_has(self, runs, more=False):
        """True when the log is exactly these runs (followed by further records if more)."""
        data = self.log()
        if data is None:
            return False
        try:
            text = data.decode("cp1251")
        except UnicodeDecodeError:
            return False
        match = log_pattern(runs).match(text)
        return match is not None and (match.end() == len(text) or
                                      (more and text.startswith("\r\n", match.end())))

    def wait_log(self, runs, timeout=STEP_TIMEOUT_S):
        """Waits until the log begins with these runs; a later record may follow already."""
        wait_until(lambda: self.log_has(runs, more=True), timeout,
                   "the log to begin with " + " | ".join(", ".join(run) for run in runs))

    def check_log(self, runs, started, ended):
        """The whole log byte for byte, with every stamp within the run's wall-clock time."""
        data = self.log()
        check(data is not None, f"no log file at {self.log_path}")
        try:
            text = data.decode("cp1251")
        except UnicodeDecodeError as error:
            raise Failure(f"the log is not Windows-1251 text: {error}")
        match = log_pattern(runs).fullmatch(text)
        check(match is not None, "the log differs from the expected records")
        first = started - datetime.timedelta(seconds=2)
        last = ended + datetime.timedelta(seconds=2)
        groups = match.groups()
        for i in range(0, len(groups), 5):
            day, month, hour, minute, second = (int(g) for g in groups[i:i + 5])
            fits = False
            for year in {first.year, last.year}:
                try:
                    stamp = datetime.datetime(year, month, day, hour, minute, second)
                except ValueError:
                    continue
                fits = fits or first <= stamp <= last
            check(fits, f"record {i // 5 + 1} is stamped {day}-{month}, {hour}:{minute}:"
                        f"{second}, outside the run ({started:%d-%m %H:%M:%S} to "
                        f"{ended:%d-%m %H:%M:%S})")

    # -- diagnostics

    def report(self):
        print(f"--- display {self.display}, temporary home {self.tmp}", file=sys.stderr)
        print("--- log:", file=sys.stderr)
        print(describe_log(self.log()), file=sys.stderr)
        if os.path.exists(self.trace_path):
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                tail = f.readlines()[-40:]
            print("--- dez-sim trace (last 40 lines):", file=sys.stderr)
            sys.stderr.write("".join(tail))
            err = self.output("dez-sim", "err")
            if err:
                print(f"--- dez-sim stderr:\n{err}", file=sys.stderr)
        for stream in ("out", "err"):
            text = self.output("brovik", stream)
            if text:
                print(f"--- brovik std{stream}:\n{text}", file=sys.stderr)
        if self.program is not None:
            code = self.program.poll()
            state = "running" if code is None else f"exit code {code}"
            print(f"--- brovik: {state}", file=sys.stderr)
        shot = self.screenshot(f"e2e-{self.scenario}-failure")
        if shot:
            print(f"--- screenshot: {shot}", file=sys.stderr)


# ---- Scenarios -----------------------------------------------------------------------


def scenario_startup(s):
    """Start-up records, the single-instance guard, the close, and a run appended."""
    s.start_display()
    started = datetime.datetime.now()
    s.start_program()
    s.wait_log([["ProgramLoaded"]])

    # A second copy of the same executable leaves at once with 1 and leaves no trace.
    before = s.log()
    second = subprocess.run([s.args.brovik], env=s.env, cwd=s.tmp, capture_output=True,
                            timeout=STARTUP_TIMEOUT_S, preexec_fn=kill_with_parent)
    check(second.returncode == 1,
          f"a second copy ended with {second.returncode}, expected 1 "
          f"(stderr: {second.stderr.decode(errors='replace')})")
    check(s.log() == before, "the second copy changed the log")
    check(s.program.poll() is None, "the first copy ended when the second one started")
    check(s.program_windows() == [s.window], "the second copy left a window")

    s.close_window()
    s.check_log([["ProgramLoaded", "ProgramClosed"]], started, datetime.datetime.now())

    # The next run appends to the same file.
    s.start_program()
    s.wait_log([["ProgramLoaded", "ProgramClosed"], ["ProgramLoaded"]])
    s.close_window()
    s.check_log([["ProgramLoaded", "ProgramClosed"], ["ProgramLoaded", "ProgramClosed"]],
                started, datetime.datetime.now())


def scenario_polling(s):
    """Start, the poll rhythm, a gateway outage and Stop."""
    outage = (9, 11)  # polls left unanswered; 1..8 and 12.. are answered
    s.start_display()
    s.start_sim("--present", "1,3,5", "--outage", f"{outage[0]}:{outage[1]}", "--seed", "1")
    started = datetime.datetime.now()
    s.start_program()
    s.wait_log([["ProgramLoaded"]])
    check(not any(line.opened for line in s.trace()), "the port was opened before Start")

    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn"]])
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])

    def replies():
        return [line for line in s.trace() if line.direction == "->"]

    # Controllers 1, 3 and 5 are lit while the gateway answers.
    wait_until(lambda: len(replies()) >= 3, STEP_TIMEOUT_S, "three answered polls")
    shot = s.screenshot("e2e-polling-window")
    if shot:
        print(f"screenshot of the polling window: {shot}")

    # The second unanswered poll of the outage loses the link, once.
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost"]],
               timeout=STEP_TIMEOUT_S + outage[1] * 0.56)
    # Wait for two answers after the outage, so that Stop finds the link up again.
    wait_until(lambda: len(replies()) >= outage[0] - 1 + 2, STEP_TIMEOUT_S,
               "two answered polls after the outage")
    s.click("Stop")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]])

    # The port closes with Stop, and nothing is polled any more.
    wait_until(lambda: any(line.closed for line in s.trace()), STEP_TIMEOUT_S,
               "dez-sim to see the port closed")
    time.sleep(QUIET_AFTER_STOP_S)
    trace = s.trace()
    sessions = port_sessions(trace)
    check(len(sessions) == 1, f"the port was opened {len(sessions)} times, expected once")
    session = sessions[0]
    check(session["closed"] is not None, "the port was reopened after Stop")
    after_stop = received(trace[trace.index(session["closed"]) + 1:])
    check(not after_stop, f"bytes arrived after Stop: {after_stop.hex(' ')}")

    # Only poll frames arrived, about 560 ms apart.
    frames = [line for line in session["lines"] if line.direction == "<-"]
    data = received(frames)
    count = len(data) // len(POLL_FRAME)
    check(data == POLL_FRAME * count, f"the line carried more than poll frames: {data.hex(' ')}")
    check(count >= outage[1] + 2, f"{count} polls, expected at least {outage[1] + 2}")
    times = [line.time for line in frames if line.data == POLL_FRAME]
    check(len(times) == count, "poll frames arrived in pieces")
    mean_ms = elapsed(times[0], times[-1]) / (len(times) - 1) * 1000
    low, high = POLL_INTERVAL_RANGE_MS
    check(low <= mean_ms <= high,
          f"polls {mean_ms:.0f} ms apart on average over {count} polls, "
          f"expected {low:.0f} to {high:.0f}")
    print(f"{count} polls, {mean_ms:.0f} ms apart on average")

    # Idle ticks after Stop add nothing to the log.
    check(s.log_has([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]]),
          "records were added after Stop")
    s.close_window()
    s.check_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff",
                  "ProgramClosed"]], started, datetime.datetime.now())
    s.stop_sim()


def scenario_send(s):
    """The escape block and the probe text, each through its own open of the port."""
    s.start_display()
    s.start_sim("--present", "1,3,5")
    started = datetime.datetime.now()
    s.start_program()
    s.wait_log([["ProgramLoaded"]])

    for number, (control, block) in enumerate((("Button1", ESCAPE_BLOCK),
                                               ("Button2", PROBE_TEXT)), start=1):
        pressed = now_seconds_of_day()
        s.click(control)

        def sessions_done():
            sessions = port_sessions(s.trace())
            return len(sessions) == number and sessions[-1]["closed"] is not None

        wait_until(sessions_done, STEP_TIMEOUT_S + 2 * SEND_PAUSE_S,
                   f"{control}: the port opened and closed")
        session = port_sessions(s.trace())[-1]
        data = received(session["lines"])
        check(data == block, f"{control}: the gateway got {data.hex(' ') or 'nothing'}, "
                             f"expected {block.hex(' ')}")
        # Pauses of about 500 ms before the port is opened and before it is closed.
        write = next(line for line in session["lines"] if line.direction == "<-")
        margin = SEND_PAUSE_S / 2
        check(elapsed(pressed, session["opened"].time) >= SEND_PAUSE_S - margin,
              f"{control}: the port opened {elapsed(pressed, session['opened'].time):.3f} s "
              f"after the click")
        check(elapsed(write.time, session["closed"].time) >= SEND_PAUSE_S - margin,
              f"{control}: the port closed {elapsed(write.time, session['closed'].time):.3f} s "
              f"after the write")

    everything = received(s.trace())
    check(everything == ESCAPE_BLOCK + PROBE_TEXT,
          f"the gateway got {everything.hex(' ')} in all, expected the two blocks only")
    s.close_window()
    # The send commands write no records.
    s.check_log([["ProgramLoaded", "ProgramClosed"]], started, datetime.datetime.now())
    s.stop_sim()


def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0


def scenario_signals(s):
    """Each stop signal takes the window's way out: the close record last, the port free."""
    s.start_display()
    started = datetime.datetime.now()
    runs = []
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        master, slave = s.map_bare_line()
        try:
            s.start_program()
            s.click("Start")
            s.wait_bytes(master, len(POLL_FRAME))
            check(exclusive(slave), "the polled port is not in exclusive mode")
            s.program.send_signal(sig)
            if sig == signal.SIGTERM:
                s.program.send_signal(sig)  # a second signal runs no second close
            s.wait_exit(sig.name)
            runs.append(["ProgramLoaded", "PollingOn", "ProgramClosed"])
            s.check_log(runs, started, datetime.datetime.now())
            check(not exclusive(slave), f"after {sig.name} the port is still exclusive")
        finally:
            os.close(master)
            os.close(slave)

    # Inside the box of a failed open: Start waits in the box, the close runs in its
    # loop, and the rest of Start (two more boxes and its record) leaves no trace.
    s.map_to(os.path.join(s.tmp, "no-such-device"))
    s.start_program()
    s.click("Start")
    wait_until(lambda: s.program_box("INVALID_HANDLE_VALUE"), STEP_TIMEOUT_S,
               "the box of the failed open")
    s.program.send_signal(signal.SIGTERM)
    s.wait_exit("SIGTERM in a box")
    runs.append(["ProgramLoaded", "ProgramClosed"])
    s.check_log(runs, started, datetime.datetime.now())

    # During a one-shot send: the send ends with its pauses whole, then the close.
    master, slave = s.map_bare_line()
    try:
        s.start_program()
        clicked = time.monotonic()
        s.click("Button1")
        time.sleep(SEND_PAUSE_S / 2)
        s.program.send_signal(signal.SIGTERM)
        s.wait_exit("SIGTERM during a send")
        took = time.monotonic() - clicked
        check(took >= 2 * SEND_PAUSE_S * 0.9,
              f"the program ended {took:.2f} s after the click: the send was cut short")
        data = s.wait_bytes(master, len(ESCAPE_BLOCK), timeout=1)
        check(data == ESCAPE_BLOCK, f"the line carried {data.hex(' ')}")
        runs.append(["ProgramLoaded", "ProgramClosed"])
        s.check_log(runs, started, datetime.datetime.now())
    finally:
        os.close(master)
        os.close(slave)


def scenario_hostile(s):
    """Started as a careless launcher would, and left by an ending session."""
    s.start_display()
    started = datetime.datetime.now()

    # Standard error closed: the diagnostic of a failed open must not reach the display
    # connection, which would take descriptor 2 otherwise.
    s.map_to(os.path.join(s.tmp, "no-such-device"))
    s.start_program(prepare=lambda: os.close(2))
    stderr = os.readlink(f"/proc/{s.program.pid}/fd/2")
    check(stderr == "/dev/null",
          f"started with standard error closed, descriptor 2 is {stderr}, not /dev/null")
    s.click("Start")
    wait_until(lambda: s.program_box("INVALID_HANDLE_VALUE"), STEP_TIMEOUT_S,
               "the box of the failed open, with standard error closed")
    s.program.send_signal(signal.SIGTERM)
    s.wait_exit("SIGTERM with standard error closed")
    runs = [["ProgramLoaded", "ProgramClosed"]]
    s.check_log(runs, started, datetime.datetime.now())

    # A file-size limit below the log's size: every record is lost, the program lives.
    before = s.log()
    limit = len(before)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    s.start_program(prepare=limited)
    s.close_window()
    check(s.log() == before, "the log changed under a file-size limit below its size")

    # A FIFO at the log's path, without a reader: the window comes up all the same.
    os.rename(s.log_path, s.log_path + ".saved")
    os.mkfifo(s.log_path)
    try:
        s.start_program()
        s.close_window()
    finally:
        os.unlink(s.log_path)
        os.rename(s.log_path + ".saved", s.log_path)

    # The display goes away while polling (the X server ends at logout): the toolkit
    # ends the process; the close record is still written and the port given back.
    master, slave = s.map_bare_line()
    try:
        s.start_program()
        s.click("Start")
        s.wait_bytes(master, len(POLL_FRAME))
        xvfb = next(proc for name, proc in s.processes if name == "Xvfb")
        s.stop_process(xvfb)
        try:
            code = s.program.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("brovik did not end when its display went away")
        print(f"display gone: brovik ended with exit code {code}")
        runs.append(["ProgramLoaded", "PollingOn", "ProgramClosed"])
        s.check_log(runs, started, datetime.datetime.now())
        check(not exclusive(slave), "after the display went away the port is still exclusive")
    finally:
        os.close(master)
        os.close(slave)


def scenario_lineview(s):
    """What a local reader learns from the window: idle, polling, the gateway stopped."""
    s.start_display()
    s.start_sim("--present", "1,3,5")
    device = os.path.realpath(s.map_entry)
    started = datetime.datetime.now()
    s.start_program()
    s.wait_log([["ProgramLoaded"]])

    view = wait_until(lambda: _view_or_none(device), STEP_TIMEOUT_S, "the idle window's view")
    check(view["mode"] == "idle" and view["port"] == f"COM{PORT}" and view["sent"] == "0",
          f"the idle window tells {view}")
    check(view["device"] == device, f"the view names {view['device']}, the port leads to {device}")
    check(view["link"] == "down", "at start the window shows the link down")

    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
    wait_until(lambda: int(read_view(device)["answered"]) >= 4, STEP_TIMEOUT_S,
               "four answered polls in the view")
    view = read_view(device)
    now_ms = time.monotonic() * 1000
    check(view["mode"] == "polling" and view["link"] == "up", f"polling, the view tells {view}")
    check(view["controllers"] == "1,3,5", f"controllers {view['controllers']}, expected 1,3,5")
    check(view["status_word"] == "0x0015", f"status word {view['status_word']}")
    check(view["answered"] == view["sent"] and set(view["last_polls"]) == {"1"},
          f"every poll answered, the view tells {view}")
    check(int(view["reply_age_ms"]) < 3000, f"the last reply {view['reply_age_ms']} ms ago")
    check(abs(now_ms - int(view["tick_mono_ms"])) < 3000,
          f"the last tick at {view['tick_mono_ms']} ms, now is {now_ms:.0f} ms")

    # Another user, not in the device's group, gets nothing.
    if os.geteuid() == 0:
        check(_stranger_reads(device) == b"", "a stranger was answered")

    # The simulator stops (the gateway freezes): the window loses the link and says so.
    s.sim.send_signal(signal.SIGSTOP)
    try:
        s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost"]])
        time.sleep(2.0)
        first = read_view(device)
        time.sleep(1.0)
        second = read_view(device)
    finally:
        s.sim.send_signal(signal.SIGCONT)
    for view in (first, second):
        check(view["mode"] == "polling" and view["link"] == "down",
              f"the gateway stopped, the view tells {view}")
        check(int(view["silent_polls"]) >= 2 and view["last_polls"].endswith("00"),
              f"silent polls {view['silent_polls']}, last polls {view['last_polls']}")
        check(int(view["answered"]) < int(view["sent"]), f"the view tells {view}")
    age = int(second["reply_age_ms"]) - int(first["reply_age_ms"])
    check(int(first["reply_age_ms"]) >= 2000 and 500 <= age <= 3000,
          f"the reply's age went from {first['reply_age_ms']} to {second['reply_age_ms']} ms")
    check(int(second["tick_mono_ms"]) > int(first["tick_mono_ms"]),
          "the window stopped ticking while the gateway was silent")

    s.click("Stop")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]])
    s.close_window()
    s.check_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff",
                  "ProgramClosed"]], started, datetime.datetime.now())
    # The window is gone, and its name with it.
    check(_view_or_none(device) is None, "a view is offered after the window closed")
    s.stop_sim()


def _view_or_none(device):
    try:
        return read_view(device)
    except (ConnectionRefusedError, FileNotFoundError):
        return None


def _stranger_reads(device):
    """What a reader running as nobody, in no group of the device, gets."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            os.write(write_end, read_view_bytes(device))
            os._exit(0)
        except BaseException:
            os._exit(1)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "the stranger's reader failed")
    return data


SCENARIOS = {"startup": scenario_startup, "polling": scenario_polling, "send": scenario_send,
             "signals": scenario_signals, "hostile": scenario_hostile,
             "lineview": scenario_lineview}



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--brovik", required=True, help="the program")
    parser.add_argument("--sim", required=True, help="the gateway simulator dez-sim")
    parser.add_argument("--closer", required=True, help="the wm-delete-window helper")
    parser.add_argument("--artefacts", default=".", help="folder for screenshots")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed (scripts/deps installs it)", file=sys.stderr)
            return 1

    def stop(signum, _frame):
        signal.alarm(0)
        raise Failure(f"stopped by {signal.Signals(signum).name}")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(RUN_LIMIT_S)

    began = time.monotonic()
    session = Session(args, args.scenario)
    try:
        SCENARIOS[args.scenario](session)
    except Exception as error:  # every failure gets the diagnostics
        kind = "" if isinstance(error, Failure) else f"{type(error).__name__}: "
        print(f"FAIL {args.scenario}: {kind}{error}", file=sys.stderr)
        session.report()
        return 1
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        session.close()
    print(f"PASS {args.scenario} in {time.monotonic() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
