"""`make fleet-drills`: the fleet in deploy/central's layout, its central
servers killed with SIGKILL one after another, each for minutes, while a
fault goes in whose alert must arrive; then both vmalerts of a kind at
once, the Alertmanager cluster split, and a pushed player's link cut for
more than ten minutes.

For each drill it measures and requires:
- no sample lost, in each store and in the view behind the front: every
  window of one scrape interval (the stores' deduplication's) without a
  sample of a series counts, over the kill and a minute on each side, once
  the queues have drained (lost_samples);
- each alert the drill must raise (the fault's, and the dead server's own
  or its service's) notified, once: one firing episode, never resolved and
  fired again while it lasts, and no duplicate notification; how late it
  came after the fault, or after the kill for the dead server's;
- no other alert notified, during the drill or after it (the players' own
  alerts of a cut site, a burst of players that cannot be seen when a
  store comes back);
- the dead server alerted within DEATH_ALERTED seconds.
A drill restarts what it killed as systemd would (the store with its
catch-up), and waits for the store's queues and the Alertmanager's alerts
to settle before the next one.

Usage: python3 -m fleet.drills [--players 20] [--kill-for 240] [--outage 660]
"""

import argparse
import collections
import json
import os
import signal
import sys
import time
import urllib.parse

from fleet import REPO, notifications
from fleet.fault_check import wait_healthy
from fleet.layout import CLUSTER_PORT, SCRAPE_INTERVAL, instance_of
from fleet.logs import log
from fleet.processes import run
from fleet.queries import pick
from fleet.rules import SITE_LABEL, render
from fleet.simulation import Fleet

KILL_FOR = 240  # seconds a killed server stays dead: several minutes
SERVICE_FOR = 150  # seconds both servers of a service stay dead
SPLIT_FOR = 150  # seconds the Alertmanager cluster stays split
OUTAGE = 660  # seconds a pushed player's link stays cut: more than ten minutes
RECOVERY = 300  # seconds a drill may take to settle once its server is back
SETTLE = 60  # seconds watched for false alerts once settled
DEATH_ALERTED = 300  # seconds within which a dead server must be notified
MARGIN = 60  # seconds of samples counted on each side of a kill
# The players' ALERTS series come and go with their alerts: not counted.
FAULT = "tunnel-down"
FAULT_ALERT = "DmpSshTunnelDown"
SPLIT = "the Alertmanager cluster split"
# Recorded series that are always there, one per evaluation: the shards'
# per player, the fleet-wide vmalert's for the whole fleet.
RECORDED = ("instance:dmp_outputs_active:count|fleet:dmp_player_targets:count|fleet:dmp_player_targets_up:count|"
            "profile:dmp_players_reporting:count|version:dmp_ayuda_player_version:count|site:dmp_players:count")

# name; kill(central): the servers it kills; fault: "player" (the fault on
# a player the drill picks), "site" (a site cut), "link" (a pushed player's
# link cut), or None; alerts(central, killed, player, site): the (alert,
# label, value) it must notify; seconds: how long it lasts.
Drill = collections.namedtuple("Drill", "name kill pick alerts seconds")


def death(killed):
    return [("DmpCentralServerDown", "instance", s.instance) for s in killed]


def drills(kill_for, outage):
    return [
        Drill("a Prometheus replica", lambda c: [c.prometheus[0]], "shard 0",
              lambda c, k, p: [fault_alert(p)] + death(k), kill_for),
        Drill("the store of the front's host", lambda c: [c.stores[c.front_holder().k]], "pushed",
              lambda c, k, p: [fault_alert(p)] + death(k), kill_for),
        Drill("the front: vmauth of its host", lambda c: [c.vmauths[c.front_holder().k]], "pushed",
              lambda c, k, p: [fault_alert(p)] + death(k), kill_for),
        Drill("an Alertmanager", lambda c: [c.alertmanagers[0]], "shard 1",
              lambda c, k, p: [fault_alert(p)] + death(k), kill_for),
        Drill("a fleet-wide vmalert", lambda c: [c.vmalerts[0]], "site",
              lambda c, k, p: [("DmpSiteDown", SITE_LABEL, p)] + death(k), kill_for),
        Drill("a pushed players' vmalert", lambda c: [c.vmalerts_push[1]], "pushed",
              lambda c, k, p: [fault_alert(p)] + death(k), kill_for),
        Drill("both pushed players' vmalerts", lambda c: list(c.vmalerts_push), None,
              lambda c, k, p: [("DmpCentralServiceDown", "service", "vmalert-push")], SERVICE_FOR),
        Drill(SPLIT, lambda c: [], "split",
              lambda c, k, p: [("DmpCentralAlertmanagerSplit", "instance", a.instance)
                               for a in c.alertmanagers], SPLIT_FOR),
        Drill("a pushed player's link", lambda c: [], "link",
              lambda c, k, p: [("DmpPushMissing", "instance", instance_of(p))], outage),
    ]


