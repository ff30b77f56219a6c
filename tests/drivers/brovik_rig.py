#!/usr/bin/env python3
"""The port layer on real Linux serial drivers, in an emulated PC.

A small Linux (Debian's kernel, busybox, brovik-line and dez-sim, udev where a scenario
needs stable names) boots in QEMU in software emulation. Its ttyS1 is a 16550 UART whose
far end is a pseudo-terminal on the host, where dez-sim plays the gateway; USB adapters
are QEMU's emulated FT232, whose far ends are pseudo-terminals too. The guest runs the
rig's commands from its console and reports through it; QMP pulls and plugs adapters.

The read rule's scenarios (fifo_*) time the line to the millisecond. Their ttyS1 leads
to a Unix socket instead, where dez-sim connects (--socket): a pty hands each write over
to its other side through the host kernel's work queue, which a busy host runs
milliseconds late, in both directions; a socket wakes the reader at once. A real line has
no such delay.

Scenarios (one per run, named on the command line):
  fifo_sweep      the receive triggers 1, 4, 8 and 14 of the 16550A (rx_trig_bytes), each
                  with replies of 7, 8 and 9 bytes ending 38 ms after the request (32 ms
                  at trigger 1): each read whole in its own poll, with a true reply time
  fifo_late       the same replies at trigger 8 starting after the read's total (62 ms):
                  none answered in its own poll
  settings_stuck  the line settings taken by the driver; output the far end stops taking
  usb_found       an FT232 adapter listed, mapped by its by-id name, checked
  usb_pulled      the adapter pulled during a check, then plugged back
  usb_twins       two adapters with one serial number
  no_uart         a ttyS slot without a UART behind it
  usb_acm         a USB CDC ACM port (a serial gadget on the dummy USB controller) listed,
                  mapped by its by-id name, checked, unbound during a check, bound again
  shell           no scenario: a shell in the emulated PC on this terminal

The kernel and udev are downloaded once (apt-get download) into a cache outside the
clone, keyed by the kernel's version: $BROVIK_RIG_CACHE, else $XDG_CACHE_HOME/brovik-rig,
else ~/.cache/brovik-rig. Standard library only. Exit status 0 when the scenario passed,
1 when it failed or could not run, 77 when the host's timing left it nothing to judge.
"""

import argparse
import contextlib
import fcntl
import hashlib
import json
import lzma
import math
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import tty

# ---- The line and the read rule ------------------------------------------------------

LINE_BYTE_MS = 2.5  # 4800 baud, 8 data bits, even parity, 2 stop bits: 12 bits a byte
# The replies of scenario fifo_*: the status word, and the reply's length on the line
# (each DLE of the status doubled).
REPLIES = [(0x0097, 7), (0x0010, 8), (0x1010, 9)]
# An in-time reply's last byte leaves the simulator by IN_TIME_END_MS after the request: on
# a UART with a trigger above 1 byte, bytes below the trigger are handed over 4 characters
# and up to 2 ms later, by 50 ms, 10 ms inside the read's total (10 + 30 ms widened by the
# hold-back of 20 ms). At a trigger of 1 each byte is handed over as it comes and the total
# is 42.5 ms: the reply ends by IN_TIME_END_TRIGGER_1_MS, as far inside it.
HOLD_BACK_LIMIT_MS = 20.0
IN_TIME_END_MS = 38.0
IN_TIME_END_TRIGGER_1_MS = 32.0
# A late reply's first byte leaves not before LATE_START_MS: after the read's total.
LATE_START_MS = 10.0 + 30.0 + HOLD_BACK_LIMIT_MS + 2.0
# The receive triggers of the 16550A, each swept with every reply length.
SWEEP_TRIGGERS = [1, 4, 8, 14]
# A sweep that the host has slowed this long (with its trials made again) leaves its
# remaining cells unjudged rather than run into ctest's time-out (300 s).
SWEEP_BUDGET_S = 200.0
# How far the simulator may miss the time of a reply's first and last byte for a poll to
# count, and by how much a pause between two of its bytes may exceed a character's time.
PACE_SLACK_MS = 1.0
PAUSE_SLACK_MS = 0.5
# By how much a read may end after the end the read rule gave it (the emulated PC's
# wake-up) before the host is taken to have held the emulated PC up.
HELD_UP_SLACK_MS = 5.0
POLLS_PER_REPLY = 6
# The real-time priorities (SCHED_FIFO, where the user may set them) that help keep the
# line's timing on a busy machine: the simulator sends the reply's bytes on time, and QEMU
# runs the UART's time-outs and the guest's wake-ups without waiting for a core. The
# scenarios do not need them: with the machine's ordinary priorities both are late by
# milliseconds at a time, and the polls that the host held up are left out (fifo_trial).
SIM_PRIORITY = 20
# A read-rule trial that the host held up is made this often at most (fifo_cell).
FIFO_TRIAL_ATTEMPTS = 3
QEMU_PRIORITY = 10
# The other scenarios run QEMU at this nice value where allowed.
QEMU_NICE = -10

# ---- What the programs are expected to say ---------------------------------------------

OUTPUT_STUCK = "output stuck"
WRITE_STALLED = "the port took no output in time"
NO_UART = "no UART (type 0)"
FTDI = ("ftdi_sio", "0403:6001")
ADAPTER_SERIAL = "BRVK0001"
# The CDC ACM gadget: the USB ids of Linux's serial gadget, and its strings, which make
# its by-id name.
ACM_IDS = ("cdc_acm", "0525:a4a7")
ACM_MANUFACTURER = "brovik"
ACM_PRODUCT = "gateway-line"
ACM_SERIAL = "BRVKACM1"
ACM_STATUS = 0x0097

# ---- The emulated PC -----------------------------------------------------------------

KERNEL_META = "linux-image-amd64"
APT_LISTS = "/var/lib/apt/lists"
# The modules that the emulated PC loads, in groups, each with what it depends on; the
# 8250 driver, devtmpfs, configfs and the initramfs support are built into Debian's kernel.
# "usb": QEMU's FT232 adapters on its xHCI controller. "gadget": a USB serial gadget (CDC
# ACM) on the kernel's dummy controller, which is its own USB host too, and the host side's
# cdc_acm driver; usb_f_acm is loaded by name when the gadget asks for its function, which
# no module dependency records, so it is named here.
MODULE_GROUPS = {
    "usb": ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"],
    "gadget": ["usb-common", "usbcore", "udc-core", "dummy_hcd", "libcomposite", "u_serial",
               "usb_f_acm", "cdc-acm"],
}
# udev's program and the rules that make the tty nodes and their stable names.
UDEV_FILES = [
    "./bin/udevadm",
    "./etc/udev/udev.conf",
    "./lib/udev/rules.d/50-udev-default.rules",
    "./lib/udev/rules.d/60-serial.rules",
]
KERNEL_IMAGE = "vmlinux"
MEMORY_MB = 256
HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED_EXIT = 77  # ctest's SKIP_RETURN_CODE in CMakeLists.txt

# ---- Timing (wide: two busy cores, software emulation) -------------------------------

BOOT_TIMEOUT_S = 90.0
COMMAND_TIMEOUT_S = 60.0
POWEROFF_TIMEOUT_S = 20.0
FETCH_LOCK_TIMEOUT_S = 600.0
# A check that sees its adapter pulled ends within this after the pull (a poll period
# and a wide margin), not after its remaining polls.
PULLED_END_S = 4.0
# A stuck port's check: its polls at their period, each write giving up at its
# deadline, and the close discarding the output instead of the driver's closing_wait
# (30 s).
STUCK_MARGIN_S = 6.0


class Failure(Exception):
    """The scenario found the system behaving wrongly, or could not run."""


class Skipped(Exception):
    """The host's timing left the scenario nothing to judge."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def run(argv, **kwargs):
    """A host command's standard output; a failure names the command."""
    try:
        return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout
    except FileNotFoundError as e:
        raise Failure(f"{argv[0]} is not installed (scripts/deps installs it): {e}")
    except subprocess.CalledProcessError as e:
        raise Failure(f"{' '.join(argv)} failed with exit code {e.returncode}: {e.stderr.strip()}")


# ---- The kernel and udev, from Debian, cached -----------------------------------------


