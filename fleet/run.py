"""Runs a simulated fleet: `make fleet` (the fault check, the measurements
and the dashboard's queries) or `make demo` (a few players left running).

The rules are the project's own, rendered by deploy/prometheus/render_rules.py
with fleet/settings.yml as override: shorter durations and windows, so that
a run takes minutes. What bounds it is the agent: the control port is polled
every 300 s, the content database and download folders every 120 s.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

import dashboard
import faults
import page_check
from fleet import HUB_IP, ALERTMANAGER_PORT, PROMETHEUS_PORT, REPO, HERE, Fleet, instance_of

SETTLE = 30  # seconds of watching for stray alerts once every expected one fired


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def render_rules(out_dir):
    os.makedirs(out_dir)
    subprocess.run([sys.executable, os.path.join(REPO, "deploy/prometheus/render_rules.py"),
                    "--output", out_dir, "--override", os.path.join(HERE, "settings.yml")],
                   check=True)
    subprocess.run(["promtool", "check", "rules"] +
                   [os.path.join(out_dir, f) for f in sorted(os.listdir(out_dir))],
                   check=True, stdout=subprocess.DEVNULL)


def start(fleet):
    fleet.start_hub()
    for i in range(fleet.n):
        fleet.start_player(i)
    fleet.connect_players()
    fleet.start_central()
    fleet.wait_players_ready()
    log(f"{fleet.n} players up in {fleet.dir}; waiting for their first metrics")


def wait_healthy(fleet):
    """Until every player is scraped with the agent's families, the Ayuda ones
    included, from a file written after the 30-second monitors' first pass (the
    agent's first file comes just before it, with zeros), and no alert is
    active."""
    zad = sum(1 for i in range(fleet.n) if faults.profile_of(i) == "zad")
    want = [('up{job="node"} == 1', fleet.n), ("dmp_cefclient_processes > 0", fleet.n),
            ("dmp_ssh_tunnel_status == 1", fleet.n), ("dmp_x_outputs == 1", fleet.n),
            ("dmp_ayuda_player_version", zad), ("dmp_ayuda_undownloaded_designs", zad)]
    deadline = time.monotonic() + 120 + 2 * fleet.n
    while True:
        counts = [fleet.count(expr) for expr, _ in want]
        if all(c == n for c, (_, n) in zip(counts, want)) and not fleet.alerts():
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"fleet not healthy: {list(zip(want, counts))}, alerts "
                               f"{[a['labels'] for a in fleet.alerts()]}")
        time.sleep(2)


def alert_keys(fleet):
    return {(a["labels"].get("alertname"), a["labels"].get("instance")): a
            for a in fleet.alerts() if a["status"]["state"] == "active"}


def check_faults(fleet, fault_plan, timeout):
    """Injects the plan's faults and watches Alertmanager. Returns (rows,
    problems): rows of (fault, instance, alert, seconds to alert)."""
    expected = faults.expected_alerts(fault_plan, instance_of)
    for index, kinds in fault_plan.items():
        fleet.inject(index, kinds)
    log(f"injected {sum(map(len, fault_plan.values()))} faults into {len(fault_plan)} players; "
        f"expecting {len(expected)} alerts")
    seen = {}
    deadline = time.monotonic() + timeout
    settle_until = None
    while time.monotonic() < deadline:
        now = time.time()
        for key in alert_keys(fleet):
            if key not in seen:
                seen[key] = now
                log(f"alert {key[0]} for {key[1]}" + ("" if key in expected else "  (UNEXPECTED)"))
        if settle_until is None and set(expected) <= set(seen):
            settle_until = time.monotonic() + SETTLE
        if settle_until is not None and time.monotonic() > settle_until:
            break
        time.sleep(2)
    applied = {i: fleet.applied(i) for i in fault_plan}
    index_of = {instance_of(i): i for i in fault_plan}
    rows, problems = [], []
    for (name, instance), kind in sorted(expected.items(), key=lambda kv: kv[1]):
        t0 = applied[index_of[instance]].get(kind)
        if (name, instance) not in seen:
            problems.append(f"{name} never fired for {instance} ({kind})")
            rows.append((kind, instance, name, None))
        elif t0 is None:
            problems.append(f"{kind} was never applied on {instance}")
        else:
            rows.append((kind, instance, name, seen[(name, instance)] - t0))
    for key in sorted(set(seen) - set(expected), key=str):
        problems.append(f"unexpected alert {key[0]} for {key[1]}")
    problems += missing_notifications(fleet, expected)
    return rows, problems


def missing_notifications(fleet, expected):
    """Every expected alert must also have reached the receiver."""
    got = set()
    try:
        with open(os.path.join(fleet.dir, "notifications.jsonl")) as f:
            for line in f:
                for a in json.loads(line)["body"]["alerts"]:
                    if a["status"] == "firing":
                        got.add((a["labels"].get("alertname"), a["labels"].get("instance")))
    except OSError:
        pass
    return [f"no notification for {k[0]} on {k[1]}" for k in sorted(set(expected) - got)]


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def measure(fleet, healthy):
    """The figures of the table, from the servers' own metrics and /proc."""
    def one(expr):
        return sum(float(r["value"][1]) for r in fleet.query(expr))

    agent = {}
    for r in fleet.query('count by (instance) ({job="node", __name__=~"dmp_.+"})'):
        agent[r["metric"]["instance"]] = float(r["value"][1])
    scraped = {r["metric"]["instance"]: float(r["value"][1])
               for r in fleet.query('scrape_samples_scraped{job="node"}')}
    by_profile = {}
    for i in healthy:
        inst = instance_of(i)
        by_profile.setdefault(faults.profile_of(i), []).append(
            (agent.get(inst, 0), scraped.get(inst, 0) - agent.get(inst, 0)))
    rules = []
    for s in range(fleet.shards):
        groups = json.loads(fleet.get(fleet.prometheus_url(s) + "/api/v1/rules"))["data"]["groups"]
        rules.append((sum(g["evaluationTime"] for g in groups), sum(len(g["rules"]) for g in groups)))
    mem = {"dmp-agent": [], "prometheus-node": [], "python3": [], "Xvfb": []}
    for i in healthy:
        pids = fleet.player_pids(i)
        for comm in mem:
            mem[comm].append(sum(rss_mib(p) for p in pids.get(comm, [])))
    return {
        "profiles": by_profile,
        "total_series": one("prometheus_tsdb_head_series"),
        "samples_per_s": one("rate(prometheus_tsdb_head_samples_appended_total[1m])"),
        "prometheus_mib": [rss_mib(p.pid) for p in fleet.prometheus],
        "rule_eval": rules,
        "player_mib": {k: statistics.mean(v) for k, v in mem.items() if v},
    }


