"""The central side of a large fleet, measured: `make fleet-central N=1000`.

A whole simulated player costs this machine about 37 MiB, so a fleet of
thousands is replayed instead: two real simulated players (an Ayuda one and a
Broadsign one) run once, their lean node_exporter pages are captured twice,
and replay.py serves them as N players, one address each, from one process
in the hub. The central servers are the fleet's own (servers.py), one of
each kind (the cost of a replica is one more of the same): Prometheus shards
(hashmod of the address) remote-writing into VictoriaMetrics on one store
host, Alertmanager, and vmalert evaluating the global rules against
VictoriaMetrics with the command line of deploy/central. Scrapes
and the shards' rules run every 30 s, the interval deploy/README.md
recommends; the rules are fleet/settings.yml's shortened ones, with the
windows that must hold two scrapes at 30 s widened (WIDER).

Each size runs until healthy and the shards' remote-write queues have
caught up, is measured over two minutes (series, samples per second, memory
and CPU of every central process, rule evaluation per group, the time from a
scrape to VictoriaMetrics), then takes faults into a few players' pages and
requires exactly their alerts. A run ends at its time limit or when the
run's processes together pass a memory limit, whichever comes first.

Usage: python3 -m fleet.central --players 1000[,3000,10000] [--shards 2] [--pages FILE]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

from fleet import REPO, faults, replay
from fleet.fault_check import check_faults, wait_healthy
from fleet.layout import NODE_EXPORTER_PORT, player_ip
from fleet.logs import log
from fleet.processes import cpu_seconds, rss_mib
from fleet.queries import pick
from fleet.rules import SETTINGS, render
from fleet.simulation import Fleet
from dmpfake import text_format

INTERVAL = 30  # seconds
# vmalert evaluates the global rules every minute, as deploy/README.md has it.
GLOBAL_INTERVAL = 60
WARM_UP = 60  # seconds of scrapes and rule rounds before the measurement at least
CAUGHT_UP = 10  # seconds a remote-write queue may be behind when the measurement starts
WINDOW = 120  # seconds the measurement lasts: four rule rounds
LAG_TIMEOUT = 60  # seconds a sample may take from a shard's scrape into VictoriaMetrics
# fleet/settings.yml is made for 10 s scrapes; at 30 s a window of 30 s can
# hold no sample, so the windows below hold two scrapes or more.
WIDER = {
    "node_exporter_down_for": "1m",
    "display_outputs_missing_for": "1m",
    "browser_not_running_for": "1m",
    "ssh_tunnel_down_for": "1m",
    "agent_file_stale_after": "2m",
    "download_queue_stuck_window": "2m",
    "version_seen_within": "2m",
}


class RunLimit(Exception):
    pass


# Capture -------------------------------------------------------------------
def capture(agent, out):
    """Runs players 0 (Ayuda) and 1 (Broadsign) of a real fleet until their
    pages show a healthy player, and writes both pages, twice, 30 s apart."""
    fleet = Fleet(2, 1, agent)
    try:
        fleet.start_hub()
        for i in range(2):
            fleet.players.start(i)
        fleet.players.connect(fleet.network)
        fleet.players.wait_ready()
        urls = {i: fleet.players.url(i) for i in range(2)}
        deadline = time.monotonic() + 300
        while not all(healthy_page(fleet.client.get(u).decode(), faults.profile_of(i))
                      for i, u in urls.items()):
            if time.monotonic() > deadline:
                raise RuntimeError("the captured players did not become healthy")
            time.sleep(2)
        pages = {faults.profile_of(i): {"host": faults.hostname(i), "captures": []} for i in urls}
        for wait in (30, 0):
            for i, u in urls.items():
                pages[faults.profile_of(i)]["captures"].append(
                    (time.time(), fleet.client.get(u).decode()))
            time.sleep(wait)
        with open(out, "w") as f:
            json.dump(pages, f)
    finally:
        fleet.stop()


def healthy_page(page, profile):
    """A page from the agent's file after its monitors' first pass: browsers,
    tunnel and display seen, and the player's version on an Ayuda player."""
    values = {}
    for sample in text_format.samples(page):
        values.setdefault(sample.name, []).append(sample.value)
    seen = (any(v >= 1 for v in values.get("dmp_cefclient_processes", []))
            and 1 in values.get("dmp_ssh_tunnel_status", []) and 1 in values.get("dmp_x_outputs", []))
    return seen and (profile != "zad" or "dmp_ayuda_player_version" in values)


