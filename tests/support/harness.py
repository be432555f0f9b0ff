"""Runs the real dmp-agent inside private namespaces.

Each Agent is a private player of its own (dmpfake.namespace): a fixture
tree mounted over /opt, /home and /tmp, a host name, a network with only the
loopback interface and a pid namespace. The agent's fixed paths therefore
land in the test's fixtures, and nothing on the machine is touched. A shell
snippet can run inside the namespaces before the agent starts, to start a
fake peer.

With --root DIR the agent runs chrooted into DIR, another system's root or
one that holds nothing, which it sees read-only with the fixtures, /proc,
/dev/kmsg and the agent's own directory (as /mnt) mounted in; the peers
still run from this machine's root.
"""

import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import dmpfake
from dmpfake import control_port, namespace, player_files, text_format

PYTHON = "/usr/bin/python3"
DEFAULT_METRICS = player_files.METRICS
# The date and time that begin every log line.
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

_agent_binary = None
_root = None


def parse_args(argv=None):
    """Takes --agent PATH and --root DIR off the command line, leaves the
    rest to unittest."""
    global _agent_binary, _root
    argv = list(sys.argv if argv is None else argv)
    if "--agent" in argv:
        i = argv.index("--agent")
        _agent_binary = os.path.abspath(argv[i + 1])
        del argv[i : i + 2]
    if "--root" in argv:
        i = argv.index("--root")
        _root = os.path.abspath(argv[i + 1])
        del argv[i : i + 2]
    if _agent_binary is None:
        here = os.path.dirname(os.path.abspath(__file__))
        _agent_binary = os.path.join(here, "..", "..", "build", "dmp-agent")
    return argv


def agent_binary():
    if _agent_binary is None:
        parse_args([])
    return _agent_binary


