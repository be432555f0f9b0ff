"""Where everything of a run is: the networks and addresses of the hub, the
router and the players, the central servers' ports, how often players are
scraped, and which shard scrapes a player.
"""

import hashlib

from fleet import faults

PULLED_NET = "10.213"
PUSHED_NET = "10.214"
HUB_IP = "10.213.0.1"
ROUTER_UPLINK_IP = "10.213.0.254"
ROUTER_IP = "10.214.0.1"
PROMETHEUS_PORT = 9090  # shard k listens on 9090 + k
ALERTMANAGER_PORT = 9093
SINK_PORT = 9099
VM_PORT = 8428  # on the hub's loopback, as deploy/central/vmauth.yml expects
VMAUTH_PORT = 8427
VMALERT_PORT = 8880
VMALERT_PUSH_PORT = 8881
NODE_EXPORTER_PORT = 9100
SCRAPE_INTERVAL = 10  # seconds, also the rules' evaluation interval


def is_pushed(index, shards):
    """Pushed players need VictoriaMetrics, which a fleet of one Prometheus
    runs without."""
    return shards > 1 and faults.pushes(index)


def player_ip(index, pushed=False):
    """Pulled players on the hub's network, pushed ones on the network behind
    the router, which the hub has no route to."""
    net = PUSHED_NET if pushed else PULLED_NET
    return f"{net}.{1 + index // 250}.{1 + index % 250}"


def instance_of(index):
    return faults.hostname(index) + f":{NODE_EXPORTER_PORT}"


def shard_of(index, shards):
    """The shard that scrapes player index, as Prometheus' hashmod relabelling
    picks it: the last 8 bytes of the MD5 of the target's address, as a
    big-endian number, modulo the number of shards; faults.PUSHED for a
    pushed player."""
    if is_pushed(index, shards):
        return faults.PUSHED
    return hashmod_shard(index, shards)


def hashmod_shard(index, shards):
    digest = hashlib.md5(f"{player_ip(index)}:{NODE_EXPORTER_PORT}".encode()).digest()
    return int.from_bytes(digest[8:], "big") % shards
