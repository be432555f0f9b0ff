"""What the players' node_exporter pages cost and hold, in a running fleet:
one player's page with the fleet's flags beside the same player's page with
node_exporter's default collectors, and every node_exporter series the rules
and the dashboard read served by every player."""

import glob
import os
import time
import urllib.error

from fleet import node_exporter
from fleet.dashboard import DASHBOARD
from fleet.layout import instance_of, player_ip

SECOND_PORT = 9101


def compare_pages(fleet, index):
    """One line: the series of player index's page as the fleet runs it, and
    with the default collectors, from a second node_exporter started for a
    moment in the player's namespaces."""
    pid = fleet.players.first_pid(index)
    ip = player_ip(index)
    args = node_exporter.args_for("default")
    second = fleet.processes.spawn(["nsenter", f"--target={pid}", "--mount", "--net", "--pid", "--",
                          "/usr/bin/prometheus-node-exporter",
                          f"--web.listen-address={ip}:{SECOND_PORT}"] + args,
                         log="node_exporter-default.log")
    try:
        default_page = fetch_when_up(fleet, f"http://{ip}:{SECOND_PORT}/metrics")
    finally:
        os.killpg(second.pid, 9)
        second.wait()
    own, agent = node_exporter.count_series(fleet.client.get(fleet.players.url(index)).decode())
    full, _ = node_exporter.count_series(default_page)
    return (f"node_exporter page of {instance_of(index)}: {own} series as the fleet runs it, "
            f"{full} with the default collectors (and the agent's {agent})")


def fetch_when_up(fleet, url, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fleet.client.get(url).decode()
        except (OSError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def check_names(fleet, indices):
    """(line, problems): every node_ name the rules and the dashboard read has
    a series for every player of indices."""
    names = node_exporter.node_names_used(sorted(glob.glob(os.path.join(fleet.rules_dir, "*.yml"))),
                                          DASHBOARD)
    want = {instance_of(i) for i in indices}
    problems = []
    for name in names:
        have = {r["metric"]["instance"]
                for r in fleet.queries.query(f'group by (instance) ({name}{{job="node"}})')}
        if want - have:
            problems.append(f"{name}: no series for {len(want - have)} players, "
                            f"{sorted(want - have)[:3]} among them")
    served = f"all served by all {len(want)} players" if not problems else f"{len(problems)} missing"
    return f"node_exporter names the rules and the dashboard read: {', '.join(names)}: {served}", problems
