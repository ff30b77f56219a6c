"""The brovik program, its gateway simulator and its display, run for a test, the bench
or the soak.

The real program runs on its own virtual X display (Xvfb) with its own temporary HOME
and XDG_CONFIG_HOME; its COM2 leads through a pseudo-terminal to the gateway simulator
dez-sim, whose trace shows every byte that reaches the gateway. The controls are clicked
with xdotool at their places in the window, and the window is closed the way a window
manager closes it (a WM_DELETE_WINDOW message, sent by the wm-delete-window helper).

Session is one such run; Home and start_simulator are its parts for a caller that runs
several programs on one display, each in a home of its own (the bench). What the program
is expected to show, the simulator's trace and the log are read here as well.
Standard library only.
"""

import ctypes
import datetime
import os
import re
import select
import shutil
import signal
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


# ---- One run: display, simulator, program ------------------------------------------


def english(env):
    """env with the programs' messages in English, whatever the locale of the machine:
    the C locale in its UTF-8 form (Qt wants UTF-8, and would switch a plain C to it with
    a warning), and no LANGUAGE, which is all that could pick a catalog in C.UTF-8."""
    env = {k: v for k, v in env.items()
           if k not in ("LANGUAGE", "LANG") and not k.startswith("LC_")}
    env["LC_ALL"] = "C.UTF-8"
    return env


class Home:
    """A temporary HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, and base_env with them."""

    def __init__(self, base_env, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.env = english(base_env)
        for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[key] = path

    def file(self, name):
        return os.path.join(self.root, name)

    def port_entry(self, com=PORT):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "brovik", "ports", f"COM{com}")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_simulator(sim, home, options=(), com=PORT, stdout=None, stderr=None):
    """dez-sim serving COMn of the home's device map, its output to stdout and stderr (open
    files). Returns its process once the map entry is there, or once it ended."""
    proc = subprocess.Popen([sim, "--com", str(com), *options], stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, env=home.env, cwd=home.root,
                            preexec_fn=kill_with_parent)
    entry = home.port_entry(com)
    wait_until(lambda: os.path.islink(entry) or proc.poll() is not None, STARTUP_TIMEOUT_S,
               f"dez-sim to map COM{com}")
    return proc



class Session:
    def __init__(self, args, scenario):
        self.args = args
        self.scenario = scenario
        # The caller's desktop settings stay out.
        self.homes = Home({k: v for k, v in os.environ.items()
                           if not k.startswith(("QT_", "WAYLAND_", "XDG_", "DBUS_"))},
                          f"brovik-e2e-{scenario}-")
        self.tmp = self.homes.root
        self.home = self.homes.env["HOME"]
        self.config = self.homes.env["XDG_CONFIG_HOME"]
        self.log_path = os.path.join(self.home, LOG_NAME)
        self.map_entry = self.homes.port_entry()
        self.trace_path = os.path.join(self.tmp, "dez-sim.out")
        self.processes = []  # (name, Popen), in the order started
        self.program = None
        self.sim = None
        self.window = None
        self.origin = None
        self.display = None
        self.env = self.homes.env
        self.env["QT_QPA_PLATFORM"] = "xcb"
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
        self.homes.remove()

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
        with open(self.trace_path, "wb") as out, \
                open(self.homes.file("dez-sim.err"), "wb") as err:
            self.sim = start_simulator(self.args.sim, self.homes, options, stdout=out, stderr=err)
        self.processes.append(("dez-sim", self.sim))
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

    def program_boxes(self):
        """The program's visible windows other than its main window: its boxes."""
        result = self.xdotool("search", "--onlyvisible", "--pid", str(self.program.pid),
                              check_rc=False)
        return [w for w in result.stdout.split() if w.isdigit() and w != self.window]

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
