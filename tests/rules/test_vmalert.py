#!/usr/bin/env python3
"""The rules as vmalert runs them against VictoriaMetrics: the global ones,
and the pushed players' (the push rules beside the shard files).

vmalert accepts the rule files it evaluates (its own check, MetricsQL
included), and every promtool test whose evaluator is vmalert comes out the
same when vmalert replays the test's rules over its series stored in a
VictoriaMetrics of its own: the same alerts firing at each evaluation time,
the same recorded samples. promtool checks the annotations; vmalert writes
none to storage.

Runs in a network namespace of its own; the servers listen on its loopback.
"""

import json
import math
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import yaml

TESTS = pathlib.Path(__file__).resolve().parent
DEPLOY = TESTS.parents[1] / "deploy" / "prometheus"
GLOBAL_RULES = DEPLOY / "dmp-agent-global.yml"
PUSH_RULES = DEPLOY / "dmp-agent-push.yml"
SHARD_RULES = (DEPLOY / "dmp-agent-alerts.yml", DEPLOY / "dmp-agent-recording.yml")
VMALERT_RULES = (GLOBAL_RULES, PUSH_RULES) + SHARD_RULES
sys.dont_write_bytecode = True  # nothing but the rule files in deploy/
import netns  # noqa: E402
from deploy.prometheus.render_rules import seconds  # noqa: E402  (durations read as the renderer reads them)
EVALUATOR = "# Evaluator: vmalert"
VM_ADDR = "127.0.0.1:18428"
VM_URL = f"http://{VM_ADDR}"

SELECTOR = re.compile(r"^([a-zA-Z_:][\w:]*)(?:\{(.*)\})?$")
LABEL = re.compile(r'\s*([a-zA-Z_]\w*)\s*=\s*"((?:[^"\\]|\\.)*)"\s*,?')
# promtool's expanding notation: "a", "axn", "a+bxn", "a-bxn", "_", "_xn",
# "stale".
TERM = re.compile(r"^(-?[\d.e+]+?)(?:([+-])([\d.e]+))?(?:x(\d+))?$")
def parse_series(text):
    match = SELECTOR.match(text.strip())
    if not match:
        raise ValueError(f"not a series: {text!r}")
    labels = {"__name__": match.group(1)}
    body = match.group(2) or ""
    for name, value in LABEL.findall(body):
        labels[name] = value.encode().decode("unicode_escape")
    if LABEL.sub("", body).strip():
        raise ValueError(f"labels not understood: {text!r}")
    return labels


def expand_values(text):
    """Values of promtool's input notation, None where a sample is missing."""
    values = []
    for word in str(text).split():
        # A stale marker ends a series at once; VictoriaMetrics imports none,
        # and ends a series a step after its last sample: the tests look at
        # least two steps past an end, where both agree.
        if word == "stale":
            values.append(None)
            continue
        if word == "_" or word.startswith("_x"):
            values += [None] * (int(word[2:]) if word != "_" else 1)
            continue
        match = TERM.match(word)
        if not match:
            raise ValueError(f"value notation not supported here: {word!r}")
        start, sign, step, times = match.groups()
        start = float(start)
        step = float(step or 0) * (-1 if sign == "-" else 1)
        values += [start + i * step for i in range(int(times or 0) + 1)]
    return values


def label_text(labels):
    name = labels.get("__name__", "")
    rest = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()) if k != "__name__")
    return f"{name}{{{rest}}}"


def http(path, data=None, params=None):
    url = VM_URL + path + ("?" + urllib.parse.urlencode(params, doseq=True) if params else "")
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=30) as reply:
        return reply.read().decode()


class VictoriaMetrics:
    """A VictoriaMetrics with an empty storage of its own."""

    def __init__(self, directory):
        self.log = os.path.join(directory, "victoria-metrics.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["victoria-metrics", f"-storageDataPath={directory}/storage",
                 f"-httpListenAddr={VM_ADDR}", "-retentionPeriod=1y", "-loggerLevel=ERROR"],
                stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while True:
            try:
                http("/health")
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("victoria-metrics did not start: "
                                         + pathlib.Path(self.log).read_text(errors="replace"))
                time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def flush(self):
        """Makes everything received so far visible to queries."""
        http("/internal/force_flush")

    def samples_at(self, selector, timestamp):
        """{labels: value} of the raw samples stored exactly at the timestamp."""
        out = {}
        text = http("/api/v1/export", params={"match[]": selector, "start": timestamp,
                                              "end": timestamp})
        for line in text.splitlines():
            row = json.loads(line)
            for ts, value in zip(row["timestamps"], row["values"]):
                if ts == timestamp * 1000:
                    out[label_text(row["metric"])] = value
        return out


def replay(rule_file, interval, start, end):
    """vmalert evaluates the file's rules at every interval from start to end
    and writes what it finds (recorded series, ALERTS) to VictoriaMetrics."""
    stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
    result = subprocess.run(
        ["vmalert", f"-rule={rule_file}", f"-datasource.url={VM_URL}", f"-remoteWrite.url={VM_URL}",
         # The replay's range queries step by -datasource.queryStep (5m by
         # default), not by the evaluation interval.
         f"-evaluationInterval={interval}s", f"-datasource.queryStep={interval}s",
         f"-replay.timeFrom={stamp(start)}",
         f"-replay.timeTo={stamp(end)}", "-replay.disableProgressBar", "-loggerLevel=ERROR"],
        capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"vmalert replay failed: {result.stdout}{result.stderr}")


