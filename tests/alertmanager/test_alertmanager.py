#!/usr/bin/env python3
"""deploy/alertmanager as shipped: a configuration that Debian 12's
Alertmanager (0.25) accepts, every alert of the rules routed to its receiver,
its grouping and silencing shown on a running Alertmanager fed with alerts,
and three members of a cluster notifying once.

The running Alertmanagers get the shipped file with each receiver replaced by
a webhook of this test and the waits shortened to seconds; routes, grouping
and silencing stay as shipped. They listen on the loopback of a network
namespace of their own.
"""

import datetime
import json
import pathlib
import re
import shlex
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

import netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONFIG = ROOT / "deploy" / "alertmanager" / "alertmanager.yml"
DEFAULTS = ROOT / "deploy" / "alertmanager" / "prometheus-alertmanager.default"
RULES = ROOT / "deploy" / "prometheus"
SETTINGS = yaml.safe_load((RULES / "settings.yml").read_text())

SITE = SETTINGS["site_label"]
SINK = ("127.0.0.1", 19099)

# Where each alert of the rules goes, by its own labels.
RECEIVER = {
    "DmpWatchdog": "deadmans-switch",
    "DmpSiteDown": "pager",
    "DmpFleetFault": "pager",
    "DmpFleetVersionFailing": "pager",
    "DmpCentralServerDown": "tickets",
    "DmpCentralServiceDown": "pager",
    "DmpCentralAlertmanagerSplit": "tickets",
    "DmpNodeExporterDown": "pager",
    "DmpPushMissing": "pager",
    "DmpAgentFileStale": "tickets",
    "DmpAgentFileUnreadable": "tickets",
    "DmpPlayerDesignsMissing": "tickets",
    "DmpPlayerDownloadFolderStale": "tickets",
    "DmpPlayerWorkerStale": "tickets",
    "DmpPlayerDownloadQueueStuck": "tickets",
    "DmpGpuErrors": "tickets",
    "DmpDisplayOutputsMissing": "pager",
    "DmpDisplayOutputRotated": "tickets",
    "DmpDisplayOutputGone": "tickets",
    "DmpBrowserNotRunning": "pager",
    "DmpSshTunnelDown": "tickets",
    "DmpPlayerRestartLoop": "pager",
    "DmpPlayerBrowserErrors": "tickets",
    "DmpPlayerVersionDrift": "tickets",
}


def shipped_alerts():
    """{alert name: the static labels of its rule} of every rule file."""
    out = {}
    for path in sorted(RULES.glob("dmp-agent-*.yml")):
        for group in yaml.safe_load(path.read_text())["groups"]:
            for rule in group["rules"]:
                if "alert" in rule:
                    out[rule["alert"]] = rule.get("labels", {})
    return out


def amtool(*args):
    return subprocess.run(["amtool", *args], capture_output=True, text=True)


class ShippedConfiguration(unittest.TestCase):
    def test_amtool_accepts_it(self):
        result = amtool("check-config", str(CONFIG))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("3 inhibit rules", result.stdout)

    def test_every_alert_of_the_rules_reaches_its_receiver(self):
        alerts = shipped_alerts()
        self.assertEqual(set(RECEIVER), set(alerts), "the table names every alert of the rules")
        for name, labels in sorted(alerts.items()):
            with self.subTest(name):
                words = [f"alertname={name}", "instance=zad-1:9100", f"{SITE}=mall-a",
                         *(f"{k}={v}" for k, v in labels.items())]
                result = amtool("config", "routes", "test", f"--config.file={CONFIG}", *words)
                self.assertEqual(result.stdout.strip(), RECEIVER[name], result.stderr)

    def test_severity_alone_routes_an_alert_of_a_player(self):
        cases = [({"severity": "critical"}, "pager"), ({"severity": "warning"}, "tickets"),
                 ({}, "tickets"), ({"severity": "critical", "fault": "unseen"}, "pager"),
                 ({"severity": "warning", "fault": "worker"}, "tickets")]
        for labels, receiver in cases:
            with self.subTest(labels):
                words = ["alertname=DmpNew", "instance=zad-1:9100",
                         *(f"{k}={v}" for k, v in labels.items())]
                result = amtool("config", "routes", "test", f"--config.file={CONFIG}", *words)
                self.assertEqual(result.stdout.strip(), receiver, result.stderr)

    def test_it_groups_and_silences_by_the_rules_site_label(self):
        config = yaml.safe_load(CONFIG.read_text())
        self.assertIn(SITE, config["route"]["group_by"])
        site_rule = config["inhibit_rules"][0]
        self.assertEqual(site_rule["source_matchers"], ['alertname="DmpSiteDown"'])
        self.assertEqual(site_rule["equal"], [SITE])


