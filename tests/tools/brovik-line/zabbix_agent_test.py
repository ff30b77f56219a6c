#!/usr/bin/env python3
"""brovik-line's items under Debian's real Zabbix agent, as the README's Zabbix part sets
them up: the UserParameter file copied into the agent's conf.d, the agent's Timeout at
30 s, UnsafeUserParameters left at 0, the agent's user in the device's group. The agent
runs in the foreground as its own user with its own configuration, PID file and log on a
free local port; dez-sim stands for the gateway on a pseudo-terminal. The items are asked
for as passive checks over 127.0.0.1 and with "zabbix_agentd -t" as the agent's user,
under LANG=C and LANG=ru_RU.UTF-8. The Zabbix server is not started: what the server does
with the values is not tested here.

Usage: zabbix_agent_test.py [--agent ZABBIX_AGENTD] --line BROVIK_LINE --sim DEZ_SIM --user-parameters FILE
"""

import argparse
import json
import os
import pwd
import re
import signal
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.dont_write_bytecode = True  # leaves no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zabbix_agent  # noqa: E402
from zabbix_agent import NOT_SUPPORTED, Agent, as_user, give_device  # noqa: E402

ARGS = None
SIM_START_S = 15
# A device path that no machine has.
MISSING = "/dev/serial/by-id/brovik-test-no-such-adapter-if00-port0"


def window_user_option():
    """Whether brovik-line check takes --window-user, which the agent file passes."""
    run = subprocess.run([ARGS.line, "check", "--help"], capture_output=True, text=True,
                         timeout=30)
    return "--window-user" in run.stdout


class Simulator:
    """dez-sim on COM2 of a temporary home, on a pseudo-terminal given to the agent's
    group."""

    def __init__(self, gid, *options):
        self.home = tempfile.mkdtemp(prefix="brovik-zabbix-sim-")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.out = open(os.path.join(self.home, "out"), "w+", encoding="utf-8")
        self.process = subprocess.Popen([ARGS.sim, "--com", "2", *options], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        self.pty = None
        end = time.monotonic() + SIM_START_S
        while time.monotonic() < end and self.pty is None:
            with open(self.out.name, encoding="utf-8") as f:
                found = re.search(r"COM2 -> (/dev/pts/[0-9]+)", f.read())
            if found:
                self.pty = found.group(1)
            elif self.process.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.pty is None:
            self.close()
            raise RuntimeError("dez-sim did not start")
        give_device(self.pty, gid)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)


