"""Incidents that touch many players at once, and what reaches the sink for
each: `make fleet` runs them on the healthy fleet before the fault check,
with deploy/alertmanager's configuration as shipped (its receivers the
sink).

Each incident must give exactly its notifications: one site's uplink cut,
all its players unseen, the site's DmpSiteDown alone; one player down at a
site that is otherwise well, its own alert and no site's; the content
server stopped, so that the queues of a share of the Ayuda players stick,
DmpFleetFault alone; a release whose browsers die on a share of its
players, DmpFleetVersionFailing alone; two sites cut at once, their two
DmpSiteDown. The players' own alerts of an incident must reach
Alertmanager and stay silenced there (inhibited), and never be notified,
neither while it lasts nor once it ends; every notification of it must be
resolved once it ends.

An incident holds until its players' own alerts have been silenced for
longer than Alertmanager waits before it would notify them, then ends, and
is done once Alertmanager holds nothing of it, its notifications are
resolved, and SETTLE more seconds brought nothing new. Incidents on
different sites and players run at once; the second site incident waits
until the sites of the first two are done.
"""

import collections
import math
import time

from fleet import faults, notifications
from fleet.layout import instance_of, sites
from fleet.logs import log
from fleet.rules import IN_FORCE, SITE_LABEL, seconds

SETTLE = 90  # seconds with nothing new once an incident's notifications are resolved
AGENT_POLL = 300  # seconds between the agent's polls of the control port
# Seconds an incident may take to be notified, to hold, and to be resolved:
# the queues' incident waits for the agent's poll of the control port
# (300 s) on the way in and on the way out, Alertmanager sends a
# resolution at the next group_interval (5m).
NOTIFIED_WITHIN = 900
RESOLVED_WITHIN = 900
# How long Alertmanager waits before it first notifies a group
# (deploy/alertmanager/alertmanager.yml): a player that cannot be seen, and
# its other alerts.
UNSEEN_WAIT = 120
PLAYER_WAIT = 60
MARGIN = 30
# The version every simulated Ayuda player reports (players.py).
FLEET_VERSION = "2.5.1"

# name: what happened; notified: (alert name, label, value) of each expected
# notification; sites, players: what it covers (the players' own alerts
# silenced, covered); starts, ends: how the run makes it happen and ends it.
Incident = collections.namedtuple("Incident", "name notified sites players covered starts ends after")


def plan(fleet):
    """The incidents of a fleet of fleet.n players over its sites: [Incident].
    Raises ValueError when it is too small for them: three sites at least,
    and enough Ayuda players outside the first two for both fleet-wide
    faults."""
    n = fleet.n
    if sites(n) < 3:
        raise ValueError(f"{n} players are too few for the incidents: three sites of "
                         f"{n // max(1, sites(n))} at least")
    by_site = collections.defaultdict(list)
    for i in range(n):
        by_site[fleet.site(i)].append(i)
    names = sorted(by_site, key=lambda s: int(s.rsplit("-", 1)[1]))
    cut, one, rest = names[0], names[1], names[2:]
    zad = [i for s in rest for i in by_site[s] if faults.profile_of(i) == "zad"]
    share = IN_FORCE["fleet_fault_ratio"]
    need = max(2, math.ceil(share * sum(1 for i in range(n) if faults.profile_of(i) == "zad"))) + 1
    if len(zad) < 2 * need:
        raise ValueError(f"{n} players are too few for the fleet-wide faults: {2 * need} Ayuda players "
                         f"outside the cut sites, {len(zad)} there")
    down = next(i for i in by_site[one] if i not in fleet.pushed)
    unseen = lambda i: "DmpPushMissing" if i in fleet.pushed else "DmpNodeExporterDown"  # noqa: E731

    def site_incident(name, cut_sites, after=()):
        players = [i for s in cut_sites for i in by_site[s]]
        return Incident(name, [("DmpSiteDown", SITE_LABEL, s) for s in cut_sites], cut_sites, players,
                        {(unseen(i), instance_of(i)) for i in players},
                        lambda f: cut_links(f, players, False), lambda f: cut_links(f, players, True), after)

    def fault_incident(name, alert, label, value, kind, players, covered):
        return Incident(name, [(alert, label, value)], [], players,
                        {(covered, instance_of(i)) for i in players},
                        lambda f: inject(f, players, [kind]), lambda f: inject(f, players, []), ())

    return [
        site_incident("one site cut", [cut]),
        Incident("one player down", [("DmpNodeExporterDown", "instance", instance_of(down))], [], [down],
                 set(), lambda f: cut_links(f, [down], False), lambda f: cut_links(f, [down], True), ()),
        fault_incident("content server stopped", "DmpFleetFault", "fault", "download-queue", "queue-stuck",
                       zad[:need], "DmpPlayerDownloadQueueStuck"),
        fault_incident("failing release", "DmpFleetVersionFailing", "version", FLEET_VERSION,
                       "browsers-killed", zad[need:2 * need], "DmpBrowserNotRunning"),
        site_incident("two sites cut", [cut, one], after=("one site cut", "one player down")),
    ]


