"""Proves the Grafana dashboard against a running fleet: every panel's query
and every variable's query, with the variables filled in, must parse and
return series from the dashboard's data source, the fleet's whole view
(VictoriaMetrics when the fleet is sharded, else its one Prometheus). On the
shards, merged, the queries of series the global rules record must return
nothing (vmalert alone records them) and every other query series."""

import json
import os
import re
import urllib.error

from fleet import REPO, faults
from fleet.layout import instance_of

DASHBOARD = os.path.join(REPO, "deploy", "grafana", "dmp-fleet.json")
# What Grafana puts in for its own variables at a 10-second scrape interval.
BUILTINS = {"__rate_interval": "1m", "__interval": "10s", "__range": "5m"}
LABEL_VALUES = re.compile(r"^label_values\((.+),\s*(\w+)\)$")
METRIC_NAME = re.compile(r"[a-zA-Z_:][\w:]*")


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


def run_query(fleet, expr, base=None):
    """(series, None) or (None, the reason it was refused)."""
    try:
        return fleet.queries.query(expr, base=base), None
    except (ValueError, urllib.error.URLError) as e:
        return None, str(e)


def check(fleet, healthy):
    """Problems found; [] when every query is answered as it should be."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    player = next(i for i in healthy if faults.profile_of(i) == "zad")
    variables = dict(BUILTINS, instance=instance_of(player), datasource="")
    recorded_globally = fleet.global_rule_names("record")
    whole_view = ("VictoriaMetrics", fleet.central.front_url()) if fleet.sharded() else ("Prometheus", None)
    problems = []
    count = 0
    for where, expr in queries(dashboard):
        expr = substitute(expr, variables)
        count += 1
        series, refused = run_query(fleet, expr, whole_view[1])
        if refused or not series:
            problems.append(f"dashboard {where}: {refused or 'no series'} from {whole_view[0]}: {expr}")
        if not fleet.sharded():
            continue
        reads_global = bool(recorded_globally & set(METRIC_NAME.findall(expr)))
        series, refused = run_query(fleet, expr)
        if refused or bool(series) == reads_global:
            problems.append(f"dashboard {where}: {refused or len(series)} series from the shards, "
                            f"{'none' if reads_global else 'some'} expected: {expr}")
    print(f"dashboard: {count} queries run against {whole_view[0]}"
          f"{' and the shards' if fleet.sharded() else ''} with player {variables['instance']}: "
          f"{len(problems)} problems", flush=True)
    return problems
