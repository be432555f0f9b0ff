"""Runs a simulated fleet: `make fleet` (the incidents, the fault check, the
measurements and the dashboard's queries) or `make demo` (a few players left
running).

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
import sys
import time

from fleet import REPO, dashboard, demo, drills, faults, incidents, lag, notifications, page_check, push_checks
from fleet.fault_check import alert_keys, check_faults, wait_healthy
from fleet.layout import SCRAPE_INTERVAL, instance_of, shard_of, site_of
from fleet.logs import log
from fleet.processes import cpu_seconds, rss_mib
from fleet.queries import pick
from fleet.rules import CENTRAL_RULES, PUSH_RULES, render, rule_names
from fleet.servers import GLOBAL_EVALUATOR, PUSH_EVALUATOR
from fleet.simulation import Fleet

# Seconds past Alertmanager's group_interval that a notification may take.
NOTIFY_MARGIN = 30


def never_injected(fleet, fault_plan, incidents_ran):
    """The alerts of the rules the fleet evaluates that neither a fault nor
    an incident raises. The central servers' alerts are the drills' (make
    fleet-drills); the dead-man's switch always fires, checked at the sink."""
    alerts = set().union(*(rule_names(os.path.join(fleet.rules_dir, name), "alert")
                           for name in os.listdir(fleet.rules_dir)
                           if name != PUSH_RULES or fleet.pushed))
    raised = {name for kinds in fault_plan.values() for k in kinds for name in faults.EXPECTED[k].alerts}
    raised |= (incidents.alert_names() if incidents_ran else set()) | drills.alert_names()
    raised.add(notifications.WATCHDOG)
    return [f"{name} is in the rules but no fault raises it" for name in sorted(alerts - raised)]


def check_notifications(fleet, expected, faults_from, since):
    """Every expected alert reached the receiver, and none twice (see
    notifications.py), of what arrived since then."""
    owners = owner_of(fleet)
    # An alert that joined its player's group after the group's first
    # notification waits for the group's next one.
    notifications.wait_notified(notifications.sink_file(fleet.dir), expected, since, fleet.central.evaluators(),
                                notifications.group_interval() + NOTIFY_MARGIN)
    sent = [n for n in notifications.read(notifications.sink_file(fleet.dir)) if n[0] >= since]
    summary, problems = notifications.check(sent, expected, fleet.central.evaluators(), owners, faults_from)
    count, gap = notifications.heartbeat(sent)
    if gap is None or gap > 3 * notifications.WATCHDOG_REPEAT:
        problems.append(f"the dead-man's switch fell silent: {count} notifications, longest gap {gap} s")
    return summary + f"; dead-man's switch {count} times, at most {gap or 0:.0f} s apart", problems


def owner_of(fleet):
    """owner(alert name, instance): the evaluators that may send it."""
    fleet_wide = fleet.global_rule_names("alert")
    central = rule_names(os.path.join(fleet.rules_dir, CENTRAL_RULES), "alert")
    every_prometheus = {p.evaluator for p in fleet.central.prometheus}
    index_of = {instance_of(i): i for i in range(fleet.n)}

    def owner(name, instance):
        if name in central or (name in fleet_wide and not fleet.sharded()):
            return every_prometheus
        if name in fleet_wide:
            return {GLOBAL_EVALUATOR}
        shard = fleet.shard(index_of[instance])
        return {PUSH_EVALUATOR if shard == faults.PUSHED else f"Prometheus shard {shard}"}

    return owner


def vmalert_evaluation(fleet):
    """(seconds of the last evaluation round, rules) of the fleet-wide
    vmalert's groups (the first of the pair that answers), whose rules it
    evaluates one after the other."""
    body = fleet.queries.first_answer([(v.url, v.netns) for v in fleet.central.vmalerts], "/api/v1/rules")
    rules = [r for g in json.loads(body)["data"]["groups"] for r in g["rules"]]
    return sum(r["evaluationTime"] for r in rules), len(rules)


