"""The player log error counters, fed by the log follower, on the real binary."""

import os
import re
import unittest

import harness
from harness import Agent
from dmpfake.player_files import BROWSER, LOG as FIRST, LOG_DIR, STARTUP

SECOND = LOG_DIR + "/OpenSplash.log.2"


def error_counts(text):
    """The error counter's series in a metrics file: {type: count}."""
    return {re.search(r'type="([^"]*)"', series).group(1): count
            for series, count in harness.family_samples(text, {"dmp_ayuda_errors"}).items()}


def fed_counts(startup, browser, text):
    """What error_counts(text) must be when only these two texts were fed:
    every other rule's series at 0."""
    return {**{kind: 0 for kind in error_counts(text)},
            "ayuda-startup": startup, "linux-web-browser": browser}


class AyudaLog(harness.AgentGroup):
    """Agents started together, so that their 30-second waits overlap; every
    line is appended before the first metrics file is written."""

    @classmethod
    def make_agents(cls):
        agents = {}
        before = f"written before the start {BROWSER} {STARTUP}\n"
        for name, host in (("zad", "player-1"), ("switch", "player-3"), ("vesk", "vesk-player-1")):
            a = Agent(hostname=host)
            a.write(FIRST, before)
            agents[name] = a
        agents["no log"] = Agent(hostname="player-2")
        return agents

    @classmethod
    def started(cls):
        a = cls.agents["zad"]
        a.wait_open(FIRST)
        a.append(FIRST, f"2021-05-01 10:00:00 ERROR [7] {BROWSER} - crashed\n"
                        f"{BROWSER}\r\n"
                        f"{STARTUP} {BROWSER}\n"
                        f"{STARTUP}{STARTUP} {STARTUP}\n"
                        "opensplash.gui.controls.linuxwebbrowser OpenSplashXGUI.Controls.LinuxWebBrowser\n"
                        "\n"
                        f"a line without its line feed {STARTUP}")

        a = cls.agents["switch"]
        a.wait_open(FIRST)
        a.write(SECOND, "")
        a.wait_open(SECOND)
        a.append(FIRST, f"to the previous file {BROWSER} {STARTUP}\n")
        a.append(SECOND, f"to the new file {STARTUP}\n")

        cls.agents["vesk"].append(FIRST, f"{BROWSER} {STARTUP}\n")
        if min(a.elapsed() for a in cls.agents.values()) > 25:
            raise AssertionError("too slow: the first metrics file may be written already")

    def test_lines_appended_after_the_start_are_counted(self):
        a = self.agents["zad"]
        text = harness.checked_metrics(self, a)
        self.assertEqual(error_counts(text), fed_counts(2, 3, text))
        self.assertTrue(a.running(), a.stderr())
        self.assertNotIn("error:", a.stderr())

    def test_a_new_log_file_is_followed_instead(self):
        text = harness.checked_metrics(self, self.agents["switch"])
        self.assertEqual(error_counts(text), fed_counts(1, 0, text))

    def test_both_series_at_zero_without_a_log_directory(self):
        a = self.agents["no log"]
        text = harness.checked_metrics(self, a)
        self.assertEqual(error_counts(text), fed_counts(0, 0, text))
        self.assertTrue(a.running(), a.stderr())
        # A missing directory is searched for again in silence.
        self.assertNotRegex(a.stderr(), r"(ayuda|log_\w+)\.cpp:")

    def test_no_player_families_in_the_broadsign_profile(self):
        a = self.agents["vesk"]
        text = harness.checked_metrics(self, a)
        self.assertNotIn("dmp_ayuda_", text)
        pid = a.pid()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                self.assertFalse(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(LOG_DIR))
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
