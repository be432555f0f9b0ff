"""Player control-port status on the real binary: a fake player on
127.0.0.1:7185 inside the agent's network namespace, and the three status
families in the metrics file."""

import json
import os
import re
import unittest

import harness
from harness import STAMP, Agent, with_player

NETWORK_INFO = (
    '{"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07",'
    '"DownloadQueue":[{"FileName":"a.mp4","Type":"video"},null,{"FileName":"c.png"}]}}\n')
PLAYER_INFO = '{"Status":0,"Details":{"Version":"2.5.1"}}\n'

HELP = [
    "# HELP dmp_ayuda_download_queue_size The number of items present in the Ayuda download "
    "queue but not yet downloaded to disk",
    "# TYPE dmp_ayuda_download_queue_size gauge",
    "# HELP dmp_ayuda_last_worker_run The last run time for Ayuda worker processes",
    "# TYPE dmp_ayuda_last_worker_run gauge",
    "# HELP dmp_ayuda_player_version The Ayuda player version",
    "# TYPE dmp_ayuda_player_version gauge",
]
FAMILIES = ("dmp_ayuda_download_queue_size", "dmp_ayuda_last_worker_run",
            "dmp_ayuda_player_version")


def received(agent):
    """What each connection to the fake player sent, in order."""
    if not os.path.exists(agent.received_path):
        return []
    with open(agent.received_path) as f:
        return [json.loads(line) for line in f]


def net_messages(agent):
    """The messages of the log lines written by the status monitor."""
    return [m.group(1) for m in (re.fullmatch(STAMP + r"ayuda-net\.cpp:\d+: (.*)", l)
                                 for l in agent.stderr().splitlines()) if m]


class ControlPortStatus(harness.AgentGroup):
    @classmethod
    def make_agents(cls):
        return {
            "good": with_player(Agent(hostname="zad-player-1"), {
                "networkinfo;": {"reply": NETWORK_INFO, "then": "wait"},
                "playerinfo;": {"reply": PLAYER_INFO.rstrip("\n"), "then": "close"},
            }),
            "no player": Agent(hostname="zad-player-2"),
            "bad playerinfo": with_player(Agent(hostname="zad-player-3"), {
                "networkinfo;": {"reply": NETWORK_INFO, "then": "close"},
                "playerinfo;": {"reply": '{"Details":{"Version":251}}\n', "then": "close"},
            }),
            "silent player": with_player(Agent(hostname="zad-player-4"), {
                "networkinfo;": {"reply": "", "then": "silent"},
            }),
            "other profile": with_player(Agent(hostname="vesk-player-5"), {
                "networkinfo;": {"reply": NETWORK_INFO, "then": "close"},
                "playerinfo;": {"reply": PLAYER_INFO, "then": "close"},
            }),
        }

    def test_first_poll_comes_at_once(self):
        a = self.agents["good"]
        text = a.metrics()
        harness.promtool_check(self, text)
        for line in HELP:
            self.assertIn(line + "\n", text)
        self.assertEqual(harness.family_samples(text, FAMILIES), {
            "dmp_ayuda_download_queue_size": 3,
            'dmp_ayuda_last_worker_run{worker="forward-and-store"}': 1614834367,
            'dmp_ayuda_player_version{version="2.5.1"}': 1,
        })
        # The next poll comes only after 300 s.
        self.assertEqual(received(a), ["networkinfo;", "playerinfo;"])
        self.assertEqual(net_messages(a), [], a.stderr())

    def test_no_player_listening(self):
        a = self.agents["no player"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertEqual(harness.family_samples(text, FAMILIES),
                         {"dmp_ayuda_download_queue_size": 0})
        self.assertEqual(net_messages(a), [
            "Failed to connect to Ayuda Player control port "
            "connect to 127.0.0.1:7185: Connection refused"], a.stderr())

    def test_failed_playerinfo_changes_nothing(self):
        a = self.agents["bad playerinfo"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertEqual(harness.family_samples(text, FAMILIES),
                         {"dmp_ayuda_download_queue_size": 0})
        self.assertEqual(received(a), ["networkinfo;", "playerinfo;"])
        self.assertEqual(net_messages(a), [
            "Could not parse JSON payload from Ayuda "
            "cannot decode a JSON number into Version (a string)"], a.stderr())

    def test_silent_player_does_not_stall_the_agent(self):
        a = self.agents["silent player"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertEqual(harness.family_samples(text, FAMILIES),
                         {"dmp_ayuda_download_queue_size": 0})
        # The read time limit ends the exchange; playerinfo is never asked.
        self.assertEqual(received(a), ["networkinfo;"])
        self.assertEqual(net_messages(a), [
            "Could not read response from Ayuda Player "
            "read from 127.0.0.1:7185: no reply line within 10000 ms"], a.stderr())

    def test_other_profile_does_not_ask(self):
        a = self.agents["other profile"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertEqual(harness.family_samples(text, FAMILIES), {})
        self.assertEqual(received(a), [])


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