def fault_alert(player):
    return (FAULT_ALERT, "instance", instance_of(player))


def alert_names():
    """The alerts the drills raise: the central servers' own."""
    return {"DmpCentralServerDown", "DmpCentralServiceDown", "DmpCentralAlertmanagerSplit"}


class Picker:
    """Hands each drill players and sites no other drill has touched: a
    fault stays for the rest of the run, and its alert must stay notified
    once through every later drill."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.used = set()
        by_site = collections.defaultdict(list)
        for i in range(fleet.n):
            by_site[fleet.site(i)].append(i)
        # The last site is cut: its players stay out of the others' picks.
        self.site = sorted(by_site)[-1]
        self.used |= set(by_site[self.site])
        self.site_players = by_site[self.site]

    def player(self, which):
        want = (lambda i: i in self.fleet.pushed) if which == "pushed" else \
            (lambda i: i not in self.fleet.pushed and self.fleet.shard(i) == int(which.split()[1]))
        pick = next(i for i in range(self.fleet.n) if i not in self.used and want(i))
        self.used.add(pick)
        return pick


class Watch:
    """What a drill saw at the sink, in Alertmanager and in the stores."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.sink = notifications.sink_file(fleet.dir)

    def sent(self):
        return notifications.read(self.sink)

    def first_firing(self, name, label, value, since):
        for received, body in self.sent():
            if received >= since and any(a["status"] == "firing" and a["labels"].get("alertname") == name
                                         and a["labels"].get(label) == value for a in body["alerts"]):
                return received
        return None

    def in_alertmanager(self, keys):
        """Which of keys (alert, label, value) Alertmanager still holds."""
        alerts = self.fleet.queries.all_alerts()
        return [k for k in keys if any(a["labels"].get("alertname") == k[0] and a["labels"].get(k[1]) == k[2]
                                       for a in alerts)]


def export(fleet, base, selector, start, end, netns=None):
    """{series: [timestamps, s]} of a store's raw samples."""
    text = fleet.client.get(base + "/api/v1/export?" + urllib.parse.urlencode(
        {"match[]": selector, "start": f"{start:.0f}", "end": f"{end:.0f}"}), netns=netns).decode()
    out = {}
    for line in text.splitlines():
        row = json.loads(line)
        out[tuple(sorted(row["metric"].items()))] = sorted(t / 1000 for t in row["timestamps"])
    return out