def cache_root():
    if os.environ.get("BROVIK_RIG_CACHE"):
        return os.environ["BROVIK_RIG_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "brovik-rig")


def candidate_version(package):
    match = re.search(r"Candidate:\s*(\S+)", run(["apt-cache", "policy", package]))
    check(match and match.group(1) != "(none)",
          f"apt knows no version of {package}: run apt-get update")
    return match.group(1)


def kernel_package():
    """The kernel package that the metapackage depends on now, and its version. apt's
    answer is kept with the time of its package lists and asked again when they change
    (apt-cache takes a few seconds)."""
    lists = os.stat(APT_LISTS).st_mtime_ns if os.path.isdir(APT_LISTS) else 0
    memo = os.path.join(cache_root(), "kernel-package")
    with contextlib.suppress(OSError, ValueError):
        with open(memo) as f:
            stamp, package, version = f.read().split()
        if int(stamp) == lists:
            return package, version
    show = run(["apt-cache", "show", "--no-all-versions", KERNEL_META])
    match = re.search(r"^Depends:\s*(linux-image-\S+)\s*\(=\s*([^)\s]+)\)", show, re.M)
    check(match, f"apt-cache show {KERNEL_META} names no kernel: run apt-get update")
    os.makedirs(cache_root(), exist_ok=True)
    with open(f"{memo}.{os.getpid()}", "w") as f:
        f.write(f"{lists} {match.group(1)} {match.group(2)}\n")
    os.replace(f"{memo}.{os.getpid()}", memo)
    return match.group(1), match.group(2)


def module_name(filename):
    return os.path.basename(filename).removesuffix(".ko").replace("-", "_")


def module_depends(data):
    """The modules a .ko file depends on, from its .modinfo section."""
    match = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    return [m.replace("-", "_") for m in match.group(1).decode().split(",") if m] if match else []


def deb_members(deb, wanted):
    """The members of a package's file tree for which wanted(path) is true: {path: data}."""
    found = {}
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as p:
        with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
            for member in tar:
                if member.isfile() and wanted(member.name):
                    found[member.name] = tar.extractfile(member).read()
        p.stdout.close()
    check(p.returncode == 0, f"dpkg-deb could not read {deb}")
    return found


def unpacked_kernel(vmlinuz):
    """The kernel itself (an ELF file) from its self-extracting image. QEMU starts it
    directly (PVH), which spares the emulated PC the decompression: about 8 s of
    software emulation on every boot."""
    at = vmlinuz.find(b"\xfd7zXZ\x00")
    check(at >= 0, "the kernel image is not compressed with xz, as Debian's are")
    elf = lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(vmlinuz[at:])
    check(elf.startswith(b"\x7fELF"), "the kernel image holds no ELF kernel")
    return elf


def fetch_kernel(target, package, version, log_to):
    """Downloads the kernel and udev and keeps what the emulated PC needs in target."""
    udev_version = candidate_version("udev")
    with tempfile.TemporaryDirectory(prefix="brovik-rig-fetch.") as tmp:
        log_to(f"downloading {package} {version} and udev {udev_version} (once)")
        run(["apt-get", "download", "-q", f"{package}={version}", f"udev={udev_version}"], cwd=tmp)
        debs = {name.split("_")[0]: os.path.join(tmp, name) for name in os.listdir(tmp)}
        check(package in debs and "udev" in debs, f"apt-get download left only {sorted(debs)}")

        # The modules: those named and, pass by pass, what they depend on.
        wanted = {module_name(m) for group in MODULE_GROUPS.values() for m in group}
        modules, vmlinuz = {}, None
        while True:
            missing = wanted - set(modules)
            found = deb_members(debs[package], lambda p: (
                p.endswith(".ko") and module_name(p) in missing) or "/boot/vmlinuz-" in p)
            for path, data in found.items():
                if "/boot/vmlinuz-" in path:
                    vmlinuz = data
                else:
                    modules[module_name(path)] = (os.path.basename(path), data)
            check(vmlinuz, f"{package} holds no vmlinuz")
            check(wanted <= set(modules), f"{package} lacks the modules {sorted(wanted - set(modules))}")
            deps = {d for _, data in modules.values() for d in module_depends(data)}
            if deps <= wanted:
                break
            wanted |= deps

        # Each group's modules with what they depend on, dependencies first.
        orders = {}
        for group, names in MODULE_GROUPS.items():
            needed = {module_name(m) for m in names}
            while True:
                more = {d for n in needed for d in module_depends(modules[n][1])} - needed
                if not more:
                    break
                needed |= more
            order, placed = [], set()
            while len(order) < len(needed):
                ready = sorted(n for n in needed if n not in placed
                               and set(module_depends(modules[n][1])) <= placed)
                check(ready, f"the modules depend on one another in a circle: {sorted(needed)}")
                order += ready
                placed |= set(ready)
            orders[group] = order

        udev = deb_members(debs["udev"], lambda p: p in UDEV_FILES)
        check(len(udev) == len(UDEV_FILES), f"udev lacks {sorted(set(UDEV_FILES) - set(udev))}")

        partial = target + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(os.path.join(partial, "modules"))
        with open(os.path.join(partial, KERNEL_IMAGE), "wb") as f:
            f.write(unpacked_kernel(vmlinuz))
        for filename, data in modules.values():
            with open(os.path.join(partial, "modules", filename), "wb") as f:
                f.write(data)
        for group, order in orders.items():
            with open(os.path.join(partial, "modules", f"order-{group}"), "w") as f:
                f.write("".join(modules[n][0] + "\n" for n in order))
        for path, data in udev.items():
            at = os.path.join(partial, "udev", path)
            os.makedirs(os.path.dirname(at), exist_ok=True)
            with open(at, "wb") as f:
                f.write(data)
        os.chmod(os.path.join(partial, "udev", "bin", "udevadm"), 0o755)
        with open(os.path.join(partial, "source"), "w") as f:
            f.write(f"{package} {version}\nudev {udev_version}\n")
        os.rename(partial, target)


class KernelFiles:
    """The kernel, its modules in load order by group and udev's files, for one kernel
    version and one choice of modules."""

    def __init__(self, log_to=log):
        package, version = kernel_package()
        self.release = package.removeprefix("linux-image-")  # what uname -r says
        choice = hashlib.sha256(json.dumps(MODULE_GROUPS, sort_keys=True).encode()).hexdigest()
        self.dir = os.path.join(cache_root(), f"{self.release}_{version}_{choice[:8]}")
        self.fetched = False
        if not os.path.isdir(self.dir):
            os.makedirs(cache_root(), exist_ok=True)
            # One fetch at a time; whoever comes second finds it done.
            with open(os.path.join(cache_root(), ".lock"), "w") as lock:
                deadline = time.monotonic() + FETCH_LOCK_TIMEOUT_S
                while True:
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        check(time.monotonic() < deadline, "another run has held the rig "
                              f"cache lock for {FETCH_LOCK_TIMEOUT_S:.0f} s")
                        time.sleep(0.5)
                if not os.path.isdir(self.dir):
                    fetch_kernel(self.dir, package, version, log_to)
                    self.fetched = True
        self.image = os.path.join(self.dir, KERNEL_IMAGE)
        self.modules = {}
        for group in MODULE_GROUPS:
            with open(os.path.join(self.dir, "modules", f"order-{group}")) as f:
                self.modules[group] = f.read().split()
        self.udev = os.path.join(self.dir, "udev")


# ---- The initramfs ---------------------------------------------------------------------


class Cpio:
    """An archive in the kernel's initramfs format (cpio newc), made without root."""

    def __init__(self):
        self.parts, self.ino, self.names = [], 1, set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/") or "."
        if name in self.names:
            return
        self.names.add(name)
        parent = os.path.dirname(name)
        if parent and parent not in self.names:
            self.dir(parent)
        encoded = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(encoded), 0]
        self.ino += 1
        header = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.parts += [header, encoded, b"\0" * (-(110 + len(encoded)) % 4),
                       data, b"\0" * (-len(data) % 4)]

    def dir(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def copy(self, name, source):
        with open(source, "rb") as f:
            self.file(name, f.read(), os.stat(source).st_mode & 0o777)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name, major, minor):
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def shared_libraries(program):
    """The libraries that ldd names for a program, with the loader."""
    libs = []
    for line in run(["ldd", program]).splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if match:
            libs.append(match.group(1))
    return libs


