"""The faults a run injects, the alerts each must raise, and which players get
them.

EXPECTED is the one place that ties a fault to the alerts of the rules in
deploy/prometheus: a fault on a player must raise exactly these alert names
for that player's instance, and nothing else may fire anywhere. Where a
fault could raise more than its own alert, the comment says why it raises
exactly these. A fault that any player can have goes on a pulled and on a
pushed player: the rules are the same, their evaluators (a Prometheus
shard, the pushed players' vmalert on MetricsQL) are not.
"""

import collections

from fleet.rules import IN_FORCE

# alerts: the alert names it raises; profile: the profile it needs, None for
# both; mode: "push" for a fault only a pushed player has, None for both.
Fault = collections.namedtuple("Fault", "alerts profile mode", defaults=(None, None))
# The shard label vmauth gives the pushed players' series: their "shard" in
# the plan, as a Prometheus shard's number is for the pulled ones.
PUSHED = "push"
MODES = ("pull", PUSHED)

EXPECTED = {
    # node_exporter goes on serving the last file: every value freezes, none
    # moves, so only the file's unchanged modification time is news.
    "agent-killed": Fault({"DmpAgentFileStale"}),
    "node-exporter-killed": Fault({"DmpNodeExporterDown"}),
    # The agent stopped and a malformed line appended to its file: the
    # textfile collector drops the whole file (no modification time, no dmp_
    # series) and reports a scrape error. DmpAgentFileStale stays silent: the
    # simulator breaks the file one scrape after the agent's last write, so
    # the window holds an unchanged modification time for less than one
    # write period and a scrape before the series go, less than the stale
    # alert's "for" (fleet/settings.yml).
    "file-unreadable": Fault({"DmpAgentFileUnreadable"}),
    "browsers-killed": Fault({"DmpBrowserNotRunning"}),
    "tunnel-down": Fault({"DmpSshTunnelDown"}),
    # The configuration asks for one display more than the player has.
    "displays-missing": Fault({"DmpDisplayOutputsMissing"}),
    # The output stays connected with a picture, under a new rotation.
    "output-rotated": Fault({"DmpDisplayOutputRotated"}),
    # The player's one output is unplugged: that output is gone, and the
    # player shows fewer screens than its one configured display.
    "output-gone": Fault({"DmpDisplayOutputGone", "DmpDisplayOutputsMissing"}),
    "gpu-error": Fault({"DmpGpuErrors"}),
    "designs-deleted": Fault({"DmpPlayerDesignsMissing"}, "zad"),
    "folder-stale": Fault({"DmpPlayerDownloadFolderStale"}, "zad"),
    "worker-old": Fault({"DmpPlayerWorkerStale"}, "zad"),
    "queue-stuck": Fault({"DmpPlayerDownloadQueueStuck"}, "zad"),
    "restart-loop": Fault({"DmpPlayerRestartLoop"}, "zad"),
    "browser-errors": Fault({"DmpPlayerBrowserErrors"}, "zad"),
    # The player reports another version from now on: a minority of the
    # fleet, so the global rule names exactly the players that run it.
    "version-drift": Fault({"DmpPlayerVersionDrift"}, "zad"),
    # Nothing of the player reaches VictoriaMetrics: its vmagent is dead,
    # or its link is down for OUTAGE seconds (after which the buffered
    # samples arrive and the alert ends).
    "vmagent-killed": Fault({"DmpPushMissing"}, None, PUSHED),
    "link-cut": Fault({"DmpPushMissing"}, None, PUSHED),
}
# How long the link of the player with "link-cut" stays down.
OUTAGE = 300