def lost_samples(series, start, end, interval=SCRAPE_INTERVAL):
    """(samples missing, series with a gap and where): of each series, the
    windows of one interval within [start, end] and between its first and
    last sample that hold none. The windows are those of the stores'
    deduplication, which keeps one sample of each, also in what they
    export: a sample late into the next window is kept instead of that
    window's own, and its window is a gap."""
    lost, hit = 0, []
    for key, times in series.items():
        if not times:
            continue
        windows = {int(t // interval) for t in times}
        first, last = max(int(start // interval), min(windows)), min(int(end // interval), max(windows))
        missing = [w for w in range(first, last + 1) if w not in windows]
        if missing:
            lost += len(missing)
            labels = dict(key)
            hit.append(f"{labels.get('__name__', '')} {labels.get('instance', '')} "
                       f"(+{missing[0] * interval - start:.0f} s)")
    return lost, hit


def selectors(cut, away):
    """The series counted: every player's scraped series but those of the
    players cut from the network (whose up goes on, and is counted), every
    central server's up, and the recorded series that are always there. Of
    a pushed player away, its samples, which arrive late, but not what is
    recorded of it meanwhile: nothing can be, from samples not there yet."""
    others = f',instance!~"{"|".join(cut + away)}"' if cut + away else ""
    late = [f'{{job="node",instance=~"{"|".join(away)}",__name__!~"ALERTS.*|.+:.+"}}'] if away else []
    return [f'{{job="node",__name__!~"ALERTS.*"{others}}}', 'up{job=~"node|dmp-central.*"}',
            f'{{__name__=~"{RECORDED}"{others}}}', *late]


def count_lost(fleet, start, end, cut, away):
    """{place: (samples lost, a few series hit)} in each store (through its
    host's vmauth) and behind the front."""
    places = {h.name: h.vmauth_url() for h in fleet.central.hosts}
    places["front"] = fleet.central.front_url()
    out = {}
    for place, base in places.items():
        series = {}
        for selector in selectors(cut, away):
            series.update(export(fleet, base, selector, start - 2 * MARGIN, end + 2 * MARGIN))
        out[place] = lost_samples(series, start - MARGIN, end + MARGIN)
    return out


def settled(fleet, watch, drill_alerts):
    """What keeps a drill from being over, [] once none: its dead servers
    alerted in Alertmanager, the relays' queues, the Prometheus replicas'
    remote-write queues, the stores' catch-up."""
    waiting = []
    deaths = [k for k in drill_alerts if k[0] == "DmpCentralServerDown"]
    if watch.in_alertmanager(deaths):
        waiting.append("the dead servers' alerts")
    for relay in fleet.central.relays:
        if sum(pick(fleet.queries.server_metrics(relay), "vmagent_remotewrite_pending_data_bytes")) > 0:
            waiting.append(f"{relay.name}'s queue")
    for prometheus in fleet.central.prometheus:
        m = fleet.queries.server_metrics(prometheus)
        for queue in ("store-a", "store-b"):
            newest = pick(m, "prometheus_remote_storage_highest_timestamp_in_seconds")
            sent = pick(m, "prometheus_remote_storage_queue_highest_sent_timestamp_seconds", remote_name=queue)
            if newest and sent and max(newest) - min(sent) > 2 * SCRAPE_INTERVAL:
                waiting.append(f"{prometheus.name}'s queue to {queue}")
    if any(p.poll() is None for store in fleet.central.stores for p in store.post_procs):
        waiting.append("a store's catch-up")
    return waiting


def until(what, condition, timeout, poll=5):
    """Waits until condition() is true or timeout; whether it came true."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            log(f"gave up waiting for {what}")
            return False
        time.sleep(poll)
    return True


def split(fleet, isolated, on):
    """Cuts (on) or heals the gossip between one Alertmanager and the others."""
    others = ", ".join(a.address.split(":")[0] for a in fleet.central.alertmanagers if a is not isolated)
    me = isolated.address.split(":")[0]
    if on:
        rules = "\n".join(f"add rule inet dmp-split input ip saddr {a} ip daddr {b} {proto} dport {CLUSTER_PORT} drop"
                          for a, b in ((me, f"{{ {others} }}"), (f"{{ {others} }}", me)) for proto in ("tcp", "udp"))
        run(["nft", "-f", "-"], input=("add table inet dmp-split\nadd chain inet dmp-split input "
                                       "{ type filter hook input priority 0; }\n" + rules + "\n").encode())
    else:
        run(["nft", "delete", "table", "inet", "dmp-split"])


def disturb(fleet, drill, player, picker, on):
    """Puts in (on) or takes back what a drill does beside its kills: a
    site's links cut, a player's link cut, the Alertmanager cluster split."""
    if drill.pick == "site":
        fleet.network.set_links([(i, i in fleet.pushed) for i in picker.site_players], not on)
    elif drill.pick == "link":
        fleet.network.set_links([(player, True)], not on)
    elif drill.pick == "split":
        split(fleet, fleet.central.alertmanagers[2], on)


def run_drill(fleet, watch, drill, picker):
    """Runs one drill; returns its row of the table and its problems."""
    central = fleet.central
    killed = drill.kill(central)
    player = None
    if drill.pick in ("shard 0", "shard 1", "pushed"):
        player = picker.player(drill.pick)
    elif drill.pick == "site":
        player = picker.site
    elif drill.pick == "link":
        player = picker.player("pushed")
    expected = drill.alerts(central, killed, player)
    cut = [instance_of(i) for i in picker.site_players] if drill.pick == "site" else []
    log(f"drill {drill.name}: killing {', '.join(s.name for s in killed) or 'nothing'} for {drill.seconds} s")
    began = time.time()
    for server in killed:
        server.kill()
    fault_at = began
    if drill.pick in ("shard 0", "shard 1", "pushed"):
        fleet.players.inject(player, [FAULT])
        until("the fault", lambda: FAULT in fleet.players.applied(player), 60, poll=1)
        fault_at = fleet.players.applied(player).get(FAULT, began)
    disturb(fleet, drill, player, picker, True)
    time.sleep(max(0, began + drill.seconds - time.time()))
    back = time.time()
    disturb(fleet, drill, player, picker, False)
    for server in killed:
        url = server.start(fleet.processes, fleet.dir)
        if url:
            fleet.client.wait_http(url, netns=server.netns)
    log(f"drill {drill.name}: back after {back - began:.0f} s")
    until("the drill to settle", lambda: not settled(fleet, watch, expected), RECOVERY)
    time.sleep(SETTLE)
    ended = time.time()
    lost = count_lost(fleet, began, back, cut, [instance_of(player)] if drill.pick == "link" else [])
    problems = []
    late = []
    for name, label, value in expected:
        at = watch.first_firing(name, label, value, began)
        death_alert = name.startswith("DmpCentral")
        if at is None:
            problems.append(f"{drill.name}: {name} of {value} never notified")
            late.append(f"{name} never")
            continue
        after = at - (began if death_alert else fault_at)
        late.append(f"{name} {after:.0f} s")
        if death_alert and after > DEATH_ALERTED:
            problems.append(f"{drill.name}: {value} alerted only after {after:.0f} s")
    for place, (count, hit) in lost.items():
        if count:
            problems.append(f"{drill.name}: {count} samples lost in {place}: {', '.join(hit[:3])}")
    return {"name": drill.name, "killed": ", ".join(s.name for s in killed) or "-", "for": back - began,
            "began": began, "ended": ended, "lost": lost, "late": late, "expected": expected,
            "false": []}, problems


def episodes(sent):
    """{labels of an alert: [when each of its firing episodes began]}: an
    episode begins with a notification firing after none or a resolved
    one."""
    state, out = {}, collections.defaultdict(list)
    for received, body in sorted(sent, key=lambda n: n[0]):
        for a in body["alerts"]:
            key = tuple(sorted(a["labels"].items()))
            if a["status"] == "firing" and state.get(key) != "firing":
                out[key].append(received)
            state[key] = a["status"]
    return out


def check_notifications(rows, sent, split_rows):
    """(problems, alerts notified while the fleet started) over every drill:
    each expected alert in one episode, no other alert notified from the
    first drill on (each false one counted in the drill it began in), no
    duplicate notification outside a split (whose two sides each notify:
    what its alert warns of), the dead-man's switch never silent, a split
    included. An episode that began before the first drill came of the
    fleet's start (the shortened durations let a slow start fire one), as
    in make fleet: reported, not counted. While every server of a service is dead, the
    alerts it evaluated expire in Alertmanager (vmalert's last ones after
    three evaluations) and fire again once it is back: what the service's
    own alert warns of, reported in its drill's row."""
    expected = {k for r in rows for k in r["expected"]}
    services = [r for r in rows if any(k[0] == "DmpCentralServiceDown" for k in r["expected"])]
    problems, starting = [], []
    for key, began in episodes(sent).items():
        labels = dict(key)
        if labels["alertname"] == notifications.WATCHDOG:
            continue
        mine = [k for k in expected if labels["alertname"] == k[0] and labels.get(k[1]) == k[2]]
        what = f"{labels['alertname']} of {alert_subject(labels)}"
        starting += [what for t in began if t < rows[0]["began"]]
        began = [t for t in began if t >= rows[0]["began"]]
        if not mine and began:
            problems.append(f"false alert: {what} ({len(began)} times)")
            for t in began:
                row = next((r for r in rows if r["began"] <= t <= r["ended"]), rows[-1])
                row["false"].append(what)
        elif len(began) > 1:
            for t in began[1:]:
                # Its "for" starts over once the service is back, and may end
                # after the drill has.
                row = next((r for r in services if r["began"] <= t <= r["ended"] + RECOVERY), None)
                if row:
                    row["late"].append(f"{what} fired again")
                else:
                    problems.append(f"{what} notified in another episode at {t - rows[0]['began']:.0f} s")
    outside = [n for n in sent if not any(r["began"] <= n[0] <= r["ended"] + 120 for r in split_rows)]
    problems += [f"{what} notified again with nothing changed {gap:.0f} s later: a duplicate"
                 for what, gap in notifications.duplicates(outside, notifications.repeat_intervals())]
    count, gap = notifications.heartbeat(sent)
    if gap is None or gap > 3 * notifications.WATCHDOG_REPEAT:
        problems.append(f"the dead-man's switch fell silent: longest gap {gap} s")
    return problems, starting


def table(rows, hosts):
    places = [h.name for h in hosts] + ["front"]
    out = ["drills (samples lost: counted per series at one per scrape interval; late: fault, or kill for "
           "the dead server, to its first notification):",
           "  " + " | ".join(["drill", "killed", "for", *(f"lost {p}" for p in places),
                             "alerts notified once, late", "false alerts"])]
    return out + ["  " + row_line(r, places) for r in rows]


def row_line(r, places):
    return " | ".join([r["name"], r["killed"], f"{r['for']:.0f} s", *(str(r["lost"][p][0]) for p in places),
                       "; ".join(r["late"]), ", ".join(r["false"]) or "0"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=20)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "dmp-agent"))
    ap.add_argument("--kill-for", type=int, default=KILL_FOR, help="seconds each server stays dead")
    ap.add_argument("--outage", type=int, default=OUTAGE, help="seconds the pushed player's link stays cut")
    ap.add_argument("--only", help="the drills to run, comma-separated numbers from 1")
    ap.add_argument("--keep", action="store_true", help="keep the run directory")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the fleet needs root: it creates namespaces and mounts")
    if args.shards < 2:
        sys.exit("the drills need deploy/central's layout: two shards at least")

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    fleet = Fleet(args.players, args.shards, args.agent, keep=args.keep)
    started = time.monotonic()
    try:
        render(fleet.rules_dir)
        fleet.start()
        wait_healthy(fleet)
        log(f"fleet healthy after {time.monotonic() - started:.0f} s; front on {fleet.central.front_holder().name}")
        watch = Watch(fleet)
        picker = Picker(fleet)
        plan = drills(args.kill_for, args.outage)
        if args.only:
            plan = [plan[int(n) - 1] for n in args.only.split(",")]
        rows, problems = [], []
        for drill in plan:
            row, found = run_drill(fleet, watch, drill, picker)
            rows.append(row)
            problems += found
            # False alerts are judged at the end, over every drill.
            log(f"drill {row_line(row, [h.name for h in fleet.central.hosts] + ['front'])}; "
                + "; ".join(found or ["no problem yet"]))
        # The last drills' dead servers are notified as resolved at their
        # group's next round; the faults put in stay.
        until("every resolution", lambda: not unresolved(watch.sent()), 6 * 60)
        found, starting = check_notifications(rows, watch.sent(), [r for r in rows if r["name"] == SPLIT])
        problems += found + [f"still firing at the end: {what}" for what in unresolved(watch.sent())]
        print("\n".join(table(rows, fleet.central.hosts)), flush=True)
        if starting:
            print("notified while the fleet started, before the first drill: " + ", ".join(starting))
        log(f"drills took {time.monotonic() - started:.0f} s")
        for p in problems:
            print("FAIL: " + p)
        return 1 if problems else 0
    except KeyboardInterrupt:
        return 130
    finally:
        fleet.stop()


def alert_subject(labels):
    """What an alert is about: its player, site or service, or the version
    or fault a fleet-wide alert names."""
    return next((labels[k] for k in ("instance", SITE_LABEL, "service", "version", "fault") if labels.get(k)), "")


def unresolved(sent):
    """The alerts whose last notification has them firing, but the
    dead-man's switch and the faults put in, which stay."""
    last = {}
    for received, body in sorted(sent, key=lambda n: n[0]):
        for a in body["alerts"]:
            last[(a["labels"].get("alertname"), alert_subject(a["labels"]))] = a["status"]
    return [f"{k[0]} {k[1]}" for k, status in last.items()
            if status == "firing" and k[0] not in (notifications.WATCHDOG, FAULT_ALERT)]


if __name__ == "__main__":
    sys.exit(main())
