"""A simulated fleet of signage players on real servers.

Layout: one network namespace (the hub) holds a bridge, br0, with
10.213.0.1/16, and the central servers listening on that address: Prometheus
(one, or several shards that split the pulled players by hashmod of their
address and remote-write into VictoriaMetrics, where vmalert evaluates the
fleet-wide rules), Alertmanager and a webhook sink. Each player is a set of
namespaces of its own (mount, UTS, network, pid) whose eth0 is one end of a
veth pair. A pulled player's other end is on br0, and it has 10.213.x.y. A
sharded fleet also has pushed players: they sit behind a router, a namespace
of its own that masquerades them onto br0 (10.213.0.254), on its bridge br1
(10.214.0.1/16), with 10.214.x.y; the hub has no route to them. They push
through vmagent to vmauth, the only door to VictoriaMetrics, which listens
on the hub's loopback; a second vmalert evaluates their rules there.

Every hop is TLS with a credential, made by deploy/make-credentials.sh
(credentials.py); vmagent and vmauth run with the command lines of the
units the project ships (units.py). Nothing outside the run's namespaces gets
an address or a route, and the run lives in one directory under /tmp. Every
process the run starts is in a process group it kills at the end; the
namespaces die with their processes.
"""

import base64
import ctypes
import errno
import hashlib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import yaml

import credentials
import faults
import node_exporter
import units

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import dmpfake  # noqa: E402
from dmpfake import namespace, player_files  # noqa: E402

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
PUSH_UNIT = os.path.join(REPO, "debian", "dmp-agent-push.service")
NODE_EXPORTER_PORT = 9100
SCRAPE_INTERVAL = 10  # seconds, also the rules' evaluation interval
VMALERT_LOOKBACK = 60  # seconds, vmalert's -datasource.lookback
# The rule files rendered into the run's rules directory, by who loads them:
# every Prometheus the player rules, vmalert the fleet-wide ones; a single
# Prometheus without shards loads both, as deploy/README.md describes.
SHARD_RULES = ("dmp-agent-alerts.yml", "dmp-agent-recording.yml")
GLOBAL_RULES = "dmp-agent-global.yml"
PUSH_RULES = "dmp-agent-push.yml"
PUSH_EVALUATOR = "vmalert of the pushed players"
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
DESIGNS = 8  # the first half carry an FTP folder each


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


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


