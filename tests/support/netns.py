"""Runs a test script again inside a network namespace of its own, with only
a loopback, so that the servers it starts never touch the machine's network.

    import netns
    if __name__ == "__main__":
        netns.enter(["victoria-metrics"])
        unittest.main()
"""

import os
import shutil
import subprocess
import sys

INSIDE = "DMP_TEST_NETNS"


def enter(programs):
    """Inside the namespace: brings its loopback up. Outside: runs the script
    again inside a new one and exits with its status. Exits at once if one
    of the programs the script starts is missing."""
    for program in [*programs, "unshare", "ip"]:
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing: scripts/install-deps.sh test installs it")
    if os.environ.get(INSIDE):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    env = {**os.environ, INSIDE: "1"}
    sys.exit(subprocess.run(unshare + [sys.executable, *sys.argv], env=env).returncode)
