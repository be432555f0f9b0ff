"""The incidents of make fleet and the drills of make fleet-drills, without a
fleet: who takes part, whether the run's settings let an incident's alert
silence its players' own in time, and how the sink's notifications and the
stores' samples are judged. make test runs them (ctest fleet_units), and
make fleet before a run."""

import os
import types
import unittest

import yaml

from fleet import REPO, drills, incidents
from fleet.layout import SCRAPE_INTERVAL, is_pushed, site_of
from fleet.rules import IN_FORCE, seconds
from fleet.servers import VMALERT_LOOKBACK

# Of a sample from a scrape to the store (measured: at most about 7 s).
REMOTE_WRITE = 10


def fleet(players, shards=2):
    return types.SimpleNamespace(n=players, pushed={i for i in range(players) if is_pushed(i, shards)},
                                 site=lambda index: site_of(index, players))


class Plan(unittest.TestCase):
    def test_incidents_of_twenty_players(self):
        f = fleet(20)
        plan = {i.name: i for i in incidents.plan(f)}
        cut, two = plan["one site cut"], plan["two sites cut"]
        self.assertEqual(len(cut.sites), 1)
        self.assertEqual(sorted(two.sites), sorted(cut.sites + [f.site(plan["one player down"].players[0])]))
        # Every site mixes pulled and pushed players.
        self.assertTrue(f.pushed & set(cut.players) and set(cut.players) - f.pushed)
        # The fleet-wide faults touch neither cut site, nor each other.
        queues, release = plan["content server stopped"].players, plan["failing release"].players
        self.assertFalse(set(queues) & set(release))
        self.assertFalse({f.site(i) for i in queues + release} & set(two.sites))
        self.assertGreaterEqual(len(queues), IN_FORCE["fleet_fault_ratio"] * 15)
        self.assertEqual(plan["one player down"].covered, set())
        self.assertEqual(two.after, ("one site cut", "one player down"))

    def test_a_fleet_too_small_is_refused(self):
        for players in (8, 12):
            with self.subTest(players=players), self.assertRaises(ValueError):
                incidents.plan(fleet(players))

    def test_an_incidents_alert_comes_before_its_players_would_be_notified(self):
        with open(os.path.join(REPO, "deploy", "alertmanager", "alertmanager.yml")) as f:
            route = yaml.safe_load(f)["route"]
        unseen = next(r for r in route["routes"] if r.get("matchers") == ['fault="unseen"'])
        waits = {"unseen": seconds(unseen["group_wait"]), "player": seconds(route["group_wait"])}
        for what, takes, bound in incidents.timings(waits, IN_FORCE, VMALERT_LOOKBACK, SCRAPE_INTERVAL,
                                                    REMOTE_WRITE):
            with self.subTest(what):
                # An evaluation more, on either side, under load.
                self.assertLess(takes + SCRAPE_INTERVAL, bound)


def notification(received, status, group, **labels):
    return (received, {"groupKey": group, "receiver": "pager",
                       "alerts": [{"status": status, "labels": labels}]})


class Verdict(unittest.TestCase):
    INCIDENT = incidents.Incident("one site cut", [("DmpSiteDown", "site", "site-1")], ["site-1"], [0, 5],
                                  {("DmpNodeExporterDown", "zad-0001:9100")}, None, None, ())
    SITE = {"alertname": "DmpSiteDown", "site": "site-1"}
    PLAYER = {"alertname": "DmpNodeExporterDown", "instance": "zad-0001:9100", "site": "site-1"}

    def verdict(self, sent):
        run = incidents.Run(self.INCIDENT)
        run.started, run.notified, run.done = 1000, 1100, 2000
        run.silenced = {("DmpNodeExporterDown", "zad-0001:9100"): 1050}
        return run.verdict(sent)

    def test_cases(self):
        once = [notification(1100, "firing", "s", **self.SITE), notification(1500, "resolved", "s", **self.SITE)]
        # (case, notifications, problems, every notification resolved)
        cases = [
            ("one page, resolved", once, [], True),
            ("never resolved", once[:1], [], False),
            ("a player's page too", once + [notification(1300, "firing", "p", **self.PLAYER)],
             ["notified DmpNodeExporterDown", "2 notifications"], False),
            ("paged twice", once[:1] + [notification(1115, "firing", "s", **self.SITE)] + once[1:],
             ["2 notifications"], True),
            ("another incident's page is not its own",
             once + [notification(1200, "firing", "o", alertname="DmpSiteDown", site="site-3")], [], True),
            ("after it was done", once + [notification(2500, "firing", "p", **self.PLAYER)], [], True),
        ]
        for name, sent, want, resolved in cases:
            with self.subTest(name):
                row, problems = self.verdict(sent)
                self.assertEqual(len(problems), len(want), problems)
                for w in want:
                    self.assertTrue(any(w in p for p in problems), (w, problems))
                self.assertEqual(row[5], resolved)