# The replayed fleet ----------------------------------------------------------
class ReplayedPlayers:
    """N players served by replay.py from the hub's loopback; their faults go
    to its control directory, as a simulated player takes its own."""

    def __init__(self, n, pages, run_dir, processes, client):
        self.n, self.pages = n, pages
        self.processes, self.client = processes, client
        self.control = os.path.join(run_dir, "replay")
        os.makedirs(self.control)
        self.fault_plan = {}
        self.proc = None

    def indices(self):
        return list(range(self.n))

    def start(self):
        # On the hub's loopback: a kernel needs no module for it.
        lines = [f"addr add {player_ip(i)}/32 dev lo" for i in range(self.n)]
        subprocess.run(["ip", "-batch", "-"], input="\n".join(lines).encode(), check=True)
        self.proc = self.processes.spawn([sys.executable, "-m", "fleet.replay",
                                          "--players", str(self.n), "--pages", self.pages,
                                          "--control", self.control], log="replay.log")
        self.client.wait_http(f"http://{player_ip(0)}:{NODE_EXPORTER_PORT}/metrics")

    def inject(self, index, kinds):
        self.fault_plan[str(index)] = list(kinds)
        path = os.path.join(self.control, "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump(self.fault_plan, f)
        os.rename(path + ".tmp", path)

    def applied(self, index):
        try:
            with open(os.path.join(self.control, "applied.json")) as f:
                return json.load(f).get(str(index), {})
        except (OSError, ValueError):
            return {}


class ReplayFleet(Fleet):
    """The fleet's hub and central servers, with N replayed players."""

    def __init__(self, players, shards, pages, keep=False):
        # Thousands of players' first scrapes and rule rounds keep a shard
        # busy for longer than the fleet's timeout of a query.
        super().__init__(players, shards, keep=keep, simulated=False, interval=INTERVAL,
                         global_interval=GLOBAL_INTERVAL, timeout=180, replicas=1)
        self.players = ReplayedPlayers(players, pages, self.dir, self.processes, self.client)

    def render_rules(self):
        """fleet/settings.yml with WIDER over it."""
        with open(SETTINGS) as f:
            override = f.read()
        override += "".join(f"{k}: {v}\n" for k, v in WIDER.items())
        path = os.path.join(self.dir, "settings.yml")
        with open(path, "w") as f:
            f.write(override)
        render(self.rules_dir, path)

    def components(self):
        """{name: (pid, the server, None for one without metrics)} of every
        central process, named by kind."""
        central = self.central
        out = {s.name: (s.proc.pid, s) for s in central.prometheus}
        out.update({"victoria-metrics": (central.stores[0].proc.pid, central.stores[0]),
                    "vmalert": (central.vmalerts[0].proc.pid, central.vmalerts[0]),
                    "alertmanager": (central.alertmanagers[0].proc.pid, central.alertmanagers[0]),
                    "replay": (self.players.proc.pid, None)})
        return out


# Measurement -----------------------------------------------------------------
def metrics(fleet, server):
    """The samples of a server's own /metrics, none for a process without."""
    return fleet.queries.server_metrics(server) if server else []


def rule_groups(m):
    """{group: seconds} of a Prometheus' last rule evaluations (its
    rule_group label is "FILE;GROUP")."""
    return {s.labels["rule_group"].rpartition(";")[2]: s.value for s in m
            if s.name == "prometheus_rule_group_last_duration_seconds"}


def vmalert_groups(m):
    """{group: mean seconds per evaluation} from vmalert's own metrics."""
    counts = {frozenset(s.labels.items()): s.value for s in m
              if s.name == "vmalert_iteration_duration_seconds_count"}
    out = {}
    for s in m:
        if s.name == "vmalert_iteration_duration_seconds_sum":
            count = counts.get(frozenset(s.labels.items()), 0)
            out[s.labels["group"]] = s.value / count if count else float("nan")
    return out


def probe_lag(fleet, shard, timeout=LAG_TIMEOUT):
    """Seconds from a scrape of one of shard's players to its sample's arrival
    in VictoriaMetrics (the player scraped longest ago is scraped next), or
    None when it has not arrived within timeout."""
    last = fleet.queries.query('timestamp(up{job="node"})', shard=shard)
    oldest = min(last, key=lambda r: float(r["value"][1]))
    selector = '{__name__="up",job="node",instance="%s"}' % oldest["metric"]["instance"]
    before = float(oldest["value"][1])
    deadline = time.monotonic() + timeout
    while True:
        now = fleet.queries.query(f"timestamp({selector})", shard=shard)
        if now and float(now[0]["value"][1]) > before:
            scraped = float(now[0]["value"][1])
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"shard {shard} did not scrape {selector} again")
        time.sleep(0.2)
    query = urllib.parse.urlencode({"match[]": selector, "start": f"{scraped:.3f}"})
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        body = fleet.client.get(f"{fleet.central.front_url()}/api/v1/export?{query}").decode()
        if any(ts >= scraped * 1000 - 1 for line in body.splitlines()
               for ts in json.loads(line)["timestamps"]):
            return time.time() - scraped
        time.sleep(0.2)
    return None


