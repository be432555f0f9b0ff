"""The run's rules: the project's own, rendered by
deploy/prometheus/render_rules.py with fleet/settings.yml as override
(shorter durations and windows, so that a run takes minutes), into files
named by who loads them.
"""

import os
import subprocess
import sys

import yaml

from fleet import HERE, REPO

# Every Prometheus loads the player rules, vmalert the fleet-wide ones; a
# single Prometheus without shards loads both, as deploy/README.md
# describes. The pushed players' vmalert loads the player rules and the
# push rules.
SHARD_RULES = ("dmp-agent-alerts.yml", "dmp-agent-recording.yml")
GLOBAL_RULES = "dmp-agent-global.yml"
PUSH_RULES = "dmp-agent-push.yml"
SETTINGS = os.path.join(HERE, "settings.yml")


def render(out_dir, settings=SETTINGS):
    """Renders the rules into out_dir, checked by promtool and vmalert."""
    os.makedirs(out_dir)
    subprocess.run([sys.executable, os.path.join(REPO, "deploy/prometheus/render_rules.py"),
                    "--output", out_dir, "--override", settings],
                   check=True)
    subprocess.run(["promtool", "check", "rules"] +
                   [os.path.join(out_dir, f) for f in sorted(os.listdir(out_dir))],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["vmalert", "-dryRun", "-rule=" + os.path.join(out_dir, GLOBAL_RULES),
                    "-loggerLevel=ERROR"], check=True, stdout=subprocess.DEVNULL)


def rule_names(path, kind):
    """The names of the rules of a kind ("alert" or "record") in a rule file."""
    with open(path) as f:
        return {r[kind] for g in yaml.safe_load(f)["groups"] for r in g["rules"] if kind in r}
