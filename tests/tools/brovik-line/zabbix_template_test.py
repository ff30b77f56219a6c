#!/usr/bin/env python3
"""The Zabbix template brovik-dez.yaml against Zabbix 6.0's YAML export form and against
what it relies on: its structure (the fields an import requires, the enumerations, the
uuids), and that every item key it asks the agent for is a UserParameter of the project's
file, every JSONPath of its dependent items finds its value in brovik-line check's JSON
document, and every LLD macro path finds its value in brovik-line ports --json. The
documents are real: a check against dez-sim on a pseudo-terminal, a check of a missing
device, and ports on a small sysfs tree made here. Importing the template into a Zabbix
server is not tested.

Usage: zabbix_template_test.py --template YAML --user-parameters FILE --line BROVIK_LINE
       --sim DEZ_SIM
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

ARGS = None

# Zabbix 6.0's enumerations, as its export writes them.
ITEM_TYPES = {"ZABBIX_PASSIVE", "TRAP", "SIMPLE", "INTERNAL", "ZABBIX_ACTIVE", "EXTERNAL",
              "ODBC", "IPMI", "SSH", "TELNET", "CALCULATED", "JMX", "SNMP_TRAP", "DEPENDENT",
              "HTTP_AGENT", "SNMP_AGENT", "ITEM_TYPE_SCRIPT"}
VALUE_TYPES = {"FLOAT", "CHAR", "LOG", "UNSIGNED", "TEXT"}
PREPROCESSING = {"MULTIPLIER", "RTRIM", "LTRIM", "TRIM", "REGEX", "BOOL_TO_DECIMAL",
                 "OCTAL_TO_DECIMAL", "HEX_TO_DECIMAL", "SIMPLE_CHANGE", "CHANGE_PER_SECOND",
                 "XMLPATH", "JSONPATH", "IN_RANGE", "MATCHES_REGEX", "NOT_MATCHES_REGEX",
                 "CHECK_JSON_ERROR", "CHECK_XML_ERROR", "CHECK_REGEX_ERROR",
                 "DISCARD_UNCHANGED", "DISCARD_UNCHANGED_HEARTBEAT", "JAVASCRIPT",
                 "PROMETHEUS_PATTERN", "PROMETHEUS_TO_JSON", "CSV_TO_JSON", "STR_REPLACE",
                 "CHECK_NOT_SUPPORTED", "XML_TO_JSON"}
ERROR_HANDLERS = {"ORIGINAL_ERROR", "DISCARD_VALUE", "CUSTOM_VALUE", "CUSTOM_ERROR"}
PRIORITIES = {"NOT_CLASSIFIED", "INFO", "WARNING", "AVERAGE", "HIGH", "DISASTER"}
FILTER_EVALTYPES = {"AND_OR", "AND", "OR", "FORMULA"}
FILTER_OPERATORS = {"MATCHES_REGEX", "NOT_MATCHES_REGEX", "EXISTS", "NOT_EXISTS"}
YAXIS_SIDES = {"LEFT", "RIGHT"}
UUID = re.compile(r"^[0-9a-f]{32}$")
# The agent's default Timeout, and the most it may be set to.
AGENT_DEFAULT_TIMEOUT_S = 3
AGENT_MAX_TIMEOUT_S = 30


def seconds(delay):
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}
    m = re.fullmatch(r"(\d+)([smhdw]?)", delay)
    assert m, f"no interval: {delay}"
    return int(m.group(1)) * units[m.group(2) or "s"]


def jsonpath(document, path):
    """The value at a JSONPath of the forms the template uses: $.a.b and $.a.b.length().
    Raises KeyError when it leads nowhere (which the agent's preprocessing would fail)."""
    m = re.fullmatch(r"\$((?:\.[a-z_]+)+?)(\.length\(\))?", path)
    if not m:
        raise ValueError(f"a JSONPath of a form the test does not read: {path}")
    value = document
    for name in m.group(1)[1:].split("."):
        if not isinstance(value, dict) or name not in value:
            raise KeyError(f"{path}: no {name}")
        value = value[name]
    if m.group(2):
        if not isinstance(value, list):
            raise KeyError(f"{path}: no array to count: {value!r}")
        return len(value)
    return value


def key_parts(key):
    """'brovik.check[a,"b,c",d]' -> ('brovik.check', ['a', 'b,c', 'd'])."""
    if "[" not in key:
        return key, []
    name, rest = key.split("[", 1)
    assert rest.endswith("]"), key
    params, current, quoted = [], "", False
    for ch in rest[:-1]:
        if ch == '"':
            quoted = not quoted
        elif ch == "," and not quoted:
            params.append(current)
            current = ""
        else:
            current += ch
    params.append(current)
    return name, params


def user_parameters(path):
    """{key name: (flexible, command)} of a UserParameter file."""
    found = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("UserParameter="):
                key, command = line[len("UserParameter="):].split(",", 1)
                flexible = key.endswith("[*]")
                found[key[:-3] if flexible else key] = (flexible, command)
    return found


def walk(node, path=""):
    """Every (path, scalar) of a YAML tree."""
    if isinstance(node, dict):
        for k, v in node.items():
            yield from walk(v, f"{path}.{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, f"{path}[{i}]")
    else:
        yield path, node


def fake_sysfs(root):
    """A sysfs and /dev with one FTDI adapter (ttyUSB0) and its stable names."""
    sys_root, dev_root = os.path.join(root, "sys"), os.path.join(root, "dev")
    usb = os.path.join(sys_root, "devices/pci0000:00/0000:00:14.0/usb1/1-1")
    interface = os.path.join(usb, "1-1:1.0")
    port = os.path.join(interface, "ttyUSB0")
    tty = os.path.join(port, "tty/ttyUSB0")
    for d in (tty, os.path.join(sys_root, "class/tty"), os.path.join(dev_root, "serial/by-id"),
              os.path.join(sys_root, "bus/usb/drivers/ftdi_sio"),
              os.path.join(sys_root, "bus/usb-serial/drivers/ftdi_sio")):
        os.makedirs(d, exist_ok=True)
    for name, text in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "A1B2C3"),
                       ("manufacturer", "FTDI"), ("product", "FT232R USB UART")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(text + "\n")
    with open(os.path.join(interface, "bInterfaceNumber"), "w") as f:
        f.write("00\n")
    with open(os.path.join(port, "port_number"), "w") as f:
        f.write("0\n")
    with open(os.path.join(tty, "dev"), "w") as f:
        f.write("188:0\n")

    def link(at, target):
        os.symlink(os.path.relpath(target, os.path.dirname(at)), at)

    link(os.path.join(interface, "driver"), os.path.join(sys_root, "bus/usb/drivers/ftdi_sio"))
    link(os.path.join(port, "driver"), os.path.join(sys_root, "bus/usb-serial/drivers/ftdi_sio"))
    link(os.path.join(tty, "device"), port)
    link(os.path.join(sys_root, "class/tty/ttyUSB0"), tty)
    with open(os.path.join(dev_root, "ttyUSB0"), "w"):
        pass
    link(os.path.join(dev_root, "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"),
         os.path.join(dev_root, "ttyUSB0"))
    return sys_root, dev_root


class Template(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.template, encoding="utf-8") as f:
            cls.doc = yaml.safe_load(f)
        cls.export = cls.doc["zabbix_export"]
        cls.template = cls.export["templates"][0]
        cls.name = cls.template["template"]
        cls.items = cls.template.get("items", [])
        cls.rules = cls.template.get("discovery_rules", [])
        cls.params = user_parameters(ARGS.user_parameters)
        cls.tmp = tempfile.mkdtemp(prefix="brovik-template-")
        env = dict(os.environ, HOME=cls.tmp, XDG_CONFIG_HOME=os.path.join(cls.tmp, "config"))
        cls.env = env
        cls.check_docs = cls.check_documents()
        sys_root, dev_root = fake_sysfs(os.path.join(cls.tmp, "tree"))
        run = subprocess.run([ARGS.line, "ports", "--json", "--sysfs-root", sys_root,
                              "--dev-root", dev_root], env=env, capture_output=True, text=True,
                             timeout=30)
        cls.ports_doc = json.loads(run.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def check_documents(cls):
        """The check's JSON: of polls that the gateway answered, and of a missing device."""
        sim = subprocess.Popen([ARGS.sim, "--com", "2", "--present", "1,2,3"], env=cls.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        try:
            pty = None
            end = time.monotonic() + 15
            while pty is None and time.monotonic() < end:
                line = sim.stdout.readline()
                m = re.search(r"COM2 -> (/dev/pts/[0-9]+)", line)
                pty = m.group(1) if m else None
                if not line:
                    break
            assert pty, "dez-sim did not start"
            answered = subprocess.run([ARGS.line, "check", "--json", "--device", pty, "--polls",
                                       "3", "-e", "1,2,3,5"], env=cls.env, capture_output=True,
                                      text=True, timeout=60)
        finally:
            sim.terminate()
            sim.wait(timeout=10)
            sim.stdout.close()
        missing = subprocess.run([ARGS.line, "check", "--json", "--device",
                                  os.path.join(cls.tmp, "no-such-device")], env=cls.env,
                                 capture_output=True, text=True, timeout=60)
        return {"answered": json.loads(answered.stdout), "missing": json.loads(missing.stdout)}

    # ---- Zabbix 6.0's form ---------------------------------------------------------------

    def all_items(self):
        """(item, scope): the template's items, then each rule's prototypes."""
        for item in self.items:
            yield item, "template"
        for rule in self.rules:
            for item in rule.get("item_prototypes", []):
                yield item, rule["key"]

    def test_the_export_form_of_6_0(self):
        self.assertEqual(list(self.doc), ["zabbix_export"])
        self.assertEqual(self.export["version"], "6.0")
        for path, value in walk(self.doc):
            self.assertIsInstance(value, str, f"{path}: the export writes every value as text")
        uuids = [v for p, v in walk(self.doc) if p.endswith(".uuid")]
        self.assertEqual(len(uuids), len(set(uuids)), "the uuids are unique")
        for u in uuids:
            self.assertRegex(u, UUID)
        groups = {g["name"] for g in self.export["groups"]}
        for g in self.export["groups"]:
            self.assertEqual(set(g), {"uuid", "name"})
        for t in self.export["templates"]:
            for field in ("uuid", "template", "name", "groups"):
                self.assertIn(field, t)
            self.assertTrue({g["name"] for g in t["groups"]} <= groups)
        valuemaps = {v["name"] for v in self.template.get("valuemaps", [])}
        for item, scope in self.all_items():
            with self.subTest(item=item["key"]):
                for field in ("uuid", "name", "key"):
                    self.assertIn(field, item)
                self.assertIn(item.get("type", "ZABBIX_PASSIVE"), ITEM_TYPES)
                self.assertIn(item.get("value_type", "FLOAT"), VALUE_TYPES)
                if "valuemap" in item:
                    self.assertIn(item["valuemap"]["name"], valuemaps)
                for step in item.get("preprocessing", []):
                    self.assertIn(step["type"], PREPROCESSING)
                    self.assertIsInstance(step["parameters"], list)
                    self.assertIn(step.get("error_handler", "ORIGINAL_ERROR"), ERROR_HANDLERS)
                for trigger in item.get("triggers", []) + item.get("trigger_prototypes", []):
                    for field in ("uuid", "expression", "name"):
                        self.assertIn(field, trigger)
                    self.assertIn(trigger.get("priority", "NOT_CLASSIFIED"), PRIORITIES)
        for rule in self.rules:
            for field in ("uuid", "name", "key"):
                self.assertIn(field, rule)
            f = rule.get("filter", {})
            self.assertIn(f.get("evaltype", "AND_OR"), FILTER_EVALTYPES)
            for c in f.get("conditions", []):
                self.assertIn(c.get("operator", "MATCHES_REGEX"), FILTER_OPERATORS)
        for graph in self.export.get("graphs", []) + [
                g for r in self.rules for g in r.get("graph_prototypes", [])]:
            for gi in graph["graph_items"]:
                self.assertIn(gi.get("yaxisside", "LEFT"), YAXIS_SIDES)
                self.assertRegex(gi["color"], r"^[0-9A-F]{6}$")

    def test_references_lead_to_what_the_template_defines(self):
        keys = {"template": {i["key"] for i in self.items}}
        for rule in self.rules:
            keys[rule["key"]] = keys["template"] | {i["key"] for i in rule["item_prototypes"]}
        macros = {m["macro"] for m in self.template.get("macros", [])}
        for path, value in walk(self.doc):
            for macro in re.findall(r"\{\$[A-Z0-9_.]+\}", value):
                self.assertIn(macro, macros, path)
        triggers = {}
        for item, scope in self.all_items():
            if item.get("type") == "DEPENDENT":
                self.assertIn(item["master_item"]["key"], keys[scope], item["key"])
                self.assertEqual(item.get("delay"), "0")
            for t in item.get("triggers", []) + item.get("trigger_prototypes", []):
                triggers.setdefault(scope, {})[t["name"]] = t["expression"]
                for host, key in re.findall(r"\(/([^/]+)/([^,)]+)", t["expression"]):
                    self.assertEqual(host, self.name, t["expression"])
                    self.assertIn(key, keys[scope], t["expression"])
        for item, scope in self.all_items():
            for t in item.get("triggers", []) + item.get("trigger_prototypes", []):
                for dep in t.get("dependencies", []):
                    self.assertEqual(triggers[scope].get(dep["name"]), dep["expression"])
        for graph, scope in [(g, "template") for g in self.export.get("graphs", [])] + [
                (g, r["key"]) for r in self.rules for g in r.get("graph_prototypes", [])]:
            for gi in graph["graph_items"]:
                self.assertEqual(gi["item"]["host"], self.name)
                self.assertIn(gi["item"]["key"], keys[scope])

    def test_the_severities_and_intervals_the_line_asks_for(self):
        priorities = {}
        for item, _ in self.all_items():
            for t in item.get("triggers", []) + item.get("trigger_prototypes", []):
                priorities.setdefault(t["priority"], []).append(t["expression"])
            name, _ = key_parts(item["key"])
            if name == "brovik.check":
                self.assertGreaterEqual(seconds(item["delay"]), 300, "one own poll run in 5 min")
            if name == "brovik.view":
                self.assertEqual(seconds(item["delay"]), 60)
        self.assertTrue(all(re.search(r"\.exit(\[.*\])?\)=2$", e) for e in priorities["HIGH"]))
        self.assertTrue(all(".missing" in e for e in priorities["AVERAGE"]))
        self.assertTrue(all(".unanswered" in e for e in priorities["WARNING"]))
        self.assertTrue(all(re.search(r"\.exit(\[.*\])?,#3\)=3$", e) for e in priorities["INFO"]))

    # ---- What the agent file and brovik-line provide --------------------------------------

    def test_every_key_is_a_user_parameter_of_the_file(self):
        masters = [i for i, _ in self.all_items() if i.get("type", "ZABBIX_PASSIVE") != "DEPENDENT"]
        masters += self.rules
        self.assertTrue(masters)
        for item in masters:
            with self.subTest(key=item["key"]):
                name, params = key_parts(item["key"])
                self.assertIn(name, self.params)
                flexible, command = self.params[name]
                used = {int(n) for n in re.findall(r"\$(\d)", command)}
                self.assertEqual(flexible, bool(params))
                self.assertEqual(used, set(range(1, len(params) + 1)), command)

    def test_the_file_passes_parameters_safely_and_in_time(self):
        with open(ARGS.user_parameters, encoding="utf-8") as f:
            text = f.read()
        self.assertNotRegex(text, r"(?m)^\s*UnsafeUserParameters\s*=\s*1")
        for name, (_, command) in self.params.items():
            with self.subTest(key=name):
                # Every parameter one quoted word, the value of a long option.
                self.assertEqual(re.findall(r"\$\d", command),
                                 re.findall(r' --[a-z-]+="(\$\d)"', command))
                self.assertTrue(command.endswith(" 2>/dev/null"), "the value is the JSON alone")
                self.assertTrue(command.startswith("brovik-line "))
                t = re.search(r" -t (\d+) ", command)
                if name.startswith("brovik.ports"):
                    continue
                limit = AGENT_DEFAULT_TIMEOUT_S if name == "brovik.view" else AGENT_MAX_TIMEOUT_S
                self.assertLess(int(t.group(1)), limit, "-t below the agent's Timeout")

    def test_every_json_path_finds_its_value_in_the_checks_document(self):
        for item, _ in self.all_items():
            for step in item.get("preprocessing", []):
                if step["type"] != "JSONPATH":
                    continue
                path = step["parameters"][0]
                with self.subTest(key=item["key"], path=path):
                    value = jsonpath(self.check_docs["answered"], path)
                    self.assertIsNotNone(value)
                    if step.get("error_handler") != "DISCARD_VALUE":
                        # Whatever kept the check from polling, the value is there.
                        self.assertIsNotNone(jsonpath(self.check_docs["missing"], path))
        self.assertEqual(jsonpath(self.check_docs["answered"], "$.summary.missing.length()"), 1)

    def test_every_lld_macro_finds_its_value_in_the_ports_document(self):
        for rule in self.rules:
            steps = rule.get("preprocessing", [])
            devices = self.ports_doc
            for step in steps:
                self.assertEqual(step["type"], "JSONPATH")
                devices = jsonpath(devices, step["parameters"][0])
            self.assertEqual([d["name"] for d in devices], ["ttyUSB0"])
            paths = {m["lld_macro"]: m["path"] for m in rule["lld_macro_paths"]}
            for needed in ("{#DEVICE}", "{#BYID}", "{#DRIVER}"):
                self.assertIn(needed, paths)
            values = {macro: jsonpath(devices[0], path) for macro, path in paths.items()}
            self.assertEqual(values["{#DEVICE}"], "/dev/ttyUSB0")
            self.assertEqual(values["{#BYID}"],
                             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")
            self.assertEqual(values["{#PATH}"], values["{#BYID}"])
            self.assertEqual(values["{#DRIVER}"], "ftdi_sio")
            used = set()
            for path, value in walk(rule):
                used |= set(re.findall(r"\{#[A-Z0-9_]+\}", value))
            self.assertTrue(used <= set(paths), used - set(paths))
            # By default the filter names no device: discovery starts no check.
            macros = {m["macro"]: m["value"] for m in self.template["macros"]}
            for c in rule["filter"]["conditions"]:
                value = macros.get(c["value"], c["value"])
                if c["macro"] == "{#PATH}":
                    self.assertIsNone(re.search(value, values["{#PATH}"]))
                    self.assertIsNone(re.search(value, values["{#DEVICE}"]))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("--template", "--user-parameters", "--line", "--sim"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
