"""node_exporter on the simulated players: the flags an operator installs with
deploy/node_exporter/prometheus-node-exporter.default, node_exporter's
default collectors for comparison, and what a page holds.
"""

import os
import re
import subprocess

import yaml

from fleet import REPO
from dmpfake import text_format

DEFAULTS_FILE = os.path.join(REPO, "deploy", "node_exporter", "prometheus-node-exporter.default")
TEXTFILE_FLAG = "--collector.textfile.directory="
# A metric name in PromQL: node_exporter's families all begin with node_.
NODE_NAME = re.compile(r"\bnode_[a-zA-Z0-9_]+")


def lean_args(path=DEFAULTS_FILE):
    """The file's ARGS, word by word, as the init script's sh splits them
    (systemd splits $ARGS alike for words without quotes or escapes)."""
    script = 'set -f; . "$1"; for a in $ARGS; do printf "%s\\0" "$a"; done'
    out = subprocess.run(["sh", "-ec", script, "sh", path], check=True,
                         capture_output=True).stdout.decode()
    return out.split("\0")[:-1]


def default_args(lean):
    """node_exporter's default collectors, reading the same textfile directory."""
    return [a for a in lean if a.startswith(TEXTFILE_FLAG)]


def args_for(collectors, path=DEFAULTS_FILE):
    """collectors: "lean" (the deploy file) or "default" (node_exporter's own)."""
    lean = lean_args(path)
    return {"lean": lean, "default": default_args(lean)}[collectors]


def count_series(page):
    """(node_exporter's own series, the textfile's dmp_ series) of a page."""
    names = [s.name for s in text_format.samples(page)]
    agent = sum(1 for n in names if n.startswith("dmp_"))
    return len(names) - agent, agent


def node_names_used(rule_files, dashboard_file):
    """The node_exporter metric names that the rules' and the dashboard's
    expressions read."""
    exprs = []
    for path in rule_files:
        with open(path) as f:
            for group in yaml.safe_load(f)["groups"]:
                exprs += [rule["expr"] for rule in group["rules"]]
    with open(dashboard_file) as f:
        dashboard = yaml.safe_load(f)  # JSON is YAML
    exprs += [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    exprs += [v["query"]["query"] if isinstance(v["query"], dict) else v["query"]
              for v in dashboard["templating"]["list"] if v["type"] == "query"]
    return sorted({m for e in exprs for m in NODE_NAME.findall(e)})
