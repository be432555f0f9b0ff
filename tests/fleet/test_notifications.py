"""The check of what reached the webhook sink, on made-up notifications:
make test runs them (ctest fleet_units), and make fleet before a run."""

import json
import os
import tempfile
import time
import unittest

from fleet import notifications

EVALUATORS = {"http://10.213.0.1:9090": "Prometheus shard 0",
              "http://10.213.0.2:9090": "Prometheus shard 0",
              "http://10.213.0.1:9091": "Prometheus shard 1",
              "http://10.213.0.1:8880": "vmalert"}
SHARD_OF = {"zad-0001:9100": 0, "zad-0004:9100": 1}


def alert(name, instance, generator, status="firing", **labels):
    return {"status": status, "generatorURL": generator,
            "labels": {"alertname": name, "instance": instance, "job": "node", **labels}}


TUNNEL = alert("DmpSshTunnelDown", "zad-0001:9100",
               "http://10.213.0.1:9090/graph?g0.expr=x&g0.tab=1", shard="0")
DRIFT = alert("DmpPlayerVersionDrift", "zad-0004:9100",
              "http://10.213.0.1:8880/vmalert/alert?group_id=1&alert_id=2",
              alertgroup="dmp-agent-global", version="2.6.0")
DRIFT_FROM_SHARD = alert("DmpPlayerVersionDrift", "zad-0004:9100",
                         "http://10.213.0.1:9091/graph?g0.expr=y", shard="1", version="2.6.0")
TUNNEL_FROM_OTHER_SHARD = alert("DmpSshTunnelDown", "zad-0001:9100",
                                "http://10.213.0.1:9091/graph?g0.expr=x", shard="1")
TUNNEL_FROM_OTHER_REPLICA = alert("DmpSshTunnelDown", "zad-0001:9100",
                                   "http://10.213.0.2:9090/graph?g0.expr=x&g0.tab=1", shard="0")
WATCHDOG = {"status": "firing", "generatorURL": "http://10.213.0.1:9090/graph?g0.expr=vector(1)",
            "labels": {"alertname": "DmpWatchdog", "severity": "none"}}
EXPECTED = {("DmpSshTunnelDown", "zad-0001:9100"), ("DmpPlayerVersionDrift", "zad-0004:9100")}


def owner(name, instance):
    if name == "DmpWatchdog":
        return {"Prometheus shard 0", "Prometheus shard 1"}
    return {"vmalert"} if name == "DmpPlayerVersionDrift" else {f"Prometheus shard {SHARD_OF[instance]}"}


FAULTS_FROM = 1000.0


# The receiver's repeat_interval, in seconds.
REPEATS = {"pager": 600}


def notified(*groups, received=FAULTS_FROM + 60):
    """Each group its own notification, a minute apart, in a group of its
    first alert's."""
    return [(received + 60 * n, {"alerts": list(g), "groupKey": g[0]["labels"]["alertname"],
                                 "receiver": "pager"})
            for n, g in enumerate(groups)]