def cut_links(fleet, players, up):
    fleet.network.set_links([(i, i in fleet.pushed) for i in players], up)
    return time.time()


def inject(fleet, players, kinds):
    for i in players:
        fleet.players.inject(i, kinds)
    return time.time()


def alert_names():
    """The alerts incidents raise, as their notifications."""
    return {"DmpSiteDown", "DmpFleetFault", "DmpFleetVersionFailing"}


class Run:
    """One incident as it goes: started, notified, held, ended, resolved,
    done; each stage bounded."""

    def __init__(self, incident):
        self.incident = incident
        self.started = self.notified = self.ended = self.resolved = self.done = None
        self.silenced = {}  # covered (alert, instance): first seen silenced
        self.stage = "waiting"
        self.problems = []

    def belongs(self, labels):
        """Whether an alert is of this incident: its site, its players, its
        own fleet-wide alert."""
        inc = self.incident
        if labels.get(SITE_LABEL) in inc.sites:
            return True
        if labels.get("instance") in {instance_of(i) for i in inc.players}:
            return True
        return any(labels.get("alertname") == a and labels.get(k) == v for a, k, v in inc.notified)

    def expected(self, labels):
        return any(labels.get("alertname") == a and labels.get(k) == v for a, k, v in self.incident.notified)

    def window(self, received):
        return self.started is not None and received >= self.started and (
            self.done is None or received <= self.done)

    def step(self, fleet, now, sent, alerts):
        """Moves the incident on: sent, [(received, body)] of the sink so
        far; alerts, Alertmanager's alerts."""
        inc = self.incident
        mine = [(t, body) for t, body in sent if self.window(t)
                and any(self.belongs(a["labels"]) for a in body["alerts"])]
        firing = [a for t, body in mine for a in body["alerts"] if a["status"] == "firing"]
        held = [a for a in alerts if self.belongs(a["labels"])]
        for a in held:
            key = (a["labels"]["alertname"], a["labels"].get("instance"))
            if key in inc.covered and a["status"]["inhibitedBy"]:
                self.silenced.setdefault(key, now)
        if self.stage == "started":
            if all(any(a["labels"].get("alertname") == name and a["labels"].get(k) == v for a in firing)
                   for name, k, v in inc.notified):
                self.notified = min(t for t, body in mine if any(
                    a["status"] == "firing" and self.expected(a["labels"]) for a in body["alerts"]))
                self.stage = "notified"
                log(f"incident {inc.name}: notified after {self.notified - self.started:.0f} s")
            elif now - self.started > NOTIFIED_WITHIN:
                self.problems.append(f"{inc.name}: not notified within {NOTIFIED_WITHIN} s")
                self.stage = "notified"
        if self.stage == "notified":
            waits = [t + (UNSEEN_WAIT if name in ("DmpNodeExporterDown", "DmpPushMissing") else PLAYER_WAIT)
                     for (name, _), t in self.silenced.items()]
            complete = set(self.silenced) == inc.covered
            if (complete and now > max(waits + [self.notified or now]) + MARGIN) or \
                    now - self.started > NOTIFIED_WITHIN:
                if not complete:
                    self.problems.append(f"{inc.name}: never silenced in Alertmanager: "
                                         f"{sorted(inc.covered - set(self.silenced))}")
                self.ended = inc.ends(fleet)
                self.stage = "ended"
                log(f"incident {inc.name}: ended {self.ended - self.started:.0f} s after it started")
        if self.stage == "ended":
            resolved = unresolved_groups(mine) == set()
            if (resolved and not held) or now - self.ended > RESOLVED_WITHIN:
                if not resolved or held:
                    self.problems.append(f"{inc.name}: still {len(held)} alerts in Alertmanager, "
                                         f"{len(unresolved_groups(mine))} notifications unresolved "
                                         f"{RESOLVED_WITHIN} s after it ended")
                self.stage = "resolved"
                self.resolved = now
        if self.stage == "resolved" and now - self.resolved > SETTLE:
            self.done = now
            self.stage = "done"
            log(f"incident {inc.name}: done")

    def verdict(self, sent):
        """(row, problems) once done: the notifications it gave against
        those it must give, and how long the first took."""
        inc = self.incident
        mine = [(t, body) for t, body in sent if self.window(t)
                and any(self.belongs(a["labels"]) for a in body["alerts"])]
        pages = [(t, body) for t, body in mine if any(a["status"] == "firing" for a in body["alerts"])]
        problems = list(self.problems)
        for t, body in pages:
            for a in body["alerts"]:
                if a["status"] == "firing" and not self.expected(a["labels"]):
                    problems.append(f"{inc.name}: notified {a['labels']['alertname']} of "
                                    f"{a['labels'].get('instance') or a['labels'].get(SITE_LABEL)}")
        if len(pages) != len(inc.notified):
            problems.append(f"{inc.name}: {len(pages)} notifications, {len(inc.notified)} expected")
        late = f"{self.notified - self.started:.0f} s" if self.notified else "never"
        silenced = f"{len(self.silenced)} of {len(inc.covered)}" if inc.covered else "-"
        return (inc.name, len(pages), len(inc.notified), late, silenced,
                len(unresolved_groups(mine)) == 0), problems