class AgentItems:
    """The items in one locale; a subclass names it. The documents' states, kinds and
    numbers are the same in every locale; their texts are looked at in English (C)."""

    LANG = None

    @classmethod
    def setUpClass(cls):
        cls.operator = pwd.getpwuid(os.geteuid()).pw_name
        cls.window_user = window_user_option()
        cls.agent = Agent([ARGS.line], ARGS.user_parameters, cls.LANG)
        try:
            cls.agent.start()
        except Exception:
            cls.agent.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def need_window_user(self):
        if not self.window_user:
            self.skipTest("brovik-line check has no --window-user yet, which the file passes")

    def sim(self, *options):
        s = Simulator(self.agent.gid, *options)
        self.addCleanup(s.close)
        return s

    def document(self, key, how="passive"):
        """The item's value, which must be the check's JSON document."""
        if how == "passive":
            value = self.agent.passive(key)
            self.assertFalse(value.startswith(NOT_SUPPORTED), f"{key}: {value!r}")
        else:
            value, out = self.agent.test_item(key)
            self.assertIsNotNone(value, f"zabbix_agentd -t {key}: {out}")
        try:
            return json.loads(value)
        except ValueError:
            self.fail(f"{key}: no JSON document: {value!r}\n{self.agent.log_text()}")

    def answered_document(self, key, how="passive"):
        """The document of a check that the gateway answers: asked once more when a reply
        came too late for its poll, as on a machine too busy to answer in time."""
        d = self.document(key, how)
        if d["state"] == "WARNING" and d["summary"]["unanswered"] > 0:
            d = self.document(key, how)
        return d

    def test_a_gateway_that_answers_is_ok_by_both_ways_of_asking(self):
        self.need_window_user()
        sim = self.sim("--present", "1,2,3")
        key = f'brovik.check[{sim.pty},"1,2,3",{self.operator}]'
        for how in ("passive", "test"):
            with self.subTest(how=how):
                d = self.answered_document(key, how)
                self.assertEqual((d["state"], d["exit"], d["judged"]), ("OK", 0, "polls"), d)
                s = d["summary"]
                self.assertEqual((s["polls"], s["answered"], s["unanswered"]), (10, 10, 0), d)
                self.assertEqual(s["answered_percent"], 100.0)
                self.assertEqual(s["controllers"], [1, 2, 3])
                self.assertTrue(s["link_up"])
                self.assertIsInstance(s["reply_ms_median"], float)
                self.assertLess(d["thresholds"]["timeout_s"], 30, "-t below the agent's Timeout")
        # The list of expected controllers is one parameter, quoted in the key.
        d = self.document(f'brovik.check[{sim.pty},"1,2,3,5",{self.operator}]')
        self.assertEqual((d["state"], d["summary"]["missing"]), ("WARNING", [5]), d)
        self.assertIn(", controllers 1,2,3, expected 1,2,3,5: 5 missing", d["status_line"])

    def test_the_link_down_after_the_gateway_stops(self):
        self.need_window_user()
        sim = self.sim("--present", "1")
        key = f'brovik.check[{sim.pty},"1",{self.operator}]'
        self.assertEqual(self.answered_document(key)["state"], "OK")
        sim.process.send_signal(signal.SIGSTOP)
        d = self.document(key)
        self.assertEqual((d["state"], d["exit"], d["judged"]), ("CRITICAL", 2, "polls"), d)
        self.assertEqual((d["summary"]["answered"], d["summary"]["link_up"]), (0, False), d)
        self.assertIsNone(d["summary"]["reply_ms_median"])

    def test_the_view_item_never_opens_the_port(self):
        self.need_window_user()
        sim = self.sim("--present", "1")
        d = self.document(f"brovik.view[{sim.pty},{self.operator}]")
        self.assertEqual((d["state"], d["judged"], d["error"]["kind"]),
                         ("UNKNOWN", "none", "no-view"), d)
        self.assertEqual(d["polls"], [])
        sim.process.send_signal(signal.SIGTERM)
        sim.process.wait(timeout=10)
        with open(sim.out.name, encoding="utf-8") as f:
            trace = f.read()
        # dez-sim traces every open of its line ("-- COM2 opened").
        self.assertNotIn(" opened", trace)

    def test_a_missing_device(self):
        self.need_window_user()
        for key in (f'brovik.check[{MISSING},"1",{self.operator}]',
                    f"brovik.view[{MISSING},{self.operator}]"):
            with self.subTest(key=key):
                d = self.document(key)
                self.assertEqual((d["state"], d["error"]["kind"]), ("CRITICAL", "missing"), d)
                self.assertTrue(d["status_line"].startswith(f"DEZ CRITICAL - {MISSING}: "), d)
                if self.LANG == "C":
                    self.assertEqual(d["status_line"], f"DEZ CRITICAL - {MISSING}: no such device")

    def test_discovery_lists_the_devices_without_com_names(self):
        d = self.document("brovik.ports.discovery")
        # The same document as brovik-line ports --json gives the agent's user.
        own = subprocess.run(["brovik-line", "ports", "--json"], env=self.agent.env,
                             capture_output=True, text=True, timeout=30, cwd="/",
                             preexec_fn=as_user(self.agent.uid, self.agent.gid))
        self.assertEqual(d, json.loads(own.stdout))
        self.assertEqual(list(d), ["format", "port_map", "ports", "devices", "notes"])
        self.assertEqual([p["port"] for p in d["ports"]], [f"COM{n}" for n in range(1, 9)])
        for device in d["devices"]:
            self.assertEqual((device["ports"], device["port"]), ([], None),
                             "the agent's user has no port map: no COM names")
            for key in ("device", "path", "by_id", "driver", "name", "real", "serial_number"):
                self.assertIn(key, device)

    def test_hostile_parameters_are_refused(self):
        marker = os.path.join(self.agent.root, "touched")
        # Shell metacharacters: the agent refuses them (UnsafeUserParameters=0).
        for key in (f"brovik.view[/dev/null;touch {marker},x]",
                    f"brovik.view[/dev/null&&touch {marker},x]",
                    f"brovik.view[/dev/null|touch {marker},x]",
                    f"brovik.view[$(touch {marker}),x]",
                    f"brovik.view[`touch {marker}`,x]",
                    f'brovik.check[/dev/null,"1>{marker}",x]',
                    f"brovik.view[/dev/null#{marker},x]"):
            with self.subTest(key=key):
                value = self.agent.passive(key)
                self.assertTrue(value.startswith(NOT_SUPPORTED + "\0"), f"{key}: {value!r}")
                self.assertIn("are not allowed in the parameters", value)
        self.assertFalse(os.path.exists(marker))

        # A leading "-", and an option smuggled in with a space: one word each, refused or
        # taken for a path, never an option.
        self.need_window_user()
        sim = self.sim("--present", "1")
        u = self.operator
        cases = [
            (f'brovik.check["-t 1","1",{u}]', "UNKNOWN", "usage", "--device"),
            (f'brovik.check[--polls=1,"1",{u}]', "UNKNOWN", "usage", "--device"),
            (f"brovik.view[--view-only,{u}]", "UNKNOWN", "usage", "--device"),
            (f'brovik.check[{sim.pty},"-1",{u}]', "UNKNOWN", "usage", "--expect"),
            (f'brovik.check[{sim.pty},"1",-x]', "UNKNOWN", "usage", "--window-user"),
            (f"brovik.view[{sim.pty},--help]", "UNKNOWN", "usage", "--window-user"),
            (f'brovik.check["{sim.pty} --polls=1","1",{u}]', "CRITICAL", "missing",
             f"{sim.pty} --polls=1: "),
        ]
        for key, state, kind, said in cases:
            with self.subTest(key=key):
                d = self.document(key)
                self.assertEqual((d["state"], d["error"]["kind"]), (state, kind), d)
                self.assertIn(said, d["error"]["message"])
                self.assertEqual(d["summary"]["polls"], 0)


class InC(AgentItems, unittest.TestCase):
    LANG = "C"


class InRussian(AgentItems, unittest.TestCase):
    LANG = "ru_RU.UTF-8"


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=zabbix_agent.AGENT, help="zabbix_agentd")
    parser.add_argument("--line", required=True, help="brovik-line")
    parser.add_argument("--sim", required=True, help="dez-sim")
    parser.add_argument("--user-parameters", required=True, help="the UserParameter file")
    ARGS, rest = parser.parse_known_args()
    zabbix_agent.AGENT = ARGS.agent
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
