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
from fleet.layout import HUB_IP, SCRAPE_INTERVAL, hashmod_shard, is_pushed, player_ip
from fleet.network import Network
from fleet.players import SimulatedPlayers
from fleet.processes import Processes
from fleet.queries import Queries
from fleet.rules import GLOBAL_RULES, rule_names
from fleet.servers import Central, player_scrape


class Fleet:
    def __init__(self, players, shards, agent=None, keep=False, collectors="lean", simulated=True,
                 interval=SCRAPE_INTERVAL, global_interval=SCRAPE_INTERVAL, timeout=30):
        """simulated: the players are simulated ones (players.py) running
        agent, and some of them push where the fleet is sharded; otherwise
        the caller sets players, pages served by one process over plain
        HTTP (fleet/central.py's replayed players). interval: of the shards'
        scrapes and rules; global_interval: vmalert's; timeout: of one
        request, in seconds."""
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
        self.central = Central(self.dir, self.rules_dir, self.creds, shards, bool(self.pushed),
                               player_scrape(self.creds) if simulated else {}, interval,
                               global_interval)
        vmauth = self.central.vmauth
        self.client = Client(self.creds, vmauth.url if vmauth else None, timeout)
        self.queries = Queries(self.client, self.central)
        self.players = None
        if simulated:
            self.players = SimulatedPlayers(
                self.dir, agent, self.pushed, self.creds, self.processes,
                node_exporter.args_for(collectors), vmauth.url + "/api/v1/write" if vmauth else None)

    def shard(self, index):
        """The shard that scrapes player index, or faults.PUSHED."""
        return faults.PUSHED if index in self.pushed else hashmod_shard(index, self.shards)

    def sharded(self):
        return self.shards > 1

    def global_rule_names(self, kind):
        """The names of the fleet-wide rules of a kind ("alert" or
        "record"): vmalert evaluates them when the fleet is sharded."""
        return rule_names(os.path.join(self.rules_dir, GLOBAL_RULES), kind)

    def start_hub(self):
        """The hub, which this process joins, the router where players push,
        and the run's credentials: a certificate for each simulated player,
        for the address it is scraped at if it is pulled."""
        self.network.start_hub(router=bool(self.pushed))
        self.creds.make(HUB_IP, [(faults.hostname(i), None if i in self.pushed else player_ip(i))
                                 for i in range(self.n if self.simulated else 0)])
        self.client.trust_ca()

    def start_central(self):
        """Starts the servers, scraping every started player that is pulled;
        they inherit the hub."""
        self.central.start(self.processes, self.client,
                           [i for i in self.players.indices() if i not in self.pushed])

    def stop(self):
        self.processes.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
