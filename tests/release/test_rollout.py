"""A planned rollout of the agent pages nobody, and a dead release on the
canaries shows on the canaries alone.

An upgrade restarts the agent: for up to 30 s the file is not rewritten,
then the new agent's first write comes before the displays', processes'
and tunnel's first passes (no outputs, no browser, tunnel down), its
counters start again from 0, and the next write is whole. The fleet here
takes a release as docs/RELEASING.md has it: two canary players first, the
rest a day or days later, as unattended-upgrades spreads them or all in
the same minute. promtool evaluates every player, recording and fleet-wide rule of
the single-Prometheus layout over the scrapes that gives, and no alert may
fire: not DmpPlayerVersionDrift through a canary stage longer than its
"for", not a fleet-wide one, not a player's own. A release whose agent never
writes fires DmpAgentFileStale on the canaries and nothing else, until the
canaries are taken back."""

import pathlib
import subprocess
import tempfile
import unittest

import yaml

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
RULE_FILES = [CHECKOUT / "deploy" / "prometheus" / name
              for name in ("dmp-agent-alerts.yml", "dmp-agent-recording.yml", "dmp-agent-global.yml")]
FILE = "/opt/node_exporter/textfile_collector/zad.prom"
PLAYERS = [f"zad-{n}:9100" for n in range(12)]
SITE = {player: f"site-{n // 6}" for n, player in enumerate(PLAYERS)}
CANARIES = [PLAYERS[0], PLAYERS[6]]
MINUTE, HOUR, DAY = 60, 3600, 86400
# The agent restarts this long before the scrape that first sees its
# first write.
FIRST_WRITE_SEEN = 40


def alert_rules():
    for path in RULE_FILES:
        for group in yaml.safe_load(path.read_text())["groups"]:
            yield from (rule for rule in group["rules"] if "alert" in rule)