def queue_behind(m):
    """Seconds the shard's remote-write queue is behind its newest sample."""
    newest = pick(m, "prometheus_remote_storage_highest_timestamp_in_seconds")
    sent = pick(m, "prometheus_remote_storage_queue_highest_sent_timestamp_seconds")
    return max(newest) - min(sent) if newest and sent else float("nan")


def catch_up(fleet, timeout=600):
    """Seconds spent, after WARM_UP, until every shard's remote-write queue is
    within CAUGHT_UP of its newest sample: a large fleet's first scrapes
    create all its series at once, and the queues fall behind for a while."""
    time.sleep(WARM_UP)
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        behind = [queue_behind(metrics(fleet, shard)) for shard in fleet.central.prometheus]
        if max(behind) <= CAUGHT_UP:
            break
        time.sleep(5)
    return time.monotonic() - started


def measure(fleet):
    """Figures over WINDOW seconds: every process' memory and CPU, series,
    samples per second, rule evaluation per group, the remote-write lag."""
    comps = fleet.components()
    cpu0 = {n: cpu_seconds(pid) for n, (pid, _) in comps.items()}
    m0 = {n: metrics(fleet, server) for n, (_, server) in comps.items()}
    t0 = time.monotonic()
    lag, behind, rules = [], [], {}
    while time.monotonic() - t0 < WINDOW:
        for s in range(fleet.shards):
            lag.append(probe_lag(fleet, s))
            m = metrics(fleet, comps[f"prometheus-{s}"][1])
            behind.append(queue_behind(m))
            for g, secs in rule_groups(m).items():
                rules.setdefault(f"shard {s} {g}", []).append(secs)
    dt = time.monotonic() - t0
    cpu1 = {n: cpu_seconds(pid) for n, (pid, _) in comps.items()}
    m1 = {n: metrics(fleet, server) for n, (_, server) in comps.items()}
    for g, secs in vmalert_groups(m1["vmalert"]).items():
        rules[f"vmalert {g}"] = [secs]
    shards = [f"prometheus-{s}" for s in range(fleet.shards)]

    def rate(comp, metric):
        return (sum(pick(m1[comp], metric)) - sum(pick(m0[comp], metric))) / dt

    return {
        "head series": [sum(pick(m1[c], "prometheus_tsdb_head_series")) for c in shards],
        "VictoriaMetrics series": sum(pick(m1["victoria-metrics"], "vm_cache_entries",
                                           type="storage/hour_metric_ids")),
        "samples/s": [rate(c, "prometheus_tsdb_head_samples_appended_total") for c in shards],
        "VictoriaMetrics rows/s": rate("victoria-metrics", "vm_rows_inserted_total"),
        "missed rule rounds": sum(rate(c, "prometheus_rule_group_iterations_missed_total") * dt
                                  for c in shards),
        "rss": {n: rss_mib(pid) for n, (pid, _) in comps.items()},
        "cpu": {n: (cpu1[n] - cpu0[n]) / dt for n in comps},
        "rules": {g: (statistics.median(v), max(v)) for g, v in rules.items()},
        "lag": [v for v in lag if v is not None],
        "lag lost": sum(1 for v in lag if v is None),
        "queue behind": max(behind),
    }


