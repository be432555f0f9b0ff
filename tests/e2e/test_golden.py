"""The whole agent on a complete player: every monitor against its fixtures
and peers, the metrics file compared byte for byte with a golden file.

Run with --update-golden to rewrite the golden files from this run (then read
the diff before committing it). The package check (tests/deb) holds the
installed agent to zad-ayuda.prom too.
"""

import os
import re
import sys
import unittest

import harness
from harness import Agent
from dmpfake import player_files

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
UPDATE = "--update-golden" in sys.argv
if UPDATE:
    sys.argv.remove("--update-golden")

# The kernel log is the machine's own: what it holds is not the test's to fix,
# so the counts of every kernel text are masked.
GPU_LINE = re.compile(r'(?m)^(dmp_gpu_errors\{type="[^"]*"\}) \d+$')


def build_player(a):
    """The Ayuda player's side (log, content database, download folders,
    control port) and the machine's (X server, display configuration,
    browsers, tunnel): the complete player of the golden files."""
    player_files.write_player(a.fs, tunnel_pid=1)  # the agent is pid 1 in its namespace
    harness.with_player(a)
    browser = a.copy_in("/bin/sleep", "cefclient")
    a.before += ("\nexport XAUTHORITY=/home/signuser/none\n" + harness.xvfb("1280x1024x24")
                 + f"\n{browser} 600 &\n{browser} 600 &\n")


class Golden(harness.AgentGroup):
    @classmethod
    def make_agents(cls):
        ayuda = Agent(hostname="zad-golden")
        build_player(ayuda)
        broadsign = Agent(hostname="vesk-golden")
        build_player(broadsign)  # the Ayuda side present, but not this profile's to watch
        return {"zad-ayuda": ayuda, "vesk-broadsign": broadsign}

    @classmethod
    def started(cls):
        a = cls.agents["zad-ayuda"]
        a.wait_open(player_files.LOG)
        player_files.append_log(a.fs, player_files.LOG_AFTER_START)
        # Every 30-second monitor has had its first pass by the second write,
        # or by a later one on a busy machine.
        cls.files = {name: agent.metrics_settled(65) for name, agent in cls.agents.items()}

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