def unresolved_groups(sent):
    """The groups (groupKey) whose last notification still has an alert
    firing."""
    last = {}
    for t, body in sorted(sent, key=lambda x: x[0]):
        last[body["groupKey"]] = any(a["status"] == "firing" for a in body["alerts"])
    return {k for k, firing in last.items() if firing}


def run(fleet, poll=5):
    """Runs the plan's incidents; returns (table lines, problems)."""
    runs = [Run(i) for i in plan(fleet)]
    sink = notifications.sink_file(fleet.dir)
    began = time.time()
    while not all(r.stage == "done" for r in runs):
        now = time.time()
        for r in runs:
            if r.stage == "waiting" and all(o.stage == "done" for o in runs if o.incident.name in r.incident.after):
                r.started = r.incident.starts(fleet)
                r.stage = "started"
                log(f"incident {r.incident.name}: started")
        sent = notifications.read(sink)
        alerts = fleet.queries.all_alerts()
        for r in runs:
            if r.stage not in ("waiting", "done"):
                r.step(fleet, now, sent, alerts)
        time.sleep(poll)
    # A site or fleet-wide alert comes back for a later player's fault of
    # the same kind within incident_hold after its share was last reached
    # (a cause likely the same): the faults of the run come once that is
    # over, the queues' share ending at the agents' next poll.
    quiet = max(r.ended or r.started for r in runs) + AGENT_POLL + seconds(IN_FORCE["incident_hold"])
    log(f"incidents done; waiting {max(0, quiet - time.time()):.0f} s for their alerts' hold to end")
    time.sleep(max(0, quiet - time.time()))
    sent = notifications.read(sink)
    rows, problems = [], []
    for r in runs:
        row, found = r.verdict(sent)
        rows.append(row)
        problems += found
    for t, body in sent:
        if t < began or notifications.is_watchdog(body):
            continue
        if not any(r.window(t) and any(r.belongs(a["labels"]) for a in body["alerts"]) for r in runs):
            if any(a["status"] == "firing" for a in body["alerts"]):
                problems.append("notified outside every incident: " + ", ".join(
                    f"{a['labels']['alertname']} {a['labels'].get('instance', '')}" for a in body["alerts"]))
    return table(rows), problems


def table(rows):
    out = ["notifications per incident (at the sink; time from the incident to its first notification):",
           f"  {'incident':<26}{'notifications':>14}{'expected':>10}{'first after':>13}"
           f"{'players silenced':>18}  resolved"]
    for name, got, want, late, silenced, resolved in rows:
        out.append(f"  {name:<26}{got:>14}{want:>10}{late:>13}{silenced:>18}  {'yes' if resolved else 'NO'}")
    return out


def timings(alertmanager, settings, lookback, interval, allowance):
    """[(what, seconds it takes, seconds it must stay below)]: each
    incident's alert must be in Alertmanager before Alertmanager would
    first notify the players' own alerts it silences. alertmanager: the
    route's group waits {"unseen": s, "player": s}; lookback, interval:
    vmalert's; allowance: the remote write's and a scrape's."""
    vmalert = lookback + interval + allowance
    out = [("site alert, against a pulled player's",
            seconds(settings["site_unseen_for"]) + vmalert,
            seconds(settings["node_exporter_down_for"]) + alertmanager["unseen"]),
           ("site alert, against a pushed player's",
            seconds(settings["site_unseen_for"]) + vmalert,
            seconds(settings["push_missing_after"]) + lookback + alertmanager["unseen"])]
    for alert, setting in (("DmpPlayerDownloadQueueStuck", "download_queue_stuck_for"),
                           ("DmpPlayerWorkerStale", "worker_stale_for"),
                           ("DmpPlayerDownloadFolderStale", "download_folder_stale_for"),
                           ("DmpBrowserNotRunning", "browser_not_running_for"),
                           ("DmpPlayerBrowserErrors", "browser_errors_for")):
        out.append((f"fleet-wide alert, against {alert}",
                    seconds(settings["fleet_fault_for"]) + vmalert,
                    seconds(settings[setting]) + alertmanager["player"]))
    return out
