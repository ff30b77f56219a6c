#!/usr/bin/env python3
"""End-to-end runs of the brovik program as a technician uses it.

The real program runs on its own virtual X display (Xvfb) with its own temporary HOME
and XDG_CONFIG_HOME; its COM2 leads through a pseudo-terminal to the gateway simulator
dez-sim, whose trace shows every byte that reaches the gateway. The controls are clicked
with xdotool at their places in the window, and the window is closed the way a window
manager closes it (a WM_DELETE_WINDOW message, sent by the wm-delete-window helper). The
run itself is brovik_session's Session.

Scenarios (one per run, named on the command line):
  startup  the log's first records, a refused second copy, closing, and a second run
  polling  Start, the poll rhythm, an outage of the gateway, Stop
  send     the escape block and the probe text
  signals  SIGTERM, SIGINT and SIGHUP while polling, inside a box and during a send
  hostile  standard error closed, a FIFO log, a file-size limit, the display gone
  lineview the window's view of the line read from its socket: idle, polling with the
           link up, the simulator stopped (link down, the reply ageing), a stranger
  checkview brovik-line check on the window's port: idle, OK, CRITICAL with the reply's
           age, the window stopped, a view from another program, no window
  engine   Nagios Core as its own user checks the port that the window polls: OK, then
           CRITICAL within two checks after the gateway stops
  zabbix   Zabbix's agent as its own user answers the items of the port that the window
           polls: OK by the window's view, CRITICAL after the gateway stops

Standard library only. Exit status 0 when the scenario passed, 1 when it failed, 77 when
it was skipped.
"""

import argparse
import datetime
import fcntl
import json
import math
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

sys.dont_write_bytecode = True  # leaves no cache in the source tree
from brovik_session import (  # noqa: E402
    EXIT_TIMEOUT_S, POLL_FRAME, PORT, STARTUP_TIMEOUT_S, STEP_TIMEOUT_S, Failure, Session,
    check, elapsed, kill_with_parent, now_seconds_of_day, port_sessions, received, wait_until)

# ---- What the scenarios look for -------------------------------------------------------

ESCAPE_BLOCK = bytes.fromhex("2B 2B 2B 00 00")
PROBE_TEXT = bytes.fromhex(
    "20 E4 E0 20 EF EE F8 E5 EB 20 F2 FB 20 F1 EE 20 F1 E2 EE E8 EC 20 44 45 5A 20"
    " 2E 2E 2E 2E 20 00 00 00 00")
# Pause of a send command before the port is opened and between the write and the close.
SEND_PAUSE_S = 0.5
# Linux: whether a terminal is in exclusive mode.
TIOCGEXCL = 0x80045440

# Timing (wide: two busy cores).
QUIET_AFTER_STOP_S = 2.0
POLL_INTERVAL_RANGE_MS = (450.0, 700.0)
# A run gives up by itself before the test runner's limit would kill it uncleaned.
RUN_LIMIT_S = 80
# The exit status of a skipped scenario (ctest's SKIP_RETURN_CODE).
EXIT_SKIPPED = 77


# ---- The window's view of the line ----------------------------------------------------

VIEW_FORMAT = "brovik-line-view"
VIEW_VERSION = "2"
VIEW_MAX_BYTES = 1023
VIEW_KEYS = ["format", "version", "mode", "port", "device", "device_number", "last_polls",
             "last_status", "last_reply_ms", "sent", "answered", "late", "garbled",
             "silent_polls", "link", "reply_age_ms", "controllers", "status_word",
             "tick_mono_ms", "now_mono_ms"]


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