def build_initramfs(path, kernel, programs):
    """The emulated PC's root: busybox, the programs with their libraries, udev, the USB
    modules and the rig's init."""
    busybox = shutil.which("busybox") or "/bin/busybox"
    check(os.path.exists(busybox), "busybox is not installed (scripts/deps installs busybox-static)")
    a = Cpio()
    for d in ["bin", "sbin", "dev", "proc", "sys", "run", "tmp", "root", "etc", "rig",
              "lib/systemd", f"lib/modules/{kernel.release}"]:
        a.dir(d)
    a.chardev("dev/console", 5, 1)
    with open(os.path.join(HERE, "guest_init.sh"), "rb") as f:
        a.file("init", f.read(), 0o755)
    a.copy("rig/functions.sh", os.path.join(HERE, "guest_functions.sh"))
    a.copy("bin/busybox", busybox)
    a.symlink("bin/sh", "busybox")
    udevadm = os.path.join(kernel.udev, "bin", "udevadm")
    binaries = dict(programs, udevadm=udevadm)
    for name, source in binaries.items():
        a.copy(f"bin/{name}", source)
        for lib in shared_libraries(source):
            a.copy(lib, os.path.realpath(lib))
    a.symlink("lib/systemd/systemd-udevd", "/bin/udevadm")
    for root, _, files in os.walk(kernel.udev):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), kernel.udev)
            if rel != "bin/udevadm":
                a.copy(rel, os.path.join(root, name))
    for group, names in kernel.modules.items():
        for name in names:
            a.copy(f"lib/modules/{kernel.release}/{name}",
                   os.path.join(kernel.dir, "modules", name))
        a.file(f"rig/modules-{group}", "".join(m + "\n" for m in names).encode())
    a.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    a.file("etc/group", b"root:x:0:\ntty:x:5:\ndialout:x:20:\n")
    with open(path, "wb") as f:
        f.write(a.bytes())


# ---- The guest: QEMU, its console and QMP ----------------------------------------------


class Result:
    """A command run in the guest: its exit code, output and times (guest uptime, s)."""

    def __init__(self, tag, code, out, err, start, end):
        self.tag, self.code, self.out, self.err = tag, code, out, err
        self.start, self.end = start, end

    @property
    def seconds(self):
        return self.end - self.start

    def text(self):
        return "\n".join(self.out + self.err)

    def describe(self):
        lines = [f"exit code {self.code} after {self.seconds:.2f} s"]
        lines += ["  out: " + line for line in self.out] + ["  err: " + line for line in self.err]
        return "\n".join(lines)


class Qmp:
    """QEMU's machine protocol on a Unix socket: commands and the events between."""

    def __init__(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                check(time.monotonic() < deadline, f"QEMU opened no QMP socket at {path}")
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.events = []
        check(self._read(10.0), "QEMU sent no QMP greeting")
        self.execute("qmp_capabilities")

    def _read(self, timeout):
        """The next message; None when none came in time."""
        self.sock.settimeout(timeout)
        try:
            line = self.file.readline()
        except socket.timeout:
            return None
        check(line, "QEMU closed its QMP socket")
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message).encode() + b"\n")
        self.file.flush()
        while True:
            reply = self._read(30.0)
            check(reply, f"QEMU did not answer the QMP command {command}")
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise Failure(f"QMP {command} failed: {reply['error'].get('desc')}")
            elif "return" in reply:
                return reply["return"]

    def wait_event(self, name, timeout, **data):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and all(event.get("data", {}).get(k) == v
                                                  for k, v in data.items()):
                    self.events.remove(event)
                    return event
            left = deadline - time.monotonic()
            check(left > 0, f"QEMU sent no {name} event {data} within {timeout:.0f} s")
            message = self._read(left)
            if message:
                self.events.append(message)

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


class Adapter:
    """A USB serial adapter of the emulated PC: QEMU's FT232 with a pty at its far end."""

    def __init__(self, number, serial):
        self.id = f"adapter{number}"
        self.chardev = f"usb{number}"
        self.serial = serial
        self.port = number + 1  # the xHCI port it is plugged into

    def device_arguments(self):
        return {"driver": "usb-serial", "id": self.id, "bus": "xhci.0", "port": str(self.port),
                "chardev": self.chardev, "serial": self.serial, "always-plugged": True}