# A dead agent, node_exporter or vmagent, an unreadable file or a link
# that is down hides every other fault of its player.
ALONE = {"agent-killed", "node-exporter-killed", "file-unreadable", "vmagent-killed", "link-cut"}
# The faults whose player cannot be seen (fault="unseen"): one at a site at
# the most, as two of a site would be the site's incident (DmpSiteDown).
UNSEEN = {"node-exporter-killed", "vmagent-killed", "link-cut"}
# The faults whose player serves none of the agent's families any more: it
# leaves the players that report.
SILENT = UNSEEN | {"file-unreadable"}
# The fault label of each fault's alerts that the fleet-wide alerts count
# (DmpFleetFault by fault, DmpFleetVersionFailing the player program's by
# version): the plan keeps each below the fleet-wide share.
FLEET_FAULT = {"queue-stuck": "download-queue", "folder-stale": "download-folder", "worker-old": "worker",
               "restart-loop": "player-program", "browser-errors": "player-program",
               "browsers-killed": "player-program"}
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


def pushes(index):
    """Whether player index pushes through vmagent, in a fleet that has
    VictoriaMetrics: half the players, the second to the fifth of every
    eight, so that players of both profiles push and are pulled."""
    return index % 8 in range(1, 5)


def mode_of(shard):
    return PUSHED if shard == PUSHED else "pull"


