"""`make demo`: a small fleet left running for a newcomer to look at, with
links that work with Debian's packages. Debian's Prometheus serves only the
classic pages (/classic/alerts, /classic/graph) and Debian's Alertmanager no
web application at all, so Alertmanager is shown through its API and amtool.
"""

import contextlib
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from fleet import HERE, faults
from fleet.layout import instance_of
from fleet.logs import log
from fleet.network import in_namespace

# Something to see: two players lose something.
DEMO_FAULTS = {1: ["tunnel-down"], 2: ["displays-missing"]}
GRAPHED = "dmp_ssh_tunnel_status"


def links(ports):
    """[(what, URL)] as seen from the machine, through the forwarder."""
    prometheus, alertmanager = (f"http://127.0.0.1:{p}" for p in ports)
    graph = urllib.parse.urlencode({"g0.expr": GRAPHED, "g0.tab": "0", "g0.range_input": "15m"})
    return [("Prometheus, the alerts", f"{prometheus}/classic/alerts"),
            (f"Prometheus, a graph of {GRAPHED}", f"{prometheus}/classic/graph?{graph}"),
            ("Alertmanager, its alerts (JSON)", f"{alertmanager}/api/v2/alerts")]


def amtool_commands(ports):
    url = f"--alertmanager.url=http://127.0.0.1:{ports[1]}"
    return [["amtool", url, "alert", "query"],
            ["amtool", url, "alert", "query", "-o", "extended", "alertname=DmpSshTunnelDown"]]


def unanswered(host_net, ports):
    """What the machine's shell cannot open of what the demo prints: every
    link by an HTTP request, every amtool command by running it."""
    def work():
        problems = []
        for what, url in links(ports):
            try:
                with urllib.request.urlopen(url, timeout=30) as reply:
                    reply.read()
            except OSError as e:
                problems.append(f"{url}: {e}")
        for command in amtool_commands(ports):
            done = subprocess.run(command, capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                problems.append(f"{' '.join(command)}: {done.stderr.strip()}")
        return problems

    return in_namespace(f"/proc/self/fd/{host_net}", work)


@contextlib.contextmanager
def own_foreground_group():
    """Ctrl-C sends SIGINT to the terminal's whole foreground process group:
    to this process and to make, which runs it. make, interrupted, fails
    ("Error 130") however this process ends. So while the demo runs it is
    the foreground group of its terminal alone: Ctrl-C reaches it only, it
    stops the fleet, hands the terminal back to make's group and ends with
    status 0, and make with it. Without a terminal, or in the background,
    nothing changes."""
    try:
        tty = os.open("/dev/tty", os.O_RDWR)
    except OSError:
        yield
        return
    try:
        previous = os.getpgrp()
        if os.tcgetpgrp(tty) != previous:
            yield
            return
        os.setpgid(0, 0)
        hand_terminal(tty, os.getpgrp())
        try:
            yield
        finally:
            hand_terminal(tty, previous)
    finally:
        os.close(tty)


def hand_terminal(tty, group):
    """Makes group the terminal's foreground group; a process of a background
    group may, with SIGTTOU ignored."""
    old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(tty, group)
    finally:
        signal.signal(signal.SIGTTOU, old)


def start_forwarder(fleet, ports):
    """Prometheus and Alertmanager on 127.0.0.1 of the machine."""
    central = fleet.central
    routes = [f"{local}:{server.address}"
              for local, server in zip(ports, (central.prometheus[0], central.alertmanagers[0]))]
    network = fleet.network
    forwarder = fleet.processes.spawn(["nsenter", f"--net=/proc/{os.getpid()}/fd/{network.host_net}",
                                       sys.executable, os.path.join(HERE, "forward.py"),
                                       f"/proc/{network.hub.pid}/ns/net"] + routes, log="forward.log")
    time.sleep(1)
    if forwarder.poll() is not None:
        with open(os.path.join(fleet.dir, "forward.log")) as f:
            raise RuntimeError(f"cannot forward 127.0.0.1:{ports}: {f.read().strip()[-300:]}")


def print_families(fleet, index):
    host = instance_of(index)
    print(f"\nThe dmp_ families of {host} as Prometheus has them:")
    for r in sorted(fleet.queries.query('{__name__=~"dmp_.+", instance="%s"}' % host),
                    key=lambda r: sorted(r["metric"].items())):
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(r["metric"].items())
                          if k not in ("instance", "job", "__name__"))
        print(f"  {r['metric']['__name__']}{'{' + labels + '}' if labels else ''} {r['value'][1]}")


def run(fleet, ports, active_alerts):
    """Injects the demo's faults, waits for their alerts, checks that every
    link answers, prints them and runs until interrupted."""
    start_forwarder(fleet, ports)
    print_families(fleet, 0)
    for index, kinds in DEMO_FAULTS.items():
        fleet.players.inject(index, kinds)
    expected = faults.expected_alerts(DEMO_FAULTS, instance_of)
    log(f"faults injected: {', '.join(f'{k} on {instance_of(i)}' for i, ks in DEMO_FAULTS.items() for k in ks)}"
        "; their alerts fire in about two minutes")
    deadline = time.monotonic() + 300
    while not set(expected) <= set(active_alerts()) and time.monotonic() < deadline:
        time.sleep(2)
    print("\nFiring alerts:")
    for name, instance in sorted(active_alerts(), key=str) or [("none", "")]:
        print(f"  {name} {instance or ''}")
    problems = unanswered(fleet.network.host_net, ports)
    if problems:
        raise RuntimeError("the demo's links do not answer: " + "; ".join(problems))
    print("\nOpen in a browser:")
    for what, url in links(ports):
        print(f"  {what}: {url}")
    print("Or ask Alertmanager from the shell:")
    for command in amtool_commands(ports):
        print("  " + " ".join(command))
    print(f"\nPlayers' files under {fleet.dir}/players.\n"
          "Ready: every link above answered. Ctrl-C stops everything.", flush=True)
    while True:
        time.sleep(3600)