class Drills(unittest.TestCase):
    def test_samples_lost_are_counted_per_series_against_the_interval(self):
        every = [t + 3.0 for t in range(0, 300, 10)]
        series = {
            (("instance", "a"),): every,
            # Two samples missing, at 103 and 113.
            (("instance", "b"),): [t for t in every if t not in (103, 113)],
            # As the store exports a lone replica's sample late into the next
            # window (161): kept instead of that window's own, its own window
            # empty; and a gap before the counted span.
            (("instance", "c"),): [t + (8 if t == 153 else 0) for t in every if t not in (23, 163)],
            # A pair of replicas scraping at other offsets, one of them away
            # for a while: the other fills every window.
            (("instance", "d"),): sorted(every + [t + 5 for t in every if not 100 < t < 200]),
        }
        self.assertEqual(drills.lost_samples(series, 60, 240), (3, [" b (+40 s)", " c (+90 s)"]))
        self.assertEqual(drills.lost_samples(series, 0, 240)[0], 4)

    def test_an_alert_resolved_and_fired_again_is_two_episodes(self):
        labels = {"alertname": "DmpSshTunnelDown", "instance": "zad-0002:9100"}
        sent = [notification(t, status, "g", **labels)
                for t, status in ((10, "firing"), (20, "firing"), (30, "resolved"), (40, "firing"))]
        self.assertEqual(drills.episodes(sent), {tuple(sorted(labels.items())): [10, 40]})

    def test_false_alerts_count_from_the_first_drill_on(self):
        tunnel = ("DmpSshTunnelDown", "instance")
        rows = [{"name": "first", "began": 100, "ended": 190, "false": [], "late": [],
                 "expected": [(*tunnel, "p1:9100"), (*tunnel, "p2:9100")]},
                {"name": "a service", "began": 200, "ended": 290, "false": [], "late": [],
                 "expected": [("DmpCentralServiceDown", "service", "vmalert-push")]}]
        version = {"alertname": "DmpFleetVersionFailing", "fault": "player-program", "version": "2.5.1"}
        site = {"alertname": "DmpSiteDown", "site": "site-2"}
        p1, p2 = ({"alertname": tunnel[0], "instance": i} for i in ("p1:9100", "p2:9100"))
        watchdog = [notification(t, "firing", f"w{t}", alertname="DmpWatchdog") for t in range(0, 400, 60)]
        sent = watchdog + [notification(t, status, str(labels), **labels) for t, status, labels in (
            # Fired while the fleet started, and again in the second drill.
            (50, "firing", version), (80, "resolved", version), (210, "firing", version),
            (120, "firing", site),
            # Expired while its evaluators were dead, fired again once back.
            (120, "firing", p1), (230, "resolved", p1), (260, "firing", p1),
            # Resolved and fired again with nothing dead: two episodes.
            (130, "firing", p2), (150, "resolved", p2), (170, "firing", p2))]
        problems, starting = drills.check_notifications(rows, sent, [])
        self.assertEqual(starting, ["DmpFleetVersionFailing of 2.5.1"])
        self.assertEqual(sorted(problems), ["DmpSshTunnelDown of p2:9100 notified in another episode at 70 s",
                                            "false alert: DmpFleetVersionFailing of 2.5.1 (1 times)",
                                            "false alert: DmpSiteDown of site-2 (1 times)"])
        self.assertEqual([r["false"] for r in rows], [["DmpSiteDown of site-2"], ["DmpFleetVersionFailing of 2.5.1"]])
        self.assertEqual(rows[1]["late"], ["DmpSshTunnelDown of p1:9100 fired again"])

if __name__ == "__main__":
    unittest.main()