def plan(players, shards=1, shard_of=lambda index: 0, kinds=tuple(EXPECTED), site_of=lambda index: index,
         share=IN_FORCE["fleet_fault_ratio"]):
    """{player index: [faults]}: each fault kind on one pulled and on one
    pushed player, where the fleet has both and the kind fits both (those
    of ON_EVERY_SHARD on one player of each shard, the pushed players
    counting as one; shard_of(index) says which shard scrapes a player,
    PUSHED for a pushed one), a fault of ALONE alone on its player, at least
    one player with two faults at once, and at least a third of the players
    (two at least, one of each mode) left healthy. No two UNSEEN faults at
    one site (site_of(index)), and each fault of FLEET_FAULT on fewer Ayuda
    players than the fleet-wide alerts' share (a fraction) of those that
    report, or on one. Raises ValueError when the fleet is too small."""
    groups = {mode: [i for i in range(players) if mode_of(shard_of(i)) == mode] for mode in MODES}
    placing = {mode: [k for k in kinds if EXPECTED[k].mode in (None, mode)]
               for mode in MODES if groups[mode]}
    healthy = reserve_healthy(groups, placing, max(2, players // 3), players)
    out = {}
    for mode, mode_kinds in placing.items():
        place_all(out, mode_kinds, groups[mode], healthy, shard_of, players, site_of)
    if not any(len(k) > 1 for k in out.values()):
        double_up(out, shard_of)
    check_minority(out, players)
    check_shares(out, players, share)
    return out


def reserve_healthy(groups, placing, want, players):
    """The players left healthy: the last ones of each mode, one of each at
    least, and more of the mode with the most room until there are want.
    Room: the players beyond one for each ALONE fault and one for each
    fault of the largest SAME_PART."""
    def room(mode):
        kinds = set(placing[mode])
        needed = len(kinds & ALONE) + max([len(kinds & part) for part in SAME_PART] + [1])
        return len(groups[mode]) - needed - 1

    spare = {mode: room(mode) for mode in placing}
    count = {mode: 1 for mode in placing}
    while sum(count.values()) < want and max(spare.values()) > 0:
        mode = max(spare, key=lambda m: (spare[m], m == "pull"))
        spare[mode] -= 1
        count[mode] += 1
    if min(spare.values()) < 0 or sum(count.values()) < want:
        raise ValueError(f"{players} players are too few for every fault and {want} healthy ones")
    return {i for mode, n in count.items() for i in groups[mode][-n:]}


def place_all(out, kinds, group, healthy, shard_of, players, site_of):
    """Places kinds on the players of group that are not healthy; see plan."""
    free = [i for i in group if i not in healthy]

    def unseen_at(site):
        return any(site_of(i) == site and UNSEEN & set(k) for i, k in out.items())

    def program_fails(index):
        """Whether an Ayuda player of index's version already has a fault of
        the player program, index itself aside."""
        return any(i != index and fleet_faults(i, "player-program") and version_of(i) == version_of(index)
                   for i in out)

    def fleet_faults(index, fault):
        return profile_of(index) == "zad" and fault in {FLEET_FAULT.get(k) for k in out.get(index, [])}

    def version_of(index):
        return ON_EVERY_SHARD & set(out.get(index, [])) or None

    def place(kind, candidates):
        candidates = [i for i in candidates if EXPECTED[kind].profile in (None, profile_of(i))
                      and compatible(kind, out.get(i, [])) and not (kind in UNSEEN and unseen_at(site_of(i)))
                      and not (FLEET_FAULT.get(kind) == "player-program" and profile_of(i) == "zad"
                               and program_fails(i))]
        if not candidates:
            raise ValueError(f"{players} players are too few for every fault ({kind})")
        # A fault of the fleet-wide alerts goes first to a player that
        # already has one of the same (fewer players with it); a fault any
        # player shows goes to a Broadsign player first: that leaves the
        # Ayuda players to the Ayuda faults.
        fleet_fault = FLEET_FAULT.get(kind)
        pick = min(candidates, key=lambda i: (
            fleet_fault is None or fleet_fault not in {FLEET_FAULT.get(k) for k in out.get(i, [])},
            len(out.get(i, [])), EXPECTED[kind].profile is None and profile_of(i) != "vesk"))
        out.setdefault(pick, []).append(kind)
        return pick

    # The silent ones first, to the Broadsign players: the Ayuda players
    # then go on reporting, the base of the fleet-wide shares.
    for kind in sorted((k for k in kinds if k in ALONE), key=lambda k: k not in SILENT):
        free.remove(place(kind, free))
    for kind in (k for k in kinds if k in ON_EVERY_SHARD):
        for shard in sorted({shard_of(i) for i in group}, key=str):
            place(kind, [i for i in free if shard_of(i) == shard])
    # One fault per player while players last, then several per player.
    for kind in (k for k in kinds if k not in ALONE | ON_EVERY_SHARD):
        place(kind, free)


def double_up(out, shard_of):
    """Moves one fault onto a player of the same mode that has another, so
    that a player with two faults at once is part of every run."""
    for index in sorted(out, reverse=True):
        kind = out[index][0]
        if kind in ALONE | ON_EVERY_SHARD or len(out[index]) > 1:
            continue
        target = next((i for i in sorted(out) if i != index
                       and mode_of(shard_of(i)) == mode_of(shard_of(index))
                       and EXPECTED[kind].profile in (None, profile_of(i))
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


def check_shares(out, players, share):
    """Each fault of FLEET_FAULT is on fewer Ayuda players than share of
    those that report (of one version, for the player program), or on one:
    else a fleet-wide alert would fire."""
    reporting = [i for i in range(players) if profile_of(i) == "zad" and not SILENT & set(out.get(i, []))]
    for fault in set(FLEET_FAULT.values()):
        by_version = [[i for i in reporting if bool(ON_EVERY_SHARD & set(out.get(i, []))) == drifted]
                      for drifted in (False, True)] if fault == "player-program" else [reporting]
        for among in by_version:
            having = sum(1 for i in among if fault in {FLEET_FAULT.get(k) for k in out.get(i, [])})
            if having >= 2 and having >= share * len(among):
                raise ValueError(f"{players} players are too few: {having} of {len(among)} Ayuda players "
                                 f"with a {fault} fault are a fleet-wide fault")


def expected_alerts(fault_plan, instance_of):
    """{(alertname, instance)} that must fire, and which fault raises each."""
    out = {}
    for index, kinds in fault_plan.items():
        for kind in kinds:
            for name in EXPECTED[kind].alerts:
                key = (name, instance_of(index))
                if key in out:
                    raise ValueError(f"{kind} and {out[key]} both raise {name} on {key[1]}")
                out[key] = kind
    return out
