"""What reached the webhook sink: every expected alert notified, and none
twice.

"Twice" here: Alertmanager groups the run's alerts by alertname and
instance, so one group is one alert as an operator sees it. It re-sends a
group's alerts when the group changes (checked every group_interval) and
after repeat_interval; those notifications carry the same alert again, with
the same labels and the same generatorURL, and are not duplicates. An alert
arrives twice when its group's notifications carry it with more than one
label set or from more than one evaluator (the server whose URL begins the
alert's generatorURL): two servers evaluated the same rule for the same
player, say a shard and vmalert, or two shards. Each alert must also come
from the evaluator that owns it: vmalert for the fleet-wide rules of a
sharded fleet, otherwise the shard that scrapes the player.

The sink also sees what the polling of Alertmanager can miss: an alert
that fires and resolves between two polls. Any alert first notified firing
once the faults are in that is not expected is a fault of the run; one
notified only while the fleet started (the shortened durations let a slow
start fire one) is reported, and counts for the check of duplicates.
"""

import json
import os


def read(path):
    """[(time received, notification)] of the sink, in order (a missing file
    is none)."""
    try:
        with open(path) as f:
            return [(n["received"], n["body"]) for n in map(json.loads, f)]
    except FileNotFoundError:
        return []


def evaluator_of(generator_url, evaluators):
    """The name of the evaluator whose URL begins generator_url, or None."""
    return next((name for url, name in evaluators.items()
                 if generator_url == url or generator_url.startswith(url + "/")), None)


def collect(notifications, evaluators):
    """{(alertname, instance): {"labels": {label sets}, "evaluators": {names},
    "firing": when first notified firing, or None}}."""
    out = {}
    for received, body in notifications:
        for alert in body["alerts"]:
            labels = alert["labels"]
            seen = out.setdefault((labels.get("alertname"), labels.get("instance")),
                                  {"labels": set(), "evaluators": set(), "firing": None})
            seen["labels"].add(tuple(sorted(labels.items())))
            seen["evaluators"].add(evaluator_of(alert.get("generatorURL", ""), evaluators)
                                   or alert.get("generatorURL", ""))
            if alert["status"] == "firing" and seen["firing"] is None:
                seen["firing"] = received
    return out


def check(notifications, expected, evaluators, owner, faults_from):
    """(summary line, problems). expected: the (alertname, instance) that
    must have been notified firing; owner(alertname, instance): the name of
    the evaluator that must send it; faults_from: when the faults went in."""
    alerts = collect(notifications, evaluators)
    problems = [f"no notification for {name} on {instance}"
                for name, instance in sorted(expected)
                if alerts.get((name, instance), {}).get("firing") is None]
    starting = []
    for key, seen in sorted(alerts.items(), key=str):
        if key in expected or seen["firing"] is None:
            continue
        if seen["firing"] >= faults_from:
            problems.append(f"unexpected notification: {key[0]} on {key[1]}")
        else:
            starting.append(f"{key[0]} on {key[1]}")
    by_evaluator = {}
    for (name, instance), seen in sorted(alerts.items(), key=str):
        if len(seen["labels"]) > 1 or len(seen["evaluators"]) > 1:
            problems.append(f"{name} on {instance} arrived twice: "
                            f"{len(seen['labels'])} label sets from {sorted(seen['evaluators'])}")
        want = owner(name, instance)
        if seen["evaluators"] != {want}:
            problems.append(f"{name} on {instance} came from {sorted(seen['evaluators'])}, "
                            f"not from {want}")
        for evaluator in seen["evaluators"]:
            by_evaluator[evaluator] = by_evaluator.get(evaluator, 0) + 1
    summary = (f"{len(notifications)} notifications of {len(alerts)} alerts; alerts by evaluator: "
               + ", ".join(f"{name} {count}" for name, count in sorted(by_evaluator.items()))
               + (f"; while the fleet started: {', '.join(starting)}" if starting else ""))
    return summary, problems


def sink_file(run_dir):
    return os.path.join(run_dir, "notifications.jsonl")
