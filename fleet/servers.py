"""The central servers of a run. Each server is an object of its own: its
name (of its log file, its configuration and its data directory below the
run's), where it answers, and the command line it starts with, made when
it starts. Several servers of a kind are several objects: the Prometheus
shards, the two vmalerts. Central picks the servers a fleet of a shape runs
and starts them all in the hub, which this process has joined.
"""

import json
import os
import shutil
import subprocess
import sys

from fleet import HERE, REPO, credentials, faults, notifications, units
from fleet.layout import (ALERTMANAGER_PORT, HUB_IP, NODE_EXPORTER_PORT, PROMETHEUS_PORT, SCRAPE_INTERVAL,
                          SINK_PORT, VM_PORT, VMALERT_PORT, VMALERT_PUSH_PORT, VMAUTH_PORT, instance_of,
                          player_ip)
from fleet.processes import run
from fleet.rules import GLOBAL_RULES, PUSH_RULES, SHARD_RULES

VMALERT_LOOKBACK = 60  # seconds, vmalert's -datasource.lookback
PUSH_EVALUATOR = "vmalert of the pushed players"


class Server:
    ready_path = "/health"  # answers once the server serves

    def __init__(self, name, url, port):
        self.name = name
        self.url = url  # as this process reaches it
        self.port = port
        self.evaluator = None  # for one that evaluates rules: its name in the alerts' check
        self.proc = None  # its Popen, once started

    @property
    def address(self):
        return f"{HUB_IP}:{self.port}"

    def command(self, run_dir):
        """(argv, environment or None to inherit this process's); writes the
        server's files below run_dir."""
        raise NotImplementedError

    def start(self, processes, run_dir):
        """Starts the server; returns the URL that answers once it is ready."""
        argv, env = self.command(run_dir)
        self.proc = processes.spawn(argv, env=env, log=self.name + ".log")
        return self.url + self.ready_path


class Sink(Server):
    """Alertmanager's webhook receiver (sink.py)."""
    ready_path = "/"

    def __init__(self, name="sink", port=SINK_PORT):
        super().__init__(name, f"http://{HUB_IP}:{port}", port)

    def command(self, run_dir):
        return [sys.executable, os.path.join(HERE, "sink.py"), HUB_IP, str(self.port),
                notifications.sink_file(run_dir)], None


class Alertmanager(Server):
    ready_path = "/-/ready"

    def __init__(self, receiver, name="alertmanager", port=ALERTMANAGER_PORT):
        super().__init__(name, f"http://{HUB_IP}:{port}", port)
        self.receiver = receiver

    def command(self, run_dir):
        # Every alert is its own group, sent at once and then only on a change
        # or after an hour: each notification of a run is news.
        path = write_config(run_dir, f"{self.name}.yml", {
            "route": {"receiver": "sink", "group_by": ["alertname", "instance"],
                      "group_wait": "1s", "group_interval": "5s", "repeat_interval": "1h"},
            "receivers": [{"name": "sink", "webhook_configs": [
                {"url": self.receiver.url + "/", "send_resolved": True}]}],
        })
        return ["prometheus-alertmanager", f"--config.file={path}",
                f"--storage.path={run_dir}/{self.name}", f"--web.listen-address={self.address}",
                "--cluster.listen-address=", "--log.level=warn"], None


class VictoriaMetrics(Server):
    """On the hub's loopback, as deploy/central/vmauth.yml expects: the
    network reaches it through vmauth alone."""

    def __init__(self, name="victoria-metrics", port=VM_PORT):
        super().__init__(name, f"http://127.0.0.1:{port}", port)

    def command(self, run_dir):
        return ["victoria-metrics", f"-storageDataPath={run_dir}/{self.name}",
                f"-httpListenAddr=127.0.0.1:{self.port}", "-retentionPeriod=1d",
                "-search.latencyOffset=5s", "-loggerLevel=WARN"], None


