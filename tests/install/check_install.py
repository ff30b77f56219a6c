#!/usr/bin/env python3
"""Installs the build into a temporary DESTDIR and checks the tree: exactly the expected
files, a valid desktop entry and AppStream metainfo, manual pages that render without
warnings, --help and --version of every installed program without a display, the line
check as a monitoring plugin, and its example configurations as Nagios and Icinga 2
read them."""

import argparse
import grp
import os
import pathlib
import pwd
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PREFIX = "usr"
ICON_SIZES = (16, 32, 48, 64, 128)
TIMEOUT = 60
# The examples of the line check's use by monitoring engines, and by Zabbix's agent.
NAGIOS_EXAMPLE = "check_dez.cfg"
ICINGA_EXAMPLE = "check_dez.conf"
ZABBIX_EXAMPLES = ("userparameter_brovik.conf", "brovik-dez.yaml")
EXAMPLES = (NAGIOS_EXAMPLE, ICINGA_EXAMPLE, *ZABBIX_EXAMPLES)
# Debian's stock Nagios configuration, whose host and templates the Nagios example uses.
NAGIOS_CONFIG = "/etc/nagios4/nagios.cfg"

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def run(args, env=None, cwd=None):
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)


# The languages of the message catalogs and of the translated manual pages.
LANGUAGES = (pathlib.Path(__file__).resolve().parents[2] / "po" / "LINGUAS").read_text().split()


def expected_files(programs, app_id, name, plugin):
    files = set()
    for language in LANGUAGES:
        files.add(f"{PREFIX}/share/locale/{language}/LC_MESSAGES/brovik.mo")
        for program in programs:
            files.add(f"{PREFIX}/share/man/{language}/man1/{program}.1")
    if plugin:
        files.add(plugin)
        for example in EXAMPLES:
            files.add(f"{PREFIX}/share/doc/brovik/examples/{example}")
    for program in programs:
        files.add(f"{PREFIX}/bin/{program}")
        files.add(f"{PREFIX}/share/man/man1/{program}.1")
    files.add(f"{PREFIX}/share/applications/{name}.desktop")
    files.add(f"{PREFIX}/share/metainfo/{app_id}.metainfo.xml")
    for size in ICON_SIZES:
        files.add(f"{PREFIX}/share/icons/hicolor/{size}x{size}/apps/{name}.png")
    files.add(f"{PREFIX}/share/icons/hicolor/scalable/apps/{name}.svg")
    return files