class Fleet:
    def __init__(self, players, shards, agent, keep=False, collectors="lean", simulated=True):
        """simulated: the players are simulated ones, whose node_exporter
        serves TLS with a password, and some of them push where the fleet
        is sharded; otherwise pages served by one process over plain HTTP
        (fleet/central.py's replayed players)."""
        self.n = players
        self.simulated = simulated
        self.timeout = 30  # seconds, of a request of the run
        self.shards = shards
        self.keep = keep
        self.node_exporter_args = node_exporter.args_for(collectors)
        self.scrape_interval = SCRAPE_INTERVAL
        self.global_interval = SCRAPE_INTERVAL  # vmalert's
        self.dir = tempfile.mkdtemp(prefix="dmp-fleet-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.rules_dir = os.path.join(self.dir, "rules")
        self.procs = []  # Popen, each the leader of its own process group
        self.prometheus = []  # Popen of each shard
        self.hub = None
        self.router = None
        self.pushed = {i for i in range(players) if simulated and is_pushed(i, shards)}
        self.creds = credentials.Credentials(os.path.join(self.dir, "credentials"))
        self.tls = None  # the context of the run's requests, once the CA exists
        self.players = []  # (index, Popen of unshare, directory)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        # Private copies: stable while the build tree changes, and visible
        # inside the players, which see the run directory as /mnt.
        shutil.copy2(agent, os.path.join(self.bin, "dmp-agent"))
        shutil.copy2(os.path.join(HERE, "player_sim.py"), self.bin)
        dmpfake.copy_into(self.bin)
        for name in ("cefclient", "ssh"):
            shutil.copy2("/bin/sleep", os.path.join(self.bin, name))

    def shard(self, index):
        """The shard that scrapes player index, or faults.PUSHED."""
        return faults.PUSHED if index in self.pushed else hashmod_shard(index, self.shards)

    # Processes ----------------------------------------------------------
    def spawn(self, argv, log=None, **kw):
        out = open(os.path.join(self.dir, log), "ab") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True, preexec_fn=die_with_parent, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.procs:
            p.wait()
        self.procs = []
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # Network --------------------------------------------------------------
    def start_hub(self):
        self.hub = self.spawn(["unshare", "--net", "sleep", "infinity"])
        new_net_namespace(self.hub.pid)
        run(["nsenter", f"--net=/proc/{self.hub.pid}/ns/net", "sh", "-ec", f"""
            ip link set lo up
            ip link add br0 type bridge
            ip addr add {HUB_IP}/16 dev br0
            ip link set br0 up"""])
        # This process joins the hub, so that it reaches the servers directly;
        # what must be reached from the machine's shell goes through a forwarder
        # started in the namespace kept open here.
        self.host_net = os.open("/proc/self/ns/net", os.O_RDONLY)
        enter_net(f"/proc/{self.hub.pid}/ns/net")
        if self.pushed:
            self.start_router()
        self.make_credentials()

    def start_router(self):
        """The pushed players' router: their network behind it, masqueraded
        onto the hub's, so that they reach the central host and nothing of
        the hub reaches them."""
        self.router = self.spawn(["unshare", "--net", "sleep", "infinity"])
        new_net_namespace(self.router.pid)
        run(["sh", "-ec", f"""
            ip link add up0 type veth peer name rt0 netns {self.router.pid}
            ip link set up0 master br0 up"""])
        self.in_router(f"""
            ip link set lo up
            ip link set rt0 up
            ip addr add {ROUTER_UPLINK_IP}/16 dev rt0
            ip link add br1 type bridge
            ip addr add {ROUTER_IP}/16 dev br1
            ip link set br1 up
            sysctl -qw net.ipv4.ip_forward=1
            nft add table ip nat
            nft add chain ip nat out '{{ type nat hook postrouting priority 100; }}'
            nft 'add rule ip nat out oifname "rt0" masquerade'""")

    def in_router(self, script):
        return subprocess.run(["nsenter", f"--net=/proc/{self.router.pid}/ns/net", "sh", "-ec", script],
                              check=True, stdout=subprocess.PIPE, text=True).stdout

    def make_credentials(self):
        self.creds.make(HUB_IP, [(faults.hostname(i), None if i in self.pushed else player_ip(i))
                                 for i in range(self.n if self.simulated else 0)])
        self.tls = ssl.create_default_context(cafile=self.creds.ca)
        self.web_config_line = self.creds.bcrypt_line()

    # Players ----------------------------------------------------------------
    def build_player(self, index):
        host = faults.hostname(index)
        home = os.path.join(self.dir, "players", host)
        fs = os.path.join(home, "fs")
        namespace.make_tree(fs)
        os.makedirs(player_files.path(fs, os.path.dirname(player_files.METRICS)))
        designs = [(f"design-{i:03d}", f"ftp-{i:03d}" if i < DESIGNS // 2 else None)
                   for i in range(DESIGNS)]
        player_files.write_designs(player_files.path(fs, player_files.DB), designs)
        player_files.write_download_tree(fs, [f"{d}/media/content.bin" for urn, folder in designs
                                              for d in filter(None, (urn, folder))],
                                         content=b"\0" * 1024)
        log_file = "OpenSplash.log.20261201"
        player_files.write_log(fs, inside=player_files.LOG_DIR + "/" + log_file)
        player_files.write_display_config(fs, 1)
        os.makedirs(player_files.path(fs, os.path.dirname(player_files.TUNNEL_PID)))
        os.mkfifo(os.path.join(home, "kmsg"))
        os.mkfifo(os.path.join(home, "net-ready"))
        inside = "/mnt/players/" + host
        pushed = index in self.pushed
        config = {
            "hostname": host, "ip": player_ip(index, pushed),
            # A pushed player's node_exporter serves its own vmagent alone.
            "listen": f"{'127.0.0.1' if pushed else player_ip(index)}:{NODE_EXPORTER_PORT}",
            "web_config": self.write_web_config(home, inside, host),
            "bin": "/mnt/bin", "kmsg": inside + "/kmsg", "outputs": 1,
            "version": "2.5.1", "designs": DESIGNS, "log_file": log_file,
            "deleted_designs": ["design-006", "design-007"], "stale_folder": "ftp-001",
            "scrape_interval": SCRAPE_INTERVAL, "outage": faults.OUTAGE, "router": ROUTER_IP,
            "node_exporter_args": self.node_exporter_args,
        }
        if pushed:
            config["vmagent"] = self.vmagent_command(home, inside, host)
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump(config, f)
        return home, inside

    def write_web_config(self, home, inside, host):
        """node_exporter's web.yml: the player's certificate and the bcrypt
        line of its password; the path as the player sees it."""
        creds = "/mnt/credentials"
        with open(os.path.join(home, "web.yml"), "w") as f:
            f.write(self.creds.node_exporter_web_config(
                f"{creds}/{host}.crt", f"{creds}/{host}.key", self.web_config_line))
        return inside + "/web.yml"

    def vmagent_command(self, home, inside, host, url=None, variant=""):
        """{"pre": [argv], "argv": argv, "env": {}}: the command lines of
        dmp-agent-push.service, with push.conf, push-scrape.yml and the
        secrets as the package and deploy/README.md install them, all below
        the player's directory (its /etc and /var are the machine's). Scrapes
        every SCRAPE_INTERVAL, as the shards do, so that one set of rule
        settings fits both kinds of players. url: REMOTE_WRITE_URL, vmauth's
        by default; variant: a suffix of the directories of a second vmagent
        of the player's."""
        etc = os.path.join(home, "etc" + variant, "dmp-agent")
        buffer = os.path.join(home, "buffer" + variant)
        os.makedirs(os.path.join(etc, "push"), exist_ok=True)
        inside_of = lambda path: inside + path[len(home):]
        with open(os.path.join(REPO, "debian", "push", "push.conf")) as f:
            conf = f.read().replace("\nREMOTE_WRITE_URL=\n", "\nREMOTE_WRITE_URL="
                                    + (url or self.vmauth_url() + "/api/v1/write") + "\n")
        with open(os.path.join(etc, "push.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(REPO, "debian", "push", "push-scrape.yml")) as f:
            scrape = yaml.safe_load(f.read().replace("/etc/dmp-agent/", inside_of(etc) + "/"))
        scrape["global"]["scrape_interval"] = f"{SCRAPE_INTERVAL}s"
        with open(os.path.join(etc, "push-scrape.yml"), "w") as f:
            json.dump(scrape, f, indent=1)
        for name, source in (("ca.crt", self.creds.ca),
                             ("node-exporter-password", self.creds.password_file("node-exporter")),
                             ("remote-write-password", self.creds.password_file("player"))):
            shutil.copy2(source, os.path.join(etc, "push", name))
        paths = {"/etc/dmp-agent": etc, "/var/lib/dmp-agent-push": buffer}
        with open(PUSH_UNIT) as f:
            env, pre, argv = units.service(f.read(), lambda path: units.read(path, paths),
                                           {"%H": host})
        paths = {old: inside_of(new) for old, new in paths.items()}
        return {"pre": [units.relocate(a, paths) for a in pre], "argv": units.relocate(argv, paths),
                "env": env, "buffer": inside_of(buffer)}

    def start_player(self, index):
        home, inside = self.build_player(index)
        q = lambda s: "'" + s + "'"  # paths made here hold no quote
        mounts = [(self.dir, "/mnt"), (inside + "/kmsg", "/dev/kmsg")]
        p = self.spawn(namespace.command(os.path.join(home, "fs"), faults.hostname(index), [
            # Blocks until the orchestrator has put eth0 here and says so.
            f"read go <{q(inside + '/net-ready')}",
            f"ip addr add {player_ip(index, index in self.pushed)}/16 dev eth0",
            "ip link set eth0 up",
            f"ip route add default via {ROUTER_IP}" if index in self.pushed else "",
            f"exec /usr/bin/python3 /mnt/bin/player_sim.py {q(inside)}",
        ], mounts), log=f"players/{faults.hostname(index)}/start.log")
        self.players.append((index, p, home))

    def connect_players(self):
        """Moves one end of a veth pair into each player as eth0."""
        lines, behind_router = [], []
        for index, p, home in self.players:
            child = namespace.first_child(p.pid)
            lines.append(f"ip link add vp{index} type veth peer name eth0 netns {child}")
            if index in self.pushed:
                lines.append(f"ip link set vp{index} netns {self.router.pid}")
                behind_router.append(f"ip link set vp{index} master br1 up")
            else:
                lines.append(f"ip link set vp{index} master br0 up")
        run(["sh", "-ec", "\n".join(lines)])  # in the hub, joined above
        if behind_router:
            self.in_router("\n".join(behind_router))
        for index, p, home in self.players:
            release(os.path.join(home, "net-ready"), p)

    def wait_players_ready(self):
        deadline = time.monotonic() + 60 + len(self.players)
        for index, p, home in self.players:
            while not os.path.exists(os.path.join(home, "ready")):
                if time.monotonic() > deadline or p.poll() is not None:
                    raise RuntimeError(f"player {faults.hostname(index)} did not start")
                time.sleep(0.1)

    def player_home(self, index):
        return next(home for i, p, home in self.players if i == index)

    def inject(self, index, kinds):
        path = os.path.join(self.player_home(index), "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump(list(kinds), f)
        os.rename(path + ".tmp", path)

    def applied(self, index):
        try:
            with open(os.path.join(self.player_home(index), "applied.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def player_pids(self, index):
        """{comm: [host pid]} of the processes in a player's pid namespace."""
        p = next(p for i, p, home in self.players if i == index)
        ns = os.readlink(f"/proc/{namespace.first_child(p.pid)}/ns/pid")
        out = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/ns/pid") != ns:
                    continue
                with open(f"/proc/{pid}/comm") as f:
                    out.setdefault(f.read().strip(), []).append(int(pid))
            except OSError:
                pass
        return out

    # Central ------------------------------------------------------------
    # Each server is started by a function of its own, with its command line
    # in one place; start_central starts them all and waits until they answer.
    def vm_url(self):
        """VictoriaMetrics as the fleet's readers reach it: through vmauth,
        as the reader user (get() gives each URL its credential)."""
        return self.vmauth_url()

    def vmauth_url(self):
        return f"https://{HUB_IP}:{VMAUTH_PORT}"

    def vm_local_url(self):
        """VictoriaMetrics itself, on the hub's loopback: its own metrics."""
        return f"http://127.0.0.1:{VM_PORT}"

    def push_view(self):
        """(URL, user): VictoriaMetrics as the pushed players' vmalert sees
        it, their series alone, as a shard's Prometheus holds its own
        players'."""
        return self.vmauth_url(), "vmalert-push"

    def vmalert_url(self):
        return f"http://{HUB_IP}:{VMALERT_PORT}"

    def vmalert_push_url(self):
        return f"http://{HUB_IP}:{VMALERT_PUSH_PORT}"

    def player_url(self, index):
        """A pulled player's node_exporter page."""
        return f"https://{player_ip(index)}:{NODE_EXPORTER_PORT}/metrics"

    def prometheus_url(self, shard):
        return f"http://{HUB_IP}:{PROMETHEUS_PORT + shard}"

    def alertmanager_url(self):
        return f"http://{HUB_IP}:{ALERTMANAGER_PORT}"

    def evaluators(self):
        """{URL: name} of every server that evaluates rules: the URL is the
        start of the generatorURL of the alerts it sends."""
        out = {self.prometheus_url(s): f"Prometheus shard {s}" for s in range(self.shards)}
        if self.sharded():
            out[self.vmalert_url()] = "vmalert"
        if self.pushed:
            out[self.vmalert_push_url()] = PUSH_EVALUATOR
        return out

    def sharded(self):
        return self.shards > 1

    def global_rule_names(self, kind):
        """The names of the fleet-wide rules of a kind ("alert" or
        "record"): vmalert evaluates them when the fleet is sharded."""
        return rule_names(os.path.join(self.rules_dir, GLOBAL_RULES), kind)

    def start_central(self):
        """Starts the servers; they inherit the hub, which this process has joined."""
        self.write_config("targets.json", [
            {"targets": [f"{player_ip(i)}:{NODE_EXPORTER_PORT}"], "labels": {"instance": instance_of(i)}}
            for i, p, h in self.players if i not in self.pushed])
        ready = [self.start_sink(), self.start_alertmanager()]
        if self.sharded():
            ready += [self.start_victoria_metrics(), self.start_vmauth()]
        ready += [self.start_prometheus(shard) for shard in range(self.shards)]
        if self.sharded():
            ready.append(self.start_vmalert())
        if self.pushed:
            ready.append(self.start_vmalert_push())
        for url in ready:
            self.wait_http(url)

    def start_sink(self):
        self.spawn([sys.executable, os.path.join(HERE, "sink.py"), HUB_IP, str(SINK_PORT),
                    os.path.join(self.dir, "notifications.jsonl")], log="sink.log")
        return f"http://{HUB_IP}:{SINK_PORT}/"

    def start_alertmanager(self):
        # Every alert is its own group, sent at once and then only on a change
        # or after an hour: each notification of a run is news.
        path = self.write_config("alertmanager.yml", {
            "route": {"receiver": "sink", "group_by": ["alertname", "instance"],
                      "group_wait": "1s", "group_interval": "5s", "repeat_interval": "1h"},
            "receivers": [{"name": "sink", "webhook_configs": [
                {"url": f"http://{HUB_IP}:{SINK_PORT}/", "send_resolved": True}]}],
        })
        self.alertmanager = self.spawn([
            "prometheus-alertmanager", f"--config.file={path}",
            f"--storage.path={self.dir}/alertmanager",
            f"--web.listen-address={HUB_IP}:{ALERTMANAGER_PORT}",
            "--cluster.listen-address=", "--log.level=warn"], log="alertmanager.log")
        return self.alertmanager_url() + "/-/ready"

    def start_victoria_metrics(self):
        self.vm = self.spawn([
            "victoria-metrics", f"-storageDataPath={self.dir}/victoria-metrics",
            f"-httpListenAddr=127.0.0.1:{VM_PORT}", "-retentionPeriod=1d",
            "-search.latencyOffset=5s", "-loggerLevel=WARN"], log="victoria-metrics.log")
        return self.vm_local_url() + "/health"

    def start_vmauth(self):
        """vmauth with the command line of deploy/central/vmauth.service, its
        files where deploy/README.md puts them, below the run's directory."""
        etc = os.path.join(self.dir, "vmauth")
        os.makedirs(etc)
        shutil.copy2(os.path.join(REPO, "deploy", "central", "vmauth.yml"), etc)
        shutil.copy2(self.creds.cert(credentials.CENTRAL), os.path.join(etc, "central.crt"))
        shutil.copy2(self.creds.key(credentials.CENTRAL), os.path.join(etc, "central.key"))
        with open(os.path.join(etc, "passwords"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in self.creds.vmauth_environment().items())
        paths = {"/etc/vmauth": etc}
        with open(os.path.join(REPO, "deploy", "central", "vmauth.service")) as f:
            env, pre, argv = units.service(f.read(), lambda path: units.read(path, paths),
                                           {"%d": etc})
        self.spawn(units.relocate(argv, paths), env=dict(env, PATH="/usr/bin:/bin"), log="vmauth.log")
        return self.vmauth_url() + "/health"

    def player_scrape(self):
        """The scrape settings of the players' job: TLS and basic auth where
        node_exporter asks for them."""
        if not self.simulated:
            return {}
        return {"scheme": "https", "tls_config": {"ca_file": self.creds.ca},
                "basic_auth": {"username": credentials.NODE_EXPORTER_USER,
                               "password_file": self.creds.password_file("node-exporter")}}

    def vmauth_flags(self, prefix, user):
        """The flags of a vmalert client of vmauth: CA and password file."""
        return [f"-{prefix}.url={self.vmauth_url()}", f"-{prefix}.tlsCAFile={self.creds.ca}",
                f"-{prefix}.basicAuth.username={user}",
                f"-{prefix}.basicAuth.passwordFile={self.creds.password_file(user)}"]

    def start_prometheus(self, shard):
        """Shard k scrapes the players whose address hashes to k, with the
        player rules only; the single Prometheus of an unsharded fleet
        scrapes all and loads the fleet-wide rules too."""
        rules = list(SHARD_RULES) + ([] if self.sharded() else [GLOBAL_RULES])
        keep = [] if not self.sharded() else [
            {"source_labels": ["__address__"], "modulus": self.shards,
             "target_label": "__tmp_shard", "action": "hashmod"},
            {"source_labels": ["__tmp_shard"], "regex": str(shard), "action": "keep"}]
        config = {
            "global": {"scrape_interval": f"{self.scrape_interval}s",
                       "evaluation_interval": f"{self.scrape_interval}s",
                       "external_labels": {"shard": str(shard)} if self.sharded() else {}},
            "rule_files": [os.path.join(self.rules_dir, r) for r in rules],
            "alerting": {"alertmanagers": [{"static_configs": [
                {"targets": [f"{HUB_IP}:{ALERTMANAGER_PORT}"]}]}]},
            "scrape_configs": [
                {"job_name": "node", "file_sd_configs": [
                    {"files": [os.path.join(self.dir, "targets.json")]}],
                 "relabel_configs": keep, **self.player_scrape()},
                {"job_name": "prometheus", "static_configs": [
                    {"targets": [f"{HUB_IP}:{PROMETHEUS_PORT + shard}"]}]},
            ],
        }
        if self.sharded():
            config["remote_write"] = [{
                "url": self.vmauth_url() + "/api/v1/write", "tls_config": {"ca_file": self.creds.ca},
                "basic_auth": {"username": "shard",
                               "password_file": self.creds.password_file("shard")}}]
        path = self.write_config(f"prometheus-{shard}.yml", config)
        run(["promtool", "check", "config", path], stdout=subprocess.DEVNULL)
        self.prometheus.append(self.spawn([
            "prometheus", f"--config.file={path}",
            f"--storage.tsdb.path={self.dir}/prometheus-{shard}",
            f"--web.listen-address={HUB_IP}:{PROMETHEUS_PORT + shard}",
            f"--web.external-url={self.prometheus_url(shard)}/",
            "--storage.tsdb.retention.time=1d", "--log.level=warn"],
            log=f"prometheus-{shard}.log"))
        return self.prometheus_url(shard) + "/-/ready"

    def start_vmalert(self):
        """The command line of deploy/README.md, evaluating every
        global_interval seconds."""
        self.vmalert = self.spawn([
            "vmalert", f"-rule={os.path.join(self.rules_dir, GLOBAL_RULES)}",
            *self.vmauth_flags("datasource", "vmalert-global"),
            f"-datasource.lookback={VMALERT_LOOKBACK}s",
            *self.vmauth_flags("remoteWrite", "vmalert-global"),
            *self.vmauth_flags("remoteRead", "vmalert-global"),
            f"-notifier.url={self.alertmanager_url()}",
            f"-evaluationInterval={self.global_interval}s",
            f"-httpListenAddr={HUB_IP}:{VMALERT_PORT}", f"-external.url={self.vmalert_url()}",
            "-loggerLevel=WARN"], log="vmalert.log")
        return self.vmalert_url() + "/health"

    def start_vmalert_push(self):
        """The pushed players' vmalert, with the command line of
        deploy/README.md, evaluating every 10 s as the shards do."""
        self.spawn([
            "vmalert", *(f"-rule={os.path.join(self.rules_dir, r)}" for r in SHARD_RULES + (PUSH_RULES,)),
            f"-external.label=shard={faults.PUSHED}",
            *self.vmauth_flags("datasource", "vmalert-push"),
            f"-datasource.lookback={VMALERT_LOOKBACK}s",
            "-datasource.queryStep=1m",
            *self.vmauth_flags("remoteWrite", "vmalert-push"),
            *self.vmauth_flags("remoteRead", "vmalert-push"),
            f"-notifier.url={self.alertmanager_url()}",
            f"-evaluationInterval={SCRAPE_INTERVAL}s",
            f"-httpListenAddr={HUB_IP}:{VMALERT_PUSH_PORT}",
            f"-external.url={self.vmalert_push_url()}", "-loggerLevel=WARN"], log="vmalert-push.log")
        return self.vmalert_push_url() + "/health"

    def write_config(self, name, data):
        """JSON is YAML: every configuration here is written as JSON."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(data, f, indent=1)
        return path

    def wait_http(self, url, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.get(url)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{url} did not come up")
                time.sleep(0.3)

    def credential(self, url, user=None):
        """(user, password) for a URL of the run: a player's node_exporter,
        or vmauth as user, reader by default; None for the servers that
        have none (on the hub alone)."""
        if url.startswith(self.vmauth_url()):
            user = user or "reader"
            return user, self.creds.password(user)
        if url.startswith("https://"):
            return credentials.NODE_EXPORTER_USER, self.creds.password("node-exporter")
        return None

    def request(self, url, credential=None, data=None, headers=None):
        """(HTTP status, body) of a request with the fleet's CA and the given
        credential, (user, password) or None; an HTTP error is an answer."""
        headers = dict(headers or {})
        if credential:
            token = base64.b64encode(":".join(credential).encode()).decode()
            headers["Authorization"] = "Basic " + token
        req = urllib.request.Request(url, data=data, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=self.timeout, context=self.tls) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def get(self, url, headers=None, user=None):
        status, body = self.request(url, self.credential(url, user), headers=headers)
        if status != 200:
            raise urllib.error.HTTPError(url, status, body[:200].decode(errors="replace"), {}, None)
        return body

    def views(self):
        """(URL, user) of the per-player views: each shard's Prometheus and
        the pushed players' view of VictoriaMetrics."""
        return [(self.prometheus_url(s), None) for s in range(self.shards)] + (
            [self.push_view()] if self.pushed else [])

    def query(self, expr, shard=None, base=None):
        """An instant query's result list, from one shard (faults.PUSHED: the
        pushed players' view), from base, or from all views merged."""
        if base:
            bases = [(base, None)]
        elif shard == faults.PUSHED:
            bases = [self.push_view()]
        elif shard is not None:
            bases = [(self.prometheus_url(shard), None)]
        else:
            bases = self.views()
        out = []
        for b, user in bases:
            body = json.loads(self.get(b + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
                                       user=user))
            if body.get("status") != "success":
                raise ValueError(f"{expr}: {body}")
            out += body["data"]["result"]
        return out

    def count(self, expr):
        """How many series expr has over the whole fleet: the shards' counts
        added up, so that a large fleet's series stay on the servers."""
        return sum(int(r["value"][1]) for r in self.query(f"count({expr})"))

    def view_delay(self):
        """Seconds by which the pushed players' vmalert sees the fleet late:
        its look-back and two evaluations."""
        return (VMALERT_LOOKBACK + 2 * SCRAPE_INTERVAL) if self.pushed else 0

    def pending_alerts(self):
        """The pushed players' vmalert's alerts, pending ones included."""
        if not self.pushed:
            return []
        return json.loads(self.get(self.vmalert_push_url() + "/api/v1/alerts"))["data"]["alerts"]

    def alerts(self):
        return json.loads(self.get(self.alertmanager_url() + "/api/v2/alerts?active=true"))


def rule_names(path, kind):
    """The names of the rules of a kind ("alert" or "record") in a rule file."""
    with open(path) as f:
        return {r[kind] for g in yaml.safe_load(f)["groups"] for r in g["rules"] if kind in r}


def die_with_parent():
    """Even a run killed outright leaves nothing behind: its children get
    SIGKILL when it dies (and unshare --kill-child passes that on)."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def new_net_namespace(pid, timeout=5):
    """Waits until process pid has left this process's network namespace."""
    deadline = time.monotonic() + timeout
    while os.readlink(f"/proc/{pid}/ns/net") == os.readlink("/proc/self/ns/net"):
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} has no network namespace of its own")
        time.sleep(0.02)
    return f"/proc/{pid}/ns/net"


def enter_net(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def release(fifo, proc, timeout=60):
    """Writes a line to a FIFO once its reader, proc's script, has it open."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"nobody waits on {fifo}") from e
            time.sleep(0.02)
    os.write(fd, b"go\n")
    os.close(fd)
