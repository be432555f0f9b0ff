"""Where everything of a run is: the networks and addresses of the hub, the
router, the central hosts and the players, the central servers' ports, how
often players are scraped, which shard scrapes a player and which site it
belongs to.

Every central server has an address of its own on the hub's network, as
on hosts of its own: the Prometheus replicas and the Alertmanagers on the
hub's bridge, the two store hosts in network namespaces of their own (each
its own loopback, where deploy/central puts VictoriaMetrics, the relay and
the vmalerts), with the front's address held by one of them.
"""

import hashlib

from fleet import faults

PULLED_NET = "10.213"
PUSHED_NET = "10.214"
HUB_IP = "10.213.0.1"  # this process, the sink
ROUTER_UPLINK_IP = "10.213.0.254"
ROUTER_IP = "10.214.0.1"
FRONT_IP = "10.213.0.10"  # the address keepalived gives one store host
PROMETHEUS_PORT = 9090
ALERTMANAGER_PORT = 9093
CLUSTER_PORT = 9094  # Alertmanager's gossip
SINK_PORT = 9099
VM_PORT = 8428  # on a store host's loopback, as deploy/central/vmauth.yml expects
RELAY_PORT = 8429
VMAUTH_PORT = 8427
VMALERT_PORT = 8880
VMALERT_PUSH_PORT = 8881
NODE_EXPORTER_PORT = 9100
SCRAPE_INTERVAL = 10  # seconds, also the rules' evaluation interval
# Players of a site, at most: every fourth player of the fleet shares one.
SITE_SIZE = 4


def store_host(k):
    """(name, address) of store host k: central-a, central-b."""
    return f"central-{'ab'[k]}", f"10.213.0.{11 + k}"


def alertmanager_ip(k):
    return f"10.213.0.{21 + k}"


def prometheus_ip(shard, replica):
    """Replica 0 ("a") and 1 ("b") of each shard, two addresses per shard."""
    return f"10.213.0.{31 + 2 * shard + replica}"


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


def sites(players):
    """How many sites a fleet of players has: one at least."""
    return max(1, players // SITE_SIZE)


def site_of(index, players):
    """Every sites(players)-th player shares a site, so that each site mixes
    pulled and pushed players and both profiles (faults.pushes)."""
    return f"site-{index % sites(players) + 1}"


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
