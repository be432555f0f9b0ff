"""The player log error counters, fed by the log follower, on the real binary."""

import os
import time
import unittest

import harness
from harness import Agent

LOG_DIR = "/opt/ayuda/splashplayer/lib/log"
FIRST = LOG_DIR + "/OpenSplash.log.1"
SECOND = LOG_DIR + "/OpenSplash.log.2"
BROWSER = "OpenSplash.GUI.Controls.LinuxWebBrowser"
STARTUP = "OpenSplash.ServiceStack.Client - Running OpenSplash"
HELP = "# HELP dmp_ayuda_errors The number of times we've seen ayuda errors for this DMP\n"
TYPE = "# TYPE dmp_ayuda_errors counter\n"


def agent_pid(agent):
    """The agent's pid as seen from outside: the one child of unshare."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{agent.proc.pid}/task/{agent.proc.pid}/children") as f:
            children = f.read().split()
        if children:
            pid = children[0]
            if os.readlink(f"/proc/{pid}/exe").endswith("dmp-agent"):
                return pid
        time.sleep(0.05)
    raise AssertionError("the agent did not start")


def wait_open(agent, inside, timeout=20):
    """Waits until the agent holds the file open, so that appending to it is followed."""
    pid = agent_pid(agent)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == inside:
                    return
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError(f"the agent never opened {inside}; stderr:\n{agent.stderr()}")


def append(agent, inside, text):
    with open(agent.path(inside), "a") as f:
        f.write(text)


class AyudaLog(unittest.TestCase):
    """Agents started together, so that their 30-second waits overlap; every
    line is appended before the first metrics file is written."""

    @classmethod
    def setUpClass(cls):
        cls.agents = {}
        before = f"written before the start {BROWSER} {STARTUP}\n"
        for name, host in (("zad", "player-1"), ("switch", "player-3"), ("vesk", "vesk-player-1")):
            a = Agent(hostname=host)
            a.write(FIRST, before)
            cls.agents[name] = a
        cls.agents["no log"] = Agent(hostname="player-2")
        for a in cls.agents.values():
            a.start()
        try:
            cls.feed()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def feed(cls):
        a = cls.agents["zad"]
        wait_open(a, FIRST)
        append(a, FIRST, f"2021-05-01 10:00:00 ERROR [7] {BROWSER} - crashed\n"
                         f"{BROWSER}\r\n"
                         f"{STARTUP} {BROWSER}\n"
                         f"{STARTUP}{STARTUP} {STARTUP}\n"
                         "opensplash.gui.controls.linuxwebbrowser OpenSplashXGUI.Controls.LinuxWebBrowser\n"
                         "\n"
                         f"a line without its line feed {STARTUP}")

        a = cls.agents["switch"]
        wait_open(a, FIRST)
        a.write(SECOND, "")
        wait_open(a, SECOND)
        append(a, FIRST, f"to the previous file {BROWSER} {STARTUP}\n")
        append(a, SECOND, f"to the new file {STARTUP}\n")

        append(cls.agents["vesk"], FIRST, f"{BROWSER} {STARTUP}\n")
        if min(a.elapsed() for a in cls.agents.values()) > 25:
            raise AssertionError("too slow: the first metrics file may be written already")

    @classmethod
    def tearDownClass(cls):
        for a in cls.agents.values():
            a.stop()

    def test_lines_appended_after_the_start_are_counted(self):
        a = self.agents["zad"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertIn(HELP + TYPE +
                      'dmp_ayuda_errors{type="ayuda-startup"} 2\n'
                      'dmp_ayuda_errors{type="linux-web-browser"} 3\n', text)
        self.assertTrue(a.running(), a.stderr())
        self.assertNotIn("error:", a.stderr())

    def test_a_new_log_file_is_followed_instead(self):
        text = self.agents["switch"].metrics()
        harness.promtool_check(self, text)
        self.assertIn(HELP + TYPE +
                      'dmp_ayuda_errors{type="ayuda-startup"} 1\n'
                      'dmp_ayuda_errors{type="linux-web-browser"} 0\n', text)

    def test_both_series_at_zero_without_a_log_directory(self):
        a = self.agents["no log"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertIn(HELP + TYPE +
                      'dmp_ayuda_errors{type="ayuda-startup"} 0\n'
                      'dmp_ayuda_errors{type="linux-web-browser"} 0\n', text)
        self.assertTrue(a.running(), a.stderr())
        # A missing directory is searched for again in silence.
        self.assertNotRegex(a.stderr(), r"(ayuda|log_\w+)\.cpp:")

    def test_no_player_families_in_the_broadsign_profile(self):
        a = self.agents["vesk"]
        text = a.metrics()
        harness.promtool_check(self, text)
        self.assertNotIn("dmp_ayuda_", text)
        pid = agent_pid(a)
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                self.assertFalse(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(LOG_DIR))
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
