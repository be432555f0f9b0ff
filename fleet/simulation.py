"""One run of the fleet: its directory under /tmp and the parts that live
in it, each a module of its own: the processes (processes.py), the network
namespaces (network.py), the players (players.py), the central servers
(servers.py), the credentials every hop uses (credentials.py), and the
client that asks the servers (client.py, queries.py). fleet/README.md
draws the layout.
"""

import os
import shutil
import tempfile

from fleet import credentials, faults, node_exporter
from fleet.client import Client
from fleet.layout import (FRONT_IP, HUB_IP, NODE_EXPORTER_PORT, SCRAPE_INTERVAL, hashmod_shard, instance_of,
                          is_pushed, player_ip, site_of)
from fleet.logs import log
from fleet.network import Network
from fleet.players import SimulatedPlayers
from fleet.processes import Processes
from fleet.queries import Queries
from fleet.rules import GLOBAL_RULES, SITE_LABEL, rule_names
from fleet.servers import Central


class Fleet:
    def __init__(self, players, shards, agent=None, keep=False, collectors="lean", simulated=True,
                 interval=SCRAPE_INTERVAL, global_interval=SCRAPE_INTERVAL, timeout=30, replicas=2):
        """simulated: the players are simulated ones (players.py) running
        agent, spread over sites, and some of them push where the fleet is
        sharded; otherwise the caller sets players, pages served by one
        process over plain HTTP (fleet/central.py's replayed players).
        interval: of the shards' scrapes and rules; global_interval:
        vmalert's; timeout: of one request, in seconds; replicas: of every
        central server of a sharded fleet (servers.Central)."""
        self.n = players
        self.shards = shards
        self.keep = keep
        self.simulated = simulated
        self.dir = tempfile.mkdtemp(prefix="dmp-fleet-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.rules_dir = os.path.join(self.dir, "rules")
        self.pushed = {i for i in range(players) if simulated and is_pushed(i, shards)}
        self.processes = Processes(self.dir)
        self.network = Network(self.processes)
        self.creds = credentials.Credentials(os.path.join(self.dir, "credentials"))
        self.central = Central(self.dir, self.rules_dir, self.creds, shards, bool(self.pushed), simulated,
                               interval, global_interval, replicas)
        front = self.central.front_url()
        self.client = Client(self.creds, ([front] if front else []) + [v.url for v in self.central.vmauths],
                             timeout)
        self.queries = Queries(self.client, self.central)
        self.players = None
        if simulated:
            self.players = SimulatedPlayers(
                self.dir, agent, self.pushed, self.creds, self.processes,
                node_exporter.args_for(collectors), front + "/api/v1/write" if front else None,
                lambda index: self.site(index))

    def shard(self, index):
        """The shard that scrapes player index, or faults.PUSHED."""
        return faults.PUSHED if index in self.pushed else hashmod_shard(index, self.shards)

    def site(self, index):
        return site_of(index, self.n) if self.simulated else None

    def sharded(self):
        return self.shards > 1

    def global_rule_names(self, kind):
        """The names of the fleet-wide rules of a kind ("alert" or
        "record"): vmalert evaluates them when the fleet is sharded."""
        return rule_names(os.path.join(self.rules_dir, GLOBAL_RULES), kind)

    def start_hub(self):
        """The hub, which this process joins, the router where players push,
        and the run's credentials: a certificate for each store host (for
        its address and the front's) and for each simulated player (for
        the address it is scraped at if it is pulled)."""
        self.network.start_hub(router=bool(self.pushed))
        front = [FRONT_IP] if self.central.keepalived else []
        self.creds.make([(h.name, [h.address] + front) for h in self.central.hosts], HUB_IP,
                        [(faults.hostname(i), None if i in self.pushed else player_ip(i))
                         for i in range(self.n if self.simulated else 0)])
        self.client.trust_ca()

    def targets(self, indices):
        """{shard: its players' file_sd entries}, each player labelled with
        its instance and its site."""
        out = {}
        for i in indices:
            labels = {"instance": instance_of(i)}
            if self.site(i):
                labels[SITE_LABEL] = self.site(i)
            out.setdefault(hashmod_shard(i, self.shards), []).append(
                {"targets": [f"{player_ip(i)}:{NODE_EXPORTER_PORT}"], "labels": labels})
        return out

    def start_central(self):
        """Starts the servers, scraping every started player that is pulled;
        they inherit the hub."""
        self.central.start(self.processes, self.network, self.client,
                           self.targets(i for i in self.players.indices() if i not in self.pushed))

    def start(self):
        """The hub, every simulated player and the central servers, up."""
        self.start_hub()
        for i in range(self.n):
            self.players.start(i)
        self.players.connect(self.network)
        self.start_central()
        self.players.wait_ready()
        log(f"{self.n} players up in {self.dir}; waiting for their first metrics")

    def stop(self):
        self.processes.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