class VmAuth(Server):
    """vmauth with the command line of deploy/central/vmauth.service (which
    sets its port), its files where deploy/README.md puts them, below the
    run's directory."""

    def __init__(self, creds, name="vmauth"):
        super().__init__(name, f"https://{HUB_IP}:{VMAUTH_PORT}", VMAUTH_PORT)
        self.creds = creds

    def command(self, run_dir):
        etc = os.path.join(run_dir, self.name)
        os.makedirs(etc)
        shutil.copy2(os.path.join(REPO, "deploy", "central", "vmauth.yml"), etc)
        shutil.copy2(self.creds.cert(credentials.CENTRAL), os.path.join(etc, "central.crt"))
        shutil.copy2(self.creds.key(credentials.CENTRAL), os.path.join(etc, "central.key"))
        with open(os.path.join(etc, "passwords"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in self.creds.vmauth_environment().items())
        paths = {"/etc/vmauth": etc}
        with open(os.path.join(REPO, "deploy", "central", "vmauth.service")) as f:
            env, pre, argv = units.service(f.read(), lambda path: units.read(path, paths),
                                           {"%d": etc})
        return units.relocate(argv, paths), dict(env, PATH="/usr/bin:/bin")

    def client_flags(self, prefix, user):
        """The flags of a vmalert client of vmauth: CA and password file."""
        return [f"-{prefix}.url={self.url}", f"-{prefix}.tlsCAFile={self.creds.ca}",
                f"-{prefix}.basicAuth.username={user}",
                f"-{prefix}.basicAuth.passwordFile={self.creds.password_file(user)}"]

    def remote_write(self, user):
        """The remote_write entry of a Prometheus that writes through vmauth as user."""
        return {"url": self.url + "/api/v1/write", "tls_config": {"ca_file": self.creds.ca},
                "basic_auth": {"username": user, "password_file": self.creds.password_file(user)}}


class Prometheus(Server):
    """Shard k of shards scrapes the players whose address hashes to k;
    the one Prometheus of a fleet without shards scrapes all."""
    ready_path = "/-/ready"

    def __init__(self, shard, shards, rules, alertmanagers, targets, player_scrape, interval,
                 remote_write=None, port=None):
        port = PROMETHEUS_PORT + shard if port is None else port
        super().__init__(f"prometheus-{shard}", f"http://{HUB_IP}:{port}", port)
        self.evaluator = f"Prometheus shard {shard}"
        self.shard, self.shards = shard, shards
        self.rules = rules  # the rule files' paths
        self.alertmanagers = alertmanagers
        self.targets = targets  # the players' file_sd file
        self.player_scrape = player_scrape  # the players' job's scheme, TLS and auth
        self.interval = interval  # of scrapes and rule evaluations, in seconds
        self.remote_write = remote_write

    def command(self, run_dir):
        sharded = self.shards > 1
        keep = [] if not sharded else [
            {"source_labels": ["__address__"], "modulus": self.shards,
             "target_label": "__tmp_shard", "action": "hashmod"},
            {"source_labels": ["__tmp_shard"], "regex": str(self.shard), "action": "keep"}]
        config = {
            "global": {"scrape_interval": f"{self.interval}s",
                       "evaluation_interval": f"{self.interval}s",
                       "external_labels": {"shard": str(self.shard)} if sharded else {}},
            "rule_files": self.rules,
            "alerting": {"alertmanagers": [{"static_configs": [
                {"targets": [a.address for a in self.alertmanagers]}]}]},
            "scrape_configs": [
                {"job_name": "node", "file_sd_configs": [{"files": [self.targets]}],
                 "relabel_configs": keep, **self.player_scrape},
                {"job_name": "prometheus", "static_configs": [{"targets": [self.address]}]},
            ],
        }
        if self.remote_write:
            config["remote_write"] = [self.remote_write]
        path = write_config(run_dir, f"{self.name}.yml", config)
        run(["promtool", "check", "config", path], stdout=subprocess.DEVNULL)
        return ["prometheus", f"--config.file={path}", f"--storage.tsdb.path={run_dir}/{self.name}",
                f"--web.listen-address={self.address}", f"--web.external-url={self.url}/",
                "--storage.tsdb.retention.time=1d", "--log.level=warn"], None


class VmAlert(Server):
    """vmalert with the command line of deploy/README.md: reads and writes
    VictoriaMetrics through vmauth as its own user, looks VMALERT_LOOKBACK
    back, evaluates every interval seconds."""

    def __init__(self, name, port, rules, vmauth, user, alertmanagers, interval, evaluator,
                 external_labels=None, query_step=None):
        super().__init__(name, f"http://{HUB_IP}:{port}", port)
        self.evaluator = evaluator
        self.rules = rules
        self.vmauth, self.user = vmauth, user
        self.alertmanagers = alertmanagers
        self.interval = interval
        self.external_labels = external_labels or {}
        self.query_step = query_step

    def command(self, run_dir):
        return ["vmalert", *(f"-rule={r}" for r in self.rules),
                *(f"-external.label={k}={v}" for k, v in self.external_labels.items()),
                *self.vmauth.client_flags("datasource", self.user),
                f"-datasource.lookback={VMALERT_LOOKBACK}s",
                *([f"-datasource.queryStep={self.query_step}"] if self.query_step else []),
                *self.vmauth.client_flags("remoteWrite", self.user),
                *self.vmauth.client_flags("remoteRead", self.user),
                *(f"-notifier.url={a.url}" for a in self.alertmanagers),
                f"-evaluationInterval={self.interval}s",
                f"-httpListenAddr={self.address}", f"-external.url={self.url}",
                "-loggerLevel=WARN"], None


class Central:
    """The servers of a fleet of its shape, in the order they start: the
    sink and Alertmanager; with shards, VictoriaMetrics behind vmauth; a
    Prometheus for each shard; with shards, vmalert on the fleet-wide rules
    (else the one Prometheus loads them); with pushed players, their vmalert
    on the player and push rules, evaluating every SCRAPE_INTERVAL as the
    shards do."""

    def __init__(self, run_dir, rules_dir, creds, shards, pushed, player_scrape, interval,
                 global_interval):
        self.run_dir = run_dir
        self.pushed = pushed
        self.targets = os.path.join(run_dir, "targets.json")
        sharded = shards > 1
        rules = lambda names: [os.path.join(rules_dir, r) for r in names]  # noqa: E731
        self.sink = Sink()
        self.alertmanager = Alertmanager(self.sink)
        self.victoria_metrics = VictoriaMetrics() if sharded else None
        self.vmauth = VmAuth(creds) if sharded else None
        self.prometheus = [
            Prometheus(s, shards, rules(SHARD_RULES + (() if sharded else (GLOBAL_RULES,))),
                       [self.alertmanager], self.targets, player_scrape, interval,
                       self.vmauth.remote_write("shard") if sharded else None)
            for s in range(shards)]
        self.vmalert = VmAlert("vmalert", VMALERT_PORT, rules((GLOBAL_RULES,)), self.vmauth,
                               "vmalert-global", [self.alertmanager], global_interval,
                               "vmalert") if sharded else None
        self.vmalert_push = VmAlert(
            "vmalert-push", VMALERT_PUSH_PORT, rules(SHARD_RULES + (PUSH_RULES,)), self.vmauth,
            "vmalert-push", [self.alertmanager], SCRAPE_INTERVAL, PUSH_EVALUATOR,
            external_labels={"shard": faults.PUSHED}, query_step="1m") if pushed else None

    def servers(self):
        return [s for s in (self.sink, self.alertmanager, self.victoria_metrics, self.vmauth,
                            *self.prometheus, self.vmalert, self.vmalert_push) if s]

    def start(self, processes, client, targets):
        """Starts every server, the shards scraping the players of indices
        targets, and waits until they all answer."""
        write_config(self.run_dir, os.path.basename(self.targets), [
            {"targets": [f"{player_ip(i)}:{NODE_EXPORTER_PORT}"], "labels": {"instance": instance_of(i)}}
            for i in targets])
        for url in [s.start(processes, self.run_dir) for s in self.servers()]:
            client.wait_http(url)

    def evaluators(self):
        """{URL: name} of every server that evaluates rules: the URL is the
        start of the generatorURL of the alerts it sends."""
        return {s.url: s.evaluator for s in self.servers() if s.evaluator}

    def view_delay(self):
        """Seconds by which the pushed players' vmalert sees the fleet late:
        its look-back and two evaluations."""
        return (VMALERT_LOOKBACK + 2 * SCRAPE_INTERVAL) if self.pushed else 0


def player_scrape(creds):
    """The scrape settings of the simulated players' job: TLS and basic auth,
    as their node_exporter asks."""
    return {"scheme": "https", "tls_config": {"ca_file": creds.ca},
            "basic_auth": {"username": credentials.NODE_EXPORTER_USER,
                           "password_file": creds.password_file("node-exporter")}}


def write_config(run_dir, name, data):
    """JSON is YAML: every configuration here is written as JSON."""
    path = os.path.join(run_dir, name)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    return path