# One size ------------------------------------------------------------------
def run_size(n, args, pages):
    fleet = ReplayFleet(n, args.shards, pages, keep=args.keep)
    started = time.monotonic()
    watchdog = Watchdog(fleet, args.memory_limit)
    try:
        fleet.render_rules()
        fleet.start_hub()
        fleet.players.start()
        fleet.start_central()
        watchdog.start()
        log(f"{n} replayed players, {args.shards} shards, scrapes every {INTERVAL} s, in {fleet.dir}")
        wait_healthy(fleet)
        log(f"healthy after {time.monotonic() - started:.0f} s")
        m = {"caught up": catch_up(fleet)}
        log(f"remote write caught up after {m['caught up']:.0f} s more")
        m.update(measure(fleet))
        plan = faults.plan(n, kinds=tuple(replay.EFFECTS))
        rows, problems, *_ = check_faults(fleet, plan, args.timeout)
        m["alerts"] = rows
        m["problems"] = problems
        m["seconds"] = time.monotonic() - started
        m["players"] = n
        return m
    finally:
        watchdog.stop()
        fleet.stop()


class Watchdog(threading.Thread):
    """Ends the run (SIGUSR1 to this process) once the run's processes
    together hold more than limit MiB."""

    def __init__(self, fleet, limit):
        super().__init__(daemon=True)
        self.fleet, self.limit = fleet, limit
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(5):
            total = sum(rss_mib(p.pid) for p in self.fleet.processes.started)
            if total > self.limit:
                log(f"the run's processes hold {total:.0f} MiB, over the limit of {self.limit:.0f}")
                os.kill(os.getpid(), signal.SIGUSR1)
                return

    def stop(self):
        self.done.set()


# The table -----------------------------------------------------------------
def mib(v):
    return f"{v:.0f} MiB"


def lag(m):
    """The probes' median and maximum, and how many never arrived."""
    found = f"{statistics.median(m['lag']):.1f} s, {max(m['lag']):.1f} s" if m["lag"] else "none"
    lost = m["lag lost"]
    return found + (f"; {lost} of {lost + len(m['lag'])} not within {LAG_TIMEOUT} s" if lost else "")


