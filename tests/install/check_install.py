#!/usr/bin/env python3
"""Installs the build into a temporary DESTDIR and checks the tree: exactly the expected
files, a valid desktop entry and AppStream metainfo, manual pages that render without
warnings, and --help and --version of every installed program without a display."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PREFIX = "usr"
ICON_SIZES = (16, 32, 48, 64, 128)
TIMEOUT = 60

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def run(args, env=None, cwd=None):
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)


def expected_files(programs, app_id, name):
    files = set()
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


def check_tree(root, programs, app_id, name):
    found = installed_files(root)
    expected = expected_files(programs, app_id, name)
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


def bare_environment(home):
    """The environment without a display: no X11, no Wayland, no Qt platform."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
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
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--app-id", required=True, help="the AppStream component id")
    parser.add_argument("--desktop-name", required=True,
                        help="the name of the desktop entry and of the icon")
    parser.add_argument("--programs", required=True, help="comma-separated")
    args = parser.parse_args()
    programs = [p for p in args.programs.split(",") if p]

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
        check_tree(root, programs, args.app_id, args.desktop_name)
        check_desktop_and_metainfo(root, programs, args.app_id, args.desktop_name)
        helps = check_programs(root, programs, args.version, home)
        check_man_pages(root, programs, helps)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} problem(s) in the install tree", file=sys.stderr)
        return 1
    print(f"install tree of {', '.join(programs)}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