def leave_send_in_box(s, how, leave):
    """A one-shot send on a line whose output is stopped waits in the box of its failed
    write; the program is left from there. It still gives the port back."""
    master, slave = s.map_bare_line()
    try:
        s.start_program()
        termios.tcflow(slave, termios.TCOOFF)
        s.click("Button2")
        wait_until(s.program_boxes, STEP_TIMEOUT_S + 2 * SEND_PAUSE_S,
                   "the box of the write that the stopped line refused")
        check(exclusive(slave), "the port of the send is not in exclusive mode")
        leave()
        check(not exclusive(slave), f"{how} inside a send's box left the port exclusive")
    finally:
        os.close(master)
        os.close(slave)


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

    # Inside the box of a send's failed write: the rest of the send runs behind the
    # close, yet the port that the send opened is given back.
    def terminate():
        s.program.send_signal(signal.SIGTERM)
        s.wait_exit("SIGTERM in a send's box")

    for how, leave in (("SIGTERM", terminate), ("the window closed", s.close_window)):
        leave_send_in_box(s, how, leave)
        runs.append(["ProgramLoaded", "ProgramClosed"])
        s.check_log(runs, started, datetime.datetime.now())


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
        # 1 would say that another copy was running.
        check(code == 0, f"brovik ended with exit code {code} when its display went away, "
                         "expected 0")
        runs.append(["ProgramLoaded", "PollingOn", "ProgramClosed"])
        s.check_log(runs, started, datetime.datetime.now())
        check(not exclusive(slave), "after the display went away the port is still exclusive")
    finally:
        os.close(master)
        os.close(slave)

    # The display goes away while a send waits in the box of its failed write.
    s.start_display()

    def display_gone():
        xvfb = [proc for name, proc in s.processes if name == "Xvfb"][-1]
        s.stop_process(xvfb)
        s.wait_exit("the display went away in a send's box")

    leave_send_in_box(s, "the display gone", display_gone)
    runs.append(["ProgramLoaded", "ProgramClosed"])
    s.check_log(runs, started, datetime.datetime.now())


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


# ---- brovik-line check on the window's port ---------------------------------------------

# A check is given this long; it ends itself well before.
CHECK_TIMEOUT_S = 30
# A view is waited for at most 2 s; a check that waits for a stopped window ends soon after.
STOPPED_WINDOW_CHECK_S = 10.0


def run_check(s, *options, polls=2):
    """brovik-line check on the window's port, as the operator's user: the exit code, the
    output and how long it took."""
    began = time.monotonic()
    result = subprocess.run([s.args.line, "check", f"COM{PORT}", "--polls", str(polls), *options],
                            env=s.env, cwd=s.tmp, capture_output=True, timeout=CHECK_TIMEOUT_S,
                            preexec_fn=kill_with_parent)
    return (result.returncode, result.stdout.decode(errors="replace"),
            time.monotonic() - began)


def check_result(what, got, code, pattern):
    """That a check ended with code and its status line matches pattern (a regex)."""
    returned, out, _ = got
    status = out.split("\n", 1)[0]
    check(returned == code and re.match(pattern, status) is not None,
          f"{what}: the check ended with {returned} and said:\n{out}"
          f"expected {code} and a status line like {pattern!r}")
    return re.match(pattern, status)


class ViewServer:
    """Serves a record on a device's view name, as a process that is no brovik window and
    holds no lock on the device."""

    def __init__(self, device, record):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(view_name(device))
        self.sock.listen(8)
        self.record = record
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            with connection:
                connection.sendall(self.record)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=5)