class Guest:
    """One run of the emulated PC."""

    def __init__(self, work, kernel, initramfs, adapters=(), shell=False, punctual=False):
        self.work, self.adapters, self.shell = work, list(adapters), shell
        self.qmp_path = os.path.join(work, "qmp.sock")
        # A punctual guest's line is a Unix socket (see the top of this file).
        self.line_socket = os.path.join(work, "line.sock") if punctual else None
        line = (f"socket,id=line,path={self.line_socket},server=on,wait=off" if punctual
                else "pty,id=line")
        self.console_path = os.path.join(work, "console.log")
        mode = "shell" if shell else "agent"
        argv = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", str(MEMORY_MB), "-nographic",
            "-nodefaults", "-no-reboot", "-kernel", kernel.image, "-initrd", initramfs,
            "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 brovik.mode={mode}",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", line, "-serial", "chardev:line",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ]
        if self.adapters:
            argv += ["-device", "qemu-xhci,id=xhci"]
            for a in self.adapters:
                options = [f"{k}={'on' if v is True else v}"
                           for k, v in a.device_arguments().items() if k != "driver"]
                argv += ["-chardev", f"pty,id={a.chardev}",
                         "-device", ",".join(["usb-serial"] + options)]
        check(shutil.which(argv[0]), f"{argv[0]} is not installed (scripts/deps installs "
              "qemu-system-x86)")
        self.started = time.monotonic()
        if shell:
            self.proc = subprocess.Popen(argv, stderr=open(os.path.join(work, "qemu.log"), "w"))
            self.qmp = Qmp(self.qmp_path, 30.0)
            return
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "qemu.log"), "w"),
                                     preexec_fn=real_time(QEMU_PRIORITY) if punctual else ahead)
        if punctual:
            with contextlib.suppress(OSError):
                real = os.sched_getscheduler(self.proc.pid) == os.SCHED_FIFO
                log("QEMU and the simulator run at real-time priority" if real else
                    "QEMU and the simulator run at ordinary priority (real-time is not "
                    "allowed): on a busy machine their timing may spoil the scenario")
        self.lines, self.cond, self.closed = [], threading.Condition(), False
        self.seen = 0  # lines before this index are taken
        self.reader = threading.Thread(target=self._read_console, daemon=True)
        self.reader.start()
        self.qmp = Qmp(self.qmp_path, 30.0)
        self.ptys = {c["label"]: c["filename"].removeprefix("pty:")
                     for c in self.qmp.execute("query-chardev") if c["filename"].startswith("pty:")}
        # QEMU takes bytes from a pty only once it has seen its far end open, which it
        # looks for once a second: a far end kept open from the start spares every
        # simulator that wait (and its first replies a late arrival).
        self.keepers = [keep_open(path) for path in self.ptys.values()]
        self.tags = 0

    def pty(self, label):
        check(label in self.ptys, f"QEMU made no pty for {label}: {self.ptys}")
        return self.ptys[label]

    def line_end(self, label):
        """dez-sim's options that put it at the far end of the chardev label."""
        if label == "line" and self.line_socket:
            return ["--socket", self.line_socket]
        return ["--device", self.pty(label)]

    def line_connected(self, connected, timeout=10.0):
        """Waits until QEMU has taken (or let go of) the line socket's far end: bytes that
        the guest sends before it has taken a new far end are lost."""
        deadline = time.monotonic() + timeout
        while True:
            name = next(c["filename"] for c in self.qmp.execute("query-chardev")
                        if c["label"] == "line")
            if name.startswith("disconnected:") != connected:
                return
            check(time.monotonic() < deadline, f"QEMU's line socket is still {name} after "
                  f"{timeout:.0f} s")
            time.sleep(0.01)

    def _read_console(self):
        with open(self.console_path, "wb") as logf:
            pending = b""
            while True:
                data = os.read(self.proc.stdout.fileno(), 65536)
                if not data:
                    break
                logf.write(data)
                logf.flush()
                pending += data
                *complete, pending = pending.split(b"\n")
                if complete:
                    with self.cond:
                        self.lines += [c.decode(errors="replace").rstrip("\r") for c in complete]
                        self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _expect(self, pattern, timeout, what):
        """The match of the first console line from here on that matches."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.seen < len(self.lines):
                    line = self.lines[self.seen]
                    self.seen += 1
                    match = regex.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                check(not self.closed, f"the emulated PC stopped while waiting for {what}; "
                      f"its console: {self.console_path}")
                check(left > 0, f"no {what} within {timeout:.0f} s; console: {self.console_path}")
                self.cond.wait(left)

    def wait_ready(self):
        match = self._expect(r"@@ ready (\S+) (\S+)", BOOT_TIMEOUT_S, "ready emulated PC")
        self.boot_s = time.monotonic() - self.started
        log(f"emulated PC ready after {self.boot_s:.1f} s (kernel {match.group(2)}, "
            f"{match.group(1)} s of its uptime)")
        return self

    def _send(self, line):
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise Failure("the emulated PC is gone")

    def _tag(self):
        self.tags += 1
        return f"c{self.tags}"

    def _report(self, tag, timeout):
        self._expect(rf"@@ begin {tag}$", timeout, f"the end of command {tag}")
        out, err = [], []
        while True:
            line = self._expect(r".*", 10.0, f"the report of command {tag}").group(0)
            if line.startswith("|o "):
                out.append(line[3:])
            elif line.startswith("|e "):
                err.append(line[3:])
            elif line.startswith(f"@@ end {tag} "):
                code, start, end = line.split()[3:6]
                return Result(tag, int(code), out, err, float(start), float(end))

    def run(self, command, timeout=COMMAND_TIMEOUT_S):
        """Runs a shell command in the guest and returns its Result."""
        tag = self._tag()
        self._send(f"run {tag} {command}")
        return self._report(tag, timeout)

    def must(self, command, timeout=COMMAND_TIMEOUT_S):
        """Runs a command that must succeed; its standard output."""
        result = self.run(command, timeout)
        check(result.code == 0, f"in the emulated PC, {command!r} failed: {result.describe()}")
        return result.out

    def background(self, command):
        tag = self._tag()
        self._send(f"bg {tag} {command}")
        self._expect(rf"@@ started {tag} ", 10.0, f"the start of {tag}")
        return tag

    def wait(self, tag, timeout=COMMAND_TIMEOUT_S):
        self._send(f"wait {tag}")
        return self._report(tag, timeout)

    def uptime(self):
        return float(self.must("now")[0])

    def bring_up_usb(self):
        """Loads the USB modules and starts udev; the adapters' stable names are made."""
        began = time.monotonic()
        self.must("start_udev")
        self.must("load_usb_modules")
        self.must("udevadm settle --timeout=60", timeout=90.0)
        for n in range(len(self.adapters)):
            self.must(f"wait_for /dev/ttyUSB{n}")
        self.must(f"wait_for_serial_names {len(self.adapters)} 60", timeout=90.0)
        log(f"USB and udev up after {time.monotonic() - began:.1f} s")

    def power_off(self):
        if self.shell:
            self.proc.wait()
            return
        with contextlib.suppress(Failure):
            self._send("off")
        try:
            self.proc.wait(POWEROFF_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the emulated PC did not power off")
        finally:
            self.qmp.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in getattr(self, "keepers", []):
            os.close(fd)
        self.keepers = []


# ---- The gateway simulator on the host -------------------------------------------------


def ahead():
    """Runs the calling process (QEMU) ahead of the machine's ordinary work where that
    is allowed, so that a busy machine slows the emulated PC less."""
    with contextlib.suppress(OSError):
        os.setpriority(os.PRIO_PROCESS, 0, QEMU_NICE)


def real_time(priority):
    """A function that runs the calling process at a real-time priority (SCHED_FIFO)
    where the user may set one, and as it is elsewhere."""
    def set_priority():
        with contextlib.suppress(OSError, AttributeError):
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priority))
    return set_priority


