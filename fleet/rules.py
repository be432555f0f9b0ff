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

# Every Prometheus loads the player rules and the central servers' rules,
# vmalert the fleet-wide ones; a single Prometheus without shards loads
# them all, as deploy/README.md describes. The pushed players' vmalert
# loads the player rules and the push rules.
SHARD_RULES = ("dmp-agent-alerts.yml", "dmp-agent-recording.yml")
GLOBAL_RULES = "dmp-agent-global.yml"
PUSH_RULES = "dmp-agent-push.yml"
CENTRAL_RULES = "dmp-agent-central.yml"
SETTINGS = os.path.join(HERE, "settings.yml")
with open(os.path.join(REPO, "deploy", "prometheus", "settings.yml")) as f, open(SETTINGS) as g:
    # The rules' settings in the run: the shipped ones, the run's over them.
    IN_FORCE = {**yaml.safe_load(f), **yaml.safe_load(g)}
# The label that names a player's site.
SITE_LABEL = IN_FORCE["site_label"]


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


def seconds(duration):
    """A Prometheus duration of one unit (30s, 2m, 1h, 1d) in seconds."""
    return int(duration[:-1]) * {"s": 1, "m": 60, "h": 3600, "d": 86400}[duration[-1]]


def rule_names(path, kind):
    """The names of the rules of a kind ("alert" or "record") in a rule file."""
    with open(path) as f:
        return {r[kind] for g in yaml.safe_load(f)["groups"] for r in g["rules"] if kind in r}
