"""The faults a run injects, the alerts each must raise, and which players get
them.

EXPECTED is the one place that ties a fault to the alerts of the rules in
deploy/prometheus: a fault on a player must raise exactly these alert names
for that player's instance, and nothing else may fire anywhere.
"""

# fault -> (alert names it raises, the profile it needs or None for both)
EXPECTED = {
    "agent-killed": ({"DmpAgentFileStale"}, None),
    "node-exporter-killed": ({"DmpNodeExporterDown"}, None),
    "browsers-killed": ({"DmpBrowserNotRunning"}, None),
    "tunnel-down": ({"DmpSshTunnelDown"}, None),
    "displays-missing": ({"DmpDisplayOutputsMissing"}, None),
    "gpu-error": ({"DmpGpuErrors"}, None),
    "designs-deleted": ({"DmpPlayerDesignsMissing"}, "zad"),
    "folder-stale": ({"DmpPlayerDownloadFolderStale"}, "zad"),
    "worker-old": ({"DmpPlayerWorkerStale"}, "zad"),
    "queue-stuck": ({"DmpPlayerDownloadQueueStuck"}, "zad"),
    "restart-loop": ({"DmpPlayerRestartLoop"}, "zad"),
    "browser-errors": ({"DmpPlayerBrowserErrors"}, "zad"),
}

# A dead agent or node_exporter hides every other fault of its player.
ALONE = {"agent-killed", "node-exporter-killed"}


def profile_of(index):
    """Every fourth player runs Broadsign (a "vesk-" host name)."""
    return "vesk" if index % 4 == 1 else "zad"


def hostname(index):
    return f"{profile_of(index)}-{index + 1:04d}"


def plan(players, kinds=tuple(EXPECTED)):
    """{player index: [faults]}: each fault kind on one player, a dead agent or
    node_exporter alone on its player, and at least a third of the players
    (two at least) left healthy. Raises ValueError when the fleet is too small."""
    healthy = max(2, players // 3)
    faulty = list(range(players - healthy))
    out = {}
    spread = [k for k in kinds if k not in ALONE]
    alone = [k for k in kinds if k in ALONE]
    free = list(faulty)
    for kind in alone:
        if not free:
            raise ValueError(f"{players} players are too few for every fault")
        out[free.pop(0)] = [kind]
    if spread and not free:
        raise ValueError(f"{players} players are too few for every fault")
    # One fault per player while players last, then several per player.
    for n, kind in enumerate(spread):
        need = EXPECTED[kind][1]
        candidates = [i for i in free if need in (None, profile_of(i))]
        if not candidates:
            raise ValueError(f"no {need} player is free for {kind}")
        load = min(len(out.get(i, [])) for i in candidates)
        pick = next(i for i in candidates if len(out.get(i, [])) == load)
        out.setdefault(pick, []).append(kind)
    return out


def expected_alerts(fault_plan, instance_of):
    """{(alertname, instance)} that must fire, and which fault raises each."""
    out = {}
    for index, kinds in fault_plan.items():
        for kind in kinds:
            for name in EXPECTED[kind][0]:
                out[(name, instance_of(index))] = kind
    return out