def installed_files(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def check_tree(root, programs, app_id, name, plugin):
    found = installed_files(root)
    expected = expected_files(programs, app_id, name, plugin)
    for path in sorted(expected - found):
        fail(f"not installed: /{path}")
    for path in sorted(found - expected):
        fail(f"installed but not expected: /{path}")
    for program in programs:
        path = os.path.join(root, PREFIX, "bin", program)
        if os.path.exists(path) and not os.access(path, os.X_OK):
            fail(f"/{PREFIX}/bin/{program} is not executable")
    for size in ICON_SIZES:
        path = os.path.join(root, PREFIX, f"share/icons/hicolor/{size}x{size}/apps/{name}.png")
        if os.path.exists(path) and png_size(path) != (size, size):
            fail(f"{path}: a PNG of {size}x{size} expected, found {png_size(path)}")


def check_desktop_and_metainfo(root, programs, app_id, name):
    desktop = os.path.join(root, PREFIX, "share/applications", name + ".desktop")
    metainfo = os.path.join(root, PREFIX, "share/metainfo", app_id + ".metainfo.xml")
    if os.path.exists(desktop):
        result = run(["desktop-file-validate", desktop])
        if result.returncode != 0 or result.stdout.strip() or result.stderr.strip():
            fail(f"desktop-file-validate: {result.stdout}{result.stderr}")
        entry = desktop_entry(desktop)
        command = entry.get("Exec", "").split(" ")[0]
        if command not in programs:
            fail(f"the desktop entry starts {command!r}, which is not installed")
        if entry.get("Icon") != name:
            fail(f"the desktop entry's icon is {entry.get('Icon')!r}, not {name!r}")
        for key in ("Name", "Name[ru]", "Comment", "Comment[ru]"):
            if not entry.get(key):
                fail(f"the desktop entry has no {key}")
    if os.path.exists(metainfo):
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        if result.returncode != 0:
            fail(f"appstreamcli validate: {result.stdout}{result.stderr}")
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        if f"<id>{app_id}</id>" not in text:
            fail(f"the metainfo's component id is not {app_id}")
        if f'<launchable type="desktop-id">{name}.desktop</launchable>' not in text:
            fail("the metainfo does not launch the installed desktop entry")


def english_utf8(**extra):
    """The environment with English messages in UTF-8: LC_ALL=C.UTF-8 and no LANGUAGE,
    which the C library would honour in C.UTF-8."""
    env = {k: v for k, v in os.environ.items() if k != "LANGUAGE"}
    env.update(LC_ALL="C.UTF-8", **extra)
    return env


def bare_environment(home):
    """The environment without a display: no X11, no Wayland, no Qt platform."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), LC_ALL="C.UTF-8")
    return env


def check_programs(root, programs, version, home):
    env = bare_environment(home)
    helps = {}
    for program in programs:
        path = os.path.join(root, PREFIX, "bin", program)
        if not os.path.exists(path):
            continue
        result = run([path, "--help"], env=env, cwd=home)
        if result.returncode != 0 or not result.stdout.startswith(f"Usage: {program}") \
                or result.stderr:
            fail(f"{program} --help: exit {result.returncode}, stdout {result.stdout[:200]!r}, "
                 f"stderr {result.stderr[:400]!r}")
        helps[program] = result.stdout
        result = run([path, "--version"], env=env, cwd=home)
        if result.returncode != 0 or result.stdout != f"{program} {version}\n" or result.stderr:
            fail(f"{program} --version: exit {result.returncode}, stdout {result.stdout!r}, "
                 f"stderr {result.stderr[:400]!r}")
    left = sorted(os.listdir(home))
    if left:
        fail(f"--help and --version left files in the home folder: {left}")
    return helps


def check_man_pages(root, programs, helps):
    env = english_utf8(MANWIDTH="80")
    for program in programs:
        page = os.path.join(root, PREFIX, "share/man/man1", program + ".1")
        if not os.path.exists(page):
            continue
        # As lintian renders them.
        result = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env)
        if result.returncode != 0 or result.stderr:
            fail(f"man {program}.1: exit {result.returncode}: {result.stderr}")
        text = run(["man", "-l", page], env=env).stdout
        if not re.search(rf"^NAME\n\s+{re.escape(program)} - ", text, re.MULTILINE):
            fail(f"man {program}.1 has no NAME line for {program}")
        # Every long option of the usage text is in the page.
        for option in sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", helps.get(program, "")))):
            if not re.search(rf"(?<![\w-]){option}(?![\w-])", text):
                fail(f"man {program}.1 does not describe {option}, which --help lists")


def check_russian(root, programs, home):
    """The installed catalog and pages: the installed programs answer --help in Russian
    under ru_RU.UTF-8, and man -L ru shows the Russian page."""
    env = bare_environment(home)
    env.pop("LC_ALL")
    env.update(LANG="ru_RU.UTF-8", LANGUAGE="ru")
    for program in programs:
        path = os.path.join(root, PREFIX, "bin", program)
        if not os.path.exists(path):
            continue
        result = run([path, "--help"], env=env, cwd=home)
        if result.returncode != 0 or not result.stdout.startswith("Использование: "):
            fail(f"{program} --help under ru_RU.UTF-8: exit {result.returncode}, "
                 f"stdout {result.stdout[:200]!r}, stderr {result.stderr[:400]!r}")
        man = run(["man", "-L", "ru", program],
                  env=dict(env, MANPATH=os.path.join(root, PREFIX, "share/man"), MANWIDTH="80",
                           MANPAGER="cat", PAGER="cat"))
        if man.returncode != 0 or not re.search(rf"^ИМЯ\n\s+{re.escape(program)} - ",
                                                man.stdout, re.MULTILINE):
            fail(f"man -L ru {program}: exit {man.returncode}, stdout {man.stdout[:200]!r}, "
                 f"stderr {man.stderr[:400]!r}")


def check_plugin(root, plugin, version, home):
    """check_dez: a relative link to the installed brovik-line, the check alone."""
    path = os.path.join(root, plugin)
    if not os.path.islink(path):
        fail(f"/{plugin} is not a link")
        return
    if os.path.isabs(os.readlink(path)):
        fail(f"/{plugin} leads to an absolute path: {os.readlink(path)}")
    if os.path.realpath(path) != os.path.realpath(os.path.join(root, PREFIX, "bin", "brovik-line")):
        fail(f"/{plugin} leads to {os.readlink(path)}, not to /{PREFIX}/bin/brovik-line")
        return
    env = bare_environment(home)
    name = os.path.basename(plugin)
    result = run([path, "--help"], env=env, cwd=home)
    if result.returncode != 0 or not result.stdout.startswith(f"Usage: {name} "):
        fail(f"{name} --help: exit {result.returncode}, stdout {result.stdout[:200]!r}")
    result = run([path, "-V"], env=env, cwd=home)
    if result.returncode != 0 or result.stdout != f"brovik-line {version}\n":
        fail(f"{name} -V: exit {result.returncode}, stdout {result.stdout!r}")
    # A usage error is the monitoring engine's UNKNOWN, with a status line.
    result = run([path, "--polls", "0"], env=env, cwd=home)
    if result.returncode != 3 or not result.stdout.startswith("DEZ UNKNOWN - "):
        fail(f"{name} --polls 0: exit {result.returncode}, stdout {result.stdout!r}")


def engine_user():
    """The user and group that the engines read the configuration as: the current ones."""
    return pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name


def check_nagios_example(root, plugin, work, nagios):
    """The Nagios example put in place as an admin would: in the conf.d folder of Debian's
    stock configuration, read by nagios4 -v."""
    example = os.path.join(root, PREFIX, "share/doc/brovik/examples", NAGIOS_EXAMPLE)
    folder = os.path.join(work, "nagios")
    conf_d = os.path.join(folder, "conf.d")
    os.makedirs(conf_d)
    shutil.copy(example, conf_d)
    resource = os.path.join(folder, "resource.cfg")
    with open(resource, "w", encoding="utf-8") as f:
        f.write(f"$USER1$={os.path.dirname(os.path.join(root, plugin))}\n")
    user, group = engine_user()
    main = os.path.join(folder, "nagios.cfg")
    replaced = {"cfg_dir=/etc/nagios4/conf.d": f"cfg_dir={conf_d}",
                "resource_file=": f"resource_file={resource}",
                "nagios_user=": f"nagios_user={user}", "nagios_group=": f"nagios_group={group}"}
    with open(NAGIOS_CONFIG, encoding="utf-8") as stock, \
            open(main, "w", encoding="utf-8") as f:
        for line in stock:
            for start, new in replaced.items():
                if line.startswith(start):
                    line = new + "\n"
            f.write(line)
    result = run([nagios, "-v", main])
    text = result.stdout + result.stderr
    if result.returncode != 0 or "Total Errors:   0" not in text:
        fail(f"nagios4 -v with {NAGIOS_EXAMPLE}: exit {result.returncode}: {text[-3000:]}")
    elif "Total Warnings: 0" not in text:
        fail(f"nagios4 -v with {NAGIOS_EXAMPLE} warns: {text[-3000:]}")


def check_icinga_example(root, plugin, work, icinga2):
    """The Icinga 2 example, applied to a host, as icinga2 daemon -C reads it."""
    example = os.path.join(root, PREFIX, "share/doc/brovik/examples", ICINGA_EXAMPLE)
    folder = os.path.join(work, "icinga2")
    dirs = {d: os.path.join(folder, d) for d in ("cache", "log", "data", "run")}
    for d in dirs.values():
        os.makedirs(d)
    main = os.path.join(folder, "icinga2.conf")
    with open(main, "w", encoding="utf-8") as f:
        f.write(f'const PluginDir = "{os.path.dirname(os.path.join(root, plugin))}"\n'
                'template Service "generic-service" { max_check_attempts = 3 }\n'
                f'include "{example}"\n'
                'object Host "plc-gateway" {\n  check_command = "dummy"\n'
                '  vars.dez_device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0"\n'
                '  vars.dez_expect = "1,2,3,5,8"\n}\n'
                'object Host "other" { check_command = "dummy" }\n'
                'object CheckCommand "dummy" { command = [ "/bin/true" ] }\n')
    user, group = engine_user()
    env = english_utf8(ICINGA2_USER=user, ICINGA2_GROUP=group)
    result = run([icinga2, "daemon", "-C", "-c", main,
                  f"-DConfiguration.CacheDir={dirs['cache']}",
                  f"-DConfiguration.LogDir={dirs['log']}",
                  f"-DConfiguration.DataDir={dirs['data']}",
                  f"-DConfiguration.InitRunDir={dirs['run']}",
                  f"-DConfiguration.ConfigDir={folder}"], env=env)
    text = result.stdout + result.stderr
    if result.returncode != 0:
        fail(f"icinga2 daemon -C with {ICINGA_EXAMPLE}: exit {result.returncode}: {text[-3000:]}")
    elif "Instantiated 1 Service." not in text or "warning/" in text:
        fail(f"icinga2 daemon -C with {ICINGA_EXAMPLE}: one service expected, no warnings: "
             f"{text[-3000:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--app-id", required=True, help="the AppStream component id")
    parser.add_argument("--desktop-name", required=True,
                        help="the name of the desktop entry and of the icon")
    parser.add_argument("--programs", required=True, help="comma-separated")
    parser.add_argument("--plugin", default="",
                        help="the line check as a plugin, relative to the root (with brovik-line)")
    parser.add_argument("--nagios", default="nagios4", help="Nagios Core's program")
    parser.add_argument("--icinga2", default="icinga2", help="Icinga 2's program")
    args = parser.parse_args()
    programs = [p for p in args.programs.split(",") if p]
    plugin = f"{PREFIX}/{args.plugin}" if args.plugin and "brovik-line" in programs else ""

    work = tempfile.mkdtemp(prefix="brovik-install-")
    try:
        root = os.path.join(work, "root")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, DESTDIR=root)
        result = run([args.cmake, "--install", args.build_dir, "--prefix", "/" + PREFIX],
                     env=env)
        if result.returncode != 0:
            fail(f"cmake --install: {result.stdout}{result.stderr}")
            return 1
        check_tree(root, programs, args.app_id, args.desktop_name, plugin)
        check_desktop_and_metainfo(root, programs, args.app_id, args.desktop_name)
        helps = check_programs(root, programs, args.version, home)
        check_man_pages(root, programs, helps)
        check_russian(root, programs, home)
        if plugin:
            check_plugin(root, plugin, args.version, home)
            check_nagios_example(root, plugin, work, args.nagios)
            check_icinga_example(root, plugin, work, args.icinga2)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} problem(s) in the install tree", file=sys.stderr)
        return 1
    print(f"install tree of {', '.join(programs)}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
