"""The fault plan and the dashboard file, without a fleet:
make test runs them (ctest fleet_units), and make fleet before a run."""

import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

from fleet import REPO, drills, faults, incidents, notifications
from fleet.layout import hashmod_shard, instance_of, shard_of, site_of
from fleet.rules import IN_FORCE, rule_names


def plan(players, shards):
    return faults.plan(players, shards, lambda index: shard_of(index, shards),
                       site_of=lambda index: site_of(index, players))


def mode(index, shards):
    return faults.mode_of(shard_of(index, shards))


class FaultPlan(unittest.TestCase):
    def test_every_fault_lands_on_a_player_that_can_show_it(self):
        for players, shards in ((9, 1), (13, 1), (20, 1), (50, 1), (20, 2), (27, 2), (50, 2),
                                (50, 3)):
            with self.subTest(players=players, shards=shards):
                self.check_plan(players, shards, plan(players, shards))

    def check_plan(self, players, shards, fault_plan):
        # Each kind once on each side that has players and fits it; the
        # pushed players make one shard more.
        sides = {mode(i, shards) for i in range(players)}
        self.assertEqual(sides, {"pull", faults.PUSHED} if shards > 1 else {"pull"})
        placed = sorted((k, mode(i, shards)) for i, kinds in fault_plan.items() for k in kinds)
        want = sorted((k, side) for k, fault in faults.EXPECTED.items() for side in sides
                      if fault.mode in (None, side)
                      for _ in range(shards if k in faults.ON_EVERY_SHARD and side == "pull" else 1))
        self.assertEqual(placed, want)
        for kind in faults.ON_EVERY_SHARD:
            self.assertEqual(sorted((shard_of(i, shards) for i, k in fault_plan.items() if kind in k),
                                    key=str),
                             sorted(list(range(shards)) + ([faults.PUSHED] if shards > 1 else []),
                                    key=str), kind)
        for index, kinds in fault_plan.items():
            for kind in kinds:
                self.assertIn(faults.EXPECTED[kind].profile, (None, faults.profile_of(index)),
                              (index, kind))
                self.assertIn(faults.EXPECTED[kind].mode, (None, mode(index, shards)), (index, kind))
            if set(kinds) & faults.ALONE:
                self.assertEqual(len(kinds), 1, kinds)
            for part in faults.SAME_PART:
                self.assertLessEqual(len(part & set(kinds)), 1, kinds)
        # No site has two players that cannot be seen: that is the site's
        # incident, not two players' faults.
        unseen = [site_of(i, players) for i, kinds in fault_plan.items() if faults.UNSEEN & set(kinds)]
        self.assertEqual(len(unseen), len(set(unseen)), unseen)
        self.assertTrue(any(len(k) > 1 for k in fault_plan.values()), "no player has two faults")
        self.assertGreaterEqual(players - len(fault_plan), max(2, players // 3))
        self.assertEqual({mode(i, shards) for i in range(players) if i not in fault_plan}, sides,
                         "a side without a healthy player")
        # Every alert is keyed to one fault: no two faults of a player share one.
        expected = faults.expected_alerts(fault_plan, instance_of)
        self.assertEqual(len(expected), sum(len(faults.EXPECTED[k].alerts) for k, side in placed))

    def test_the_drifted_version_is_a_minority_of_the_reporting_players(self):
        for players, shards in ((9, 1), (20, 2), (50, 2)):
            fault_plan = plan(players, shards)
            reporting = [i for i in range(players) if faults.profile_of(i) == "zad"
                         and not faults.ALONE & set(fault_plan.get(i, []))]
            drifted = [i for i in reporting if "version-drift" in fault_plan.get(i, [])]
            self.assertLess(2 * len(drifted), len(reporting), (players, shards))

    def test_a_fleet_too_small_is_refused(self):
        for players, shards in ((3, 1), (7, 1), (8, 2), (19, 2)):
            with self.subTest(players=players, shards=shards), self.assertRaises(ValueError):
                plan(players, shards)

    def test_both_profiles_are_healthy_somewhere_in_a_larger_fleet(self):
        fault_plan = plan(20, 2)
        healthy = {faults.profile_of(i) for i in range(20) if i not in fault_plan}
        self.assertEqual(healthy, {"zad", "vesk"})

    def test_which_players_push(self):
        # (index, shards, pushes): a fleet of one Prometheus has no
        # VictoriaMetrics to push to; else the second to fifth of every eight.
        for index, shards, pushes in ((0, 2, False), (1, 2, True), (4, 2, True), (5, 2, False),
                                      (8, 2, False), (9, 2, True), (15, 3, False), (12, 3, True),
                                      (1, 1, False), (4, 1, False)):
            with self.subTest(index=index, shards=shards):
                want = faults.PUSHED if pushes else hashmod_shard(index, shards)
                self.assertEqual(shard_of(index, shards), want)

    def test_both_profiles_push_and_are_pulled(self):
        for side in ("pull", faults.PUSHED):
            self.assertEqual({faults.profile_of(i) for i in range(20) if mode(i, 2) == side},
                             {"zad", "vesk"}, side)

    def test_no_fault_of_a_plan_may_reach_a_fleet_wide_share(self):
        # A fleet-wide alert would silence the players' own alerts, which
        # the fault check requires. 13 players: 10 Ayuda ones (share 0.2:
        # two make a fleet-wide fault), 20 players: 15.
        cases = [
            (13, {0: ["queue-stuck"], 2: ["queue-stuck"]}, True),
            (20, {0: ["queue-stuck"], 2: ["queue-stuck"]}, False),
            # A player that cannot report is no part of the share's base.
            (20, {0: ["queue-stuck"], 2: ["queue-stuck"], 3: ["file-unreadable"], 4: ["node-exporter-killed"],
                  6: ["link-cut"], 7: ["vmagent-killed"], 8: ["file-unreadable"]}, True),
            (13, {0: ["restart-loop"], 2: ["browser-errors"]}, True),
            # One of each version: neither version fails.
            (13, {0: ["restart-loop"], 2: ["version-drift", "browser-errors"]}, False),
            # Broadsign players report no version.
            (13, {1: ["browsers-killed"], 5: ["browsers-killed"], 0: ["restart-loop"]}, False),
        ]
        for players, fault_plan, refused in cases:
            with self.subTest(players=players, plan=fault_plan):
                if refused:
                    with self.assertRaises(ValueError):
                        faults.check_shares(fault_plan, players, IN_FORCE["fleet_fault_ratio"])
                else:
                    faults.check_shares(fault_plan, players, IN_FORCE["fleet_fault_ratio"])

    def test_every_alert_of_the_shipped_rules_is_raised_by_the_fleet(self):
        # By a fault of the fault check or an incident (make fleet), by a
        # drill (make fleet-drills); the dead-man's switch always fires, and
        # both check that it reaches the sink every minute.
        alerts = set().union(*(rule_names(path, "alert") for path in glob.glob(
            os.path.join(REPO, "deploy", "prometheus", "dmp-agent-*.yml"))))
        raised = set().union(*(fault.alerts for fault in faults.EXPECTED.values()))
        raised |= incidents.alert_names() | drills.alert_names() | {notifications.WATCHDOG}
        self.assertEqual(alerts, raised)


class DashboardFile(unittest.TestCase):
    def test_the_committed_dashboard_is_what_its_builder_writes(self):
        script = os.path.join(REPO, "deploy", "grafana", "build_dashboard.py")
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "dash.json")
            subprocess.run([sys.executable, script, "--output", out], check=True)
            with open(out) as f, open(os.path.join(REPO, "deploy", "grafana", "dmp-fleet.json")) as g:
                self.assertEqual(json.load(f), json.load(g))


if __name__ == "__main__":
    unittest.main()
