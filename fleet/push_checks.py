"""The checks and figures of push and TLS in a run: no sample lost over a
pushed player's link outage, every door refuses whoever lacks a credential,
and what pushing costs on a player and on its link beside a pull.
"""

import gzip
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse

import credentials
import faults
from fleet import HERE, HUB_IP, NODE_EXPORTER_PORT, SCRAPE_INTERVAL, instance_of, player_ip
from dmpfake import namespace

ROGUE_PORT = 8443
# How long the rogue server is given: several scrapes and write attempts.
ROGUE_WAIT = 4 * SCRAPE_INTERVAL
CLK_TCK = os.sysconf("SC_CLK_TCK")
# How long the buffer may take to drain once a sample taken after the
# outage has arrived: a few rounds of vmagent's retries.
DRAIN = 120


def export(fleet, selector, start, end):
    """The timestamps (s) of the samples of selector's series between start
    and end, from VictoriaMetrics."""
    text = fleet.get(fleet.vm_url() + "/api/v1/export?" + urllib.parse.urlencode(
        {"match[]": selector, "start": f"{start:.3f}", "end": f"{end:.3f}"})).decode()
    return sorted(t / 1000 for line in text.splitlines() for t in json.loads(line)["timestamps"])


def outage(fleet, fault_plan, timeout):
    """(line, problems, buffer bytes): waits until the link-cut player's
    link is back and its buffer has drained, then counts the samples of its
    up series taken while the link was down."""
    index = next(i for i, kinds in fault_plan.items() if "link-cut" in kinds)
    selector = f'up{{job="node",instance="{instance_of(index)}"}}'
    deadline = time.monotonic() + timeout
    while "link-restored" not in fleet.applied(index):
        if time.monotonic() > deadline:
            return "", [f"the link of {instance_of(index)} never came back"], None
        time.sleep(2)
    applied = fleet.applied(index)
    cut, back = applied["link-cut"], applied["link-restored"]
    want = int((back - cut) // SCRAPE_INTERVAL)
    # vmagent sends the buffer's blocks over several connections at once, so
    # a newer block can land before an older one: the count is complete once
    # it stops missing any, or never.
    settle = None
    while True:
        taken = export(fleet, selector, cut, back)
        around = export(fleet, selector, cut - 2 * SCRAPE_INTERVAL, back + 2 * SCRAPE_INTERVAL)
        gap = max(b - a for a, b in zip(around, around[1:])) if len(around) > 1 else None
        complete = len(taken) >= want and gap is not None and gap <= 1.5 * SCRAPE_INTERVAL
        if settle is None and export(fleet, selector, back + SCRAPE_INTERVAL, time.time()):
            settle = time.monotonic() + DRAIN
        if complete or (settle is not None and time.monotonic() > settle) \
                or time.monotonic() > deadline:
            break
        time.sleep(2)
    line = (f"{instance_of(index)} down {back - cut:.0f} s: {len(taken)} samples of its up "
            f"series in VictoriaMetrics, {want} expected at one per {SCRAPE_INTERVAL} s; "
            + ("no samples around it" if gap is None else f"longest gap {gap:.1f} s"))
    problems = []
    if not complete:
        problems.append(f"samples lost over the outage: {line}")
    return line, problems, applied.get("buffer_bytes")


def status(answer):
    return str(answer[0])


def refusals(fleet, pulled, pushed):
    """(rows, problems): each refusal with its expected and actual answer.
    pulled, pushed: healthy players of each kind."""
    creds = fleet.creds
    wrong = (credentials.NODE_EXPORTER_USER, creds.password("wrong"))
    page = fleet.player_url(pulled)
    checks = [
        ("scrape without credentials", {"401"}, lambda: status(fleet.request(page))),
        ("scrape with a wrong password", {"401"}, lambda: status(fleet.request(page, wrong))),
        ("scrape over plain HTTP", {"400", "refused"},
         lambda: plain_http(f"{player_ip(pulled)}:{NODE_EXPORTER_PORT}")),
        ("remote write without credential", {"401"},
         lambda: status(fleet.request(fleet.vmauth_url() + "/api/v1/write", data=b""))),
        ("query without credential", {"401"},
         lambda: status(fleet.request(fleet.vmauth_url() + "/api/v1/query?query=up"))),
        ("vmagent to a server of another CA", {"nothing sent"}, lambda: rogue(fleet, pushed)),
    ]
    rows, problems = [], []
    for name, want, check in checks:
        got = check()
        rows.append((name, " or ".join(sorted(want)), got))
        if got not in want:
            problems.append(f"{name}: {got}, not {' or '.join(sorted(want))}")
    return rows, problems


def plain_http(address):
    """The answer to a plain HTTP request: its status, or "refused"."""
    conn = http.client.HTTPConnection(address, timeout=10)
    try:
        conn.request("GET", "/metrics")
        return str(conn.getresponse().status)
    except OSError:
        return "refused"
    finally:
        conn.close()


def rogue(fleet, index):
    """What a second vmagent on pushed player index, pointed at a server
    whose certificate the fleet's CA did not sign, sent to it: "nothing
    sent" once it tried, at least once, and sent no request."""
    counts_file = os.path.join(fleet.dir, "rogue.json")
    fleet.spawn([sys.executable, os.path.join(HERE, "rogue.py"), HUB_IP, str(ROGUE_PORT),
                 fleet.creds.rogue_cert(), fleet.creds.rogue_key(), counts_file], log="rogue.log")
    home = fleet.player_home(index)
    command = fleet.vmagent_command(home, "/mnt" + home[len(fleet.dir):], faults.hostname(index),
                                    url=f"https://{HUB_IP}:{ROGUE_PORT}/api/v1/write",
                                    variant="-rogue")
    os.makedirs(os.path.join(home, "buffer-rogue"), mode=0o700)
    pid = namespace.first_child(next(p for i, p, h in fleet.players if i == index).pid)
    agent = fleet.spawn(["nsenter", f"--target={pid}", "--mount", "--net", "--pid", "--"]
                        + command["argv"], env=dict(command["env"], PATH="/usr/bin:/bin"),
                        log="vmagent-rogue.log")
    time.sleep(ROGUE_WAIT)
    os.killpg(agent.pid, 9)
    try:
        with open(counts_file) as f:
            counts = json.load(f)
    except FileNotFoundError:
        counts = {"connections": 0, "requests": 0}
    if counts["connections"] == 0:
        return "never tried"
    return "nothing sent" if counts["requests"] == 0 else f"{counts['requests']} requests sent"


class Usage:
    """CPU and link counters of a few players, between two snapshots."""

    def __init__(self, fleet, players):
        self.fleet = fleet
        self.players = players
        self.start = self.snapshot()

    def snapshot(self):
        fleet = self.fleet
        cpu = {}
        for i in self.players:
            for comm, pids in fleet.player_pids(i).items():
                if comm in ("dmp-agent", "vmagent"):
                    cpu[(i, comm)] = sum(cpu_seconds(p) for p in pids)
        return time.time(), cpu, {i: link_bytes(fleet, i) for i in self.players}

    def figures(self):
        """{"cpu": {comm: mean CPU share}, "per_sample": {"push" or "pull":
        bytes on the links per sample taken}} since the start."""
        t1, cpu1, link1 = self.snapshot()
        t0, cpu0, link0 = self.start
        shares = {}
        for (i, comm), seconds in cpu1.items():
            if (i, comm) in cpu0:
                shares.setdefault(comm, []).append((seconds - cpu0[(i, comm)]) / (t1 - t0))
        totals = {}
        for i in self.players:
            kind = totals.setdefault("push" if i in self.fleet.pushed else "pull", [0, 0])
            kind[0] += link1[i] - link0[i]
            kind[1] += samples_over(self.fleet, i, t1 - t0)
        return {"cpu": {comm: sum(v) / len(v) for comm, v in shares.items()},
                "per_sample": {k: octets / n for k, (octets, n) in totals.items() if n}}


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return 0.0


def link_bytes(fleet, index):
    """Bytes both ways on player index's link, counted at the far end of its
    veth pair (on the hub, or on the router for a pushed player)."""
    script = f"ip -j -s link show vp{index}"
    out = (fleet.in_router(script) if index in fleet.pushed
           else subprocess.run(["sh", "-c", script], check=True, capture_output=True,
                               text=True).stdout)
    stats = json.loads(out)[0]["stats64"]
    return stats["rx"]["bytes"] + stats["tx"]["bytes"]


def samples_over(fleet, index, seconds):
    """The samples player index's scrapes took over the last seconds."""
    shard = faults.PUSHED if index in fleet.pushed else None
    expr = f'sum_over_time(scrape_samples_scraped{{instance="{instance_of(index)}"}}[{int(seconds)}s])'
    return sum(float(r["value"][1]) for r in fleet.query(expr, shard=shard))


def scrape_page(fleet, index):
    """(gzip bytes, samples) of a pulled player's page, fetched as
    Prometheus fetches it."""
    body = fleet.get(fleet.player_url(index), headers={"Accept-Encoding": "gzip"})
    text = gzip.decompress(body).decode()
    return len(body), sum(1 for line in text.splitlines() if line and not line.startswith("#"))
