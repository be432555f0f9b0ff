"""The central servers a fleet of each shape runs, without starting them:
make test runs them (ctest fleet_units), and make fleet before a run."""

import os
import tempfile
import unittest

import yaml

from fleet import REPO
from fleet.credentials import Credentials
from fleet.layout import FRONT_IP, alertmanager_ip, prometheus_ip, store_host
from fleet.rules import CENTRAL_RULES, GLOBAL_RULES, PUSH_RULES, SHARD_RULES
from fleet.servers import (SHIPPED_ALERTMANAGERS, SHIPPED_FRONT, SHIPPED_HOSTS, SHIPPED_REPLICAS, Central,
                           alertmanager_config)

STORE_HOST = ["central-{0}-victoria-metrics", "central-{0}-vmauth", "central-{0}-relay"]
# (shards, pushed players, replicas): the servers, in the order they start.
SHAPES = {
    (1, False, 2): ["sink", "alertmanager-1", "prometheus-0"],
    (2, True, 2): ["sink", "alertmanager-1", "alertmanager-2", "alertmanager-3",
                   "central-a-victoria-metrics", "central-b-victoria-metrics", "central-a-vmauth",
                   "central-b-vmauth", "central-a-relay", "central-b-relay", "central-a-keepalived",
                   "central-b-keepalived", "prometheus-0-a", "prometheus-0-b", "prometheus-1-a",
                   "prometheus-1-b", "central-a-vmalert-global", "central-b-vmalert-global",
                   "central-a-vmalert-push", "central-b-vmalert-push"],
    (3, False, 1): ["sink", "alertmanager-1", "central-a-victoria-metrics", "central-a-vmauth",
                    "central-a-relay", "prometheus-0", "prometheus-1", "prometheus-2",
                    "central-a-vmalert-global"],
}
# Where the run puts what deploy/ shows at its example addresses.
ADDRESSES = {**dict(zip(SHIPPED_ALERTMANAGERS, (alertmanager_ip(k) for k in range(3)))),
             **dict(zip(SHIPPED_REPLICAS, (prometheus_ip(s, r) for s in range(2) for r in range(2)))),
             **dict(zip(SHIPPED_HOSTS, (store_host(k)[1] for k in range(2)))), SHIPPED_FRONT: FRONT_IP}


def central(directory, shards, pushed, replicas=2):
    os.makedirs(os.path.join(directory, "rules"), exist_ok=True)
    return Central(directory, os.path.join(directory, "rules"), Credentials(os.path.join(directory, "creds")),
                   shards, pushed, True, 10, 10, replicas)


def rule_flags(vmalert, run_dir):
    argv = vmalert.command(run_dir).start
    return [os.path.basename(a) for a in argv if a.startswith("-rule=")]


class Shapes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_each_server_has_a_name_and_an_address_of_its_own(self):
        # The name is its log's, its configuration's and its data
        # directory's; a store host's servers share its address, each on a
        # port (or a path) of its own.
        for (shards, pushed, replicas), names in SHAPES.items():
            with self.subTest(shards=shards, pushed=pushed, replicas=replicas):
                servers = central(self.dir, shards, pushed, replicas).servers()
                self.assertEqual([s.name for s in servers], names)
                where = [(s.url, s.host and s.host.name) for s in servers if s.url]
                self.assertEqual(len(set(where)), len(where), where)

    def test_each_rule_file_has_one_evaluator_per_player(self):
        # A rule file loaded by two evaluators of the same players would send
        # each of its alerts twice; the replicas of a pair send the same
        # alert, which Alertmanager takes for one.
        alone = central(self.dir, 1, False)
        self.assertEqual(alone.prometheus[0].config(alone.prometheus[0])["rule_files"],
                         [os.path.join(self.dir, "rules", r) for r in SHARD_RULES + (CENTRAL_RULES, GLOBAL_RULES)])
        sharded = central(self.dir, 2, True)
        for prometheus in sharded.prometheus:
            self.assertEqual([os.path.basename(r) for r in prometheus.config(prometheus)["rule_files"]],
                             list(SHARD_RULES + (CENTRAL_RULES,)))
        for vmalert in sharded.vmalerts:
            self.assertEqual(rule_flags(vmalert, self.dir), [GLOBAL_RULES])
        for vmalert in sharded.vmalerts_push:
            self.assertEqual(rule_flags(vmalert, self.dir), list(SHARD_RULES + (PUSH_RULES,)))
        evaluators = sharded.evaluators()
        self.assertEqual(sorted(set(evaluators.values())),
                         ["Prometheus shard 0", "Prometheus shard 1", "vmalert", "vmalert of the pushed players"])
        self.assertEqual(len(evaluators), 8, "each replica is known by its own URL")