def at(seconds_from_now=0.0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.isoformat()


def alert(name, **labels):
    return {"alertname": name, **labels}


def player(name, instance, site, **labels):
    return alert(name, instance=instance, job="node", **{SITE: site}, **labels)


class Sink(BaseHTTPRequestHandler):
    """The webhook of every receiver: records (receiver, time, body)."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        with self.server.lock:
            self.server.received.append((self.path.strip("/"), time.monotonic(), body))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_config(directory):
    """The shipped file with every receiver a webhook of the sink and the
    waits in seconds; the repeats as shipped, which the tests outlast."""
    config = yaml.safe_load(CONFIG.read_text())
    config["receivers"] = [
        {"name": r["name"], "webhook_configs": [
            {"url": f"http://{SINK[0]}:{SINK[1]}/{r['name']}", "send_resolved": True}]}
        for r in config["receivers"]]

    def shorten(route):
        for key, value in (("group_wait", "1s"), ("group_interval", "2s")):
            if key in route:
                route[key] = value
        for child in route.get("routes", []):
            shorten(child)

    shorten(config["route"])
    path = pathlib.Path(directory) / "alertmanager.yml"
    path.write_text(yaml.safe_dump(config))
    return path


class Alertmanager:
    def __init__(self, config, directory, address, flags=()):
        self.url = f"http://{address}"
        self.log = pathlib.Path(directory) / "alertmanager.log"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus-alertmanager", f"--config.file={config}",
                 f"--storage.path={directory}/data", f"--web.listen-address={address}",
                 "--log.level=warn", *flags], stdout=log, stderr=log)
        self.wait_ready()

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                urllib.request.urlopen(self.url + "/-/ready", timeout=5).read()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("Alertmanager did not start: " + self.log.read_text())
                time.sleep(0.2)

    def post(self, alerts, starts, ends=None):
        """Sends the alerts (label sets) as firing since starts, or as
        resolved at ends."""
        body = [{"labels": labels, "startsAt": starts,
                 **({"endsAt": ends} if ends else {})} for labels in alerts]
        request = urllib.request.Request(self.url + "/api/v2/alerts", json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()

    def alerts(self):
        with urllib.request.urlopen(self.url + "/api/v2/alerts", timeout=10) as reply:
            return json.load(reply)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


def key(labels):
    return (labels["alertname"], labels.get("instance") or labels.get(SITE)
            or labels.get("service") or labels.get("fault"))


class WithSink(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sink = ThreadingHTTPServer(SINK, Sink)
        self.sink.received, self.sink.lock = [], threading.Lock()
        threading.Thread(target=self.sink.serve_forever, daemon=True).start()
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        self.sink.shutdown()
        self.sink.server_close()
        self.tmp.cleanup()

    def start(self, name, address, flags=()):
        directory = pathlib.Path(self.tmp.name) / name
        directory.mkdir()
        server = Alertmanager(test_config(self.tmp.name), directory, address, flags)
        self.servers.append(server)
        return server

    def notifications(self):
        with self.sink.lock:
            return list(self.sink.received)

    def wait_for(self, condition, timeout=60, what="notifications"):
        deadline = time.monotonic() + timeout
        while not condition(self.notifications()):
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}: {self.notifications()}")
            time.sleep(0.2)

    def notified(self, notifications, status="firing"):
        """{(receiver, group labels, frozenset of alert keys)} of the
        notifications with alerts of the status."""
        out = set()
        for receiver, _, body in notifications:
            keys = frozenset(key(a["labels"]) for a in body["alerts"] if a["status"] == status)
            if keys:
                out.add((receiver, tuple(sorted(body["groupLabels"].items())), keys))
        return out


class Silencing(WithSink):
    """One notification per incident, the alerts it covers silenced."""

    INCIDENTS = [
        # Site mall-a cannot be seen: two pulled players and a pushed one,
        # and a fourth player of the site with an alert of its own.
        alert("DmpSiteDown", severity="critical", **{SITE: "mall-a"}),
        player("DmpNodeExporterDown", "p1:9100", "mall-a", severity="critical", fault="unseen"),
        player("DmpNodeExporterDown", "p2:9100", "mall-a", severity="critical", fault="unseen"),
        player("DmpPushMissing", "p3:9100", "mall-a", severity="critical", fault="unseen",
               shard="push"),
        player("DmpAgentFileStale", "p4:9100", "mall-a", severity="warning", file="zad.prom"),
        # A second site at the same time.
        alert("DmpSiteDown", severity="critical", **{SITE: "mall-b"}),
        player("DmpNodeExporterDown", "p5:9100", "mall-b", severity="critical", fault="unseen"),
        player("DmpNodeExporterDown", "p6:9100", "mall-b", severity="critical", fault="unseen"),
        # One player down at a site that is otherwise well; its GPU alert
        # goes with it; another player there has lost its tunnel.
        player("DmpNodeExporterDown", "p7:9100", "mall-c", severity="critical", fault="unseen"),
        player("DmpGpuErrors", "p7:9100", "mall-c", severity="warning", type="drm"),
        player("DmpSshTunnelDown", "p8:9100", "mall-c", severity="warning"),
        # The content server stopped: queues stick across the fleet; one
        # worker is stale on its own.
        alert("DmpFleetFault", severity="critical", fault="download-queue", profile="zad-ayuda"),
        player("DmpPlayerDownloadQueueStuck", "p9:9100", "mall-d", severity="warning",
               fault="download-queue"),
        player("DmpPlayerDownloadQueueStuck", "p10:9100", "mall-e", severity="warning",
               fault="download-queue"),
        player("DmpPlayerWorkerStale", "p11:9100", "mall-d", severity="warning",
               fault="worker", worker="forward-and-store"),
        # A release that its players fail with: their alerts of the player
        # program are silenced, whatever version they run.
        alert("DmpFleetVersionFailing", severity="critical", fault="player-program",
              version="4.1"),
        player("DmpPlayerRestartLoop", "p12:9100", "mall-e", severity="critical",
               fault="player-program", type="ayuda-startup"),
        player("DmpBrowserNotRunning", "p13:9100", "mall-e", severity="critical",
               fault="player-program"),
        # Both store servers down; a Prometheus replica down; central-b's
        # vmauth down (the rule leaves out the servers behind it and those
        # of the store, whose service is down).
        alert("DmpCentralServiceDown", severity="critical", service="store"),
        alert("DmpCentralServerDown", severity="warning", instance="prometheus-0-b",
              job="dmp-central", server="prometheus", service="prometheus-0"),
        alert("DmpCentralServerDown", severity="warning", instance="central-b:vmauth",
              job="dmp-central-vmauth", server="vmauth", service="front", host="central-b"),
        alert("DmpWatchdog", severity="none"),
    ]
    SILENCED = {
        ("DmpNodeExporterDown", "p1:9100"), ("DmpNodeExporterDown", "p2:9100"),
        ("DmpPushMissing", "p3:9100"), ("DmpAgentFileStale", "p4:9100"),
        ("DmpNodeExporterDown", "p5:9100"), ("DmpNodeExporterDown", "p6:9100"),
        ("DmpGpuErrors", "p7:9100"),
        ("DmpPlayerDownloadQueueStuck", "p9:9100"), ("DmpPlayerDownloadQueueStuck", "p10:9100"),
        ("DmpPlayerRestartLoop", "p12:9100"), ("DmpBrowserNotRunning", "p13:9100"),
    }
    # (receiver, group labels, alerts) of each notification.
    NOTIFIED = {
        ("pager", ((SITE, "mall-a"),), frozenset({("DmpSiteDown", "mall-a")})),
        ("pager", ((SITE, "mall-b"),), frozenset({("DmpSiteDown", "mall-b")})),
        ("pager", (("instance", "p7:9100"), (SITE, "mall-c")),
         frozenset({("DmpNodeExporterDown", "p7:9100")})),
        ("tickets", (("instance", "p8:9100"), (SITE, "mall-c")),
         frozenset({("DmpSshTunnelDown", "p8:9100")})),
        ("pager", (("alertname", "DmpFleetFault"), ("fault", "download-queue")),
         frozenset({("DmpFleetFault", "download-queue")})),
        ("pager", (("alertname", "DmpFleetVersionFailing"), ("fault", "player-program"),
                   ("version", "4.1")),
         frozenset({("DmpFleetVersionFailing", "player-program")})),
        ("tickets", (("instance", "p11:9100"), (SITE, "mall-d")),
         frozenset({("DmpPlayerWorkerStale", "p11:9100")})),
        ("pager", (("alertname", "DmpCentralServiceDown"),),
         frozenset({("DmpCentralServiceDown", "store")})),
        ("tickets", (("alertname", "DmpCentralServerDown"),),
         frozenset({("DmpCentralServerDown", "prometheus-0-b"),
                    ("DmpCentralServerDown", "central-b:vmauth")})),
        ("deadmans-switch", (("alertname", "DmpWatchdog"),),
         frozenset({("DmpWatchdog", None)})),
    }

    def setUp(self):
        super().setUp()
        self.am = self.start("single", "127.0.0.1:19093", ["--cluster.listen-address="])
        # Starting now, as the rules send them: an alert that started longer
        # than group_wait ago is notified at once, before silencing applies.
        self.starts = at()
        self.am.post(self.INCIDENTS, self.starts)
        self.wait_for(lambda n: len(self.notified(n)) >= len(self.NOTIFIED))
        # Two more rounds of every group, for anything late.
        time.sleep(5)

    def test_each_incident_is_one_notification_and_its_alerts_are_silenced(self):
        notifications = self.notifications()
        self.assertEqual(self.notified(notifications), self.NOTIFIED)
        silenced = {key(a["labels"]) for a in self.am.alerts() if a["status"]["inhibitedBy"]}
        self.assertEqual(silenced, self.SILENCED)
        notified = {key(a["labels"]) for _, _, body in notifications for a in body["alerts"]}
        self.assertEqual(notified & silenced, set())

    def test_a_site_that_comes_back_resolves_alone(self):
        # The players' own alerts end first, as the rules ensure, then the
        # site's: one resolution, and no player of the site ever notified.
        site_a = [a for a in self.INCIDENTS if a.get(SITE) == "mall-a"]
        self.am.post([a for a in site_a if a["alertname"] != "DmpSiteDown"], self.starts, at())
        time.sleep(3)
        self.am.post([a for a in site_a if a["alertname"] == "DmpSiteDown"], self.starts, at())
        self.wait_for(lambda n: self.notified(n, "resolved"), what="the site's resolution")
        time.sleep(5)
        notifications = self.notifications()
        self.assertEqual(self.notified(notifications, "resolved"), {
            ("pager", ((SITE, "mall-a"),), frozenset({("DmpSiteDown", "mall-a")}))})
        self.assertEqual(self.notified(notifications), self.NOTIFIED)


class Cluster(WithSink):
    """Three members gossiping, as the shipped flags set them up: an alert
    sent to every member is notified once."""

    def member_flags(self, member):
        """The ARGS of the shipped defaults, written for the member at
        192.0.2.11 with its peers at .12 and .13, for the member-th of three
        members on the loopback, 127.0.0.11 to .13: its own address first."""
        args = re.search(r'^ARGS="(.*)"$', DEFAULTS.read_text(), re.M).group(1)
        flags = [f for f in shlex.split(args)
                 if not f.startswith(("--config.file=", "--storage.path=", "--web.listen-address="))]
        own = 11 + member
        others = [n for n in (11, 12, 13) if n != own]
        to_loopback = {"11": own, "12": others[0], "13": others[1]}
        flags = [re.sub(r"192\.0\.2\.(1[123])", lambda m: f"127.0.0.{to_loopback[m.group(1)]}", f)
                 for f in flags]
        return flags, f"127.0.0.{own}:9093"

    def test_an_alert_sent_to_every_member_is_notified_once(self):
        members = []
        for member in range(3):
            flags, address = self.member_flags(member)
            members.append(self.start(f"member-{member}", address, flags))
        for am in members:
            self.wait_members(am, 3)
        page = player("DmpNodeExporterDown", "p1:9100", "mall-c", severity="critical",
                      fault="unseen")
        starts = at()
        for am in members:
            am.post([page], starts)
        self.wait_for(lambda n: self.notified(n), what="the notification")
        # The last member waits two peer timeouts (15s each) before it
        # notifies what the others have not.
        time.sleep(35)
        self.assertEqual(len([n for n in self.notifications() if n[0] == "pager"]), 1)

    def wait_members(self, am, count, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            with urllib.request.urlopen(am.url + "/api/v2/status", timeout=10) as reply:
                peers = json.load(reply)["cluster"].get("peers") or []
            if len(peers) == count:
                return
            if time.monotonic() > deadline:
                self.fail(f"{am.url} sees {len(peers)} members, not {count}")
            time.sleep(0.5)


if __name__ == "__main__":
    netns.enter(["prometheus-alertmanager", "amtool"])
    unittest.main()
