"""PromQL over the fleet's views, and the alerts: what the checks ask the
central servers.

A view is where a set of players' series are: each shard's Prometheus for
the players it scrapes, and VictoriaMetrics as the pushed players' vmalert
sees it (their series alone) for the pushed players. A question about the
whole fleet is asked of every view and the answers merged, so that a large
fleet's series stay on the servers.
"""

import json
import urllib.parse

from fleet import faults


class Queries:
    def __init__(self, client, central):
        self.client = client
        self.central = central

    def push_view(self):
        """(URL, user): VictoriaMetrics as the pushed players' vmalert sees
        it, their series alone, as a shard's Prometheus holds its own
        players'."""
        return self.central.vmauth.url, "vmalert-push"

    def views(self):
        """(URL, user) of the per-player views."""
        return [(p.url, None) for p in self.central.prometheus] + (
            [self.push_view()] if self.central.pushed else [])

    def query(self, expr, shard=None, base=None):
        """An instant query's result list, from one shard (faults.PUSHED: the
        pushed players' view), from base, or from all views merged."""
        if base:
            bases = [(base, None)]
        elif shard == faults.PUSHED:
            bases = [self.push_view()]
        elif shard is not None:
            bases = [(self.central.prometheus[shard].url, None)]
        else:
            bases = self.views()
        out = []
        for b, user in bases:
            body = json.loads(self.client.get(
                b + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}), user=user))
            if body.get("status") != "success":
                raise ValueError(f"{expr}: {body}")
            out += body["data"]["result"]
        return out

    def count(self, expr):
        """How many series expr has over the whole fleet: the views' counts
        added up."""
        return sum(int(r["value"][1]) for r in self.query(f"count({expr})"))

    def alerts(self):
        """Alertmanager's active alerts."""
        return json.loads(self.client.get(self.central.alertmanager.url + "/api/v2/alerts?active=true"))

    def pending_alerts(self):
        """The pushed players' vmalert's alerts, pending ones included."""
        if not self.central.pushed:
            return []
        body = self.client.get(self.central.vmalert_push.url + "/api/v1/alerts")
        return json.loads(body)["data"]["alerts"]
