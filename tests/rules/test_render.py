#!/usr/bin/env python3
"""The rule files as shipped: rendered from the current settings, overridable
as documented, documented, split between the shards, the global view and the
central servers, and each alert covered by the promtool tests."""

import difflib
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEPLOY = ROOT / "deploy" / "prometheus"
RENDER = DEPLOY / "render_rules.py"
SHARD_FILES = ("dmp-agent-alerts.yml", "dmp-agent-recording.yml")
GLOBAL_FILES = ("dmp-agent-global.yml",)
PUSH_FILES = ("dmp-agent-push.yml",)
CENTRAL_FILES = ("dmp-agent-central.yml",)
RULE_FILES = SHARD_FILES + GLOBAL_FILES + PUSH_FILES + CENTRAL_FILES
SETTINGS = yaml.safe_load((DEPLOY / "settings.yml").read_text())
TESTS = pathlib.Path(__file__).resolve().parent
# The first line of every test file names what evaluates its rules, and so
# which files it loads.
EVALUATORS = {
    "# Evaluator: Prometheus on each shard": SHARD_FILES,
    "# Evaluator: vmalert on the global view": GLOBAL_FILES,
    "# Evaluator: vmalert for the pushed players": SHARD_FILES + PUSH_FILES,
    "# Evaluator: one Prometheus with both sets": SHARD_FILES + GLOBAL_FILES,
    "# Evaluator: every Prometheus, on the central servers": CENTRAL_FILES,
}
# What each alert's texts name: the player, for the alerts about one player;
# else the site, the fault, the version or the central server.
NAMED_BY_OTHER_THAN_THE_PLAYER = {
    "DmpSiteDown": SETTINGS["site_label"],
    "DmpFleetFault": "fault",
    "DmpFleetVersionFailing": "version",
    "DmpCentralServerDown": "instance",
    "DmpCentralServiceDown": "service",
    "DmpCentralAlertmanagerSplit": "instance",
}
# The dead-man's switch fires always, and has no severity to route by.
WATCHDOG = "DmpWatchdog"
SELECTOR = re.compile(r"\b([a-zA-Z_:][\w:]*)\{([^}]*)\}")
AGGREGATION = re.compile(
    r"\b(sum|count|avg|min|max|group|stddev|stdvar|topk|bottomk|quantile|count_values)"
    r"\s*(?:(by|without)\s*\(([^)]*)\))?\s*\(")


def render(out_dir, override=None):
    cmd = [sys.executable, str(RENDER), "--output", str(out_dir)]
    if override is not None:
        path = pathlib.Path(out_dir).parent / "override.yml"
        path.write_text(override)
        cmd += ["--override", str(path)]
    return subprocess.run(cmd, capture_output=True, text=True)


def rules(path, kind):
    groups = yaml.safe_load(pathlib.Path(path).read_text())["groups"]
    return {r[kind]: r for g in groups for r in g["rules"] if kind in r}


def rules_of(names, kind):
    return {k: v for name in names for k, v in rules(DEPLOY / name, kind).items()}


def across_players(expr):
    """Whether an expression aggregates over players: an aggregation that
    does not keep the instance label."""
    for _, clause, labels in AGGREGATION.findall(expr):
        kept = {label.strip() for label in labels.split(",")}
        if clause != "by" or "instance" not in kept:
            return True
    return False


def reads_only(expr, names):
    """Whether an expression reads recorded series of names alone (their
    names hold a colon) and none that a player or a server exports."""
    recorded = set(re.findall(r"\b[a-zA-Z_][\w]*:[\w:]+", expr))
    exported = re.search(r"(?<![\w:])(dmp_\w+|node_\w+|up|ALERTS\w*)(?![\w:])", expr)
    return bool(recorded) and recorded <= names and not exported


class RenderedFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = pathlib.Path(self.tmp.name) / "out"

    def tearDown(self):
        self.tmp.cleanup()

    def test_checked_in_files_are_a_fresh_render_of_the_defaults(self):
        result = render(self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()), sorted(RULE_FILES))
        for name in RULE_FILES:
            fresh = (self.out / name).read_text().splitlines(keepends=True)
            shipped = (DEPLOY / name).read_text().splitlines(keepends=True)
            diff = "".join(difflib.unified_diff(shipped, fresh, "shipped/" + name, "fresh/" + name))
            self.assertEqual(diff, "", "render deploy/prometheus again:\n" + diff)

    def test_override_replaces_the_named_settings_only(self):
        result = render(self.out, "node_exporter_down_for: 30s\nrestart_loop_starts: 2\n"
                                  "worker_stale_after: 90s\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        alerts = rules(self.out / "dmp-agent-alerts.yml", "alert")
        defaults = rules(DEPLOY / "dmp-agent-alerts.yml", "alert")
        self.assertEqual(alerts["DmpNodeExporterDown"]["for"], "30s")
        self.assertIn("for 30s;", alerts["DmpNodeExporterDown"]["annotations"]["description"])
        self.assertIn(">= 2", alerts["DmpPlayerRestartLoop"]["expr"])
        # A duration used as an age becomes seconds.
        self.assertIn("> 90", alerts["DmpPlayerWorkerStale"]["expr"])
        changed = {"DmpNodeExporterDown", "DmpPlayerRestartLoop", "DmpPlayerWorkerStale"}
        for name, rule in defaults.items():
            if name not in changed:
                self.assertEqual(alerts[name], rule, name)
        text = (self.out / "dmp-agent-alerts.yml").read_text()
        self.assertIn("# Override: node_exporter_down_for = 30s\n", text)
        check = subprocess.run(["promtool", "check", "rules", *map(str, self.out.iterdir())],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_bad_overrides_are_refused_and_nothing_is_written(self):
        cases = [
            ("unknown name", "node_exporter_down: 5m\n", "node_exporter_down: no such setting"),
            ("number for a duration", "ssh_tunnel_down_for: 15\n",
             "ssh_tunnel_down_for: a duration is needed"),
            ("duration for a number", "restart_loop_starts: 3m\n",
             "restart_loop_starts: a number is needed"),
            ("no duration unit", "gpu_errors_window: 1 hour\n", "gpu_errors_window: a duration"),
            ("backquote in a text", "node_exporter_job: 'no`de'\n", "node_exporter_job: a text"),
            ("empty window", "browser_not_running_for: 0m\n",
             "browser_not_running_for is a window here: a duration above 0"),
            ("list for a value", "node_exporter_job: [node]\n", "node_exporter_job: a number"),
            ("not a mapping", "- node_exporter_down_for\n", "not a mapping"),
            ("not YAML", "a: [\n", "override.yml"),
        ]
        for name, override, message in cases:
            with self.subTest(name):
                result = render(self.out, override)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(self.out.exists())


class ShippedRules(unittest.TestCase):
    alerts = rules_of(RULE_FILES, "alert")
    records = rules_of(RULE_FILES, "record")

    def test_every_alert_names_what_it_is_about_and_carries_a_severity(self):
        for name, rule in self.alerts.items():
            with self.subTest(name):
                self.assertRegex(name, r"^Dmp[A-Z][A-Za-z]+$")
                self.assertEqual(set(rule["annotations"]), {"summary", "description"})
                if name == WATCHDOG:
                    self.assertEqual(rule["labels"]["severity"], "none")
                    continue
                self.assertIn(rule["labels"]["severity"], ("critical", "warning"))
                label = NAMED_BY_OTHER_THAN_THE_PLAYER.get(name, "instance")
                for text in rule["annotations"].values():
                    self.assertIn(f"{{{{ $labels.{label} }}}}", text)

    def test_every_alert_and_setting_is_in_the_operators_guide(self):
        guide = (ROOT / "deploy" / "README.md").read_text()
        settings = yaml.safe_load((DEPLOY / "settings.yml").read_text())
        for name in [*self.alerts, *settings]:
            with self.subTest(name):
                self.assertTrue(f"`{name}`" in guide, f"{name} is not in deploy/README.md")

    def test_every_alert_has_a_firing_and_a_silent_case(self):
        firing, silent, exprs = set(), set(), []
        for path in TESTS.glob("*.test.yml"):
            for test in yaml.safe_load(path.read_text())["tests"]:
                for case in test.get("alert_rule_test", []):
                    (firing if case.get("exp_alerts") else silent).add(case["alertname"])
                exprs += [case["expr"] for case in test.get("promql_expr_test", [])]
        self.assertEqual(set(self.alerts) - firing, set(), "alerts never seen firing")
        self.assertEqual(set(self.alerts) - silent - {WATCHDOG}, set(), "alerts never seen silent")
        self.assertEqual({r for r in self.records if not any(r in e for e in exprs)}, set(),
                         "recording rules never evaluated")

    def test_each_test_file_names_its_evaluator_and_loads_its_rules(self):
        for path in sorted(TESTS.glob("*.test.yml")):
            with self.subTest(path.name):
                first = path.read_text().splitlines()[0]
                evaluator = [e for e in EVALUATORS if first.startswith(e)]
                self.assertEqual(len(evaluator), 1, f"first line names no evaluator: {first}")
                loaded = [pathlib.Path(f).name for f in yaml.safe_load(path.read_text())["rule_files"]]
                self.assertEqual(sorted(loaded), sorted(EVALUATORS[evaluator[0]]))


class SplitBetweenShardsAndGlobalView(unittest.TestCase):
    """A shard sees only its own players: every rule that compares players or
    sums over the fleet is in the global set, and only those are. The central
    servers' rules read their own scrapes alone."""

    def expressions(self, files):
        return {name: rule["expr"] for kind in ("alert", "record")
                for name, rule in rules_of(files, kind).items()}

    def test_shard_and_push_rules_keep_each_player_apart(self):
        for name, expr in self.expressions(SHARD_FILES + PUSH_FILES).items():
            with self.subTest(name):
                self.assertFalse(across_players(expr), expr)

    def test_global_rules_each_look_across_players(self):
        # Directly, or through what other global rules record over players.
        records = set(rules_of(GLOBAL_FILES, "record"))
        for name, expr in self.expressions(GLOBAL_FILES).items():
            with self.subTest(name):
                self.assertTrue(across_players(expr) or reads_only(expr, records), expr)

    def test_shard_and_push_rules_keep_the_site_label(self):
        site = SETTINGS["site_label"]
        for name, expr in self.expressions(SHARD_FILES + PUSH_FILES).items():
            for _, clause, labels in AGGREGATION.findall(expr):
                with self.subTest(name):
                    self.assertIn(site, {label.strip() for label in labels.split(",")}, expr)

    def test_central_rules_read_the_central_job_alone(self):
        job = f"job=~`{SETTINGS['central_job']}`"
        for name, expr in self.expressions(CENTRAL_FILES).items():
            with self.subTest(name):
                selectors = SELECTOR.findall(expr)
                self.assertTrue(selectors or expr.strip() == "vector(1)", expr)
                for metric, labels in selectors:
                    self.assertIn(job, labels, f"{metric} in {expr}")

    def test_no_rule_in_two_sets(self):
        sets = [set(self.expressions(files))
                for files in (SHARD_FILES, GLOBAL_FILES, PUSH_FILES, CENTRAL_FILES)]
        for i, one in enumerate(sets):
            for other in sets[i + 1:]:
                self.assertEqual(one & other, set())

    def test_the_check_tells_the_two_apart(self):
        cases = [
            ("count by (version) (dmp_ayuda_player_version)", True),
            ("count(up)", True),
            ("scalar(max(x))", True),
            ("sum without (instance) (x)", True),
            ("max by (instance, job, name) (dmp_x_outputs)", False),
            ("sum by (instance, job) (x) or on (instance, job) y", False),
            ("max_over_time(x[1d]) == 1 and quantile_over_time(0.5, y[2h]) == 0", False),
        ]
        for expr, expected in cases:
            with self.subTest(expr):
                self.assertEqual(across_players(expr), expected)


if __name__ == "__main__":
    unittest.main()
