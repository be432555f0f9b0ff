"""A private player for one process tree: new mount, UTS, network and pid
namespaces with their own /proc, a tree of the run's own mounted over /opt,
/home and /tmp, a host name of its own and only the loopback interface up.
The agent's fixed paths land in that tree, and nothing on the machine is
touched.
"""

import os
import shlex
import time

TOPS = ("opt", "home", "tmp")
# --kill-child: the namespace's first process dies with unshare, and with it
# every process of the namespace.
UNSHARE = ["unshare", "--mount", "--uts", "--net", "--pid", "--mount-proc", "--kill-child"]


def make_tree(fs):
    """The directories that stand for /opt, /home and /tmp, below fs."""
    for top in TOPS:
        os.makedirs(os.path.join(fs, top), exist_ok=True)
    os.chmod(os.path.join(fs, "tmp"), 0o1777)


def command(fs, hostname, lines, mounts=()):
    """The command that runs the shell lines inside a private player whose
    /opt, /home and /tmp are those below fs. mounts: more (source, target)
    bind mounts, made first, while the machine's /tmp is still in view."""
    q = shlex.quote
    binds = list(mounts) + [(os.path.join(fs, top), "/" + top) for top in TOPS]
    script = (["set -e"]
              + [f"mount --bind {q(source)} {q(target)}" for source, target in binds]
              + [f"printf %s {q(hostname)} >/proc/sys/kernel/hostname", "ip link set lo up"]
              + list(lines))
    return UNSHARE + ["sh", "-c", "\n".join(line for line in script if line)]


def first_child(pid, program=None, timeout=10):
    """The first child of process pid (of unshare: the namespace's first
    process, as the machine numbers it), once it runs program (the name of
    its executable) when one is given."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if children and (program is None
                         or os.path.basename(os.readlink(f"/proc/{children[0]}/exe")) == program):
            return int(children[0])
        time.sleep(0.02)
    raise RuntimeError(f"process {pid} has no child" + (f" running {program}" if program else ""))
