"""The faults a run injects, the alerts each must raise, and which players get
them.

EXPECTED is the one place that ties a fault to the alerts of the rules in
deploy/prometheus: a fault on a player must raise exactly these alert names
for that player's instance, and nothing else may fire anywhere. Where a
fault could raise more than its own alert, the comment says why it raises
exactly these.
"""

# fault -> (alert names it raises, the profile it needs or None for both)
EXPECTED = {
    # node_exporter goes on serving the last file: every value freezes, none
    # moves, so only the file's unchanged modification time is news.
    "agent-killed": ({"DmpAgentFileStale"}, None),
    "node-exporter-killed": ({"DmpNodeExporterDown"}, None),
    # The agent stopped and a malformed line appended to its file: the
    # textfile collector drops the whole file (no modification time, no dmp_
    # series) and reports a scrape error. DmpAgentFileStale stays silent: the
    # simulator breaks the file one scrape after the agent's last write, so
    # the window holds an unchanged modification time for less than one
    # write period and a scrape before the series go, less than the stale
    # alert's "for" (fleet/settings.yml).
    "file-unreadable": ({"DmpAgentFileUnreadable"}, None),
    "browsers-killed": ({"DmpBrowserNotRunning"}, None),
    "tunnel-down": ({"DmpSshTunnelDown"}, None),
    # The configuration asks for one display more than the player has.
    "displays-missing": ({"DmpDisplayOutputsMissing"}, None),
    # The output stays connected with a picture, under a new rotation.
    "output-rotated": ({"DmpDisplayOutputRotated"}, None),
    # The player's one output is unplugged: that output is gone, and the
    # player shows fewer screens than its one configured display.
    "output-gone": ({"DmpDisplayOutputGone", "DmpDisplayOutputsMissing"}, None),
    "gpu-error": ({"DmpGpuErrors"}, None),
    "designs-deleted": ({"DmpPlayerDesignsMissing"}, "zad"),
    "folder-stale": ({"DmpPlayerDownloadFolderStale"}, "zad"),
    "worker-old": ({"DmpPlayerWorkerStale"}, "zad"),
    "queue-stuck": ({"DmpPlayerDownloadQueueStuck"}, "zad"),
    "restart-loop": ({"DmpPlayerRestartLoop"}, "zad"),
    "browser-errors": ({"DmpPlayerBrowserErrors"}, "zad"),
    # The player reports another version from now on: a minority of the
    # fleet, so the global rule names exactly the players that run it.
    "version-drift": ({"DmpPlayerVersionDrift"}, "zad"),
}

# A dead agent or node_exporter, or an unreadable file, hides every other
# fault of its player.
ALONE = {"agent-killed", "node-exporter-killed", "file-unreadable"}
# Faults on the same part of a player, whose alerts would overlap: never two
# of them on one player.
SAME_PART = [{"displays-missing", "output-rotated", "output-gone"}]
# Placed on one player of every shard: the version the fleet's minority runs
# spread over the shards, so that no shard alone sees who is off the fleet.
ON_EVERY_SHARD = {"version-drift"}


def profile_of(index):
    """Every fourth player runs Broadsign (a "vesk-" host name)."""
    return "vesk" if index % 4 == 1 else "zad"


def hostname(index):
    return f"{profile_of(index)}-{index + 1:04d}"


def compatible(kind, kinds):
    """Whether kind may join a player that already has kinds."""
    if kinds and (kind in kinds or ALONE & (set(kinds) | {kind})):
        return False
    return not any(kind in part and part & set(kinds) for part in SAME_PART)


def plan(players, shards=1, shard_of=lambda index: 0, kinds=tuple(EXPECTED)):
    """{player index: [faults]}: each fault kind on one player (those of
    ON_EVERY_SHARD on one player of each shard; shard_of(index) says which
    shard scrapes a player), a fault of ALONE alone on its player, at least
    one player with two faults at once, and at least a third of the players
    (two at least) left healthy. Raises ValueError when the fleet is too
    small."""
    healthy = max(2, players // 3)
    free = list(range(players - healthy))
    out = {}

    def place(kind, candidates):
        candidates = [i for i in candidates if EXPECTED[kind][1] in (None, profile_of(i))
                      and compatible(kind, out.get(i, []))]
        if not candidates:
            raise ValueError(f"{players} players are too few for every fault ({kind})")
        load = min(len(out.get(i, [])) for i in candidates)
        pick = next(i for i in candidates if len(out.get(i, [])) == load)
        out.setdefault(pick, []).append(kind)
        return pick

    for kind in (k for k in kinds if k in ALONE):
        free.remove(place(kind, free))
    for kind in (k for k in kinds if k in ON_EVERY_SHARD):
        for shard in range(shards):
            place(kind, [i for i in free if shard_of(i) == shard])
    # One fault per player while players last, then several per player.
    for kind in (k for k in kinds if k not in ALONE | ON_EVERY_SHARD):
        place(kind, free)
    if not any(len(k) > 1 for k in out.values()):
        double_up(out)
    check_minority(out, players)
    return out


def double_up(out):
    """Moves one fault onto a player that has another, so that a player with
    two faults at once is part of every run."""
    for index in sorted(out, reverse=True):
        kind = out[index][0]
        if kind in ALONE | ON_EVERY_SHARD or len(out[index]) > 1:
            continue
        target = next((i for i in sorted(out) if i != index
                       and EXPECTED[kind][1] in (None, profile_of(i))
                       and compatible(kind, out[i])), None)
        if target is not None:
            out[target].append(kind)
            del out[index]
            return
    raise ValueError("no two faults can share a player")


def check_minority(out, players):
    """The drifted version must be a minority of the players that report one."""
    reporting = [i for i in range(players) if profile_of(i) == "zad"
                 and not (ALONE & set(out.get(i, [])))]
    drifted = [i for i in reporting if ON_EVERY_SHARD & set(out.get(i, []))]
    if 2 * len(drifted) >= len(reporting):
        raise ValueError(f"{players} players are too few: the drifted version is no minority")


def expected_alerts(fault_plan, instance_of):
    """{(alertname, instance)} that must fire, and which fault raises each."""
    out = {}
    for index, kinds in fault_plan.items():
        for kind in kinds:
            for name in EXPECTED[kind][0]:
                key = (name, instance_of(index))
                if key in out:
                    raise ValueError(f"{kind} and {out[key]} both raise {name} on {key[1]}")
                out[key] = kind
    return out