class Check(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("each once", notified([TUNNEL], [DRIFT]), []),
            # Alertmanager sends a group again when it changes and after
            # repeat_interval: the same alert again is no duplicate.
            ("re-sent and resolved", notified([TUNNEL], [DRIFT]) + notified(
                [TUNNEL], [dict(TUNNEL, status="resolved")], received=FAULTS_FROM + 600), []),
            ("a shard and vmalert", notified([TUNNEL], [DRIFT, DRIFT_FROM_SHARD]),
             ["arrived twice", "came from"]),
            ("two shards, in notifications of their own", notified(
                [TUNNEL], [DRIFT], [TUNNEL_FROM_OTHER_SHARD]), ["arrived twice", "came from"]),
            ("the wrong evaluator alone", notified([TUNNEL_FROM_OTHER_SHARD], [DRIFT]),
             ["came from"]),
            ("never notified firing", notified([TUNNEL], [dict(DRIFT, status="resolved")]),
             ["no notification"]),
            ("an unknown generator", notified(
                [TUNNEL], [dict(DRIFT, generatorURL="http://elsewhere:8880/x")]), ["came from"]),
            ("an alert no fault raises", notified([TUNNEL], [DRIFT], [dict(
                TUNNEL, labels=dict(TUNNEL["labels"], alertname="DmpBrowserNotRunning"))]),
             ["unexpected notification"]),
            ("from either replica of a pair", notified([TUNNEL], [DRIFT], [TUNNEL_FROM_OTHER_REPLICA, DRIFT]),
             []),
            ("the watchdog from every shard", notified([TUNNEL], [DRIFT], [WATCHDOG]) + notified([dict(
                WATCHDOG, generatorURL="http://10.213.0.1:9091/graph")], received=FAULTS_FROM + 600), []),
            ("the watchdog with a shard's label", notified([TUNNEL], [DRIFT], [WATCHDOG], [dict(
                WATCHDOG, labels=dict(WATCHDOG["labels"], shard="1"))]), ["arrived twice"]),
            ("a group sent again unchanged, sooner than its repeat",
             notified([TUNNEL], [DRIFT], [TUNNEL]), ["a duplicate"]),
        ]
        for name, sent, want in cases:
            with self.subTest(name):
                summary, problems = notifications.check(sent, EXPECTED, EVALUATORS, owner,
                                                        FAULTS_FROM, REPEATS)
                self.assertEqual([any(w in p for p in problems) for w in want], [True] * len(want),
                                 problems)
                self.assertEqual(len(problems), len(want), problems)
                self.assertIn(f"{len(sent)} notifications of ", summary)

    def test_an_alert_of_the_start_is_reported_not_failed(self):
        start = notified([dict(TUNNEL, labels=dict(TUNNEL["labels"], instance="zad-0004:9100"))],
                         [dict(TUNNEL, status="resolved",
                               labels=dict(TUNNEL["labels"], instance="zad-0004:9100"))],
                         received=FAULTS_FROM - 100)
        summary, problems = notifications.check(
            start + notified([TUNNEL], [DRIFT]), EXPECTED, EVALUATORS,
            lambda name, instance: {"Prometheus shard 0" if name != "DmpPlayerVersionDrift"
                                    else "vmalert"}, FAULTS_FROM, REPEATS)
        self.assertEqual(problems, [])
        self.assertIn("while the fleet started: DmpSshTunnelDown on zad-0004:9100", summary)

    def test_the_dead_mans_switch_every_minute_and_no_sooner(self):
        beats = [(FAULTS_FROM + t, {"alerts": [WATCHDOG], "groupKey": "w", "receiver": "deadmans-switch"})
                 for t in (0, 61, 120, 125, 300)]
        self.assertEqual(notifications.heartbeat(beats), (5, 175))
        repeats = notifications.repeat_intervals()
        self.assertEqual(repeats, {"tickets": 86400, "deadmans-switch": 60, "pager": 14400})
        self.assertEqual([round(gap) for _, gap in notifications.duplicates(beats, repeats)], [5])

    def test_an_evaluator_is_known_by_the_start_of_the_url(self):
        self.assertEqual(notifications.evaluator_of("http://10.213.0.1:8880/vmalert/x", EVALUATORS),
                         "vmalert")
        self.assertIsNone(notifications.evaluator_of("http://10.213.0.1:90900/graph", EVALUATORS))



class WaitNotified(unittest.TestCase):
    """The run reads the sink once every expected alert is there, or once
    a group that gained an alert has had its group_interval."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "notifications.jsonl")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, sent):
        with open(self.path, "w") as f:
            f.writelines(json.dumps({"received": t, "body": body}) + "\n" for t, body in sent)

    def waited(self, timeout):
        started = time.monotonic()
        notifications.wait_notified(self.path, EXPECTED, FAULTS_FROM, EVALUATORS, timeout, poll=0.05)
        return time.monotonic() - started

    def test_every_alert_there_ends_the_wait_at_once(self):
        self.write(notified([TUNNEL], [DRIFT]))
        self.assertLess(self.waited(30), 1)

    def test_an_alert_missing_is_waited_for_until_the_timeout(self):
        self.write(notified([TUNNEL], [dict(DRIFT, status="resolved")]))
        self.assertGreaterEqual(self.waited(0.3), 0.3)

    def test_the_group_interval_is_the_root_routes(self):
        self.assertEqual(notifications.group_interval(), 300)


if __name__ == "__main__":
    unittest.main()