class Cost:
    """What each central server took between two moments: its CPU, and the
    samples each Prometheus appended; its memory at the end."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.start = self.snapshot()

    def snapshot(self):
        servers = [s for s in self.fleet.central.servers() if s.proc]
        return (time.monotonic(), {s.name: cpu_seconds(s.proc.pid) for s in servers},
                {p.name: sum(pick(self.fleet.queries.server_metrics(p),
                                  "prometheus_tsdb_head_samples_appended_total"))
                 for p in self.fleet.central.prometheus})

    def figures(self):
        """{"cpu": {server: share of a core}, "rss": {server: MiB},
        "samples_per_s": [of each Prometheus]}."""
        t1, cpu1, appended1 = self.snapshot()
        t0, cpu0, appended0 = self.start
        servers = [s for s in self.fleet.central.servers() if s.proc]
        return {"cpu": {s.name: (cpu1[s.name] - cpu0.get(s.name, 0)) / (t1 - t0) for s in servers},
                "rss": {s.name: rss_mib(s.proc.pid) for s in servers},
                "samples_per_s": [(appended1[p] - appended0[p]) / (t1 - t0) for p in appended1]}


def measure(fleet, healthy, cost):
    """The figures of the table, from the servers' own metrics and /proc."""
    agent = {}
    for r in fleet.queries.query('count by (instance) ({job="node", __name__=~"dmp_.+"})'):
        agent[r["metric"]["instance"]] = float(r["value"][1])
    scraped = {r["metric"]["instance"]: float(r["value"][1])
               for r in fleet.queries.query('scrape_samples_scraped{job="node"}')}
    by_profile = {}
    for i in healthy:
        inst = instance_of(i)
        by_profile.setdefault(faults.profile_of(i), []).append(
            (agent.get(inst, 0), scraped.get(inst, 0) - agent.get(inst, 0)))
    rules = []
    for prometheus in fleet.central.prometheus:
        groups = json.loads(fleet.client.get(prometheus.url + "/api/v1/rules"))["data"]["groups"]
        rules.append((sum(g["evaluationTime"] for g in groups), sum(len(g["rules"]) for g in groups)))
    mem = {"dmp-agent": [], "prometheus-node": [], "python3": [], "vmagent": []}
    for i in healthy:
        pids = fleet.players.pids(i)
        for comm in mem:
            if comm in pids:
                mem[comm].append(sum(rss_mib(p) for p in pids[comm]))
    return {
        "profiles": by_profile,
        "head_series": [sum(pick(fleet.queries.server_metrics(p), "prometheus_tsdb_head_series"))
                        for p in fleet.central.prometheus],
        "rule_eval": rules,
        "vmalert_eval": vmalert_evaluation(fleet) if fleet.sharded() else None,
        "player_mib": {k: statistics.mean(v) for k, v in mem.items() if v},
        **cost.figures(),
    }


def push_rows(fleet, figures, outage, buffer, refusals, page):
    """The table's rows about push and TLS: (label, value)."""
    cpu, link = figures["cpu"], figures["per_sample"]
    out = [
        ("pushed players", f"{len(fleet.pushed)} of {fleet.n}, behind a router the hub has no "
                           f"route to; the rest pulled; TLS and a password on every hop"),
        ("per-player CPU", f"agent {cpu.get('dmp-agent', 0) * 100:.2f}%, vmagent "
                           f"{cpu.get('vmagent', 0) * 100:.2f}% of a core (healthy players, "
                           f"over the fault check)"),
        ("bytes per sample on link", f"push {link.get('push', 0):.2f} (remote write), pull "
                                     f"{link.get('pull', 0):.2f} (scrape); both ways, TLS "
                                     f"included; a scrape's gzip page alone {page[0] / page[1]:.2f} "
                                     f"({page[0]} B, {page[1]} samples)"),
        ("link outage", outage),
        ("disk buffer after outage", "unknown" if buffer is None else f"{buffer / 1024:.0f} KiB"),
        ("refusals", "expected -> got"),
    ]
    out += [(f"  {name}", f"{want} -> {got}") for name, want, got in refusals]
    return out


