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

FAMILIES = ("dmp_ayuda_download_queue_size", "dmp_ayuda_last_worker_run",
            "dmp_ayuda_player_version")


def received(agent):
    """What each connection to the fake player sent, in order; nothing
    without a player."""
    path = getattr(agent, "received_path", None)
    if path is None or not os.path.exists(path):
        return []
    with open(path) as f:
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
        text = harness.checked_metrics(self, a)
        self.assertEqual(harness.family_samples(text, FAMILIES), {
            "dmp_ayuda_download_queue_size": 3,
            'dmp_ayuda_last_worker_run{worker="forward-and-store"}': 1614834367,
            'dmp_ayuda_player_version{version="2.5.1"}': 1,
        })
        # The next poll comes only after 300 s.
        self.assertEqual(received(a), ["networkinfo;", "playerinfo;"])
        self.assertEqual(net_messages(a), [], a.stderr())

    def test_a_failed_exchange_publishes_only_the_empty_queue(self):
        # agent: (what the player received, the one message of the monitor)
        expected = {
            "no player": ([], "Failed to connect to Ayuda Player control port "
                              "connect to 127.0.0.1:7185: Connection refused"),
            "bad playerinfo": (["networkinfo;", "playerinfo;"],
                               "Could not parse JSON payload from Ayuda "
                               "cannot decode a JSON number into Version (a string)"),
            # The read time limit ends the exchange; playerinfo is never asked.
            "silent player": (["networkinfo;"],
                              "Could not read response from Ayuda Player "
                              "read from 127.0.0.1:7185: no reply line within 10000 ms"),
        }
        for name, (asked, message) in expected.items():
            with self.subTest(name):
                a = self.agents[name]
                text = harness.checked_metrics(self, a)
                self.assertEqual(harness.family_samples(text, FAMILIES),
                                 {"dmp_ayuda_download_queue_size": 0})
                self.assertEqual(received(a), asked)
                self.assertEqual(net_messages(a), [message], a.stderr())

    def test_other_profile_does_not_ask(self):
        a = self.agents["other profile"]
        text = harness.checked_metrics(self, a)
        self.assertEqual(harness.family_samples(text, FAMILIES), {})
        self.assertEqual(received(a), [])


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
