"""Debian's Zabbix agent (zabbix_agentd 6.0) run by a test: in the foreground, with a
configuration, PID file and log of its own on a free local port, the project's
UserParameter file included, as its own user ("zabbix" when the tests run as root, the
caller otherwise). Asked for items with "zabbix_agentd -t" as that user and as passive
checks over 127.0.0.1 in the agent protocol. Standard library only."""

import os
import pwd
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import time

AGENT = "/usr/sbin/zabbix_agentd"
# The agent protocol's header: "ZBXD", the flags (1: the protocol), then the data's length
# (4 bytes) and a reserved length (4 bytes), little-endian.
HEADER = b"ZBXD\x01"
# The agent's time-out of a command, as the README asks it to be set (30 s, the most).
AGENT_TIMEOUT_S = 30
# What the agent answers for an item it refuses.
NOT_SUPPORTED = "ZBX_NOTSUPPORTED"
# The wait for the agent to listen, and for an answer (above the agent's own time-out).
START_TIMEOUT_S = 30
ANSWER_TIMEOUT_S = AGENT_TIMEOUT_S + 15


def agent_user():
    """(uid, gid, name) of the user the agent runs as."""
    pw = pwd.getpwnam("zabbix") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    return pw.pw_uid, pw.pw_gid, pw.pw_name


def free_port():
    """A local port that nothing listens on, in the agent's range (1024 to 32767, below
    the kernel's ephemeral ports, which the agent does not take)."""
    for _ in range(200):
        port = random.randint(20000, 32767)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free local port for the agent")


def as_user(uid, gid):
    """A preexec_fn that makes the child the user, with only its own group."""
    def drop():
        if os.geteuid() == 0:
            os.setgroups([gid])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
    return drop


class Agent:
    """One agent in a folder of its own: bin/ (the programs its commands run),
    zabbix_agentd.conf.d/ (the UserParameter file, copied there as the README says),
    home/ (the HOME it runs with, where it has no port map)."""

    def __init__(self, programs, user_parameters, lang, prefix="brovik-zabbix-"):
        self.uid, self.gid, self.user = agent_user()
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        self.confd = os.path.join(self.root, "zabbix_agentd.conf.d")
        home = os.path.join(self.root, "home")
        for folder in (self.bin, self.confd, home):
            os.makedirs(folder)
        for program in programs:
            shutil.copy2(program, self.bin)
        shutil.copy2(user_parameters, self.confd)
        self.port = free_port()
        self.conf = os.path.join(self.root, "zabbix_agentd.conf")
        self.log = os.path.join(self.root, "zabbix_agentd.log")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f"PidFile={os.path.join(self.root, 'zabbix_agentd.pid')}\n"
                    f"LogType=file\nLogFile={self.log}\nLogFileSize=0\nDebugLevel=3\n"
                    f"Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort={self.port}\n"
                    "StartAgents=2\nServerActive=\nHostname=brovik-test\n"
                    f"Timeout={AGENT_TIMEOUT_S}\n"
                    f"User={self.user}\nAllowRoot=0\n"
                    f"Include={self.confd}/*.conf\n")
        # The agent's locale; where the system lacks it, built into a folder of its own.
        locpath = None
        if lang != "C" and not locale_available(lang):
            locpath = os.path.join(self.root, "locales")
            os.makedirs(locpath)
            code, charset = lang.split(".")
            subprocess.run(["localedef", "-i", code, "-f", charset,
                            os.path.join(locpath, lang)], check=True, capture_output=True)
        for where, dirs, files in os.walk(self.root):
            for name in [where] + [os.path.join(where, n) for n in dirs + files]:
                if os.geteuid() == 0:
                    os.lchown(name, self.uid, self.gid)
        # The environment of a service: no HOME of the caller's, no XDG folders.
        self.env = {"PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
                    "LANG": lang}
        if locpath:
            self.env["LOCPATH"] = locpath
        # The sanitizers' settings of a sanitizer build's run reach the programs it built.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.process = None

    def start(self):
        self.output = open(os.path.join(self.root, "zabbix_agentd.out"), "w+", encoding="utf-8")
        self.process = subprocess.Popen(
            [AGENT, "-f", "-c", self.conf], env=self.env, stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT, cwd="/")
        end = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError(f"the agent ended ({self.process.returncode}): {self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"the agent did not listen in {START_TIMEOUT_S} s: {self.log_text()}")

    def log_text(self):
        """The agent's output and log."""
        text = ""
        for name in (self.output.name if self.process else None, self.log):
            try:
                with open(name, encoding="utf-8", errors="replace") as f:
                    text += f.read()
            except (OSError, TypeError):
                pass
        return text

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.output.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def passive(self, key):
        """The value of a passive check: the agent's answer without its header; a refused
        item is "ZBX_NOTSUPPORTED" and its reason, after a NUL."""
        data = key.encode("utf-8")
        with socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_TIMEOUT_S) as s:
            s.sendall(HEADER + struct.pack("<II", len(data), 0) + data)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(HEADER) or len(answer) < 13:
            raise AssertionError(f"no agent protocol answer for {key}: {answer[:100]!r}")
        (length, _) = struct.unpack("<II", answer[5:13])
        body = answer[13:]
        if len(body) != length:
            raise AssertionError(f"{key}: the header says {length} bytes, {len(body)} came")
        return body.decode("utf-8")

    def test_item(self, key):
        """zabbix_agentd -t KEY, run as the agent's user: (the value, or None when the
        item is not supported, and the whole output)."""
        run = subprocess.run([AGENT, "-c", self.conf, "-t", key], env=self.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=ANSWER_TIMEOUT_S, preexec_fn=as_user(self.uid, self.gid),
                             cwd="/")
        out = run.stdout.rstrip("\n")
        rest = out[len(key):].lstrip() if out.startswith(key) else out
        # "KEY   [t|VALUE]": the type letter, then the value up to the last "]".
        if rest.startswith("[m|" + NOT_SUPPORTED) or not rest.startswith("[") or "|" not in rest:
            return None, run.stdout + run.stderr
        return rest[rest.index("|") + 1:-1], run.stdout + run.stderr


def locale_available(name):
    """Whether the system has the locale (ru_RU.UTF-8 is listed as ru_RU.utf8)."""
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    normal = name.replace("UTF-8", "utf8")
    return name in listed or normal in listed


def give_device(device, gid):
    """The device to the group gid, read and write for the group: the agent's user in the
    device's group, as "adduser zabbix dialout" makes it for a real port."""
    if os.geteuid() == 0:
        os.chown(device, -1, gid)
    os.chmod(device, 0o660)

