"""The check both fleets run, simulated or replayed: a fleet healthy before
the faults, then each fault's alerts in Alertmanager and nothing else.
"""

import time

from fleet import faults, lag
from fleet.layout import instance_of
from fleet.logs import log

SETTLE = 30  # seconds of watching for stray alerts once every expected one fired


def wait_healthy(fleet):
    """Until every player is scraped with the agent's families, the Ayuda ones
    included, from a file written after the 30-second monitors' first pass (the
    agent's first file comes just before it, with zeros), and no alert is
    active."""
    zad = sum(1 for i in range(fleet.n) if faults.profile_of(i) == "zad")
    want = [('up{job="node"} == 1', fleet.n), ("dmp_cefclient_processes > 0", fleet.n),
            ("dmp_ssh_tunnel_status == 1", fleet.n), ("dmp_x_outputs == 1", fleet.n),
            ("dmp_ayuda_player_version", zad), ("dmp_ayuda_undownloaded_designs", zad)]
    view_delay = fleet.central.view_delay()
    deadline = time.monotonic() + 120 + 2 * fleet.n + view_delay
    settled = None
    while True:
        counts = [fleet.queries.count(expr) for expr, _ in want]
        healthy = all(c == n for c, (_, n) in zip(counts, want)) and not fleet.queries.alerts()
        # The evaluators that look back see the fleet healthy only later:
        # until then, what they see of its start may still raise an alert.
        settled = (settled or time.monotonic() + view_delay) if healthy else None
        if healthy and time.monotonic() >= settled and not fleet.queries.pending_alerts():
            check_shards(fleet)
            return
        if time.monotonic() > (settled + 2 * view_delay if settled else deadline):
            raise RuntimeError(f"fleet not healthy: {list(zip(want, counts))}, alerts "
                               f"{[a['labels'] for a in fleet.queries.alerts()]}, pending "
                               f"{[a['labels'] for a in fleet.queries.pending_alerts()]}")
        time.sleep(2)


def check_shards(fleet):
    """Every player is scraped by the shard the fault plan expects, or
    pushes, as the plan expects too."""
    for shard in list(range(fleet.shards)) + ([faults.PUSHED] if fleet.pushed else []):
        got = {r["metric"]["instance"] for r in fleet.queries.query('up{job="node"}', shard=shard)}
        want = {instance_of(i) for i in range(fleet.n) if fleet.shard(i) == shard}
        if got != want:
            raise RuntimeError(f"shard {shard} scrapes {sorted(got)}, not {sorted(want)}")


def alert_keys(fleet):
    return {(a["labels"].get("alertname"), a["labels"].get("instance")): a
            for a in fleet.queries.alerts() if a["status"]["state"] == "active"}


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
        fleet.players.inject(index, kinds)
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
    applied = {i: fleet.players.applied(i) for i in fault_plan}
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
