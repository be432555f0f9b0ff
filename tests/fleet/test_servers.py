"""The central servers a fleet of each shape runs, without starting them:
make test runs them (ctest fleet_units), and make fleet before a run."""

import unittest

from fleet.credentials import Credentials
from fleet.rules import GLOBAL_RULES, PUSH_RULES, SHARD_RULES
from fleet.servers import Central

# (shards, pushed players): the servers, in the order they start.
SHAPES = {
    (1, False): ["sink", "alertmanager", "prometheus-0"],
    (2, False): ["sink", "alertmanager", "victoria-metrics", "vmauth", "prometheus-0", "prometheus-1",
                 "vmalert"],
    (3, True): ["sink", "alertmanager", "victoria-metrics", "vmauth", "prometheus-0", "prometheus-1",
                "prometheus-2", "vmalert", "vmalert-push"],
}


def central(shards, pushed):
    return Central("/run", "/run/rules", Credentials("/run/credentials"), shards, pushed, {}, 10, 10)


def rule_flags(vmalert):
    argv, _ = vmalert.command("/run")
    return [a[len("-rule=/run/rules/"):] for a in argv if a.startswith("-rule=")]


class Shapes(unittest.TestCase):
    def test_each_server_has_a_name_and_an_address_of_its_own(self):
        # The name is its log's, its configuration's and its data directory's.
        for (shards, pushed), names in SHAPES.items():
            with self.subTest(shards=shards, pushed=pushed):
                servers = central(shards, pushed).servers()
                self.assertEqual([s.name for s in servers], names)
                urls = [s.url for s in servers]
                self.assertEqual(len(set(urls)), len(urls), urls)

    def test_each_rule_file_has_one_evaluator_per_player(self):
        # A rule file loaded by two evaluators of the same players would send
        # each of its alerts twice.
        alone = central(1, False)
        self.assertEqual(alone.prometheus[0].rules,
                         [f"/run/rules/{r}" for r in SHARD_RULES + (GLOBAL_RULES,)])
        sharded = central(3, True)
        for shard in sharded.prometheus:
            self.assertEqual(shard.rules, [f"/run/rules/{r}" for r in SHARD_RULES])
        self.assertEqual(rule_flags(sharded.vmalert), [GLOBAL_RULES])
        self.assertEqual(rule_flags(sharded.vmalert_push), list(SHARD_RULES + (PUSH_RULES,)))


if __name__ == "__main__":
    unittest.main()
