"""What reached the webhook sink: every expected alert notified, and none
twice.

"Twice" here: Alertmanager groups a player's alerts (deploy/alertmanager),
and re-sends a group's alerts when the group changes (checked every
group_interval) and after repeat_interval; those notifications carry the
same alert again, with the same labels and the same generatorURL, and are
not duplicates. An alert arrives twice when its group's notifications carry
it with more than one label set or from more than one evaluator (the server
whose URL begins the alert's generatorURL; the two replicas of a pair are
one evaluator): two servers evaluated the same rule for the same player,
say a shard and vmalert, or two shards. Each alert must also come from an
evaluator that owns it: vmalert for the fleet-wide rules of a sharded
fleet, the shard that scrapes the player for the others, any Prometheus for
the central servers' rules, which every one evaluates alike. A group
notified again with nothing changed before its repeat_interval is a
duplicate too: the members of the Alertmanager cluster each sent it.

The sink also sees what the polling of Alertmanager can miss: an alert
that fires and resolves between two polls. Any alert first notified firing
once the faults are in that is not expected is a fault of the run; one
notified only while the fleet started (the shortened durations let a slow
start fire one) is reported, and counts for the check of duplicates.
"""

import json
import os
import time

import yaml

from fleet import REPO
from fleet.rules import seconds

WATCHDOG = "DmpWatchdog"
# Seconds between the dead-man's switch's notifications
# (deploy/alertmanager/alertmanager.yml: its group_interval and repeat).
WATCHDOG_REPEAT = 60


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


def check(notifications, expected, evaluators, owner, faults_from, repeats=None):
    """(summary line, problems). expected: the (alertname, instance) that
    must have been notified firing; owner(alertname, instance): the names
    of the evaluators that may send it, one for an alert about a player;
    faults_from: when the faults went in; repeats: repeat_intervals()."""
    alerts = collect(notifications, evaluators)
    problems = [f"no notification for {name} on {instance}"
                for name, instance in sorted(expected)
                if alerts.get((name, instance), {}).get("firing") is None]
    starting = []
    for key, seen in sorted(alerts.items(), key=str):
        # The dead-man's switch always fires: heartbeat() checks it.
        if key in expected or seen["firing"] is None or key[0] == WATCHDOG:
            continue
        if seen["firing"] >= faults_from:
            problems.append(f"unexpected notification: {key[0]} on {key[1]}")
        else:
            starting.append(f"{key[0]} on {key[1]}")
    by_evaluator = {}
    for (name, instance), seen in sorted(alerts.items(), key=str):
        allowed = owner(name, instance)
        if len(seen["labels"]) > 1 or (len(seen["evaluators"]) > 1 and len(allowed) == 1):
            problems.append(f"{name} on {instance} arrived twice: "
                            f"{len(seen['labels'])} label sets from {sorted(seen['evaluators'])}")
        if not seen["evaluators"] <= allowed:
            problems.append(f"{name} on {instance} came from {sorted(seen['evaluators'])}, "
                            f"not from {' or '.join(sorted(allowed))}")
        for evaluator in seen["evaluators"]:
            by_evaluator[evaluator] = by_evaluator.get(evaluator, 0) + 1
    problems += [f"{what} notified again with nothing changed {gap:.0f} s later: a duplicate"
                 for what, gap in duplicates(notifications, repeats or repeat_intervals())]
    summary = (f"{len(notifications)} notifications of {len(alerts)} alerts; alerts by evaluator: "
               + ", ".join(f"{name} {count}" for name, count in sorted(by_evaluator.items()))
               + (f"; while the fleet started: {', '.join(starting)}" if starting else ""))
    return summary, problems


def content(body):
    return tuple(sorted((a.get("fingerprint") or str(sorted(a["labels"].items())), a["status"])
                        for a in body["alerts"]))


def duplicates(notifications, repeats):
    """[(group, seconds between)] of a group notified twice in a row with the
    same alerts in the same state, sooner than half its receiver's
    repeat_interval (repeats: {receiver: seconds})."""
    last, out = {}, []
    for received, body in sorted(notifications, key=lambda n: n[0]):
        key, now = body.get("groupKey"), content(body)
        if key in last and last[key][1] == now and received - last[key][0] < repeats[body.get("receiver")] / 2:
            out.append((f"{body.get('receiver')} {body.get('groupLabels')}", received - last[key][0]))
        last[key] = (received, now)
    return out


def repeat_intervals():
    """{receiver: seconds} of deploy/alertmanager/alertmanager.yml: the
    shortest repeat_interval of the routes that send to it."""
    with open(os.path.join(REPO, "deploy", "alertmanager", "alertmanager.yml")) as f:
        root = yaml.safe_load(f)["route"]
    out = {}

    def walk(route, receiver, repeat):
        receiver, repeat = route.get("receiver", receiver), route.get("repeat_interval", repeat)
        out[receiver] = min(out.get(receiver, float("inf")), seconds(repeat))
        for child in route.get("routes", []):
            walk(child, receiver, repeat)

    walk(root, None, "4h")
    return out


def group_interval():
    """Seconds of the root route's group_interval in
    deploy/alertmanager/alertmanager.yml: an alert that joins a group
    already notified waits that long at most for the group's next
    notification."""
    with open(os.path.join(REPO, "deploy", "alertmanager", "alertmanager.yml")) as f:
        return seconds(yaml.safe_load(f)["route"]["group_interval"])


def wait_notified(path, expected, since, evaluators, timeout, poll=5):
    """Until every expected (alertname, instance) has been notified firing
    at the sink file path since then, or timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        alerts = collect([n for n in read(path) if n[0] >= since], evaluators)
        if all(alerts.get(key, {}).get("firing") is not None for key in expected) or \
                time.monotonic() > deadline:
            return
        time.sleep(poll)


def is_watchdog(body):
    return all(a["labels"].get("alertname") == WATCHDOG for a in body["alerts"])


def heartbeat(notifications):
    """(how many, longest gap in seconds) of the dead-man's switch's
    notifications."""
    times = sorted(received for received, body in notifications if is_watchdog(body))
    return len(times), max((b - a for a, b in zip(times, times[1:])), default=None)


def sink_file(run_dir):
    return os.path.join(run_dir, "notifications.jsonl")