def table(fleet, m, rows, lags, several, notified, push=None):
    zad = sum(1 for i in range(fleet.n) if faults.profile_of(i) == "zad")
    central = fleet.central
    out = []

    def row(label, value):
        out.append(f"{label:<37}{value}")

    row("players", f"{fleet.n} ({zad} zad-, {fleet.n - zad} vesk-) at {len({fleet.site(i) for i in range(fleet.n)})} "
                   f"sites, {fleet.shards} Prometheus shard(s)"
                   f"{', each a pair of replicas' if central.replicas == 2 else ''}"
                   f"{' and vmalert' if fleet.sharded() else ''}, scrape and rule interval {SCRAPE_INTERVAL} s")
    for profile, vals in sorted(m["profiles"].items()):
        a = statistics.mean(v[0] for v in vals)
        n = statistics.mean(v[1] for v in vals)
        row(f"series per {profile}- player", f"agent {a:.0f}, node_exporter {n:.0f}")
    row("head series (each Prometheus)", ", ".join(f"{v:.0f}" for v in m["head_series"]))
    row("samples appended per s", ", ".join(f"{v:.0f}" for v in m["samples_per_s"]))
    row("rule evaluation per round", ", ".join(
        f"{t * 1000:.1f} ms ({n} rules)" for t, n in m["rule_eval"]) + (
        ", vmalert {:.1f} ms ({} rules)".format(m["vmalert_eval"][0] * 1000, m["vmalert_eval"][1])
        if m["vmalert_eval"] else ""))
    for place, (median, longest, count) in sorted(lags.items(), reverse=True):
        row(f"lag to {place}", f"median {median:.1f} s, max {longest:.1f} s "
            f"({count} samples; sample's timestamp -> seen there, polled every {lag.POLL} s)")
    pm = m["player_mib"]
    row("per-player memory (RSS)", f"agent {pm.get('dmp-agent', 0):.1f} MiB, node_exporter "
        f"{pm.get('prometheus-node', 0):.1f} MiB, simulator {pm.get('python3', 0):.1f} MiB"
        + (f", vmagent {pm['vmagent']:.1f} MiB" if "vmagent" in pm else ""))
    for label, value in push or []:
        row(label, value)
    row("notifications", notified)
    out.append("central servers (RSS; CPU, share of a core over the fault check):")
    for server in central.servers():
        if server.name in m["rss"]:
            out.append(f"  {server.name:<34}{m['rss'][server.name]:>5.0f} MiB {m['cpu'][server.name] * 100:>6.1f}%")
    out.append("time to alert (fault applied -> active in Alertmanager):")
    for kind, instance, name, secs in rows:
        t = "MISSING" if secs is None else f"{secs:.0f} s"
        out.append(f"  {kind:<22} {instance:<16} {name:<30} {t}")
    out.append("players with several faults at once:")
    out += several
    return "\n".join(out)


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
    if args.demo:
        with demo.own_foreground_group():
            status = run(args)
        if status == 0:
            print("Stopped: every process of the demo has ended.", flush=True)
        return status
    return run(args)


def run(args):
    fault_plan = {} if args.demo else faults.plan(
        args.players, args.shards, lambda index: shard_of(index, args.shards),
        site_of=lambda index: site_of(index, args.players))

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    fleet = Fleet(args.players, args.shards, args.agent, keep=args.keep, collectors=args.collectors)
    started = time.monotonic()
    try:
        render(fleet.rules_dir)
        fleet.start()
        wait_healthy(fleet)
        log(f"fleet healthy after {time.monotonic() - started:.0f} s, no alerts")
        if args.demo:
            demo.run(fleet, [int(p) for p in args.ports.split(",")],
                     lambda: alert_keys(fleet))
        healthy = [i for i in range(fleet.n) if i not in fault_plan]
        page = page_check.compare_pages(fleet, next(i for i in healthy if i not in fleet.pushed))
        names, problems = page_check.check_names(fleet, range(fleet.n))
        try:
            incidents.plan(fleet)
        except ValueError as e:
            incident_lines, ran = [f"incidents: none: {e}"], False
        else:
            incident_lines, found = incidents.run(fleet)
            problems += found
            ran = True
        problems += never_injected(fleet, fault_plan, ran)
        since = time.time()
        cost = Cost(fleet)
        usage = push_checks.Usage(fleet, healthy) if fleet.pushed else None
        rows, found, lags, several, injected_at = check_faults(fleet, fault_plan, args.timeout)
        problems += found
        push = None
        if fleet.pushed:
            outage, found, buffer = push_checks.outage(fleet, fault_plan, args.timeout)
            problems += found
            log(outage)
            pulled = [i for i in healthy if i not in fleet.pushed]
            pushed = [i for i in healthy if i in fleet.pushed]
            gzip_page = push_checks.scrape_page(fleet, pulled[0])
            figures = usage.figures()  # before the refusal check's rogue vmagent runs
            refusals, found = push_checks.refusals(fleet, pulled[-1], pushed[-1])
            problems += found
            push = push_rows(fleet, figures, outage, buffer, refusals, gzip_page)
        notified, found = check_notifications(
            fleet, faults.expected_alerts(fault_plan, instance_of), injected_at, since)
        problems += found
        print(table(fleet, measure(fleet, healthy, cost), rows, lags, several, notified, push), flush=True)
        print("\n".join(incident_lines), flush=True)
        print(f"{page}\n{names}", flush=True)
        problems += dashboard.check(fleet, healthy)
        log(f"run took {time.monotonic() - started:.0f} s")
        for p in problems:
            print("FAIL: " + p)
        return 1 if problems else 0
    except KeyboardInterrupt:
        # The demo's way to end; for the check, an interrupted run.
        return 0 if args.demo else 130
    finally:
        fleet.stop()


if __name__ == "__main__":
    sys.exit(main())