def scenario_checkview(s):
    """brovik-line check on the port that the window holds: the window's view judged."""
    s.start_display()
    s.start_sim("--present", "1,3,5")
    device = os.path.realpath(s.map_entry)
    s.start_program()
    s.wait_log([["ProgramLoaded"]])
    window = re.escape(f"the brovik window (pid {s.program.pid})")
    label = re.escape(f"COM{PORT} ({device})")
    wait_until(lambda: _view_or_none(device), STEP_TIMEOUT_S, "the idle window's view")

    # Idle: the window has the port selected and does not poll it.
    check_result("an idle window", run_check(s), 3,
                 rf"DEZ UNKNOWN - {label}: {window} has it selected and is not polling; it "
                 r"shows the link down")

    # Polling, the gateway answering: the window's polls are judged.
    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
    wait_until(lambda: int(read_view(device)["sent"]) >= 3, STEP_TIMEOUT_S, "three polls")
    check_result("the window polling, the gateway answering", run_check(s), 0,
                 rf"DEZ OK - polled by {window}: (\d+)/\1 answered, controllers 1,3,5 \| "
                 r"answered=100%;100:;1:;0;100 polls=")
    returned, out, _ = run_check(s, "--json")
    document = json.loads(out)
    check(returned == 0 and document["window"]["pid"] == s.program.pid
          and document["window"]["mode"] == "polling" and document["polls"] == [],
          f"the JSON of a check on the polling window: {out}")

    # The gateway stops answering: the window counts the link down, and so does the check.
    s.sim.send_signal(signal.SIGSTOP)
    try:
        s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost"]])
        time.sleep(1.5)
        silent = check_result("the gateway silent", run_check(s), 2,
                              rf"DEZ CRITICAL - polled by {window}: no reply for (\d+) s, link "
                              r"down \| answered=")
        check(int(silent.group(1)) >= 1, f"the reply's age is {silent.group(1)} s")
    finally:
        s.sim.send_signal(signal.SIGCONT)
    # The window logs the link's return nowhere: its view tells it.
    wait_until(lambda: read_view(device)["link"] == "up", STEP_TIMEOUT_S, "the link back up")

    # The window stopped: no view comes, and the check does not wait for it long.
    s.program.send_signal(signal.SIGSTOP)
    try:
        stopped = run_check(s)
    finally:
        s.program.send_signal(signal.SIGCONT)
    check_result("the window stopped", stopped, 3,
                 rf"DEZ UNKNOWN - {label}: the window that polls it \(pid {s.program.pid}\) "
                 r"gave no view of the line in time")
    check(stopped[2] < STOPPED_WINDOW_CHECK_S, f"the check took {stopped[2]:.1f} s")

    # A record from a process that is no brovik window and holds no lock is not believed:
    # that process is no window, and the check polls the free port itself, naming it.
    record = read_view_bytes(device)
    s.click("Stop")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]])
    s.close_window()
    server = ViewServer(device, record)
    try:
        squatted = run_check(s)
        check_result("a view from another program", squatted, 0,
                     r"DEZ OK - 2/2 answered, controllers 1,3,5 \|")
        check(re.search(rf"is taken by pid {os.getpid()} \(python3?[.0-9]*\)", squatted[1]),
              f"the check does not name the process on the view's name:\n{squatted[1]}")
    finally:
        server.close()

    # The window gone: the check polls the line itself.
    check_result("no window", run_check(s), 0, r"DEZ OK - 2/2 answered, controllers 1,3,5 \|")
    s.stop_sim()


# ---- Checks of the polled port, against the simulator's trace ------------------------------

CHECKPOLLS_SEED = 27
CHECKPOLLS_RUN_S = 25.0
CHECKPOLLS_GAP_S = 0.4
# A gateway that answers after the read's end on a pseudo-terminal (10 + 30 ms).
LATE_GATEWAY_MS = 45
POLL_TRACE = re.compile(r"poll #(\d+)(, no answer)?")


def trace_polls(s):
    """The polls the simulator got since the window's Start, by number: answered or not."""
    polls = {}
    for line in s.trace():
        match = POLL_TRACE.match(line.text) if line.direction == "<-" else None
        if match:
            polls[int(match.group(1))] = match.group(2) is None
    return polls


def expected_verdict(polls, sent):
    """What the trace says of a check that judges the window's last polls up to sent: the
    state, the answered count and the polls judged."""
    judged = [polls.get(n) for n in range(max(1, sent - 9), sent + 1)]
    if None in judged:
        return None
    answered = sum(judged)
    silent_at_end = 0
    for a in judged:
        silent_at_end = 0 if a else silent_at_end + 1
    if answered == 0 or silent_at_end >= 2:
        return "CRITICAL", answered, len(judged)
    return ("OK" if answered == len(judged) else "WARNING"), answered, len(judged)