def served_file(t, agents):
    """What node_exporter serves at t: (mtime, whole, counted since a
    restart) of the newest file written by then. agents: (start, writes)
    of the agents that ran one after another, sorted by start; an agent
    writes every 30 s from 30 s after its start until the next one starts,
    and its first file lacks the passes that come after a first tick."""
    for k in range(len(agents) - 1, -1, -1):
        start, writes = agents[k]
        stop = agents[k + 1][0] if k + 1 < len(agents) else float("inf")
        until = min(t, stop - 1)
        if start > t or not writes or until < start + 30:
            continue
        mtime = start + 30 + 30 * ((until - start - 30) // 30)
        return mtime, mtime >= start + 60, k > 0
    raise ValueError(f"no file at {t}")


def player_series(player, interval, samples, agents):
    """Each series of one player as node_exporter serves it, scraped every
    interval seconds: promtool's values by series name."""
    series = {}

    def put(name, labels, i, value):
        key = name + "{" + ",".join(f'{k}="{v}"' for k, v in sorted(labels.items())) + "}"
        series.setdefault(key, [None] * samples)[i] = value

    base = {"instance": player, "job": "node", "site": SITE[player]}
    output = {**base, "name": "HDMI-1"}
    for i in range(samples):
        t = i * interval
        mtime, whole, restarted = served_file(t, agents)
        put("up", base, i, 1)
        put("node_textfile_scrape_error", base, i, 0)
        put("node_textfile_mtime_seconds", {**base, "file": FILE}, i, mtime)
        put("dmp_ayuda_player_version", {**base, "version": "4.1"}, i, 1)
        put("dmp_ayuda_errors", {**base, "type": "ayuda-startup"}, i, 0 if restarted else 1)
        put("dmp_ayuda_errors", {**base, "type": "linux-web-browser"}, i, 0 if restarted else 40)
        put("dmp_ayuda_download_queue_size", base, i, 0)
        put("dmp_ayuda_undownloaded_designs", base, i, 0)
        put("dmp_ayuda_scheduled_designs", {**base, "type": "standard"}, i, 4)
        put("dmp_ayuda_ftp_file_age", {**base, "directory": "ftp-a"}, i, t - 30 * MINUTE)
        put("dmp_ayuda_last_worker_run", {**base, "worker": "forward-and-store"}, i, t - 5 * MINUTE)
        put("dmp_gpu_errors", {**base, "type": "drm_alloc"}, i, 3)
        put("dmp_configured_outputs", base, i, 1 if whole else 0)
        put("dmp_cefclient_processes", base, i, 2 if whole else 0)
        put("dmp_ssh_tunnel_status", base, i, 1 if whole else 0)
        put("dmp_output_resolution_width", output, i, 1920 if whole else "stale")
        put("dmp_output_resolution_height", output, i, 1080 if whole else "stale")
        put("dmp_x_outputs", {**output, "rotation": "normal"}, i, 1 if whole else "stale")
    return series


def promtool_values(values):
    """A series' samples in promtool's notation: runs of a constant step
    as "a+bxn", a sample that went away as "stale"."""
    out, i = [], 0
    while i < len(values):
        if not isinstance(values[i], int):
            out.append("stale" if values[i] == "stale" else "_")
            i += 1
            continue
        j = i + 1
        step = values[j] - values[i] if j < len(values) and isinstance(values[j], int) else 0
        while j < len(values) and isinstance(values[j], int) and values[j] - values[j - 1] == step:
            j += 1
        out.append(f"{values[i]}{'+' if step >= 0 else '-'}{abs(step)}x{j - i - 1}")
        i = j
    return " ".join(out)


def file_stale(player):
    """DmpAgentFileStale as it fires for player, its annotations expanded."""
    rule = next(rule for rule in alert_rules() if rule["alert"] == "DmpAgentFileStale")
    annotations = {}
    for key, text in rule["annotations"].items():
        text = text.replace("{{ $labels.instance }}", player).replace("{{ $labels.file }}", FILE)
        assert "{{" not in text, f"DmpAgentFileStale's {key} has a template this test does not expand"
        annotations[key] = text
    return {"exp_labels": {**rule["labels"], "instance": player, "job": "node", "site": SITE[player],
                           "file": FILE},
            "exp_annotations": annotations}


def scenario(name, interval, duration, restarts, check_every, firing=lambda t: {}):
    """A promtool test: restarts maps a player to its agents after the
    first, as (start, writes); firing(t) the alerts expected at t by
    alert name, every other alert none."""
    samples = duration // interval + 1
    series = {}
    for player in PLAYERS:
        series.update(player_series(player, interval, samples, [(-DAY, True), *restarts.get(player, [])]))
    checks = []
    for t in range(check_every, duration + 1, check_every):
        expected = firing(t)
        for rule in alert_rules():
            checks.append({"eval_time": f"{t}s", "alertname": rule["alert"],
                           "exp_alerts": expected.get(rule["alert"], [])})
    return {"name": name, "interval": f"{interval}s",
            "input_series": [{"series": key, "values": promtool_values(values)}
                             for key, values in series.items()],
            "alert_rule_test": checks}


def spread(players, first, every):
    """Each player's agent restarted once, with a working release, one
    after another."""
    return {player: [(first + n * every - FIRST_WRITE_SEEN, True)] for n, player in enumerate(players)}


def run_promtool(test, interval):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "rollout.test.yml"
        path.write_text(yaml.safe_dump({"rule_files": [str(p) for p in RULE_FILES],
                                        "evaluation_interval": f"{interval}s", "tests": [test]}))
        return subprocess.run(["promtool", "test", "rules", str(path)], capture_output=True, text=True)


class RolloutTest(unittest.TestCase):
    def check(self, test, interval):
        result = run_promtool(test, interval)
        self.assertEqual(result.returncode, 0, result.stdout[-4000:] + result.stderr[-2000:])

    def test_agent_restarts_scrape_by_scrape(self):
        # The canaries at 2h, the rest at once at 3h: the most players
        # restarting together that a rollout can have.
        rest = [p for p in PLAYERS if p not in CANARIES]
        restarts = {**spread(CANARIES, 2 * HOUR, 0), **spread(rest, 3 * HOUR, 0)}
        self.check(scenario("restarts", 30, 5 * HOUR, restarts, 2 * MINUTE), 30)

    def test_canary_stage_longer_than_the_version_drift_for(self):
        # The canaries at 2h, the rest two and a half days later.
        rest = [p for p in PLAYERS if p not in CANARIES]
        restarts = {**spread(CANARIES, 2 * HOUR, 0), **spread(rest, 2 * DAY + 12 * HOUR, 5 * MINUTE)}
        self.check(scenario("canary stage", 5 * MINUTE, 3 * DAY + 12 * HOUR, restarts, HOUR), 5 * MINUTE)

    def test_dead_release_on_the_canaries_until_taken_back(self):
        # The canaries' new agent never writes; at 2h30m they go back.
        start, back = 2 * HOUR - FIRST_WRITE_SEEN, 2 * HOUR + 30 * MINUTE - FIRST_WRITE_SEEN
        restarts = {player: [(start, False), (back, True)] for player in CANARIES}

        def firing(t):
            # Five minutes without a change, then the rule's "for" of a minute.
            if start + 6 * MINUTE + 30 <= t <= back:
                return {"DmpAgentFileStale": [file_stale(player) for player in CANARIES]}
            return {}

        self.check(scenario("dead release", 30, 4 * HOUR, restarts, 2 * MINUTE, firing), 30)


if __name__ == "__main__":
    unittest.main()
