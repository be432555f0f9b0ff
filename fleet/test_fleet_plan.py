"""The fault plan and the dashboard file, without a fleet:
python3 -m unittest discover -s fleet -p 'test_*.py'"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import faults
from fleet import REPO


class FaultPlan(unittest.TestCase):
    def test_every_fault_lands_on_a_player_that_can_show_it(self):
        for players in (6, 7, 13, 20, 50):
            with self.subTest(players=players):
                plan = faults.plan(players)
                placed = sorted(k for kinds in plan.values() for k in kinds)
                self.assertEqual(placed, sorted(faults.EXPECTED))
                for index, kinds in plan.items():
                    for kind in kinds:
                        need = faults.EXPECTED[kind][1]
                        self.assertIn(need, (None, faults.profile_of(index)), (index, kind))
                    if set(kinds) & faults.ALONE:
                        self.assertEqual(len(kinds), 1, kinds)
                self.assertGreaterEqual(players - len(plan), max(2, players // 3))

    def test_a_fleet_too_small_is_refused(self):
        with self.assertRaises(ValueError):
            faults.plan(3)

    def test_both_profiles_are_healthy_somewhere_in_a_larger_fleet(self):
        plan = faults.plan(20)
        healthy = {faults.profile_of(i) for i in range(20) if i not in plan}
        self.assertEqual(healthy, {"zad", "vesk"})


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