def scenario_checkpolls(s):
    """A check of the polled port every 0.4 s for 25 s, the gateway dropping polls: no
    controller ever missing, every verdict as the simulator's trace has it; then a gateway
    that answers after the read's end is late, WARNING, through the view and the port."""
    s.start_display()
    s.start_sim("--present", "1,3,5", "--drop", "0.25", "--seed", str(CHECKPOLLS_SEED))
    device = os.path.realpath(s.map_entry)
    s.start_program()
    s.wait_log([["ProgramLoaded"]])
    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
    wait_until(lambda: int(read_view(device)["sent"]) >= 10, STEP_TIMEOUT_S, "ten polls")

    states = {}
    checks = disturbed = 0
    end = time.monotonic() + CHECKPOLLS_RUN_S
    while time.monotonic() < end:
        returned, out, _ = run_check(s, "--json", "-e", "1,3,5")
        document = json.loads(out)
        checks += 1
        summary, window = document["summary"], document["window"]
        check(window is not None, f"check {checks} did not judge the window's view: {out}")
        check(document["exit"] == returned, f"check {checks}: exit {returned}: {out}")
        check(summary["missing"] == [] and summary["unexpected"] == [],
              f"check {checks} found controllers amiss: {document['status_line']}")
        if summary["answered"] + summary["late"] > 0:
            check(summary["controllers"] == [1, 3, 5],
                  f"check {checks}: controllers {summary['controllers']}: {document['status_line']}")
        sent = int(window["sent"])
        wait_until(lambda: sent in trace_polls(s), STEP_TIMEOUT_S, f"poll #{sent} in the trace")
        expected = expected_verdict(trace_polls(s), sent)
        check(expected is not None, f"check {checks}: the trace lacks polls up to #{sent}")
        state, answered, judged = expected
        letters = window["last_polls"]
        check(len(letters) == judged == summary["polls"],
              f"check {checks}: {len(letters)} last polls: {document['status_line']}")
        polls = trace_polls(s)
        first = sent - len(letters) + 1
        upset = False
        for k, letter in enumerate(letters):
            got = polls[first + k]
            before = letters[k - 1] if k > 0 else None
            if letter == ("1" if got else "0"):
                continue
            # The machine held the window past a read: a reply that the trace has as sent at
            # once came after it, and the next poll read it as late. Told, never answered.
            held = got and letter == "0" and (k + 1 == len(letters) or letters[k + 1] == "L")
            late = letter == "L" and before == "0" and polls.get(first + k - 1)
            check(held or late, f"check {checks}: poll #{first + k} is {letter!r} in the view "
                                f"({letters}), the trace has it {'answered' if got else 'dropped'}")
            upset = True
        if upset:
            disturbed += 1
        else:
            check((document["state"], summary["answered"]) == (state, answered),
                  f"check {checks} said {document['status_line']}; the trace has polls "
                  f"{first} to {sent}: {answered}/{judged} answered, {state}")
        states[document["state"]] = states.get(document["state"], 0) + 1
        time.sleep(CHECKPOLLS_GAP_S)
    polls = len(trace_polls(s))
    print(f"checks {checks}, polls {polls}, states {states}, disturbed {disturbed}")
    check(checks >= 20, f"only {checks} checks in {CHECKPOLLS_RUN_S:.0f} s")

    # A late gateway: the window polls it and the check judges its view, then the window is
    # gone and the check polls the line itself. Late, WARNING, never a reply in 0.0 ms.
    s.click("Stop")
    wait_until(lambda: read_view(device)["mode"] == "idle", STEP_TIMEOUT_S, "the window idle")
    s.stop_sim()
    s.start_sim("--present", "1,3,5", "--delay", str(LATE_GATEWAY_MS))
    device = os.path.realpath(s.map_entry)
    s.click("Start")

    def polled_since_start(view):
        # The new line may have the old one's name: its counts start again at the Start.
        return view is not None and view["mode"] == "polling" and int(view["sent"]) >= 11

    wait_until(lambda: polled_since_start(_view_or_none(device)), STEP_TIMEOUT_S,
               "eleven polls since Start")
    for path in ("the window's view", "the port"):
        returned, out, _ = run_check(s, "--json", "-e", "1,3,5", polls=10)
        document = json.loads(out)
        summary = document["summary"]
        check(returned == 1 and document["state"] == "WARNING" and summary["late"] >= 5
              and summary["controllers"] == [1, 3, 5] and "0.0ms" not in out
              and "reply_ms\":0.0" not in out,
              f"a gateway {LATE_GATEWAY_MS} ms late, through {path}: {out}")
        check((document["window"] is not None) == (path == "the window's view"),
              f"through {path}: {out}")
        print(f"late gateway through {path}: {document['status_line']}")
        if path == "the window's view":
            s.click("Stop")
            s.close_window()
    s.stop_sim()


# ---- A monitoring engine checking the window's port ------------------------------------

# Debian's stock object files and its plugins' commands, which the engine's template uses.
NAGIOS_OBJECTS = "/etc/nagios4/objects"
NAGIOS_PLUGIN_COMMANDS = "/etc/nagios-plugins/config"
NAGIOS_ENGINE_TIMEOUT_S = 10
# The engine checks the line this often (its interval_length is 1 s).
ENGINE_CHECK_INTERVAL_S = 2
ENGINE_STEP_TIMEOUT_S = 30


