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
import demo
import faults
import lag
import notifications
import page_check
import push_checks
from fleet import (GLOBAL_RULES, HERE, PUSH_EVALUATOR, PUSH_RULES, REPO, SCRAPE_INTERVAL, Fleet,
                   instance_of, rule_names, shard_of)

SETTLE = 30  # seconds of watching for stray alerts once every expected one fired


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def render_rules(out_dir, settings=os.path.join(HERE, "settings.yml")):
    os.makedirs(out_dir)
    subprocess.run([sys.executable, os.path.join(REPO, "deploy/prometheus/render_rules.py"),
                    "--output", out_dir, "--override", settings],
                   check=True)
    subprocess.run(["promtool", "check", "rules"] +
                   [os.path.join(out_dir, f) for f in sorted(os.listdir(out_dir))],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["vmalert", "-dryRun", "-rule=" + os.path.join(out_dir, GLOBAL_RULES),
                    "-loggerLevel=ERROR"], check=True, stdout=subprocess.DEVNULL)


def never_injected(fleet, fault_plan):
    """The alerts of the rules the fleet evaluates that no fault raises."""
    alerts = set().union(*(rule_names(os.path.join(fleet.rules_dir, name), "alert")
                           for name in os.listdir(fleet.rules_dir)
                           if name != PUSH_RULES or fleet.pushed))
    raised = {name for kinds in fault_plan.values() for k in kinds for name in faults.EXPECTED[k].alerts}
    return [f"{name} is in the rules but no fault raises it" for name in sorted(alerts - raised)]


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
    deadline = time.monotonic() + 120 + 2 * fleet.n + fleet.view_delay()
    settled = None
    while True:
        counts = [fleet.count(expr) for expr, _ in want]
        healthy = all(c == n for c, (_, n) in zip(counts, want)) and not fleet.alerts()
        # The evaluators that look back see the fleet healthy only later:
        # until then, what they see of its start may still raise an alert.
        settled = (settled or time.monotonic() + fleet.view_delay()) if healthy else None
        if healthy and time.monotonic() >= settled and not fleet.pending_alerts():
            check_shards(fleet)
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"fleet not healthy: {list(zip(want, counts))}, alerts "
                               f"{[a['labels'] for a in fleet.alerts()]}")
        time.sleep(2)


def check_shards(fleet):
    """Every player is scraped by the shard the fault plan expects, or
    pushes, as the plan expects too."""
    for shard in list(range(fleet.shards)) + ([faults.PUSHED] if fleet.pushed else []):
        got = {r["metric"]["instance"] for r in fleet.query('up{job="node"}', shard=shard)}
        want = {instance_of(i) for i in range(fleet.n) if fleet.shard(i) == shard}
        if got != want:
            raise RuntimeError(f"shard {shard} scrapes {sorted(got)}, not {sorted(want)}")


def alert_keys(fleet):
    return {(a["labels"].get("alertname"), a["labels"].get("instance")): a
            for a in fleet.alerts() if a["status"]["state"] == "active"}


def check_faults(fleet, fault_plan, timeout):
    """Injects the plan's faults and watches Alertmanager, while a probe
    measures the shards' lag to VictoriaMetrics. Returns (rows, problems,
    lags, lines on the players with several faults, when the faults went
    in): rows of (fault, instance, alert, seconds to alert)."""
    expected = faults.expected_alerts(fault_plan, instance_of)
    probe = lag.Probe(fleet) if fleet.sharded() else None
    if probe:
        probe.start()
    injected_at = time.time()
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
    if probe:
        probe.stop()
    return (rows, problems, (probe.summary() if probe else {}), several_faults(fault_plan, seen),
            injected_at)


def several_faults(fault_plan, seen):
    """Lines on the players with several faults at once: which alerts they got."""
    lines = []
    for index, kinds in sorted(fault_plan.items()):
        if len(kinds) < 2:
            continue
        want = sorted(set().union(*(faults.EXPECTED[k].alerts for k in kinds)))
        got = sorted(name for name, instance in seen if instance == instance_of(index))
        verdict = "each fault's alerts and nothing else" if got == want else f"got {', '.join(got)}"
        lines.append(f"  {instance_of(index):<16} {' + '.join(kinds)}: {verdict}")
    return lines


def check_notifications(fleet, expected, faults_from):
    """Every expected alert reached the receiver, and none twice (see
    notifications.py)."""
    global_alerts = fleet.global_rule_names("alert") if fleet.sharded() else set()
    index_of = {instance_of(i): i for i in range(fleet.n)}

    def owner(name, instance):
        if name in global_alerts:
            return "vmalert"
        shard = fleet.shard(index_of[instance])
        return PUSH_EVALUATOR if shard == faults.PUSHED else f"Prometheus shard {shard}"

    return notifications.check(notifications.read(notifications.sink_file(fleet.dir)),
                               expected, fleet.evaluators(), owner, faults_from)


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def vmalert_evaluation(fleet):
    """(seconds of the last evaluation round, rules) of vmalert's groups,
    whose rules it evaluates one after the other."""
    groups = json.loads(fleet.get(fleet.vmalert_url() + "/api/v1/rules"))["data"]["groups"]
    rules = [r for g in groups for r in g["rules"]]
    return sum(r["evaluationTime"] for r in rules), len(rules)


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
    mem = {"dmp-agent": [], "prometheus-node": [], "python3": [], "vmagent": []}
    for i in healthy:
        pids = fleet.player_pids(i)
        for comm in mem:
            if comm in pids:
                mem[comm].append(sum(rss_mib(p) for p in pids[comm]))
    return {
        "profiles": by_profile,
        "total_series": one("prometheus_tsdb_head_series"),
        "samples_per_s": one("rate(prometheus_tsdb_head_samples_appended_total[1m])"),
        "prometheus_mib": [rss_mib(p.pid) for p in fleet.prometheus],
        "rule_eval": rules,
        "vmalert_eval": vmalert_evaluation(fleet) if fleet.sharded() else None,
        "player_mib": {k: statistics.mean(v) for k, v in mem.items() if v},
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
    out = []

    def row(label, value):
        out.append(f"{label:<37}{value}")

    row("players", f"{fleet.n} ({zad} zad-, {fleet.n - zad} vesk-), {fleet.shards} Prometheus "
                   f"shard(s){' and vmalert' if fleet.sharded() else ''}, scrape and rule "
                   f"interval {SCRAPE_INTERVAL} s")
    for profile, vals in sorted(m["profiles"].items()):
        a = statistics.mean(v[0] for v in vals)
        n = statistics.mean(v[1] for v in vals)
        row(f"series per {profile}- player", f"agent {a:.0f}, node_exporter {n:.0f}")
    row("total series (head)", f"{m['total_series']:.0f}")
    row("Prometheus memory (RSS)", ", ".join(f"{v:.0f} MiB" for v in m["prometheus_mib"]))
    row("samples appended per s", f"{m['samples_per_s']:.0f}")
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
        args.players, args.shards, lambda index: shard_of(index, args.shards))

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
            demo.run(fleet, [int(p) for p in args.ports.split(",")],
                     lambda: alert_keys(fleet))
        healthy = [i for i in range(fleet.n) if i not in fault_plan]
        page = page_check.compare_pages(fleet, next(i for i in healthy if i not in fleet.pushed))
        names, problems = page_check.check_names(fleet, range(fleet.n))
        problems += never_injected(fleet, fault_plan)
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
            fleet, faults.expected_alerts(fault_plan, instance_of), injected_at)
        problems += found
        print(table(fleet, measure(fleet, healthy), rows, lags, several, notified, push), flush=True)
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
