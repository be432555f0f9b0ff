#!/usr/bin/env python3
"""Writes the Grafana dashboard of a dmp-agent fleet, dmp-fleet.json.

    build_dashboard.py [--output deploy/grafana/dmp-fleet.json]

Panels are listed here as (title, unit, [(PromQL, legend)]) so that the
dashboard stays one readable list; the fleet run (make fleet) runs every
query of the written file against its servers.

Its data source is the fleet's whole view: VictoriaMetrics where several
Prometheus shards remote-write to it, or the one Prometheus of a fleet
without shards. The fleet panels read what the global rules record, which
exists only there (vmalert writes it to VictoriaMetrics); the player panels
would work on a shard too.
"""

import argparse
import json
import os

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
# The rules' settings name the agent's metrics file as node_exporter labels it.
SETTINGS = os.path.join(HERE, "..", "prometheus", "settings.yml")

DS = {"type": "prometheus", "uid": "${datasource}"}
PLAYER = 'instance="$instance"'


def promql_string(text):
    """text as a double-quoted PromQL string."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


with open(SETTINGS) as settings:
    AGENT_FILE = "file=~" + promql_string(yaml.safe_load(settings)["agent_file_regex"])

OVERVIEW = [
    ("Players scraped / answering", "short", [
        ("fleet:dmp_player_targets:count", "scraped"),
        ("fleet:dmp_player_targets_up:count", "answering")]),
    ("Players reporting by profile", "short", [
        ("profile:dmp_players_reporting:count", "{{profile}}")]),
    ("Alerts firing by kind", "short", [
        ("alertname_severity:dmp_alerts_firing:count", "{{alertname}} ({{severity}})")]),
    ("Ayuda player versions", "short", [
        ("version:dmp_ayuda_player_version:count", "{{version}}")]),
    ("Outputs with a picture vs configured displays", "short", [
        ("sum(instance:dmp_outputs_active:count)", "outputs with a picture"),
        ("sum(dmp_configured_outputs)", "configured displays")]),
    ("Players short of outputs", "short", [
        ("dmp_configured_outputs - on (instance, job) instance:dmp_outputs_active:count > 0",
         "{{instance}}")]),
    ("Designs missing on disk (top 10 players)", "short", [
        ("topk(10, dmp_ayuda_undownloaded_designs)", "{{instance}}")]),
    ("Download queue (top 10 players)", "short", [
        ("topk(10, dmp_ayuda_download_queue_size)", "{{instance}}")]),
    ("Agent file age (top 10 players)", "s", [
        (f"topk(10, time() - node_textfile_mtime_seconds{{{AGENT_FILE}}})", "{{instance}}")]),
]

PLAYER_VIEW = [
    ("node_exporter up", "short", [(f"up{{{PLAYER}}}", "up")]),
    ("Agent file age", "s", [
        (f"time() - node_textfile_mtime_seconds{{{PLAYER}, {AGENT_FILE}}}", "{{file}}")]),
    ("Player log events per interval", "short", [
        (f"increase(dmp_ayuda_errors{{{PLAYER}}}[$__rate_interval])", "{{type}}")]),
    ("Designs: scheduled and missing", "short", [
        (f"dmp_ayuda_scheduled_designs{{{PLAYER}}}", "scheduled {{type}}"),
        (f"dmp_ayuda_undownloaded_designs{{{PLAYER}}}", "missing on disk")]),
    ("Download queue", "short", [(f"dmp_ayuda_download_queue_size{{{PLAYER}}}", "items")]),
    ("Download folder age", "s", [
        (f"time() - dmp_ayuda_ftp_file_age{{{PLAYER}}}", "{{directory}}")]),
    ("Forward-and-store worker: time since last run", "s", [
        (f"time() - dmp_ayuda_last_worker_run{{{PLAYER}}}", "{{worker}}")]),
    ("Player version", "short", [(f"dmp_ayuda_player_version{{{PLAYER}}}", "{{version}}")]),
    ("Browser processes", "short", [(f"dmp_cefclient_processes{{{PLAYER}}}", "cefclient")]),
    ("SSH tunnel", "short", [(f"dmp_ssh_tunnel_status{{{PLAYER}}}", "up")]),
    ("GPU errors since boot", "short", [(f"dmp_gpu_errors{{{PLAYER}}}", "{{type}}")]),
    ("Outputs: connected and configured", "short", [
        (f"dmp_x_outputs{{{PLAYER}}}", "{{name}} {{rotation}}"),
        (f"dmp_configured_outputs{{{PLAYER}}}", "configured")]),
    ("Output resolution", "short", [
        (f"dmp_output_resolution_width{{{PLAYER}}}", "{{name}} width"),
        (f"dmp_output_resolution_height{{{PLAYER}}}", "{{name}} height")]),
    ("Output position", "short", [
        (f"dmp_output_resolution_x{{{PLAYER}}}", "{{name}} x"),
        (f"dmp_output_resolution_y{{{PLAYER}}}", "{{name}} y")]),
]


def panels():
    out = []
    y = 0
    next_id = 1
    for row_title, items in (("Fleet", OVERVIEW), ("Player $instance", PLAYER_VIEW)):
        out.append({"type": "row", "title": row_title, "id": next_id, "collapsed": False,
                    "gridPos": {"h": 1, "w": 24, "x": 0, "y": y}, "panels": []})
        next_id += 1
        y += 1
        for n, (title, unit, queries) in enumerate(items):
            out.append({
                "type": "timeseries", "title": title, "id": next_id, "datasource": DS,
                "gridPos": {"h": 8, "w": 8, "x": 8 * (n % 3), "y": y + 8 * (n // 3)},
                "fieldConfig": {"defaults": {"unit": unit}, "overrides": []},
                "targets": [{"refId": chr(ord("A") + i), "datasource": DS, "expr": expr,
                             "legendFormat": legend} for i, (expr, legend) in enumerate(queries)],
            })
            next_id += 1
        y += 8 * ((len(items) + 2) // 3)
    return out


def dashboard():
    player_query = "label_values(dmp_cefclient_processes, instance)"
    return {
        "title": "dmp-agent fleet",
        "uid": "dmp-agent-fleet",
        "description": "Signage players watched by dmp-agent: fleet overview and one player's "
                       "families. Data source: VictoriaMetrics behind Prometheus shards, or the "
                       "one Prometheus of a fleet without shards.",
        "tags": ["dmp-agent"],
        "schemaVersion": 38,
        "time": {"from": "now-6h", "to": "now"},
        "refresh": "1m",
        "templating": {"list": [
            {"name": "datasource", "label": "Data source (the whole fleet)", "type": "datasource",
             "query": "prometheus", "current": {}},
            {"name": "instance", "label": "Player", "type": "query", "datasource": DS,
             "definition": player_query, "refresh": 2, "sort": 1,
             "query": {"query": player_query, "refId": "PrometheusVariableQueryEditor-VariableQuery"}},
        ]},
        "panels": panels(),
    }


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--output", default=os.path.join(HERE, "dmp-fleet.json"))
    with open(ap.parse_args().output, "w") as f:
        json.dump(dashboard(), f, indent=2)
        f.write("\n")