def one_rule_files(rule_files, alerts, directory):
    """The recording rules of the files and their alerts named in alerts,
    one per file, each in a group of the same name; recording rules first,
    in order: replayed one after another, a rule reads what the ones before
    it recorded over the whole time range, as it would read the previous
    evaluation's results when running. Alerts that no case looks at are
    left out: nothing reads them. The alerts go without their texts: the
    replay stores none, and refuses the query function that some use."""
    chosen = [[], []]
    for rule_file in rule_files:
        for group in yaml.safe_load(pathlib.Path(rule_file).read_text())["groups"]:
            for rule in group["rules"]:
                if "record" in rule or rule["alert"] in alerts:
                    rule = {k: v for k, v in rule.items() if k != "annotations"}
                    chosen["alert" in rule].append({**group, "rules": [rule]})
    files = []
    for group in chosen[0] + chosen[1]:
        path = pathlib.Path(directory) / f"rule-{len(files)}.yml"
        path.write_text(yaml.safe_dump({"groups": [group]}))
        files.append(path)
    return files


def vmalert_test_files():
    return sorted(p for p in TESTS.glob("*.test.yml") if p.read_text().startswith(EVALUATOR))


class GlobalRulesOnVmalert(unittest.TestCase):
    def test_vmalert_accepts_its_rules(self):
        for rules in VMALERT_RULES:
            with self.subTest(rules.name):
                result = subprocess.run(["vmalert", "-dryRun", f"-rule={rules}", "-loggerLevel=ERROR"],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_vmalert_rejects_a_broken_rule_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as broken:
            broken.write("groups:\n  - name: g\n    rules:\n      - record: r\n"
                         "        expr: count(up) by\n")
            broken.flush()
            result = subprocess.run(["vmalert", "-dryRun", f"-rule={broken.name}",
                                     "-loggerLevel=ERROR"], capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)

    def test_every_vmalert_test_file_gives_the_same_results_on_vmalert(self):
        files = vmalert_test_files()
        self.assertEqual({(path.parent / f).resolve() for path in files
                          for f in yaml.safe_load(path.read_text())["rule_files"]},
                         set(VMALERT_RULES), f"the test files starting with {EVALUATOR!r}")
        for path in files:
            test_file = yaml.safe_load(path.read_text())
            rule_files = [(path.parent / f).resolve() for f in test_file["rule_files"]]
            interval = seconds(test_file.get("evaluation_interval", "1m"))
            for index, group in enumerate(test_file["tests"]):
                with self.subTest(file=path.name, test=group.get("name", index)):
                    self.replay_and_compare(rule_files, group, interval)

    def replay_and_compare(self, rule_files, group, interval):
        scrape = seconds(group.get("interval", interval))
        evals = [seconds(c["eval_time"]) for c in group.get("alert_rule_test", [])]
        evals += [seconds(c["eval_time"]) for c in group.get("promql_expr_test", [])]
        span = max(evals)
        # In the past, on a whole hour, so that the evaluation times are
        # whole multiples of the interval as vmalert's range queries align them.
        base = (int(time.time()) // 3600 - math.ceil(span / 3600) - 2) * 3600
        lines = []
        for series in group["input_series"]:
            labels = label_text(parse_series(series["series"]))
            for i, value in enumerate(expand_values(series["values"])):
                if value is not None:
                    lines.append(f"{labels} {value!r} {(base + i * scrape) * 1000}")
        with tempfile.TemporaryDirectory(prefix="dmp-rules-vm-") as tmp:
            vm = VictoriaMetrics(tmp)
            try:
                http("/api/v1/import/prometheus", data="\n".join(lines).encode())
                vm.flush()
                alerts = {case["alertname"] for case in group.get("alert_rule_test", [])}
                for rule_file in one_rule_files(rule_files, alerts, tmp):
                    replay(rule_file, interval, base, base + span)
                    vm.flush()
                self.compare(vm, group, base)
            finally:
                vm.stop()

    def compare(self, vm, group, base):
        for case in group.get("alert_rule_test", []):
            at = seconds(case["eval_time"])
            got = {label_text({k: v for k, v in parse_series(text).items()
                               if k not in ("__name__", "alertstate", "alertgroup")})
                   for text in vm.samples_at(
                       f'ALERTS{{alertname="{case["alertname"]}",alertstate="firing"}}', base + at)}
            want = {label_text({"alertname": case["alertname"], **{
                k: str(v) for k, v in a.get("exp_labels", {}).items()}})
                for a in case.get("exp_alerts") or []}
            self.assertEqual(got, want, f'{case["alertname"]} at {case["eval_time"]}')
        for case in group.get("promql_expr_test", []):
            self.assertRegex(case["expr"], r"^[a-zA-Z_:][\w:]*$",
                             "only a recorded series can be compared with vmalert's")
            at = seconds(case["eval_time"])
            got = {text: float(value) for text, value in vm.samples_at(case["expr"], base + at).items()}
            want = {label_text(parse_series(s["labels"])): float(s["value"])
                    for s in case.get("exp_samples") or []}
            self.assertEqual(got, want, f'{case["expr"]} at {case["eval_time"]}')


if __name__ == "__main__":
    netns.enter(["vmalert", "victoria-metrics"])
    unittest.main()
