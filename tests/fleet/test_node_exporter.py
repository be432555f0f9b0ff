"""The players' node_exporter flags and what a page holds, without a fleet:
make test runs them (ctest fleet_units), and make fleet before a run."""

import glob
import os
import tempfile
import unittest

from fleet import REPO, node_exporter
from fleet.dashboard import DASHBOARD
from dmpfake import player_files

LEAN_COLLECTORS = {"textfile", "cpu", "meminfo", "filesystem", "loadavg", "netdev", "stat",
                   "time", "uname"}


class Flags(unittest.TestCase):
    def test_the_deploy_file_enables_the_lean_collectors_and_reads_the_agents_directory(self):
        args = node_exporter.lean_args()
        self.assertEqual(args[0], "--collector.disable-defaults")
        enabled = {a[len("--collector."):] for a in args
                   if a.startswith("--collector.") and "=" not in a and a != "--collector.disable-defaults"}
        self.assertEqual(enabled, LEAN_COLLECTORS)
        self.assertIn(node_exporter.TEXTFILE_FLAG + os.path.dirname(player_files.METRICS), args)
        self.assertEqual(len(args), len(set(args)))

    def test_the_default_collectors_keep_only_the_textfile_directory(self):
        self.assertEqual(node_exporter.args_for("default"),
                         [node_exporter.TEXTFILE_FLAG + os.path.dirname(player_files.METRICS)])

    def test_args_split_as_the_init_script_splits_them(self):
        with tempfile.NamedTemporaryFile("w", suffix=".default") as f:
            f.write('# a comment\nOTHER="x"\nARGS="--a \\\n--b=/c/d \\\n --e"\n')
            f.flush()
            self.assertEqual(node_exporter.lean_args(f.name), ["--a", "--b=/c/d", "--e"])


class Pages(unittest.TestCase):
    def test_series_are_counted_apart_from_the_agents(self):
        page = ("# HELP node_load1 1m load average.\n# TYPE node_load1 gauge\nnode_load1 0.5\n"
                'node_cpu_seconds_total{cpu="0",mode="idle"} 5\n'
                "# TYPE dmp_configured_outputs gauge\ndmp_configured_outputs 1\n\n")
        self.assertEqual(node_exporter.count_series(page), (2, 1))

    def test_the_names_the_rules_and_dashboard_read_are_found(self):
        rules = sorted(glob.glob(os.path.join(REPO, "deploy", "prometheus", "dmp-agent-*.yml")))
        self.assertEqual(node_exporter.node_names_used(rules, DASHBOARD),
                         ["node_textfile_mtime_seconds", "node_textfile_scrape_error"])


if __name__ == "__main__":
    unittest.main()