def table(fleet, m, rows):
    zad = sum(1 for i in range(fleet.n) if faults.profile_of(i) == "zad")
    out = []

    def row(label, value):
        out.append(f"{label:<28}{value}")

    row("players", f"{fleet.n} ({zad} zad-, {fleet.n - zad} vesk-), {fleet.shards} Prometheus "
                   "shard(s), scrape and rule interval 10 s")
    for profile, vals in sorted(m["profiles"].items()):
        a = statistics.mean(v[0] for v in vals)
        n = statistics.mean(v[1] for v in vals)
        row(f"series per {profile}- player", f"agent {a:.0f}, node_exporter {n:.0f}")
    row("total series (head)", f"{m['total_series']:.0f}")
    row("Prometheus memory (RSS)", ", ".join(f"{v:.0f} MiB" for v in m["prometheus_mib"]))
    row("samples appended per s", f"{m['samples_per_s']:.0f}")
    row("rule evaluation per round", ", ".join(
        f"{t * 1000:.1f} ms ({n} rules)" for t, n in m["rule_eval"]))
    pm = m["player_mib"]
    row("per-player memory (RSS)", f"agent {pm.get('dmp-agent', 0):.1f} MiB, node_exporter "
        f"{pm.get('prometheus-node', 0):.1f} MiB, simulator {pm.get('python3', 0):.1f} MiB, "
        f"Xvfb {pm.get('Xvfb', 0):.1f} MiB")
    out.append("time to alert (fault applied -> active in Alertmanager):")
    for kind, instance, name, secs in rows:
        t = "MISSING" if secs is None else f"{secs:.0f} s"
        out.append(f"  {kind:<22} {instance:<16} {name:<30} {t}")
    return "\n".join(out)