def service_status(path):
    """The servicestatus records of the engine's status file, by service description."""
    services, record = {}, None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if line == "servicestatus {":
                    record = {}
                elif record is not None and line == "\t}":
                    services[record.get("service_description")] = record
                    record = None
                elif record is not None and "=" in line:
                    key, _, value = line.strip().partition("=")
                    record[key] = value
    except FileNotFoundError:
        pass
    return services


def engine_user():
    """The user the engine runs as: its own (nagios) under root, else the caller."""
    import grp
    import pwd
    pw = pwd.getpwnam("nagios") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    return pw.pw_uid, pw.pw_gid, pw.pw_name, grp.getgrgid(pw.pw_gid).gr_name


# A window whose view's name another process holds takes it this soon after that process
# lets go: it tries again every 3 s.
SQUAT_TAKEN_S = 5.0


def scenario_squatted(s):
    """Another process holds the view's name when the window starts: the window polls on,
    a check names the squatter and reports the port held; the squatter gone, the window
    takes the name within SQUAT_TAKEN_S, saying so once each way on standard error."""
    s.start_display()
    s.start_sim("--present", "1,3,5")
    device = os.path.realpath(s.map_entry)
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        squatter.bind(view_name(device))
        squatter.listen(1)
        s.start_program()
        s.wait_log([["ProgramLoaded"]])
        s.click("Start")
        s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
        taken = re.escape(view_name(device)[1:]) + " is taken by another process"
        wait_until(lambda: re.search(taken, s.output("brovik", "err")), STEP_TIMEOUT_S,
                   "the window saying that its view's name is taken")
        check_result("the check of a squatted window", run_check(s), 3,
                     r"DEZ UNKNOWN - COM2 \(/dev/pts/\d+\) is held by another program: "
                     r"brovik \(pid \d+\)")
        returned, out, _ = run_check(s)
        check(f"is taken by pid {os.getpid()} (python" in out,
              f"the check does not name the squatter (pid {os.getpid()}):\n{out}")
        time.sleep(4.0)  # a retry or more comes and goes while the name is held
    finally:
        squatter.close()
    let_go = time.monotonic()
    view = wait_until(lambda: _view_or_none(device), SQUAT_TAKEN_S + 2.0,
                      "the window taking its view's name")
    took = time.monotonic() - let_go
    check(took <= SQUAT_TAKEN_S, f"the window took its name {took:.1f} s after the squatter")
    check(view["mode"] == "polling", f"the view tells {view}")
    # The window's view now, whatever its last polls were (a busy machine may miss one).
    returned, out, _ = run_check(s)
    check(returned in (0, 1) and re.match(r"DEZ (OK|WARNING) - polled by the brovik window "
                                          r"\(pid \d+\)", out),
          f"the check of the window with its name ended with {returned}:\n{out}")
    err = s.output("brovik", "err")
    check(len(re.findall(taken, err)) == 1 and err.count("is free: the view of the line is "
                                                         "offered now") == 1,
          f"the window's standard error, one line each way expected:\n{err}")
    print(f"squatted: the name taken {took:.2f} s after the squatter let go")


