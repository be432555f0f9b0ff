"""How late the shards' samples reach the store, where vmalert reads them.

Every Prometheus scrapes every central server every scrape interval, the
first Alertmanager among them, so `up{job="dmp-central",
instance="alertmanager-1"}` gets a fresh sample on each shard every 10 s
(from each replica of the pair), and the shard remote-writes it with its
"shard" label. A probe polls both places every POLL seconds and notes, for
every new sample, when it was first seen there: the lag is that time minus
the sample's own timestamp (the start of the scrape), on the shard (the
scrape and the append) and in the store behind the front (that, the remote
write and VictoriaMetrics making it searchable). Polling adds up to POLL to
each figure.
"""

import json
import statistics
import threading
import time
import urllib.parse

POLL = 0.5
SERIES = 'up{job="dmp-central",instance="alertmanager-1"}'


class Probe(threading.Thread):
    def __init__(self, fleet):
        super().__init__(daemon=True)
        self.fleet = fleet
        self.stopping = threading.Event()
        self.newest = {}  # (place, shard) -> newest sample timestamp seen, in seconds
        self.lags = {"shard": [], "VictoriaMetrics": []}

    def run(self):
        while not self.stopping.wait(POLL):
            try:
                self.poll()
            except (OSError, ValueError):
                pass  # a busy server: the next poll sees the sample, a little later

    def stop(self):
        self.stopping.set()
        self.join()

    def note(self, place, shard, timestamp, now):
        key = (place, shard)
        if key in self.newest and timestamp > self.newest[key]:
            self.lags[place].append(now - timestamp)
        self.newest[key] = max(timestamp, self.newest.get(key, timestamp))

    def poll(self):
        for shard in range(self.fleet.shards):
            for r in self.fleet.queries.query(f"timestamp({SERIES})", shard=shard):
                self.note("shard", str(shard), float(r["value"][1]), time.time())
        since = int(time.time()) - 60
        query = urllib.parse.urlencode({"match[]": SERIES, "start": since})
        text = self.fleet.client.get(f"{self.fleet.central.front_url()}/api/v1/export?{query}").decode()
        now = time.time()
        for line in text.splitlines():
            row = json.loads(line)
            self.note("VictoriaMetrics", row["metric"].get("shard"),
                      max(row["timestamps"]) / 1000, now)

    def summary(self):
        """{place: (median, max, count)} of the lags seen, in seconds."""
        return {place: (statistics.median(v), max(v), len(v))
                for place, v in self.lags.items() if v}