def demo(fleet, ports):
    """Leaves a small fleet running for a newcomer to look at: Prometheus and
    Alertmanager forwarded to 127.0.0.1 of the machine, one player's families
    printed, two faults injected and their alerts printed."""
    fwd = [f"{local}:{HUB_IP}:{remote}" for local, remote in
           zip(ports, (PROMETHEUS_PORT, ALERTMANAGER_PORT))]
    forwarder = fleet.spawn(["nsenter", f"--net=/proc/{os.getpid()}/fd/{fleet.host_net}",
                             sys.executable, os.path.join(HERE, "forward.py"),
                             f"/proc/{fleet.hub.pid}/ns/net"] + fwd, log="forward.log")
    time.sleep(1)
    if forwarder.poll() is not None:
        with open(os.path.join(fleet.dir, "forward.log")) as f:
            raise RuntimeError(f"cannot forward 127.0.0.1:{ports}: {f.read().strip()[-300:]}")
    host = instance_of(0)
    print(f"\nThe dmp_ families of {host} as Prometheus has them:")
    for r in sorted(fleet.query('{__name__=~"dmp_.+", instance="%s"}' % host),
                    key=lambda r: sorted(r["metric"].items())):
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(r["metric"].items())
                          if k not in ("instance", "job", "__name__"))
        print(f"  {r['metric']['__name__']}{'{' + labels + '}' if labels else ''} {r['value'][1]}")
    print(f"\nPrometheus   http://127.0.0.1:{ports[0]}/graph"
          f"\nAlertmanager http://127.0.0.1:{ports[1]}/"
          f"\nPlayers' files under {fleet.dir}/players; Ctrl-C stops everything.", flush=True)
    # Something to see in Alertmanager: two players lose something.
    demo_faults = {1: ["tunnel-down"], 2: ["displays-missing"]}
    for index, kinds in demo_faults.items():
        fleet.inject(index, kinds)
    expected = faults.expected_alerts(demo_faults, instance_of)
    log(f"faults injected: {', '.join(f'{k} on {instance_of(i)}' for i, ks in demo_faults.items() for k in ks)}"
        "; their alerts fire in about two minutes")
    deadline = time.monotonic() + 300
    while not set(expected) <= set(alert_keys(fleet)) and time.monotonic() < deadline:
        time.sleep(2)
    print("\nFiring alerts:")
    for (name, instance) in sorted(alert_keys(fleet), key=str) or [("none", "")]:
        print(f"  {name} {instance or ''}")
    print("\nRunning until Ctrl-C.", flush=True)
    while True:
        time.sleep(3600)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=20, help="at least 3 for the demo")
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "dmp-agent"))
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--ports", default="9090,9093",
                    help="the demo's Prometheus and Alertmanager ports on 127.0.0.1")
    ap.add_argument("--timeout", type=int, default=900, help="seconds to wait for the alerts")
    ap.add_argument("--keep", action="store_true", help="keep the run directory")
    ap.add_argument("--collectors", choices=("lean", "default"), default="lean",
                    help="node_exporter's flags: deploy/node_exporter's, or its default collectors")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the fleet needs root: it creates namespaces and mounts")
    fault_plan = {} if args.demo else faults.plan(args.players)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    fleet = Fleet(args.players, args.shards, args.agent, keep=args.keep, collectors=args.collectors)
    started = time.monotonic()
    try:
        render_rules(fleet.rules_dir)
        start(fleet)
        wait_healthy(fleet)
        log(f"fleet healthy after {time.monotonic() - started:.0f} s, no alerts")
        if args.demo:
            demo(fleet, [int(p) for p in args.ports.split(",")])
        page = page_check.compare_pages(fleet, next(i for i in range(fleet.n) if i not in fault_plan))
        names, problems = page_check.check_names(fleet, range(fleet.n))
        rows, fault_problems = check_faults(fleet, fault_plan, args.timeout)
        problems += fault_problems
        healthy = [i for i in range(fleet.n) if i not in fault_plan]
        print(table(fleet, measure(fleet, healthy), rows), flush=True)
        print(f"{page}\n{names}", flush=True)
        problems += dashboard.check(fleet, healthy)
        log(f"run took {time.monotonic() - started:.0f} s")
        for p in problems:
            print("FAIL: " + p)
        return 1 if problems else 0
    except KeyboardInterrupt:
        return 130
    finally:
        fleet.stop()


if __name__ == "__main__":
    sys.exit(main())
