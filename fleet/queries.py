"""PromQL over the fleet's views, and the alerts: what the checks ask the
central servers.

A view is where a set of players' series are: each shard's Prometheus for
the players it scrapes (the first replica of the pair that answers), and
VictoriaMetrics through the front as the pushed players' vmalert sees it
(their series alone) for the pushed players. A question about the whole
fleet is asked of every view and the answers merged, so that a large
fleet's series stay on the servers. Alertmanager is asked at the first
member that answers: the cluster shares its alerts.
"""

import json
import urllib.error
import urllib.parse

from fleet import faults
from fleet.notifications import WATCHDOG
from dmpfake import text_format


class Queries:
    def __init__(self, client, central):
        self.client = client
        self.central = central

    def push_view(self):
        """(URL, user): VictoriaMetrics as the pushed players' vmalert sees
        it, their series alone, as a shard's Prometheus holds its own
        players'."""
        return self.central.front_url(), "vmalert-push"

    def shard_view(self, shard):
        return [p.url for p in self.central.prometheus if p.shard == shard], None

    def views(self):
        """([URLs of the same view], user) of the per-player views."""
        return [self.shard_view(s) for s in range(self.central.shards)] + (
            [([self.push_view()[0]], self.push_view()[1])] if self.central.pushed else [])

    def first_answer(self, servers, path, user=None):
        """The body from the first of servers (URLs, or (URL, network
        namespace) of a server on a host's loopback) that answers path."""
        for n, server in enumerate(servers):
            url, netns = server if isinstance(server, tuple) else (server, None)
            try:
                return self.client.get(url + path, user=user, netns=netns)
            except (OSError, urllib.error.URLError):
                if n == len(servers) - 1:
                    raise

    def query(self, expr, shard=None, base=None):
        """An instant query's result list, from one shard (faults.PUSHED: the
        pushed players' view), from base, or from all views merged."""
        if base:
            bases = [([base], None)]
        elif shard == faults.PUSHED:
            bases = [([self.push_view()[0]], self.push_view()[1])]
        elif shard is not None:
            bases = [self.shard_view(shard)]
        else:
            bases = self.views()
        out = []
        for urls, user in bases:
            body = json.loads(self.first_answer(
                urls, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}), user))
            if body.get("status") != "success":
                raise ValueError(f"{expr}: {body}")
            out += body["data"]["result"]
        return out

    def count(self, expr):
        """How many series expr has over the whole fleet: the views' counts
        added up."""
        return sum(int(r["value"][1]) for r in self.query(f"count({expr})"))

    def all_alerts(self):
        """Alertmanager's alerts, silenced ones included, but the dead-man's
        switch, which always fires."""
        alerts = json.loads(self.first_answer([a.url for a in self.central.alertmanagers], "/api/v2/alerts"))
        return [a for a in alerts if a["labels"].get("alertname") != WATCHDOG]

    def alerts(self):
        """Alertmanager's active alerts (neither silenced nor inhibited), but
        the dead-man's switch."""
        return [a for a in self.all_alerts() if a["status"]["state"] == "active"]

    def pending_alerts(self):
        """The vmalerts' alerts, pending ones included, from the first of
        each pair that answers."""
        out = []
        for pair in (self.central.vmalerts, self.central.vmalerts_push):
            if pair:
                body = self.first_answer([(v.url, v.netns) for v in pair], "/api/v1/alerts")
                out += json.loads(body)["data"]["alerts"] or []
        return out

    def server_metrics(self, server):
        """The samples of a server's own /metrics page."""
        return text_format.samples(self.client.get(server.url + "/metrics", netns=server.netns).decode())


def pick(samples, name, **labels):
    """The values of the samples named name whose labels hold labels."""
    return [s.value for s in samples
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items())]