def scenario_engine(s):
    """Nagios Core, as its own user, checks the line that the window polls: OK while the
    gateway answers, CRITICAL within two checks after it stops."""
    uid, gid, user, group = engine_user()
    engine = os.path.join(s.tmp, "engine")
    for sub in ("bin", "plugins", "rw", "checkresults"):
        os.makedirs(os.path.join(engine, sub))
    # The programs where the engine's user may run them, the window beside the check.
    for program in (s.args.brovik, s.args.line):
        shutil.copy2(program, os.path.join(engine, "bin"))
    os.symlink("../bin/brovik-line", os.path.join(engine, "plugins", "check_dez"))
    s.args.brovik = os.path.join(engine, "bin", os.path.basename(s.args.brovik))

    s.start_display()
    s.start_sim("--present", "1,2,3")
    device = os.path.realpath(s.map_entry)
    # The engine's user reaches the window's view as a member of the device's group, as an
    # admin lets it with "adduser nagios dialout".
    os.chown(device, -1, gid)
    s.start_program()
    s.wait_log([["ProgramLoaded"]])
    s.click("Start")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
    window = re.escape(f"polled by the brovik window (pid {s.program.pid})")
    # The operator's account, whose window alone counts: the user the window runs as.
    operator = pwd.getpwuid(os.geteuid()).pw_name

    with open(os.path.join(s.args.nagios_template), encoding="utf-8") as f:
        config = f.read()
    for name, value in {"@DIR@": engine, "@OBJECTS@": NAGIOS_OBJECTS,
                        "@PLUGIN_COMMANDS@": NAGIOS_PLUGIN_COMMANDS,
                        "@EXAMPLE@": s.args.nagios_example, "@USER@": user, "@GROUP@": group,
                        "@ENGINE_TIMEOUT@": str(NAGIOS_ENGINE_TIMEOUT_S)}.items():
        config = config.replace(name, value)
    with open(os.path.join(engine, "nagios.cfg"), "w", encoding="utf-8") as f:
        f.write(config)
    with open(os.path.join(engine, "resource.cfg"), "w", encoding="utf-8") as f:
        f.write(f"$USER1$={os.path.join(engine, 'plugins')}\n")
    with open(os.path.join(engine, "objects.cfg"), "w", encoding="utf-8") as f:
        f.write("define host {\n    use linux-server\n    host_name localhost\n"
                "    address 127.0.0.1\n}\n"
                "define service {\n    use local-service\n    host_name localhost\n"
                "    service_description DEZ window\n"
                f"    check_command check_dez!{device}!{operator}!--polls 2\n"
                f"    check_interval {ENGINE_CHECK_INTERVAL_S}\n"
                f"    retry_interval {ENGINE_CHECK_INTERVAL_S}\n"
                "    max_check_attempts 1\n}\n")
    os.chmod(s.tmp, 0o755)  # the engine's folder lies in it
    for root, dirs, files in os.walk(engine):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, uid, gid)

    nagios = s.spawn("nagios", [shutil.which("nagios4", path="/usr/sbin:/usr/bin"),
                                os.path.join(engine, "nagios.cfg")])
    status_file = os.path.join(engine, "status.dat")

    def service():
        check(nagios.poll() is None, f"the engine ended: {s.output('nagios', 'out')}")
        return service_status(status_file).get("DEZ window", {})

    def checked(state):
        r = service()
        return r if r.get("has_been_checked") == "1" and r.get("current_state") == state else None

    try:
        ok = wait_until(lambda: checked("0"), ENGINE_STEP_TIMEOUT_S,
                        f"the engine to record OK: {service()}")
        check(re.match(rf"DEZ OK - {window}: (\d+)/\1 answered, controllers 1,2,3$",
                       ok["plugin_output"]), f"the engine recorded {ok['plugin_output']!r}")
        check(ok["performance_data"].startswith("answered=100%;"),
              f"perfdata {ok['performance_data']!r}")

        # The gateway stops answering. The checks that start after it (a whole second
        # after, as the engine tells seconds) are counted: the second is CRITICAL at the
        # latest.
        s.sim.send_signal(signal.SIGSTOP)
        stopped = math.ceil(time.time())
        checks = {}

        def critical():
            r = service()
            if r.get("last_check", "0").isdigit() and int(r["last_check"]) > stopped:
                checks[int(r["last_check"])] = r
            return next((r for _, r in sorted(checks.items())
                         if r.get("current_state") == "2"), None)

        try:
            down = wait_until(critical, ENGINE_STEP_TIMEOUT_S,
                              f"the engine to record CRITICAL: {service()}", interval=0.2)
        finally:
            s.sim.send_signal(signal.SIGCONT)
        order = sorted(checks).index(int(down["last_check"])) + 1
        check(order <= 2, f"CRITICAL at the engine's check {order} after the gateway stopped: "
                          f"{[checks[t]['plugin_output'] for t in sorted(checks)]}")
        check(re.match(rf"DEZ CRITICAL - {window}: no reply for \d+ s, link down$",
                       down["plugin_output"]), f"the engine recorded {down['plugin_output']!r}")
        print(f"OK while the gateway answered; CRITICAL at the engine's check {order} after it "
              f"stopped: {down['plugin_output']}")
    finally:
        s.stop_process(nagios, timeout=20)
    s.click("Stop")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]])
    s.close_window()
    s.stop_sim()


# ---- Zabbix's agent asking for the line that the window polls --------------------------

# The agent's harness, shared with the agent test of brovik-line's items.
TOOLS_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools", "brovik-line")


class Skip(Exception):
    """A scenario that waits for what the programs do not offer yet."""