def table(results):
    """A Markdown table, one column per size."""
    rows = [("players", lambda m: f"{m['players']:,}")]
    rows.append(("head series (per shard)", lambda m: " + ".join(f"{v:,.0f}" for v in m["head series"])))
    rows.append(("series in VictoriaMetrics (this hour)", lambda m: f"{m['VictoriaMetrics series']:,.0f}"))
    rows.append(("samples/s appended (per shard)", lambda m: " + ".join(f"{v:,.0f}" for v in m["samples/s"])))
    rows.append(("rows/s into VictoriaMetrics", lambda m: f"{m['VictoriaMetrics rows/s']:,.0f}"))
    for comp in results[0]["rss"]:
        rows.append((f"{comp}: RSS, CPU", lambda m, c=comp: f"{mib(m['rss'][c])}, {m['cpu'][c]:.2f} cores"))
    for group in results[0]["rules"]:
        rows.append((f"rule evaluation (median, max): {group}", lambda m, g=group: ", ".join(
            f"{v * 1000:,.0f} ms" for v in m["rules"].get(g, (float("nan"),) * 2))))
    rows.append(("missed rule rounds (shards, in the window)", lambda m: f"{m['missed rule rounds']:.0f}"))
    rows.append(("remote write caught up after", lambda m: f"{WARM_UP + m['caught up']:.0f} s"))
    rows.append(("scrape to VictoriaMetrics (median, max)", lag))
    rows.append(("remote-write queue behind (max)", lambda m: f"{m['queue behind']:.0f} s"))
    kinds = sorted({r[0] for m in results for r in m["alerts"]})
    for kind in kinds:
        def alert(m, kind=kind):
            r = next((r for r in m["alerts"] if r[0] == kind), None)
            return "-" if r is None else ("MISSING" if r[3] is None else f"{r[3]:.0f} s ({r[2]})")
        rows.append((f"fault to alert: {kind}", alert))
    rows.append(("fault check", lambda m: "passed" if not m["problems"] else f"{len(m['problems'])} problems"))
    rows.append(("run took", lambda m: f"{m['seconds'] / 60:.0f} min"))
    out = ["| | " + " | ".join(f"{m['players']:,}" for m in results) + " |",
           "|---|" + "---|" * len(results)]
    out += [f"| {label} | " + " | ".join(f(m) for m in results) + " |" for label, f in rows[1:]]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", default="1000", help="sizes, comma-separated, run in turn")
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "dmp-agent"))
    ap.add_argument("--pages", help="a capture to replay (default: capture one first)")
    ap.add_argument("--capture", metavar="FILE", help="only capture two players' pages into FILE")
    ap.add_argument("--timeout", type=int, default=900, help="seconds to wait for the alerts")
    ap.add_argument("--time-limit", type=int, default=3600, help="seconds one size may take")
    ap.add_argument("--memory-limit", type=float, help="MiB the run's processes may hold "
                    "(default: 70%% of the memory available at the start)")
    ap.add_argument("--keep", action="store_true", help="keep the run directories")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the fleet needs root: it creates namespaces and mounts")
    if args.capture:
        capture(args.agent, args.capture)
        return 0
    if args.shards < 2:
        sys.exit("the central side has VictoriaMetrics and vmalert behind two shards at least")
    if args.memory_limit is None:
        args.memory_limit = 0.7 * available_mib()

    reasons = {signal.SIGALRM: "time limit", signal.SIGUSR1: "memory limit",
               signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}

    def stop(signum, frame):
        raise RunLimit(reasons[signum])

    for sig in reasons:
        signal.signal(sig, stop)
    pages = args.pages
    if pages is None:
        pages = f"/tmp/dmp-central-capture-{os.getpid()}.json"
        log("capturing two real players' pages")
        # In a process of its own: the capture's fleet joins a hub of its own.
        subprocess.run([sys.executable, "-m", "fleet.central", "--capture", pages,
                        "--agent", args.agent], check=True)
    results, problems = [], []
    try:
        for n in [int(s) for s in args.players.split(",")]:
            signal.alarm(args.time_limit)
            try:
                m = run_size(n, args, pages)
            except RunLimit as e:
                problems.append(f"{n} players: stopped by the {e}")
                break
            except (RuntimeError, OSError) as e:
                problems.append(f"{n} players: {e!r}")
                break
            finally:
                signal.alarm(0)
            results.append(m)
            problems += [f"{n} players: {p}" for p in m["problems"]]
            print(table([m]), flush=True)
    except KeyboardInterrupt:
        return 130
    finally:
        if args.pages is None:
            os.unlink(pages)
    if len(results) > 1:
        print("\nAll sizes:\n" + table(results), flush=True)
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems or not results else 0


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no MemAvailable in /proc/meminfo")


if __name__ == "__main__":
    sys.exit(main())
