"""Proves the Grafana dashboard against a running fleet: every panel's query
and every variable's query, with the variables filled in, must parse and
return series, on each Prometheus (merged over shards) and, when the fleet is
sharded, on VictoriaMetrics, where fleet-wide queries run."""

import json
import os
import re
import urllib.error

import faults
from fleet import REPO, instance_of

DASHBOARD = os.path.join(REPO, "deploy", "grafana", "dmp-fleet.json")
# What Grafana puts in for its own variables at a 10-second scrape interval.
BUILTINS = {"__rate_interval": "1m", "__interval": "10s", "__range": "5m"}
LABEL_VALUES = re.compile(r"^label_values\((.+),\s*(\w+)\)$")


def queries(dashboard):
    """(where, PromQL) of every variable and panel target."""
    for var in dashboard["templating"]["list"]:
        if var["type"] == "query":
            q = var["query"]["query"] if isinstance(var["query"], dict) else var["query"]
            m = LABEL_VALUES.match(q)
            if m is None:
                raise ValueError(f"variable {var['name']}: cannot prove {q!r}")
            yield f"variable {var['name']}", f"group by ({m.group(2)}) ({m.group(1)})"
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            yield f"panel {panel['title']!r} {target['refId']}", target["expr"]


def substitute(expr, variables):
    return re.sub(r"\$\{?(\w+)\}?", lambda m: variables.get(m.group(1), m.group(0)), expr)


def check(fleet, healthy):
    """Problems found; [] when every query parses and returns series."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    player = next(i for i in healthy if faults.profile_of(i) == "zad")
    variables = dict(BUILTINS, instance=instance_of(player), datasource="")
    stores = [("Prometheus", None)]
    if fleet.shards > 1:
        stores.append(("VictoriaMetrics", fleet.vm_url()))
    problems = []
    count = 0
    for where, expr in queries(dashboard):
        expr = substitute(expr, variables)
        count += 1
        for store, base in stores:
            try:
                if not fleet.query(expr, base=base):
                    problems.append(f"dashboard {where}: no series from {store}: {expr}")
            except (ValueError, urllib.error.URLError) as e:
                problems.append(f"dashboard {where}: {store} refuses {expr}: {e}")
    print(f"dashboard: {count} queries run against {' and '.join(s for s, _ in stores)} "
          f"with player {variables['instance']}: {len(problems)} problems", flush=True)
    return problems