class ShippedFiles(unittest.TestCase):
    """The run's servers read deploy/'s files: their example addresses
    and paths replaced, nothing else."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.central = central(self.tmp.name, 2, True)

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_central_servers_are_watched_as_prometheus_yml_lists_them(self):
        with open(os.path.join(REPO, "deploy", "central", "prometheus.yml")) as f:
            shipped = {job["job_name"]: job for job in yaml.safe_load(f)["scrape_configs"]}
        for job, static in self.central.central_targets().items():
            with self.subTest(job):
                want = [{"targets": [":".join([ADDRESSES[t.split(":")[0]], t.split(":")[1]])
                                     for t in entry["targets"]], "labels": entry["labels"]}
                        for entry in shipped[job]["static_configs"]]
                self.assertEqual(static, want)

    def test_prometheus_yml_changes_only_in_what_the_run_sets(self):
        with open(os.path.join(REPO, "deploy", "central", "prometheus.yml")) as f:
            shipped = yaml.safe_load(f)
        replica = self.central.prometheus[1]
        config = replica.config(replica)
        self.assertEqual(config["global"]["external_labels"], {"shard": "0", "replica": "b"})
        self.assertEqual(config["alerting"]["alert_relabel_configs"],
                         shipped["alerting"]["alert_relabel_configs"])
        for write, want in zip(config["remote_write"], shipped["remote_write"]):
            self.assertEqual(write["write_relabel_configs"], want["write_relabel_configs"])
            self.assertEqual(write["url"].replace("10.213.0.11", "central-a.example")
                             .replace("10.213.0.12", "central-b.example"), want["url"])
        self.assertNotIn("/etc/", str(config))

    def test_the_command_lines_keep_no_example_address_or_path(self):
        for server in self.central.servers():
            if server.name.endswith("vmauth") or server in self.central.prometheus:
                continue  # they check the run's credentials and rules, made at its start
            with self.subTest(server.name):
                service = server.command(self.tmp.name)
                words = " ".join(service.start + [w for c in service.post for w in c.argv])
                for example in ("192.0.2.", ".example", "/etc/", "/var/lib/"):
                    self.assertNotIn(example, words)

    def test_the_alertmanagers_send_every_receiver_to_the_sink(self):
        with open(os.path.join(REPO, "deploy", "alertmanager", "alertmanager.yml")) as f:
            text = f.read()
        shipped, config = yaml.safe_load(text), alertmanager_config(text, "http://sink")
        self.assertEqual({k: v for k, v in config.items() if k != "receivers"},
                         {k: v for k, v in shipped.items() if k != "receivers"})
        self.assertEqual([(r["name"], r["webhook_configs"][0]["url"], r["webhook_configs"][0]["send_resolved"])
                          for r in config["receivers"]],
                         [("pager", "http://sink/pager", True), ("tickets", "http://sink/tickets", True),
                          ("deadmans-switch", "http://sink/deadmans-switch", False)])

    def test_a_cluster_member_lists_the_others_as_peers(self):
        argv = self.central.alertmanagers[1].command(self.tmp.name).start
        self.assertIn(f"--cluster.listen-address={alertmanager_ip(1)}:9094", argv)
        self.assertEqual(sorted(a for a in argv if a.startswith("--cluster.peer=")),
                         [f"--cluster.peer={alertmanager_ip(0)}:9094", f"--cluster.peer={alertmanager_ip(2)}:9094"])
        alone = central(self.tmp.name, 1, False).alertmanagers[0].command(self.tmp.name).start
        self.assertIn("--cluster.listen-address=", alone)
        self.assertFalse([a for a in alone if a.startswith("--cluster.peer")])


if __name__ == "__main__":
    unittest.main()