class Sim:
    """dez-sim serving the far end of one of the emulated PC's lines (line_end: its
    --device or --socket option)."""

    def __init__(self, program, line_end, trace_path, *options):
        self.trace_path = trace_path
        self.proc = subprocess.Popen([program, *line_end, "--timestamps", *options],
                                     stdout=open(trace_path, "w"), stderr=subprocess.STDOUT,
                                     preexec_fn=real_time(SIM_PRIORITY))
        deadline = time.monotonic() + 10.0
        while ", status word " not in self.text():
            check(self.proc.poll() is None,
                  f"dez-sim {' '.join(line_end)} ended at once: {self.text().strip()}")
            check(time.monotonic() < deadline, f"dez-sim did not start: {self.text().strip()}")
            time.sleep(0.02)

    def text(self):
        with open(self.trace_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def polls(self):
        """How many polls have reached the simulator."""
        return len(re.findall(r" <- .*  poll #", self.text()))

    def replies(self):
        """For each poll answered: ms from the poll's arrival to its reply's first and last
        byte (infinite for a reply still on its way when the simulator stopped), and the
        longest pause between two bytes of the reply."""
        polls, sent, whole = {}, {}, set()
        for line in self.text().splitlines():
            match = re.match(r"(\d+\.\d+) \S+ (<-|->) .*?poll #(\d+)(?:, piece (\d+) of (\d+))?",
                             line)
            if not match:
                continue
            at, direction, n = float(match.group(1)), match.group(2), int(match.group(3))
            if direction == "<-":
                polls[n] = at
                continue
            sent.setdefault(n, []).append(at)
            if match.group(4) == match.group(5):  # the last piece, or the reply whole
                whole.add(n)
        return {n: ((times[0] - polls[n]) * 1000.0,
                    (times[-1] - polls[n]) * 1000.0 if n in whole else math.inf,
                    max((b - a for a, b in zip(times, times[1:])), default=0.0) * 1000.0)
                for n, times in sorted(sent.items()) if n in polls}


def keep_open(device):
    """Opens a pty's far end raw, never to read it."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    tty.setraw(fd)
    return fd


# ---- What a check printed ------------------------------------------------------------


def check_json(result):
    """The polls and the state of a check run with --json, whether it printed one JSON
    object per line (the polls, then a summary) or one JSON document."""
    with contextlib.suppress(ValueError):
        document = json.loads("\n".join(result.out))
        if isinstance(document, dict) and "polls" in document:
            return document["polls"], document.get("state")
    records = []
    for line in result.out:
        with contextlib.suppress(ValueError):
            records.append(json.loads(line))
    polls = [r for r in records if r.get("type") == "poll"]
    states = [r["state"] for r in records if r.get("type") in ("summary", "error")]
    return polls, states[-1] if states else None


def poll_records(result):
    return check_json(result)[0]


def poll_lines(result):
    """The lines of a check (without --json) that tell one poll each."""
    return [line for line in result.out if re.search(r"\bpoll \d+/\d+\b", line)]


def status_line(result):
    """The monitoring plugin's status line of a check ("DEZ OK - ...")."""
    lines = [line for line in result.out if line.startswith("DEZ ")]
    check(lines, f"the check printed no status line: {result.describe()}")
    return lines[0]


# ---- Scenarios -----------------------------------------------------------------------


class Session:
    """What a scenario works with: the programs, the kernel, its folder, its guests."""

    def __init__(self, args):
        self.brovik_line, self.sim_program = args.brovik_line, args.sim
        self.work = os.path.join(args.artefacts, args.scenario)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        began = time.monotonic()
        self.kernel = KernelFiles()
        self.initramfs = os.path.join(self.work, "initramfs.cpio")
        build_initramfs(self.initramfs, self.kernel,
                        {"brovik-line": self.brovik_line, "dez-sim": self.sim_program})
        log(f"kernel {self.kernel.release} from {self.kernel.dir}"
            f"{' (fetched now)' if self.kernel.fetched else ''}; initramfs built "
            f"({os.path.getsize(self.initramfs) // 1024} KiB) in {time.monotonic() - began:.1f} s")
        self.guests, self.sims = [], []

    def boot(self, adapters=(), punctual=False):
        """An emulated PC; a punctual one runs at a real-time priority where allowed."""
        guest = Guest(self.work, self.kernel, self.initramfs, adapters, punctual=punctual)
        self.guests.append(guest)
        return guest

    def sim(self, guest, label, name, *options):
        """dez-sim at the far end of the guest's chardev label."""
        line_end = guest.line_end(label)
        if line_end[0] == "--socket":
            guest.line_connected(False)  # the last simulator's connection is gone
        sim = Sim(self.sim_program, line_end, os.path.join(self.work, f"sim-{name}.log"),
                  *options)
        self.sims.append(sim)
        if line_end[0] == "--socket":
            guest.line_connected(True)
        return sim

    def close(self):
        for sim in self.sims:
            sim.stop()
        for guest in self.guests:
            guest.kill()


def status_option(status):
    return f"0x{status:04X}"


def classify(poll, status, length, earliest_ms):
    """What one poll of a fifo scenario got: its own reply whole ("own"), the previous
    poll's reply or nothing ("late"), a piece of a reply ("cut"), or "other"."""
    reply = poll.get("reply_ms")
    if poll["answered"]:
        if poll.get("status") != status:
            return "other"
        if reply is not None and reply < earliest_ms:
            return "late"  # its bytes were there before the gateway could have answered
        return "own" if poll["bytes"] == length else "other"
    return "late" if poll["bytes"] == 0 else "cut"


KINDS = ("own", "late", "cut", "other", "skipped")


def held_up(poll, trigger):
    """Whether the emulated PC ran the poll's read past the end that the read rule gave
    it: a host that held QEMU up, which the simulator cannot see. The read ends at its
    total, or at the gap after the last byte it got (reply_ms), whichever is first."""
    read = poll.get("read_ms")
    if read is None:
        return False
    hold_back = LINE_BYTE_MS if trigger == 1 else HOLD_BACK_LIMIT_MS
    end = 10.0 + 30.0 + hold_back
    if poll.get("reply_ms") is not None:
        end = min(end, poll["reply_ms"] + 3.0 + hold_back)
    return read > end + HELD_UP_SLACK_MS


def fifo_trial(s, g, status, length, in_time, trigger):
    """One reply length: the simulator's timing and what each poll got. The polls that
    test nothing (the simulator sent outside its pace or time, or the emulated PC ran the
    read past its end, on a busy host; or the reply of such a poll before may have come
    into them) are left out ("skipped").

    Each poll is a check of its own: a check reads the port without emptying it first,
    as the window does, so a reply that a held-up host made late is read at once by the
    next poll, which ends on it before its own reply comes, and so on to the end of the
    check. A check's close drops what came before it; what comes after it, QEMU holds
    for the next open: before each check the port is read until it has been quiet for
    0.1 s (drain_line), so that no check starts on stale bytes. The simulator's polls
    are counted across the checks."""
    # The simulator answers after --delay, then paced at the line's speed: an in-time
    # reply's last byte leaves by end_ms, a late reply's first byte not before
    # LATE_START_MS.
    first_to_last = (length - 1) * LINE_BYTE_MS
    end_ms = IN_TIME_END_TRIGGER_1_MS if trigger == 1 else IN_TIME_END_MS
    if in_time:
        delay = math.floor(end_ms - first_to_last - PACE_SLACK_MS)
    else:
        delay = math.ceil(LATE_START_MS)
    sim = s.sim(g, "line", f"{length}-bytes", "--status", status_option(status),
                "--delay", str(delay), "--pace")
    # One check more, first, not counted: the first poll after the simulator has taken
    # the line often comes late into the emulated PC.
    result = g.run(f"i=0; while [ $i -le {POLLS_PER_REPLY} ]; do drain_line /dev/ttyS1; "
                   "brovik-line check COM2 --polls 1 --json; i=$((i + 1)); done")
    sim.stop()
    polls = []
    for line in result.out:
        with contextlib.suppress(ValueError):
            polls += json.loads(line).get("polls", [])
    check(len(polls) == POLLS_PER_REPLY + 1,
          f"the checks made {len(polls)} polls of {POLLS_PER_REPLY + 1}: {result.describe()}")
    polls = polls[1:]
    for n, p in enumerate(polls, 2):
        p["n"] = n
    sent = sim.replies()
    sent.pop(1, None)
    check(len(sent) == len(polls), f"the simulator answered {len(sent)} of {len(polls)} polls: "
          f"{sim.trace_path}")
    ends = {n: end for n, (_, end, _) in sent.items() if end != math.inf}
    check(ends, f"the simulator finished no reply: {sim.trace_path}")
    kinds, spilled = [], False
    for p in polls:
        first, end, pause = sent[p["n"]]
        # A slow pace or a late byte only makes a late reply later.
        # An in-time reply begins at its delay and keeps the line's pace to its end (a
        # simulator that caught up sends its bytes too close together).
        on_time = (first <= delay + PACE_SLACK_MS and end <= end_ms + PACE_SLACK_MS
                   and pause <= LINE_BYTE_MS + PAUSE_SLACK_MS
                   if in_time else first >= LATE_START_MS - PACE_SLACK_MS)
        kind = classify(p, status, length, delay)
        on_time = on_time and not held_up(p, trigger)
        kinds.append(kind if on_time and not spilled else "skipped")
        # Its reply may come into the next poll, which then ends at once on it, and the
        # next poll's own reply into the one after: the polls stay out of step until one
        # reads its own reply again.
        spilled = (not on_time or spilled) and kind != "own"
        log(f"  poll {p['n']}: {kinds[-1]}, bytes sent {first:.1f} to {end:.1f} ms (pauses "
            f"up to {pause:.1f} ms), {p['bytes']} bytes, answered {p['answered']}, reply "
            f"{p.get('reply_ms')} ms, longest gap {p.get('gap_ms')} ms, read "
            f"{p.get('read_ms')} ms")
    row = {k: kinds.count(k) for k in KINDS}
    # The polls gone wrong whose read waited out its whole total: the rule gave the reply
    # all its time, and its bytes, sent 10 ms before the end of it, had not come; either
    # the host kept them from the emulated PC, which nothing here can see, or the total
    # is too short, which every trial shows again.
    hold_back = LINE_BYTE_MS if trigger == 1 else HOLD_BACK_LIMIT_MS
    total = 10.0 + 30.0 + hold_back
    row["waited"] = sum(1 for p, kind in zip(polls, kinds) if kind in ("late", "cut", "other")
                        and (p.get("read_ms") or 0.0) >= total - 0.5)
    # The replies read in their own poll: the reply time the guest measured, by how much it
    # follows the last byte's departure from the simulator (the UART's time-out, the way
    # through the host and the guest's wake-up), and the longest pause between two pieces
    # of the reply that the read saw.
    own = [(p["reply_ms"], p["reply_ms"] - sent[p["n"]][1], p.get("gap_ms") or 0.0)
           for p, kind in zip(polls, kinds) if kind == "own" and p.get("reply_ms") is not None]
    row["reply"] = (min(r for r, _, _ in own), max(r for r, _, _ in own)) if own else None
    row["after"] = (min(a for _, a, _ in own), max(a for _, a, _ in own)) if own else None
    row["gap"] = max(gap for _, _, gap in own) if own else None
    log(f"{length}-byte reply {status_option(status)}, delay {delay} ms, last byte sent "
        f"{min(ends.values()):.1f} to {max(ends.values()):.1f} ms after the request: " +
        ", ".join(f"{k} {row[k]}" for k in KINDS) +
        (f"; own reply times {row['reply'][0]:.1f} to {row['reply'][1]:.1f} ms, "
         f"{row['after'][0]:.1f} to {row['after'][1]:.1f} ms after the last byte left, "
         f"longest gap {row['gap']:.1f} ms" if own else ""))
    return delay, row, polls


def fifo_cell(s, g, status, length, in_time, trigger, wrong):
    """A trial of one reply length: its row and polls, and whether it is judged. A trial
    that went wrong (wrong(row)) is made again, a few times at most, when the host may
    have caused it: it held the simulator or the emulated PC up at some poll ("skipped"),
    and may have held them up elsewhere where neither the simulator's pace nor the read's
    end can show it; or every poll gone wrong waited out its read's whole total ("waited").
    A trial that held most of its polls up is made again too. A trial that went wrong with
    neither is judged at once, and so is the last one whose wrong polls all waited out
    their totals. The last trial held up at some poll while others went wrong is not
    judged; its row is None when the host held up most of its polls."""
    for attempt in range(1, FIFO_TRIAL_ATTEMPTS + 1):
        _, row, polls = fifo_trial(s, g, status, length, in_time, trigger)
        mostly = row["skipped"] > len(polls) // 2
        went_wrong = wrong(row)
        wrong_polls = row["late"] + row["cut"] + row["other"]
        waited = in_time and wrong_polls > 0 and row["waited"] == wrong_polls
        if not mostly and (not went_wrong or not (row["skipped"] or waited)):
            return row, polls, True
        last = attempt == FIFO_TRIAL_ATTEMPTS
        why = (f"the host held the simulator or the emulated PC up at {row['skipped']} of "
               f"{len(polls)} polls" if row["skipped"] else "")
        if went_wrong and not mostly:
            why += (" and " if why else "") + (
                f"{wrong_polls} polls went wrong" + (", each after waiting out its read's total"
                                                      if waited else ""))
        log(f"{length}-byte trial {attempt} of {FIFO_TRIAL_ATTEMPTS}: {why}"
            f"{'' if last else ': made again'}")
    if mostly:
        log(f"{length}-byte replies: the host held the simulator or the emulated PC up at "
            f"most polls in {FIFO_TRIAL_ATTEMPTS} trials: skipped")
        return None, polls, False
    if not row["skipped"]:
        return row, polls, True
    log(f"{length}-byte replies: the host held the simulator or the emulated PC up in each "
        f"of {FIFO_TRIAL_ATTEMPTS} trials, and polls went wrong beside: not judged")
    row["unjudged"] = True
    return row, polls, False


def fifo_guest(s):
    """A punctual emulated PC with a 16550A on ttyS1, its first check made (the first run
    of a program in the emulated PC is slowed by the emulator translating its code, by
    several milliseconds at a time: a check first, to time nothing; its polls may come too
    late for their reads, so only that it ran counts)."""
    g = s.boot(punctual=True).wait_ready()
    uart = g.must("cat /sys/class/tty/ttyS1/type")[0]
    check(uart == "4", f"ttyS1 is not a 16550A (type {uart}): the scenario needs one")
    s.sim(g, "line", "warm-up", "--status", "0x0097")
    warm_up = g.run("brovik-line check COM2 --polls 2")
    check(warm_up.code in (0, 1), f"the first check in the emulated PC: {warm_up.describe()}")
    s.sims.pop().stop()
    return g


def set_trigger(g, trigger):
    g.must(f"echo {trigger} >/sys/class/tty/ttyS1/rx_trig_bytes")
    now = g.must("cat /sys/class/tty/ttyS1/rx_trig_bytes")[0]
    check(now == str(trigger), f"ttyS1 took a receive trigger of {now}, not {trigger}")


def cell_text(row):
    if row is None:
        return "skipped"
    text = f"{row['own']}/{row['late']}/{row['cut']}"
    if row["other"]:
        text += f" +{row['other']} other"
    if row["skipped"]:
        text += f" ({row['skipped']} skipped)"
    if row.get("unjudged"):
        text += " not judged"
    return text


def print_sweep(table, triggers):
    """The sweep as own/late/cut per trigger and reply length, and the longest gap that a
    read saw at each trigger against the gap the read rule allows there."""
    lengths = [length for _, length in REPLIES]
    print("\nown/late/cut polls of each cell (skipped polls: the host held up the simulator or "
          "the emulated PC)")
    print(f"{'trigger':>8} " + "".join(f"{f'{n}-byte replies':>26}" for n in lengths) +
          f"{'longest gap':>14}{'allowed':>10}")
    for trigger in triggers:
        rows = [table[(trigger, n)] for n in lengths]
        gaps = [r["gap"] for r in rows if r and r["gap"] is not None]
        gap = f"{max(gaps):.1f} ms" if gaps else "-"
        allowed = 3.0 + (LINE_BYTE_MS if trigger == 1 else HOLD_BACK_LIMIT_MS)
        print(f"{trigger:>8} " + "".join(f"{cell_text(r):>26}" for r in rows) +
              f"{gap:>14}{allowed:>7.1f} ms")
    print(flush=True)


def scenario_fifo_sweep(s):
    """Every receive trigger of the 16550A by every reply length: each reply, its last byte
    sent by IN_TIME_END_MS after the request (IN_TIME_END_TRIGGER_1_MS at a trigger of 1),
    read whole in its own poll."""
    began = time.monotonic()
    g = fifo_guest(s)
    table, failures, unjudged = {}, [], []
    for trigger in SWEEP_TRIGGERS:
        set_trigger(g, trigger)
        for status, length in REPLIES:
            if time.monotonic() - began > SWEEP_BUDGET_S:
                log(f"trigger {trigger}, {length}-byte replies: not judged, the sweep has "
                    f"taken over {SWEEP_BUDGET_S:.0f} s on this host")
                table[(trigger, length)] = None
                unjudged.append(f"trigger {trigger}, {length}-byte replies (out of time)")
                continue
            row, _, judged = fifo_cell(s, g, status, length, True, trigger,
                                       lambda r: r["own"] != POLLS_PER_REPLY - r["skipped"])
            table[(trigger, length)] = row
            if not judged:
                unjudged.append(f"trigger {trigger}, {length}-byte replies")
                continue
            counted = POLLS_PER_REPLY - row["skipped"]
            if row["own"] != counted:
                failures.append(f"trigger {trigger}, {length}-byte replies: {row['own']} of "
                                f"{counted} polls read their own reply whole ({row['late']} late, "
                                f"{row['cut']} cut, {row['other']} other)")
    print_sweep(table, SWEEP_TRIGGERS)
    g.power_off()
    end_of_fifo_scenario(failures, unjudged, len(table))


def scenario_fifo_late(s):
    """Replies whose first byte leaves after the read's total at the default trigger (8):
    none is taken into its own poll; each is read, whole or in pieces, by nothing or by
    the next poll, and never counted as its own poll's reply."""
    g = fifo_guest(s)
    set_trigger(g, 8)
    failures, table, unjudged = [], {}, []
    for status, length in REPLIES:
        row, polls, judged = fifo_cell(s, g, status, length, False, 8, lambda r: r["own"] != 0)
        table[(8, length)] = row
        if not judged:
            unjudged.append(f"{length}-byte replies")
            continue
        if row["own"] != 0 or polls[0]["answered"]:
            failures.append(f"{length}-byte replies starting at {LATE_START_MS:.0f} ms: "
                            f"{row['own']} polls counted their own reply, which came after the "
                            f"read's time (first poll answered: {polls[0]['answered']})")
    print_sweep(table, [8])
    g.power_off()
    end_of_fifo_scenario(failures, unjudged, len(table))


def end_of_fifo_scenario(failures, unjudged, cells):
    """Fails on a judged cell that went wrong; ends skipped when a cell could not be
    judged (the host's timing, said in the output): neither passes a cut read that the host
    may have caused nor fails on it."""
    check(not failures, "; ".join(failures))
    if unjudged:
        raise Skipped(f"{len(unjudged)} of {cells} cells not judged, the host held the "
                      f"simulator or the emulated PC up in every trial: {'; '.join(unjudged)}")


def scenario_settings_stuck(s):
    g = s.boot().wait_ready()
    sim = s.sim(g, "line", "answering", "--status", "0x0097", "--delay", "5", "--pace")
    result = g.run("brovik-line check COM2 --polls 3")
    sim.stop()
    check(result.code == 0, f"check on the 16550 with the gateway answering: {result.describe()}")
    check("cannot configure" not in result.text(), f"the driver refused the settings: "
          f"{result.describe()}")
    settings = " ".join(g.must("stty -F /dev/ttyS1 -a"))
    log(f"ttyS1 after the check: {settings}")
    for wanted in ["speed 4800 baud", " cs8", " parenb", " -parodd", " cstopb", " cread",
                   " clocal", "min = 0", "time = 0"]:
        check(wanted in settings, f"the driver's ttyS1 lacks {wanted.strip()!r}: {settings}")

    # Nothing reads the far end any more (the guest keeps it open): QEMU's pty fills,
    # then the UART, then the driver's queue.
    filler = g.background("cat /dev/zero >/dev/ttyS1 & echo $! >/tmp/filler.pid; wait")
    sent, deadline = None, time.monotonic() + COMMAND_TIMEOUT_S
    while True:
        time.sleep(0.5)
        counters = g.must("grep '^1:' /proc/tty/driver/serial")[0]
        now = re.search(r" tx:(\d+)", counters).group(1)
        if now == sent:
            break
        check(time.monotonic() < deadline, f"the line never stopped taking output: {counters}")
        sent = now
    log(f"the line takes no more output: {counters}")
    polls = 4
    stuck = g.background(f"brovik-line check COM2 --polls {polls}")
    g.must("wait_for_open brovik-line /dev/ttyS1 20")
    # The filler goes; the check's close is now the last, and finds output queued.
    g.must("kill -9 $(cat /tmp/filler.pid)")
    g.wait(filler)
    result = g.wait(stuck, timeout=60.0)
    log(f"stuck check: {result.describe()}")
    check(result.code == 2, f"a check whose output is stuck is not CRITICAL: {result.describe()}")
    check(OUTPUT_STUCK in status_line(result), f"the status line does not say "
          f"{OUTPUT_STUCK!r}: {status_line(result)}")
    stalled = [line for line in poll_lines(result) if WRITE_STALLED in line]
    check(len(stalled) == polls, f"{len(stalled)} of {polls} polls gave up writing: "
          f"{result.describe()}")
    limit = (polls - 1) * 0.56 + STUCK_MARGIN_S
    check(result.seconds < limit, f"the stuck check took {result.seconds:.1f} s (at most "
          f"{limit:.1f} s: each write ends at its deadline, the close does not wait for the "
          "driver's closing_wait)")
    g.power_off()


def scenario_no_uart(s):
    g = s.boot().wait_ready()
    check(g.must("cat /sys/class/tty/ttyS3/type")[0] == "0", "ttyS3 has a UART")
    ports = g.run("brovik-line ports")
    com4 = [line for line in ports.out if line.startswith("COM4 ")]
    check(com4 and NO_UART in com4[0], f"ports does not say {NO_UART!r} of COM4: "
          f"{ports.describe()}")
    for command in ["brovik-line check COM4", "brovik-line check --device /dev/ttyS3"]:
        result = g.run(command)
        log(f"{command}: {result.describe()}")
        check(result.code in (2, 3), f"{command} is neither UNKNOWN nor CRITICAL: "
              f"{result.describe()}")
        check(NO_UART in status_line(result) and any(NO_UART in e for e in result.err),
              f"{command} does not say {NO_UART!r} as ports does: {result.describe()}")
        said = [e for e in result.err if e.strip()]
        check(len(said) == 1, f"{command} says its failure more than once: {result.describe()}")
        check("not a serial port" not in result.text(), f"{command}: {result.describe()}")
    g.power_off()


def usb_guest(s, adapters, statuses):
    """A guest with the adapters, a simulator at each one's far end, udev up."""
    g = s.boot(adapters).wait_ready()
    for a, status in zip(adapters, statuses):
        s.sim(g, a.chardev, a.id, "--status", status_option(status), "--delay", "5", "--pace")
    g.bring_up_usb()
    return g


def by_id_names(g):
    return ["/dev/serial/by-id/" + n for n in g.must("ls /dev/serial/by-id")]


def check_ok(g, port, status=None):
    """A check of the port that reaches the gateway, with the status word given. These
    scenarios are about names and adapters, not timing: a poll whose request a busy host
    held up past the read's time (QEMU at an ordinary priority, the adapter's pty) may go
    unanswered (WARNING), as long as the others are answered, all with that word."""
    result = g.run(f"brovik-line check {port} --polls 3 --json")
    polls, state = check_json(result)
    answered = [p for p in polls if p.get("answered")]
    check(len(polls) == 3 and answered and (result.code, state) in ((0, "OK"), (1, "WARNING")),
          f"check {port}: {result.describe()}")
    if len(answered) < len(polls):
        log(f"check {port}: {len(answered)} of {len(polls)} polls answered (the host's timing)")
    if status is not None:
        got = {p.get("status") for p in answered}
        check(got == {status}, f"check {port} got the status words {sorted(got)}, not "
              f"{status_option(status)}: the port leads to another line")
    return result


def listed_and_mapped(g, device, ids, serial):
    """A USB port's one by-id name (with its serial), as ports lists the device with its USB
    ids and serial, and as map COM3 records it."""
    names = by_id_names(g)
    check(len(names) == 1 and serial in names[0], f"udev made the by-id names {names}")
    ports = g.run("brovik-line ports")
    for text in [device, *ids, f"serial {serial}", f"by-id:   {names[0]}"]:
        check(text in ports.text(), f"ports does not list {text!r}: {ports.describe()}")
    mapped = g.run(f"brovik-line map COM3 {device}")
    check(mapped.code == 0 and f"COM3 -> {names[0]}" in mapped.out,
          f"map COM3 {device}: {mapped.describe()}")
    check(g.must("readlink /root/.config/brovik/ports/COM3") == [names[0]],
          "the map entry is not the by-id name")
    return names[0]


def scenario_usb_found(s):
    adapter = Adapter(0, ADAPTER_SERIAL)
    g = usb_guest(s, [adapter], [0x0097])
    listed_and_mapped(g, "/dev/ttyUSB0", FTDI, ADAPTER_SERIAL)
    check_ok(g, "COM3", 0x0097)
    g.power_off()


def scenario_usb_pulled(s):
    adapter = Adapter(0, ADAPTER_SERIAL)
    g = usb_guest(s, [adapter], [0x0097])
    sim = s.sims[-1]
    by_id = by_id_names(g)[0]
    g.must("brovik-line map COM3 /dev/ttyUSB0")
    polls = 50
    tag = g.background(f"brovik-line check COM3 --polls {polls}")
    deadline = time.monotonic() + COMMAND_TIMEOUT_S
    while (before := sim.polls()) < 3:
        check(time.monotonic() < deadline, f"the check sent {before} polls: {sim.trace_path}")
        time.sleep(0.05)
    pulled_at = g.uptime()
    g.qmp.execute("device_del", id=adapter.id)
    g.qmp.wait_event("DEVICE_DELETED", 30.0, device=adapter.id)
    log(f"adapter pulled after poll {before}")
    result = g.wait(tag, timeout=90.0)
    log(f"check during the pull: exit code {result.code} after {result.seconds:.1f} s, "
        f"its last lines: {result.out[-2:]}")
    failures = []
    if result.code != 2:
        failures.append(f"the check of a pulled adapter is not CRITICAL: exit code {result.code}")
    if "disconnected" not in result.text():
        failures.append("the check does not say that the adapter was disconnected")
    after = len(poll_lines(result)) - before
    if after > 2:
        failures.append(f"{after} polls after the pull: the check goes on using the dead port")
    took = result.end - pulled_at
    if took > PULLED_END_S:
        failures.append(f"the check ended {took:.1f} s after the pull, not at once (at most "
                        f"{PULLED_END_S} s)")

    g.qmp.execute("device_add", **adapter.device_arguments())
    g.must("udevadm settle --timeout=30")
    g.must(f"wait_for {by_id} 30")
    log(f"adapter plugged back: {g.must(f'readlink -f {by_id}')[0]}")
    check_ok(g, "COM3", 0x0097)
    check(not failures, "; ".join(failures) + f"\n{result.describe()}")
    g.power_off()


def scenario_usb_twins(s):
    adapters = [Adapter(0, ADAPTER_SERIAL), Adapter(1, ADAPTER_SERIAL)]
    statuses = [0x0005, 0x0300]
    g = usb_guest(s, adapters, statuses)
    names = by_id_names(g)
    check(len(names) == 1, f"two adapters with one serial number, yet the by-id names {names}")
    mapped = g.run("brovik-line map COM3 /dev/ttyUSB0")
    log(f"map COM3 /dev/ttyUSB0: {mapped.describe()}")
    check(mapped.code == 0, f"map COM3 /dev/ttyUSB0: {mapped.describe()}")
    check(any("not unique" in line for line in mapped.err),
          f"map does not warn that the by-id name is not unique: {mapped.describe()}")
    entry = g.must("readlink /root/.config/brovik/ports/COM3")[0]
    check(entry.startswith("/dev/serial/by-path/"), f"COM3 was mapped to {entry}, not by path")
    check(any(entry in line and "by-path" in line for line in mapped.out),
          f"map does not say that it maps the by-path name: {mapped.describe()}")
    check(g.must(f"readlink -f {entry}") == ["/dev/ttyUSB0"], f"{entry} is not ttyUSB0")
    socket_port = int(re.search(r"-usb-\d+:(\d+)", entry).group(1))
    mine = next(a for a in adapters if a.port == socket_port)
    status = statuses[adapters.index(mine)]
    check_ok(g, "COM3", status)

    # Two more entries by hand: COM4 to the same adapter, COM5 to the shared by-id name.
    g.must("ln -s /dev/ttyUSB0 /root/.config/brovik/ports/COM4")
    g.must(f"ln -s {names[0]} /root/.config/brovik/ports/COM5")
    ports = g.run("brovik-line ports")
    log(f"ports: {ports.describe()}")
    flagged = [line for line in ports.out if "COM3" in line and "COM4" in line]
    check(flagged and "/dev/ttyUSB0" in flagged[0],
          f"ports does not flag COM3 and COM4 as leading to one device: {ports.describe()}")
    check(any(ADAPTER_SERIAL in line and "same serial number" in line for line in ports.out),
          f"ports does not say that two adapters share a serial number: {ports.describe()}")

    # The other adapter pulled: the by-path name still leads to this line.
    other = adapters[1 - adapters.index(mine)]
    g.qmp.execute("device_del", id=other.id)
    g.qmp.wait_event("DEVICE_DELETED", 30.0, device=other.id)
    g.must("udevadm settle --timeout=30")
    check_ok(g, "COM3", status)
    g.power_off()


def acm_sim(g):
    """dez-sim in the emulated PC at the gadget end of the CDC ACM line, started and
    serving; its trace in /tmp/acm-sim.log there."""
    g.background(f"dez-sim --device /dev/ttyGS0 --delay 5 --pace --status {status_option(ACM_STATUS)} "
                 ">/tmp/acm-sim.log 2>&1")
    began = time.monotonic()
    while g.run("grep -q ', status word ' /tmp/acm-sim.log").code != 0:
        waited = time.monotonic() - began
        if waited > COMMAND_TIMEOUT_S or (waited > 2.0 and g.run("pidof dez-sim").code != 0):
            raise Failure("dez-sim did not start on /dev/ttyGS0: " +
                          " ".join(g.run("cat /tmp/acm-sim.log").out))
        time.sleep(0.2)


def acm_polls(g):
    """How many polls have reached the simulator in the emulated PC."""
    return int(g.run("grep -c ' <- .*  poll #' /tmp/acm-sim.log").out[0])


def scenario_usb_acm(s):
    """A USB CDC ACM port: a serial gadget on the kernel's dummy controller, whose host side
    cdc_acm makes /dev/ttyACM0, with dez-sim at the gadget end in the emulated PC. Its
    name and its unplugging through the kernel's real drivers; the timing through the
    dummy controller is the emulated PC's own and is not judged."""
    g = s.boot().wait_ready()
    began = time.monotonic()
    g.must("start_udev")
    g.must(f"make_acm_gadget {ACM_IDS[1]} {ACM_MANUFACTURER} {ACM_PRODUCT} {ACM_SERIAL}")
    g.must("wait_for /dev/ttyGS0 30 && wait_for /dev/ttyACM0 30")
    g.must("wait_for_serial_names 1 60", timeout=90.0)
    log(f"CDC ACM gadget and udev up after {time.monotonic() - began:.1f} s")
    acm_sim(g)
    by_id = listed_and_mapped(g, "/dev/ttyACM0", ACM_IDS, ACM_SERIAL)
    result = check_ok(g, "COM3", ACM_STATUS)
    check("hold-back" not in result.text(), f"cdc_acm holds nothing back, yet the check "
          f"waits longer: {result.describe()}")

    # The gadget unbound from its controller while a check runs: the device is gone from
    # the host side as if pulled.
    polls, earlier = 50, acm_polls(g)
    tag = g.background(f"brovik-line check COM3 --polls {polls}")
    deadline = time.monotonic() + COMMAND_TIMEOUT_S
    while (before := acm_polls(g) - earlier) < 3:
        check(time.monotonic() < deadline, f"the check sent {before} polls")
        time.sleep(0.2)
    unbound_at = float(g.must("unbind_acm_gadget && now")[0])
    log(f"gadget unbound after poll {before}")
    result = g.wait(tag, timeout=90.0)
    log(f"check during the unbinding: exit code {result.code} after {result.seconds:.1f} s, "
        f"its last lines: {result.out[-2:]}")
    failures = []
    if result.code != 2:
        failures.append(f"the check of an unbound gadget is not CRITICAL: exit code "
                        f"{result.code}")
    if "disconnected" not in result.text():
        failures.append("the check does not say that the port was disconnected")
    took = result.end - unbound_at
    if took > PULLED_END_S:
        failures.append(f"the check ended {took:.1f} s after the unbinding, not at once (at "
                        f"most {PULLED_END_S} s)")

    # Bound again: the host side finds the device anew, the next check is OK.
    g.must("bind_acm_gadget")
    g.must(f"udevadm settle --timeout=30 && wait_for {by_id} 30")
    if g.run("pidof dez-sim").code != 0:  # it ends when its gadget end hangs up
        acm_sim(g)
    log(f"gadget bound again: {g.must(f'readlink -f {by_id}')[0]}")
    check_ok(g, "COM3", ACM_STATUS)
    check(not failures, "; ".join(failures) + f"\n{result.describe()}")
    g.power_off()


SCENARIOS = {
    "fifo_sweep": scenario_fifo_sweep,
    "fifo_late": scenario_fifo_late,
    "settings_stuck": scenario_settings_stuck,
    "usb_found": scenario_usb_found,
    "usb_pulled": scenario_usb_pulled,
    "usb_twins": scenario_usb_twins,
    "no_uart": scenario_no_uart,
    "usb_acm": scenario_usb_acm,
}


def shell(s):
    """The emulated PC on this terminal, with the simulator at the far end of ttyS1 and
    of one adapter."""
    adapter = Adapter(0, ADAPTER_SERIAL)
    print("The emulated PC starts on this terminal (about 10 s). ttyS1 (COM2) and the USB "
          "adapter lead to dez-sim; start_udev, then load_usb_modules, bring up the adapter; "
          "'poweroff -f' ends it.", flush=True)
    g = Guest(s.work, s.kernel, s.initramfs, [adapter], shell=True)
    s.guests.append(g)
    g.ptys = {c["label"]: c["filename"].removeprefix("pty:")
              for c in g.qmp.execute("query-chardev") if c["filename"].startswith("pty:")}
    s.sim(g, "line", "line", "--status", "0x0097", "--delay", "5", "--pace")
    s.sim(g, adapter.chardev, adapter.id, "--status", "0x0005", "--delay", "5", "--pace")
    g.power_off()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brovik-line", required=True, help="the brovik-line program")
    parser.add_argument("--sim", required=True, help="the dez-sim program")
    parser.add_argument("--artefacts", default=os.path.join(tempfile.gettempdir(), "brovik-rig"),
                        help="where each scenario keeps its console log and traces")
    parser.add_argument("scenario", choices=[*SCENARIOS, "shell"])
    args = parser.parse_args()
    # The programs' messages in English, as the rig reads them, whatever the host's locale
    # (LANGUAGE would pick a catalog even in C.UTF-8).
    os.environ["LC_ALL"] = "C"
    os.environ.pop("LANGUAGE", None)
    began = time.monotonic()
    session = None
    try:
        session = Session(args)
        if args.scenario == "shell":
            shell(session)
            return 0
        SCENARIOS[args.scenario](session)
    except Failure as e:
        log(f"FAILED: {e}")
        if session:
            log(f"console logs and traces: {session.work}")
        return 1
    except Skipped as e:
        log(f"SKIPPED: {e}")
        return SKIPPED_EXIT
    finally:
        if session:
            session.close()
    log(f"{args.scenario} passed in {time.monotonic() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
