"""Start-up, profiles, command line and the metrics file, on the real binary."""

import os
import re
import subprocess
import threading
import time
import unittest
import urllib.request

import harness
from harness import DEFAULT_METRICS, STAMP, Agent

USAGE = (
    "Usage of {prog}:\n"
    "  -metrics_filename string\n"
    "    \tThe file to output metrics (default \"/opt/node_exporter/textfile_collector/zad.prom\")\n"
)


class CommandLine(unittest.TestCase):
    """Refused command lines end the agent at once with status 2."""

    CASES = [
        (["-h"], ""),
        (["--help"], ""),
        (["-help=yes"], ""),
        (["-x"], "flag provided but not defined: -x\n"),
        (["--metrics=/a"], "flag provided but not defined: -metrics\n"),
        (["-metrics_filename"], "flag needs an argument: -metrics_filename\n"),
        (["---metrics_filename=/a"], "bad flag syntax: ---metrics_filename=/a\n"),
        (["-=x"], "bad flag syntax: -=x\n"),
        (["--=x"], "bad flag syntax: --=x\n"),
        (["-metrics_filename=/a", "-nope"], "flag provided but not defined: -nope\n"),
    ]

    def test_refusals(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                a = Agent(hostname="player-7", args=args).start()
                try:
                    self.assertEqual(a.wait_exit(), 2)
                    err = a.stderr()
                    first, rest = err.split("\n", 1)
                    self.assertRegex(first, "^" + STAMP + "Hostname player-7$")
                    self.assertEqual(rest, message + USAGE.format(prog=a.agent))
                    self.assertEqual(os.listdir(a.path(os.path.dirname(DEFAULT_METRICS))), [])
                finally:
                    a.stop()


class Running(harness.AgentGroup):
    """Agents started together, so that their 30-second waits overlap."""

    @classmethod
    def make_agents(cls):
        agents = {}

        def add(name, **kw):
            agents[name] = Agent(**kw)
            return agents[name]

        for host in ["vesk-", "vesk-player-1", "vesk", "VESK-player", "xvesk-1", "player-1"]:
            add("host " + host, hostname=host)
        add("umask", umask=0o077).write(DEFAULT_METRICS, "old content\n")
        add("twice", args=["--metrics_filename=/opt/first.prom",
                           "-metrics_filename", "/opt/node_exporter/second.prom", "more", "-x"])
        add("stop word", args=["player", "--metrics_filename=/opt/never.prom"])
        add("double dash", args=["--", "--metrics_filename=/opt/never.prom"])
        add("empty", args=["--metrics_filename="], cwd="/opt/work").mkdir("/opt/work")
        add("star", args=["--metrics_filename=/opt/out/a*b.prom"]).mkdir("/opt/out")
        add("missing dir", args=["--metrics_filename=/opt/nowhere/x.prom"])
        add("names a directory", args=["--metrics_filename=/opt/node_exporter"])
        return agents

    @classmethod
    def started(cls):
        # When the old file is first replaced, seen from a thread so that
        # the order in which the tests run does not matter.
        cls.replaced_at = None
        strict = cls.agents["umask"]

        def watch():
            p = strict.path(DEFAULT_METRICS)
            while strict.running() and strict.elapsed() < 60:
                with open(p) as f:
                    if f.read() != "old content\n":
                        cls.replaced_at = strict.elapsed()
                        return
                time.sleep(0.1)

        cls.watcher = threading.Thread(target=watch, daemon=True)
        cls.watcher.start()

    def test_hostname_line_and_profile(self):
        expected = {
            "vesk-": False, "vesk-player-1": False, "vesk": True,
            "VESK-player": True, "xvesk-1": True, "player-1": True,
        }
        for host, ayuda in expected.items():
            with self.subTest(host=host):
                a = self.agents["host " + host]
                text = harness.checked_metrics(self, a)
                self.assertRegex(a.stderr().split("\n", 1)[0], "^" + STAMP + "Hostname " + re.escape(host) + "$")
                self.assertEqual("dmp_ayuda_" in text, ayuda, text)
                # Later lines carry the source position.
                for line in a.stderr().splitlines()[1:]:
                    if re.match(STAMP, line):
                        self.assertRegex(line, "^" + STAMP + r"[\w.-]+\.cpp:\d+: ")

    def test_no_write_before_thirty_seconds_then_mode_0644(self):
        a = self.agents["umask"]
        self.watcher.join()
        self.assertIsNotNone(self.replaced_at)
        self.assertGreaterEqual(self.replaced_at, 29.5)
        self.assertLess(self.replaced_at, 40)
        with open(a.path(DEFAULT_METRICS)) as f:
            text = f.read()
        harness.promtool_check(self, text)
        self.assertEqual(harness.file_mode(a.path(DEFAULT_METRICS)), 0o644)
        self.assertEqual(os.listdir(a.path(os.path.dirname(DEFAULT_METRICS))), ["zad.prom"])

    def test_last_option_counts_and_words_after_are_ignored(self):
        a = self.agents["twice"]
        harness.checked_metrics(self, a, "/opt/node_exporter/second.prom")
        self.assertFalse(os.path.exists(a.path("/opt/first.prom")))
        self.assertTrue(a.running())

    def test_reading_stops_at_a_plain_word_or_double_dash(self):
        for name in ("stop word", "double dash"):
            with self.subTest(name):
                a = self.agents[name]
                harness.checked_metrics(self, a)
                self.assertFalse(os.path.exists(a.path("/opt/never.prom")))

    def test_failed_writes_leave_nothing_and_the_agent_runs_on(self):
        # The empty path (temporary file in the working directory, rename
        # fails), a missing directory, a path naming a directory.
        a = self.agents["empty"]
        time.sleep(max(0, 34 - a.elapsed()))
        for name in ("empty", "missing dir", "names a directory"):
            with self.subTest(name):
                self.assertTrue(self.agents[name].running(), self.agents[name].stderr())
        self.assertEqual(os.listdir(a.path("/opt/work")), [])
        nd = self.agents["names a directory"]
        self.assertEqual(sorted(os.listdir(nd.path("/opt/node_exporter"))), ["textfile_collector"])
        self.assertEqual(os.listdir(nd.path("/opt/node_exporter/textfile_collector")), [])

    def test_star_in_base_name(self):
        a = self.agents["star"]
        harness.checked_metrics(self, a, "/opt/out/a*b.prom")
        self.assertEqual(os.listdir(a.path("/opt/out")), ["a*b.prom"])

    def test_node_exporter_serves_the_file(self):
        a = self.agents["host player-1"]
        text = a.metrics()
        port = 19100 + os.getpid() % 500
        exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + os.path.dirname(a.path(DEFAULT_METRICS))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            body = None
            deadline = time.monotonic() + 20
            while body is None and time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                        body = r.read().decode()
                except OSError:
                    time.sleep(0.2)
            self.assertIsNotNone(body, "node_exporter did not answer")
            self.assertRegex(body, r"(?m)^node_textfile_scrape_error 0$")
            for family in re.findall(r"(?m)^# TYPE (\S+) ", text):
                self.assertIn("# TYPE " + family + " ", body)
        finally:
            exporter.kill()
            exporter.wait()


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
