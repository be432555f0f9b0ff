"""The whole agent on a complete player: every monitor against its fixtures
and peers, the metrics file compared byte for byte with a golden file.

Run with --update-golden to rewrite the golden files from this run (then read
the diff before committing it).
"""

import os
import re
import sqlite3
import sys
import unittest

import harness
from harness import Agent

GOLDEN = os.path.join(harness.HERE, "golden")
UPDATE = "--update-golden" in sys.argv
if UPDATE:
    sys.argv.remove("--update-golden")

LOG_DIR = "/opt/ayuda/splashplayer/lib/log"
LOG = LOG_DIR + "/OpenSplash.log.1"
LOCAL = "/opt/ayuda/splashplayer/lib/local"
BROWSER = "OpenSplash.GUI.Controls.LinuxWebBrowser"
STARTUP = "OpenSplash.ServiceStack.Client - Running OpenSplash"
# The kernel log is the machine's own: what it holds is not the test's to fix.
GPU_LINE = re.compile(r'(?m)^(dmp_gpu_errors\{type="drm_alloc"\}) \d+$')


def build_player(a):
    """The Ayuda player's side: log, content database, download folders and
    control port."""
    a.write(LOG, f"before the start {BROWSER} {STARTUP}\n")
    local = a.mkdir(LOCAL)
    con = sqlite3.connect(a.mkdir("/opt/ayuda/splashplayer/lib/cache") + "/cache.db")
    con.execute("CREATE TABLE CoreDesigns (urn TEXT, ExternalAdditionalFilesFolderName TEXT)")
    con.executemany("INSERT INTO CoreDesigns VALUES (?, ?)",
                    [("d1", None), ("d2", "ftp-a"), ("missing", "gone"), ("", "")])
    con.commit()
    con.close()
    for f in ("d1/x", "d2", "ftp-a/sub/deep/file"):
        os.makedirs(os.path.dirname(os.path.join(local, f)), exist_ok=True)
        open(os.path.join(local, f), "w").close()
    # Deepest first: creating an entry touches its directory's time.
    for path, seconds in [("d1/x", 1650000100), ("d1", 1650000000),
                          ("ftp-a/sub/deep/file", 1700000123), ("ftp-a/sub/deep", 1700000001),
                          ("ftp-a/sub", 1700000002), ("ftp-a", 1700000000), ("d2", 1600000000)]:
        os.utime(os.path.join(local, path), (seconds, seconds))
    harness.with_player(a, {
        "networkinfo;": {"reply": '{"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":'
                                  '"2021-03-04T05:06:07","DownloadQueue":[{},{},null]}}\n',
                         "then": "close"},
        "playerinfo;": {"reply": '{"Status":0,"Details":{"Version":"2.5.1"}}\n', "then": "close"},
    })


def build_machine(a):
    """The machine's side: X server, display configuration, browsers, tunnel."""
    a.write("/home/signuser/.xrandr-config", "DISPLAYS 2\n")
    a.write("/home/zad-admin/tunnel.pid", "1\n")  # the agent is pid 1 in its namespace
    browser = a.copy_in("/bin/sleep", "cefclient")
    a.before += ("\nexport XAUTHORITY=/home/signuser/none\n" + harness.xvfb("1280x1024x24")
                 + f"\n{browser} 600 &\n{browser} 600 &\n")


class Golden(harness.AgentGroup):
    @classmethod
    def make_agents(cls):
        ayuda = Agent(hostname="zad-golden")
        build_player(ayuda)
        build_machine(ayuda)
        broadsign = Agent(hostname="vesk-golden")
        build_player(broadsign)  # present, but not this profile's to watch
        build_machine(broadsign)
        return {"zad-ayuda": ayuda, "vesk-broadsign": broadsign}

    @classmethod
    def started(cls):
        a = cls.agents["zad-ayuda"]
        a.wait_open(LOG)
        a.append(LOG, f"{BROWSER}\nx {BROWSER} {BROWSER}\r\n{STARTUP}\nnot yet {STARTUP}")
        # Every 30-second monitor has had its first pass by the second write.
        cls.files = {name: agent.metrics_after(65) for name, agent in cls.agents.items()}

    def test_metrics_files_match_the_golden_files(self):
        for name, text in self.files.items():
            with self.subTest(name):
                harness.promtool_check(self, text)
                self.assertRegex(text, GPU_LINE)
                text = GPU_LINE.sub(r"\1 COUNT", text)
                path = os.path.join(GOLDEN, name + ".prom")
                if UPDATE:
                    with open(path, "w") as f:
                        f.write(text)
                with open(path) as f:
                    self.assertEqual(text, f.read())

    def test_no_failure_messages(self):
        for name, agent in self.agents.items():
            with self.subTest(name):
                self.assertEqual(agent.log_messages()[1:], [], agent.stderr())


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