class Agent:
    """One agent run. Fixture paths are given as the agent sees them."""

    def __init__(self, hostname="player-1", args=(), before="", umask=None, cwd="/opt",
                 binary=None):
        self.hostname = hostname
        self.args = list(args)
        self.before = before
        self.umask = umask
        self.cwd = cwd
        # Outside /tmp, which is mounted over inside the namespace.
        self.root = tempfile.mkdtemp(prefix="dmp-e2e-", dir="/var/tmp")
        self.fs = os.path.join(self.root, "fs")
        namespace.make_tree(self.fs)
        self.mkdir(os.path.dirname(DEFAULT_METRICS))
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        # A private copy: stable while the build tree is rebuilt, and
        # reachable whatever the namespace mounts over.
        self.agent = self.copy_in(binary or agent_binary(), "dmp-agent")
        self.new_root = ""  # where the agent's root is seen from outside, with --root
        self.proc = None
        self.started = None
        self._stderr = os.path.join(self.root, "stderr")

    # Fixtures -----------------------------------------------------------
    def path(self, inside):
        """The outside path of a path as the agent sees it."""
        return os.path.join(self.fs, inside.lstrip("/"))

    def mkdir(self, inside, mode=None):
        p = self.path(inside)
        os.makedirs(p, exist_ok=True)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def write(self, inside, content, mode=None):
        p = self.path(inside)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def copy_in(self, source, name=None):
        """Copies a file (a fake peer, a binary) where the namespace can run it."""
        dest = os.path.join(self.bin, name or os.path.basename(source))
        shutil.copy2(source, dest)
        return dest

    # Running ------------------------------------------------------------
    def start(self):
        q = shlex.quote
        q = shlex.quote
        command = [self.agent] + self.args
        mounts = []
        lines = []
        if _root is not None:
            # Bound before /tmp is mounted over: the root may lie under /tmp.
            new_root = self.new_root = os.path.join(self.root, "new-root")
            os.makedirs(new_root)
            mounts.append((_root, new_root))
            lines.append(f"mount -o remount,bind,ro {q(new_root)}")
            command = ["unshare", f"--root={new_root}", f"--wd={self.cwd}",
                       "/mnt/" + os.path.basename(self.agent)] + self.args
        lines += [self.before, f"cd {q(self.cwd)}"]
        if _root is not None:
            r = lambda inside: q(new_root + inside)
            lines += [f"mount --bind {q(self.path(top))} {r(top)}" for top in ("/opt", "/home", "/tmp")]
            lines += [
                f"mount --bind {q(self.bin)} {r('/mnt')}",
                f"mount -t proc proc {r('/proc')}",
                f"mount -t tmpfs -o size=64k tmpfs {r('/dev')}",
                f"touch {r('/dev/kmsg')}",
                f"mount --bind /dev/kmsg {r('/dev/kmsg')}",
            ]
        if self.umask is not None:
            lines.append(f"umask {self.umask:03o}")
        lines.append("exec " + " ".join(q(w) for w in command))
        self.stderr_file = open(self._stderr, "wb")
        self.proc = subprocess.Popen(
            namespace.command(self.fs, self.hostname, lines, mounts),
            stdin=subprocess.DEVNULL, stdout=self.stderr_file, stderr=self.stderr_file)
        self.started = time.monotonic()
        return self

    def elapsed(self):
        return time.monotonic() - self.started

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)

    def stderr(self):
        with open(self._stderr, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """stderr lines with the date and time (and source position) cut off."""
        out = []
        for line in self.stderr().splitlines():
            m = re.match(STAMP + r"(?:[\w.-]+\.cpp:\d+: )?(.*)$", line)
            out.append(m.group(1) if m else line)
        return out

    def pid(self, timeout=10):
        """The agent's pid as seen from outside: the one child of unshare."""
        try:
            return namespace.first_child(self.proc.pid, "dmp-agent", timeout)
        except RuntimeError:
            raise AssertionError("the agent did not start") from None

    def wait_open(self, inside, timeout=20):
        """Waits until the agent holds a file open (so that appending to it is followed)."""
        pid = self.pid()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == self.new_root + inside:
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError(f"the agent never opened {inside}; stderr:\n{self.stderr()}")

    def append(self, inside, text):
        with open(self.path(inside), "a") as f:
            f.write(text)

    def wait_for(self, inside, timeout=50):
        """Waits for a file to appear; returns its outside path or None."""
        p = self.path(inside)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(p):
                return p
            time.sleep(0.2)
        return None

    def metrics(self, inside=DEFAULT_METRICS, timeout=50):
        """The metrics file's text once it exists (the first write comes 30 s after start)."""
        p = self.wait_for(inside, timeout)
        if p is None:
            raise AssertionError(f"no metrics file {inside} after {timeout} s; stderr:\n{self.stderr()}")
        with open(p) as f:
            return f.read()

    def metrics_after(self, seconds, inside=DEFAULT_METRICS):
        """The metrics file as it stands once the agent has run for seconds."""
        time.sleep(max(0, seconds - self.elapsed()))
        return self.metrics(inside, timeout=5)

    def metrics_settled(self, seconds, limit=200, inside=DEFAULT_METRICS):
        """The metrics file once the agent has run for seconds and its next
        write left it unchanged, or as it stands at limit seconds: on a busy
        machine a monitor's first pass can come after the write that would
        have shown it, and a test must not turn that delay into a failure."""
        text = self.metrics_after(seconds, inside)
        p = self.path(inside)
        while self.elapsed() < limit:
            # Every write renames a new file over the old one.
            written = (os.stat(p).st_ino, os.stat(p).st_mtime_ns)
            while self.elapsed() < limit and (os.stat(p).st_ino, os.stat(p).st_mtime_ns) == written:
                time.sleep(0.5)
            newer = self.metrics(inside, timeout=5)
            if newer == text:
                break
            text = newer
        return text

    def stop(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.stderr_file.close()
        subprocess.run(["rm", "-rf", self.root], check=False)


class AgentGroup(unittest.TestCase):
    """Agents made by make_agents() and started together, so that their
    30-second waits overlap; they are stopped after the class's tests."""

    agents = {}

    @classmethod
    def make_agents(cls):
        """Returns {name: Agent}, fixtures in place, not yet started."""
        raise NotImplementedError

    @classmethod
    def started(cls):
        """Runs once every agent has started, to feed them."""

    @classmethod
    def setUpClass(cls):
        cls.agents = cls.make_agents()
        try:
            for a in cls.agents.values():
                a.start()
            cls.started()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for a in cls.agents.values():
            a.stop()


class SecondFileGroup(AgentGroup):
    """An AgentGroup whose tests read the second metrics file of each agent:
    the writer's first tick comes just before the first passes of the
    monitors that wait one period, so their results show only in the second."""

    files = {}

    @classmethod
    def started(cls):
        cls.files = {name: a.metrics_after(65) for name, a in cls.agents.items()}

    def test_files_pass_promtool(self):
        for name, text in self.files.items():
            with self.subTest(name):
                promtool_check(self, text)


def with_player(agent, script=control_port.PLAYER_SCRIPT):
    """Starts the fake control port (dmpfake.control_port) on 127.0.0.1:7185
    inside the agent's namespace before the agent. script: {"command;":
    {"reply": text, "then": "close" | "wait" | "silent"}}; what each
    connection sent is logged at agent.received_path."""
    dmpfake.copy_into(agent.bin)
    script_path = os.path.join(agent.root, "player-script.json")
    with open(script_path, "w") as f:
        json.dump(script, f)
    agent.received_path = os.path.join(agent.root, "player-received")
    ready = os.path.join(agent.root, "player-ready")
    q = shlex.quote
    agent.before += (
        f"\nPYTHONPATH={q(agent.bin)} {PYTHON} -m dmpfake.control_port --script {q(script_path)}"
        f" --received {q(agent.received_path)} --ready {q(ready)} &\n"
        f"while [ ! -e {q(ready)} ]; do sleep 0.05; done")
    return agent


def xvfb(geometry, auth=None):
    """A shell line that starts the real Xvfb as display :0 in the background."""
    words = ["/usr/bin/Xvfb", ":0", "-screen", "0", geometry, "-nolisten", "tcp"]
    if auth:
        words += ["-auth", auth]
    return " ".join(shlex.quote(w) for w in words) + " >/dev/null 2>&1 &"


def promtool_check(testcase, text):
    """Asserts that promtool accepts a metrics file's text."""
    r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                       capture_output=True)
    out = (r.stdout + r.stderr).decode()
    # promtool exits 3 for lint problems alone; the only one the agent's
    # fixed names give is a counter without the _total suffix.
    problems = [l for l in out.splitlines()
                if l and not l.endswith('counter metrics should have "_total" suffix')]
    testcase.assertIn(r.returncode, (0, 3), out + "\n" + text)
    testcase.assertEqual(problems, [], text)


def checked_metrics(testcase, agent, inside=DEFAULT_METRICS):
    """The agent's metrics file once written, after asserting that promtool
    accepts it."""
    text = agent.metrics(inside)
    promtool_check(testcase, text)
    return text


def samples(text):
    """{'name{labels}': value} of a metrics file's samples."""
    return {s.series: s.value for s in text_format.samples(text)}


def family_samples(text, families):
    """The samples of the given families."""
    return {s.series: s.value for s in text_format.samples(text) if s.name in families}


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)
