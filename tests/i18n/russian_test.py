#!/usr/bin/env python3
"""The programs in Russian and in English, run as processes.

usage: russian_test.py BIN_DIR

Under ru_RU.UTF-8 with LANGUAGE=ru, brovik-line (its help, check as check_dez with OK,
WARNING, CRITICAL and UNKNOWN, a usage error, a held port, a missing device, ports, map
and log), dez-sim and brovik speak Russian, and the same run in the C locale speaks
English; help stays within 80 columns. What programs read does not change with the
locale: the status line's fixed parts, the perfdata, the JSON document's keys and
values (but its texts for people) and the log's records are the same under ru_RU.UTF-8
(all of its categories, numbers included) and C. The gateway is dez-sim on a
pseudo-terminal, mapped in a temporary HOME.
"""
import fcntl
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None
RUN_TIMEOUT_S = 120
MAPPED_WAIT_S = 30


def locale_env(base, russian):
    env = {k: v for k, v in base.items() if not k.startswith("LC_") and
           k not in ("LANG", "LANGUAGE")}
    if russian:
        env.update(LANG="ru_RU.UTF-8", LANGUAGE="ru")
    else:
        env.update(LC_ALL="C")
    return env


class Home:
    """A temporary HOME and XDG_CONFIG_HOME, gone with the test."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="brovik-i18n-"))
        self.env = dict(os.environ)
        for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            (self.root / sub).mkdir(mode=0o700)
            self.env[key] = str(self.root / sub)

    def env_for(self, russian):
        return locale_env(self.env, russian)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Simulator:
    """dez-sim serving COMn through a pseudo-terminal of its own, in English."""

    def __init__(self, home, com, options, russian=False):
        self.home = home
        self.com = com
        self.out = b""
        self.proc = subprocess.Popen([str(BIN / "dez-sim"), "--com", str(com), *options],
                                     env=home.env_for(russian), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        link = pathlib.Path(home.env["XDG_CONFIG_HOME"]) / "brovik" / "ports" / f"COM{com}"
        end = time.monotonic() + MAPPED_WAIT_S
        # The first line of the trace comes once the map entry is in place.
        ready, _, _ = select.select([self.proc.stdout], [], [], MAPPED_WAIT_S)
        while not link.is_symlink() and time.monotonic() < end:
            time.sleep(0.05)
        if not ready or not link.is_symlink():
            self.stop()
            raise AssertionError(f"dez-sim did not map COM{com}")
        self.device = os.readlink(link)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.out = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Languages(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def run_program(self, argv, russian):
        program = argv[0]
        path = BIN / ("brovik-line" if program == "check_dez" else program)
        # check_dez is brovik-line by another name: a link beside it in the test's HOME.
        if program == "check_dez":
            link = self.home.root / "check_dez"
            if not link.exists():
                link.symlink_to(path)
            path = link
        return subprocess.run([str(path), *argv[1:]], env=self.home.env_for(russian),
                              capture_output=True, timeout=RUN_TIMEOUT_S,
                              stdin=subprocess.DEVNULL)

    def simulator(self, options, com=5):
        sim = Simulator(self.home, com, options)
        self.addCleanup(sim.stop)
        return sim

    def test_messages_follow_the_locale(self):
        nodevice = str(self.home.root / "nodevice")
        empty = self.home.root / "empty-tree"
        empty.mkdir()
        # (what, argv, simulator options or None, exit code, [(stream, Russian, English)])
        cases = [
            ("help", ["brovik-line", "--help"], None, 0,
             [("out", "Использование: brovik-line КОМАНДА", "Usage: brovik-line COMMAND")]),
            ("check help", ["check_dez", "--help"], None, 0,
             [("out", "Состояния (коды возврата):", "States (exit codes):")]),
            ("dez-sim help", ["dez-sim", "--help"], None, 0,
             [("out", "Использование: dez-sim", "Usage: dez-sim")]),
            ("window help", ["brovik", "--help"], None, 0,
             [("out", "Использование: brovik [", "Usage: brovik [")]),
            ("OK", ["check_dez", "COM5", "--polls", "3"], ["--present", "1,2"], 0,
             [("out", "DEZ OK - ответов 3/3, контроллеры 1,2 | answered=100%;",
               "DEZ OK - 3/3 answered, controllers 1,2 | answered=100%;"),
              ("out", "опрос 1/3  ответ есть", "poll 1/3  answered"),
              ("out", "связь: в конце связь установлена", "link: up at the end")]),
            ("WARNING", ["check_dez", "COM5", "--polls", "3"],
             ["--present", "1", "--outage", "2:2"], 1,
             [("out", "DEZ WARNING - ответов 2/3 (66.7%), контроллеры 1 |",
               "DEZ WARNING - 2/3 answered (66.7%), controllers 1 |"),
              ("out", "опрос 2/3  нет ответа", "poll 2/3  no answer")]),
            ("CRITICAL", ["check_dez", "COM5", "--polls", "3"], ["--silent"], 2,
             [("out", "DEZ CRITICAL - ответов 0/3 (0%)", "DEZ CRITICAL - 0/3 answered (0%)"),
              ("out", "связь: в конце нет связи, последние 3 опроса без ответа",
               "link: down at the end, the last 3 polls unanswered")]),
            ("usage error", ["check_dez", "--polls", "0"], None, 3,
             [("out", "DEZ UNKNOWN - check: --polls требует число от 1 до 1000000",
               "DEZ UNKNOWN - check: --polls needs a number from 1 to 1000000"),
              ("err", "Подробнее: «check_dez --help».", "Try 'check_dez --help'.")]),
            ("held port", ["check_dez", "COM5", "--polls", "1"], ["--present", "1"], 3,
             [("out", "занят другой программой: python3 (pid",
               "is held by another program: python3 (pid")]),
            ("missing device", ["check_dez", "--device", nodevice], None, 2,
             [("out", f"DEZ CRITICAL - {nodevice}: нет такого устройства",
               f"DEZ CRITICAL - {nodevice}: no such device")]),
            ("ports", ["brovik-line", "ports", "--sysfs-root", str(empty), "--dev-root",
                       str(empty)], None, 0,
             [("out", "ПОРТ  ЕСТЬ  TTY  ПОСЛ.  ОТКР.  ВЕДЁТ К\nCOM1  нет   -    -      -",
               "PORT  EXISTS  TTY  SERIAL  OPEN  LEADS TO\nCOM1  no      -    -       -"),
              ("out", "Последовательные устройства, к которым не ведёт ни один порт:\n  нет",
               "Serial devices that no port leads to:\n  none")]),
            ("map", ["brovik-line", "map", "COM3", nodevice], None, 1,
             [("err", f"brovik-line: {nodevice} не существует; --force всё равно",
               f"brovik-line: {nodevice} does not exist; --force maps it all the same")]),
            ("log", ["brovik-line", "log", "--file", nodevice], None, 1,
             [("err", f"brovik-line: журнала {nodevice} нет",
               f"brovik-line: no log at {nodevice}")]),
            ("dez-sim usage", ["dez-sim", "--bogus"], None, 2,
             [("err", "dez-sim: неизвестный параметр «--bogus»",
               "dez-sim: unknown option \"--bogus\"")]),
        ]
        for what, argv, sim_options, code, expected in cases:
            for russian in (True, False):
                with self.subTest(what, russian=russian):
                    # A reply that a busy machine delays past the read is an unanswered
                    # poll: a run against the gateway is made again, up to three times.
                    attempts = 3 if sim_options is not None else 1
                    for attempt in range(attempts):
                        result = self.run_case(what, argv, sim_options, russian)
                        streams = {"out": result.stdout.decode(), "err": result.stderr.decode()}
                        wanted = [ru if russian else en for _, ru, en in expected]
                        if result.returncode == code and all(
                                w in streams[stream] for w, (stream, _, _) in zip(wanted, expected)):
                            break
                    self.assertEqual(result.returncode, code, streams)
                    for stream, ru, en in expected:
                        self.assertIn(ru if russian else en, streams[stream])
                        self.assertNotIn(en if russian else ru, streams[stream])

    def run_case(self, what, argv, sim_options, russian):
        """argv run once, against a gateway of its own (its faults count its own polls)."""
        sim = self.simulator(sim_options) if sim_options is not None else None
        held = None
        try:
            if what == "held port":
                held = os.open(sim.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return self.run_program(argv, russian)
        finally:
            if held is not None:
                os.close(held)
            if sim is not None:
                sim.stop()

    def test_help_within_80_columns(self):
        for argv in (["brovik-line", "--help"], ["check_dez", "--help"],
                     ["brovik-line", "check", "--help"], ["dez-sim", "--help"],
                     ["brovik", "--help"]):
            for russian in (True, False):
                with self.subTest(argv=argv, russian=russian):
                    text = self.run_program(argv, russian).stdout.decode()
                    self.assertTrue(text)
                    self.assertEqual([line for line in text.splitlines() if len(line) > 80],
                                     [])

    def test_what_programs_read_stays(self):
        """Texts for people change; the status line's fixed parts, the perfdata, the JSON
        keys and values and the numbers' form do not, under every category of ru_RU."""
        argv = ["check_dez", "COM5", "--polls", "3", "-w", "90:", "-e", "1-3"]
        runs = {}
        for russian in (True, False):
            outputs = []
            for extra in ([], ["--json"]):
                # A silent gateway: the same verdict in every run, however busy the
                # machine.
                sim = self.simulator(["--silent"])
                outputs.append(self.run_program([*argv, *extra], russian))
                sim.stop()
            text, document = outputs
            self.assertEqual(text.returncode, 2, text.stdout.decode())
            self.assertEqual(document.returncode, 2)
            runs[russian] = (text.stdout.decode().splitlines()[0],
                             json.loads(document.stdout.decode()))
        (ru_line, ru_json), (c_line, c_json) = runs[True], runs[False]
        self.assertNotEqual(ru_line, c_line)
        for line in (ru_line, c_line):
            self.assertTrue(line.startswith("DEZ CRITICAL - "), line)
        self.assertEqual(ru_line.split(" | ")[1], c_line.split(" | ")[1])
        self.assertEqual(c_line.split(" | ")[1], "answered=0%;90:;1:;0;100 polls=3;;;0 "
                         "garbled=0;;;0 late=0;;;0 controllers=U;;;0;14 reply=U;;;0")
        # Texts for people and what varies from run to run.
        people = {"status_line", "message"}
        varying = {"time", "reply_ms", "reply_ms_median", "reply_ms_min", "reply_ms_max",
                   "read_ms", "gap_ms", "waited_for_port_s"}

        def same(ru, c, where):
            self.assertEqual(type(ru), type(c), where)
            if isinstance(c, dict):
                self.assertEqual(list(ru), list(c), where)
                for key in c:
                    if key in people:
                        continue
                    if key in varying:
                        self.assertEqual(type(ru[key]), type(c[key]), where + key)
                        continue
                    same(ru[key], c[key], f"{where}.{key}")
            elif isinstance(c, list):
                self.assertEqual(len(ru), len(c), where)
                for i, (a, b) in enumerate(zip(ru, c)):
                    same(a, b, f"{where}[{i}]")
            else:
                self.assertEqual(ru, c, where)

        same(ru_json, c_json, "")
        self.assertEqual(ru_json["summary"]["answered_percent"], 0.0)
        self.assertEqual(ru_json["state"], "CRITICAL")

    def test_the_simulators_trace_and_summary_stay(self):
        """What scripts read of dez-sim (the trace, the summary at the end) is English
        under ru_RU too."""
        sim = Simulator(self.home, 6, ["--silent"], russian=True)
        self.addCleanup(sim.stop)
        sim.stop()
        lines = sim.out.decode().splitlines()
        self.assertTrue(any("summary: polls 0, answers 0, unsent 0" in line
                            for line in lines), lines)

    def test_log_records_stay(self):
        log = self.home.root / "log.txt"
        records = ("18.12.2026 07:00:01  Программа загружена, СОМ2\r\n"
                   "                ...\r\n"
                   "18.12.2026 07:00:05  Связь установлена, СОМ2\r\n")
        log.write_bytes(records.encode("cp1251"))
        outputs = [self.run_program(["brovik-line", "log", "--file", str(log)], russian)
                   for russian in (True, False)]
        for result in outputs:
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(outputs[0].stdout, outputs[1].stdout)
        self.assertEqual(outputs[1].stdout.decode(), records.replace("\r\n", "\n"))


def main():
    global BIN
    BIN = pathlib.Path(sys.argv.pop(1)).resolve()
    found = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if "ru_RU.utf8" not in found:
        print("ru_RU.UTF-8 is not generated: scripts/deps generates it", file=sys.stderr)
        return 1
    program = unittest.main(exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