def scenario_zabbix(s):
    """Debian's Zabbix agent, as its own user in the device's group, asks for the items of
    the port that the window polls: the window's view judged, OK; CRITICAL with the link
    down after the gateway stops; a view of another user's window not counted."""
    sys.path.insert(0, TOOLS_TESTS)
    import zabbix_agent  # noqa: E402
    helped = subprocess.run([s.args.line, "check", "--help"], capture_output=True, text=True,
                            timeout=30)
    if "--window-user" not in helped.stdout:
        raise Skip("brovik-line check has no --window-user yet, which the agent's file passes")
    operator = pwd.getpwuid(os.geteuid()).pw_name
    # The window beside brovik-line where the agent's user may run them, as installed.
    agent = zabbix_agent.Agent([s.args.brovik, s.args.line], s.args.zabbix_user_parameters, "C")
    try:
        s.args.brovik = os.path.join(agent.bin, os.path.basename(s.args.brovik))
        s.start_display()
        s.start_sim("--present", "1,2,3")
        device = os.path.realpath(s.map_entry)
        zabbix_agent.give_device(device, agent.gid)
        s.start_program()
        s.wait_log([["ProgramLoaded"]])
        s.click("Start")
        s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished"]])
        wait_until(lambda: int(read_view(device)["sent"]) >= 3, STEP_TIMEOUT_S, "three polls")
        agent.start()

        def item(key, how="passive"):
            if how == "passive":
                value = agent.passive(key)
            else:
                value, out = agent.test_item(key)
                check(value is not None, f"zabbix_agentd -t {key}: {out}")
            try:
                return json.loads(value)
            except ValueError:
                raise Failure(f"{key}: no JSON document: {value!r}\n{agent.log_text()}")

        for key, how in ((f"brovik.view[{device},{operator}]", "passive"),
                         (f"brovik.view[{device},{operator}]", "test"),
                         (f'brovik.check[{device},"1,2,3",{operator}]', "passive")):
            d = item(key, how)
            check((d["state"], d["judged"]) == ("OK", "window")
                  and d["window"]["pid"] == s.program.pid and d["window"]["mode"] == "polling"
                  and d["summary"]["controllers"] == [1, 2, 3] and d["polls"] == [],
                  f"{key} ({how}) while the window polls: {d}")
        if agent.user != operator:
            d = item(f"brovik.view[{device},{agent.user}]")
            check(d["state"] == "UNKNOWN" and d["judged"] == "none",
                  f"the view of a window that {agent.user} does not run counted: {d}")

        # The gateway stops answering: the window counts the link down, and so do the items.
        s.sim.send_signal(signal.SIGSTOP)
        try:
            s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost"]])
            d = item(f"brovik.view[{device},{operator}]")
            check((d["state"], d["exit"], d["judged"]) == ("CRITICAL", 2, "window")
                  and d["summary"]["link_up"] is False,
                  f"the view after the gateway stopped: {d}")
        finally:
            s.sim.send_signal(signal.SIGCONT)
        print(f"OK through the window's view, then CRITICAL: {d['status_line']}")
    finally:
        agent.stop()
    s.click("Stop")
    s.wait_log([["ProgramLoaded", "PollingOn", "LinkEstablished", "LinkLost", "PollingOff"]])
    s.close_window()
    s.stop_sim()


SCENARIOS = {"squatted": scenario_squatted, "startup": scenario_startup,
             "polling": scenario_polling, "send": scenario_send,
             "signals": scenario_signals, "hostile": scenario_hostile,
             "lineview": scenario_lineview, "checkview": scenario_checkview,
             "engine": scenario_engine, "zabbix": scenario_zabbix,
             "checkpolls": scenario_checkpolls}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--brovik", required=True, help="the program")
    parser.add_argument("--sim", required=True, help="the gateway simulator dez-sim")
    parser.add_argument("--closer", required=True, help="the wm-delete-window helper")
    parser.add_argument("--line", help="brovik-line, for the scenarios that check the line")
    parser.add_argument("--nagios-template", help="the engine's main configuration template")
    parser.add_argument("--nagios-example", help="the installed check_dez example")
    parser.add_argument("--zabbix-user-parameters", help="the Zabbix agent's UserParameter file")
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
    except Skip as why:
        print(f"SKIP {args.scenario}: {why}")
        return EXIT_SKIPPED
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
