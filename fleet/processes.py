"""The run's processes, and what /proc says of them.

Every process the run starts is the leader of a process group of its own,
which the run kills at the end; and each gets SIGKILL when this process
dies, so that even a run killed outright leaves nothing behind.
"""

import ctypes
import os
import signal
import subprocess

PR_SET_PDEATHSIG = 1
CLK_TCK = os.sysconf("SC_CLK_TCK")


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


class Processes:
    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.started = []  # Popen, each the leader of its own process group

    def spawn(self, argv, log=None, **kw):
        """Starts argv with its output appended to log, a path below the log
        directory, or dropped."""
        out = open(os.path.join(self.log_dir, log), "ab") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True, preexec_fn=die_with_parent, **kw)
        self.started.append(p)
        return p

    def stop(self):
        """Kills every process group, the last started first, and reaps them."""
        for p in reversed(self.started):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.started:
            p.wait()
        self.started = []


def die_with_parent():
    """The child gets SIGKILL when the run dies (and unshare --kill-child
    passes that on)."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def rss_mib(pid):
    """The resident memory of process pid; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def cpu_seconds(pid):
    """The CPU time process pid has used; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return 0.0
