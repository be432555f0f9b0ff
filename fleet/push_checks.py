"""The checks and figures of push and TLS in a run: no sample lost over a
pushed player's link outage, every door refuses whoever lacks a credential
(the package check's refusals, dmpfake.refusals, and a vmagent that meets a
server of another CA), and what pushing costs on a player and on its link
beside a pull.
"""

import gzip
import json
import os
import sys
import time
import urllib.parse

from fleet import HERE, credentials, faults
from fleet.layout import HUB_IP, SCRAPE_INTERVAL, instance_of
from fleet.processes import cpu_seconds
from dmpfake import refusals as refusal_checks
from dmpfake import text_format

ROGUE_PORT = 8443
# How long the rogue server is given: several scrapes and write attempts.
ROGUE_WAIT = 4 * SCRAPE_INTERVAL
# How long the buffer may take to drain once a sample taken after the
# outage has arrived: a few rounds of vmagent's retries.
DRAIN = 120


def export(fleet, selector, start, end):
    """The timestamps (s) of the samples of selector's series between start
    and end, from VictoriaMetrics."""
    text = fleet.client.get(fleet.central.front_url() + "/api/v1/export?" + urllib.parse.urlencode(
        {"match[]": selector, "start": f"{start:.3f}", "end": f"{end:.3f}"})).decode()
    return sorted(t / 1000 for line in text.splitlines() for t in json.loads(line)["timestamps"])


def outage(fleet, fault_plan, timeout):
    """(line, problems, buffer bytes): waits until the link-cut player's
    link is back and its buffer has drained, then counts the samples of its
    up series taken while the link was down."""
    index = next(i for i, kinds in fault_plan.items() if "link-cut" in kinds)
    selector = f'up{{job="node",instance="{instance_of(index)}"}}'
    deadline = time.monotonic() + timeout
    while "link-restored" not in fleet.players.applied(index):
        if time.monotonic() > deadline:
            return "", [f"the link of {instance_of(index)} never came back"], None
        time.sleep(2)
    applied = fleet.players.applied(index)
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


def refusals(fleet, pulled, pushed):
    """(rows, problems): each refusal with its expected and actual answer.
    pulled, pushed: healthy players of each kind."""
    creds, tls, timeout = fleet.creds, fleet.client.tls, fleet.client.timeout
    checks = refusal_checks.node_exporter(
        refusal_checks.Door(fleet.players.url(pulled), tls, timeout=timeout),
        credentials.NODE_EXPORTER_USER, creds.password("node-exporter"), creds.password("wrong"))
    checks += refusal_checks.vmauth(
        refusal_checks.Door(fleet.central.front_url(), tls, timeout=timeout),
        creds.password("reader"), creds.password("player"), creds.password("wrong"))
    checks.append(refusal_checks.Check("vmagent to a server of another CA", {"nothing sent"},
                                       lambda: rogue(fleet, pushed)))
    return refusal_checks.run(checks)


def rogue(fleet, index):
    """What a second vmagent on pushed player index, pointed at a server
    whose certificate the fleet's CA did not sign, sent to it: "nothing
    sent" once it tried, at least once, and sent no request."""
    counts_file = os.path.join(fleet.dir, "rogue.json")
    fleet.processes.spawn([sys.executable, os.path.join(HERE, "rogue.py"), HUB_IP, str(ROGUE_PORT),
                           fleet.creds.rogue_cert(), fleet.creds.rogue_key(), counts_file],
                          log="rogue.log")
    command = fleet.players.vmagent_command(index, url=f"https://{HUB_IP}:{ROGUE_PORT}/api/v1/write",
                                            variant="-rogue")
    os.makedirs(os.path.join(fleet.players.home(index), "buffer-rogue"), mode=0o700)
    pid = fleet.players.first_pid(index)
    agent = fleet.processes.spawn(["nsenter", f"--target={pid}", "--mount", "--net", "--pid", "--"]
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
            for comm, pids in fleet.players.pids(i).items():
                if comm in ("dmp-agent", "vmagent"):
                    cpu[(i, comm)] = sum(cpu_seconds(p) for p in pids)
        return time.time(), cpu, {i: fleet.network.link_bytes(i, i in fleet.pushed)
                                  for i in self.players}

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


def samples_over(fleet, index, seconds):
    """The samples player index's scrapes took over the last seconds."""
    shard = faults.PUSHED if index in fleet.pushed else None
    expr = f'sum_over_time(scrape_samples_scraped{{instance="{instance_of(index)}"}}[{int(seconds)}s])'
    return sum(float(r["value"][1]) for r in fleet.queries.query(expr, shard=shard))


def scrape_page(fleet, index):
    """(gzip bytes, samples) of a pulled player's page, fetched as
    Prometheus fetches it."""
    body = fleet.client.get(fleet.players.url(index), headers={"Accept-Encoding": "gzip"})
    return len(body), len(text_format.samples(gzip.decompress(body).decode()))
