"""A simulated fleet of signage players on real servers.

Layout: one network namespace (the hub) holds a bridge, br0, with
10.213.0.1/16, and the central servers listening on that address: Prometheus
(one, or several shards that split the players by hashmod of their address and
remote-write into VictoriaMetrics, where vmalert evaluates the fleet-wide
rules), Alertmanager and a webhook sink. Each player is a set of namespaces of
its own (mount, UTS, network, pid) whose eth0 is one end of a veth pair, the
other end on br0; player i has 10.213.x.y. Nothing outside the run's
namespaces gets an address or a route, and the run lives in one directory
under /tmp. Every process the run starts is in a process group it kills at
the end; the namespaces die with their processes.
"""

import ctypes
import errno
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import yaml

import faults

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import dmpfake  # noqa: E402
from dmpfake import namespace, player_files  # noqa: E402

PULLED_NET = "10.213"
PUSHED_NET = "10.214"
HUB_IP = "10.213.0.1"
PROMETHEUS_PORT = 9090  # shard k listens on 9090 + k
ALERTMANAGER_PORT = 9093
SINK_PORT = 9099
VM_PORT = 8428
VMALERT_PORT = 8880
NODE_EXPORTER_PORT = 9100
SCRAPE_INTERVAL = 10  # seconds, also the rules' evaluation interval
# The rule files rendered into the run's rules directory, by who loads them:
# every Prometheus the player rules, vmalert the fleet-wide ones; a single
# Prometheus without shards loads both, as deploy/README.md describes.
SHARD_RULES = ("dmp-agent-alerts.yml", "dmp-agent-recording.yml")
GLOBAL_RULES = "dmp-agent-global.yml"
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
    digest = hashlib.md5(f"{player_ip(index)}:{NODE_EXPORTER_PORT}".encode()).digest()
    return int.from_bytes(digest[8:], "big") % shards


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


class Fleet:
    def __init__(self, players, shards, agent, keep=False):
        self.n = players
        self.shards = shards
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix="dmp-fleet-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.rules_dir = os.path.join(self.dir, "rules")
        self.procs = []  # Popen, each the leader of its own process group
        self.prometheus = []  # Popen of each shard
        self.hub = None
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
        deadline = time.monotonic() + 5
        while os.readlink(f"/proc/{self.hub.pid}/ns/net") == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("the hub namespace did not come up")
            time.sleep(0.02)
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
        config = {
            "hostname": host, "ip": player_ip(index), "port": NODE_EXPORTER_PORT,
            "bin": "/mnt/bin", "kmsg": inside + "/kmsg", "outputs": 1,
            "version": "2.5.1", "designs": DESIGNS, "log_file": log_file,
            "deleted_designs": ["design-006", "design-007"], "stale_folder": "ftp-001",
            "scrape_interval": SCRAPE_INTERVAL,
        }
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump(config, f)
        return home, inside

    def start_player(self, index):
        home, inside = self.build_player(index)
        q = lambda s: "'" + s + "'"  # paths made here hold no quote
        mounts = [(self.dir, "/mnt"), (inside + "/kmsg", "/dev/kmsg")]
        p = self.spawn(namespace.command(os.path.join(home, "fs"), faults.hostname(index), [
            # Blocks until the orchestrator has put eth0 here and says so.
            f"read go <{q(inside + '/net-ready')}",
            f"ip addr add {player_ip(index)}/16 dev eth0",
            "ip link set eth0 up",
            f"exec /usr/bin/python3 /mnt/bin/player_sim.py {q(inside)}",
        ], mounts), log=f"players/{faults.hostname(index)}/start.log")
        self.players.append((index, p, home))

    def connect_players(self):
        """Moves one end of a veth pair into each player as eth0."""
        lines = []
        for index, p, home in self.players:
            child = namespace.first_child(p.pid)
            lines += [f"ip link add vp{index} type veth peer name eth0 netns {child}",
                      f"ip link set vp{index} master br0 up"]
        run(["sh", "-ec", "\n".join(lines)])  # in the hub, joined above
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
        return f"http://{HUB_IP}:{VM_PORT}"

    def vmalert_url(self):
        return f"http://{HUB_IP}:{VMALERT_PORT}"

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
            for i, p, h in self.players])
        ready = [self.start_sink(), self.start_alertmanager()]
        if self.sharded():
            ready.append(self.start_victoria_metrics())
        ready += [self.start_prometheus(shard) for shard in range(self.shards)]
        if self.sharded():
            ready.append(self.start_vmalert())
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
        self.spawn([
            "prometheus-alertmanager", f"--config.file={path}",
            f"--storage.path={self.dir}/alertmanager",
            f"--web.listen-address={HUB_IP}:{ALERTMANAGER_PORT}",
            "--cluster.listen-address=", "--log.level=warn"], log="alertmanager.log")
        return self.alertmanager_url() + "/-/ready"

    def start_victoria_metrics(self):
        self.spawn([
            "victoria-metrics", f"-storageDataPath={self.dir}/victoria-metrics",
            f"-httpListenAddr={HUB_IP}:{VM_PORT}", "-retentionPeriod=1d",
            "-search.latencyOffset=5s", "-loggerLevel=WARN"], log="victoria-metrics.log")
        return self.vm_url() + "/health"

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
            "global": {"scrape_interval": f"{SCRAPE_INTERVAL}s",
                       "evaluation_interval": f"{SCRAPE_INTERVAL}s",
                       "external_labels": {"shard": str(shard)} if self.sharded() else {}},
            "rule_files": [os.path.join(self.rules_dir, r) for r in rules],
            "alerting": {"alertmanagers": [{"static_configs": [
                {"targets": [f"{HUB_IP}:{ALERTMANAGER_PORT}"]}]}]},
            "scrape_configs": [
                {"job_name": "node", "file_sd_configs": [
                    {"files": [os.path.join(self.dir, "targets.json")]}],
                 "relabel_configs": keep},
                {"job_name": "prometheus", "static_configs": [
                    {"targets": [f"{HUB_IP}:{PROMETHEUS_PORT + shard}"]}]},
            ],
        }
        if self.sharded():
            config["remote_write"] = [{"url": self.vm_url() + "/api/v1/write"}]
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
        """The command line of deploy/README.md, evaluating every 10 s as the
        shards do."""
        vm = self.vm_url()
        self.spawn([
            "vmalert", f"-rule={os.path.join(self.rules_dir, GLOBAL_RULES)}",
            f"-datasource.url={vm}", "-datasource.lookback=1m",
            f"-remoteWrite.url={vm}", f"-remoteRead.url={vm}",
            f"-notifier.url={self.alertmanager_url()}",
            f"-evaluationInterval={SCRAPE_INTERVAL}s",
            f"-httpListenAddr={HUB_IP}:{VMALERT_PORT}", f"-external.url={self.vmalert_url()}",
            "-loggerLevel=WARN"], log="vmalert.log")
        return self.vmalert_url() + "/health"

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

    def get(self, url):
        with urllib.request.urlopen(url, timeout=30) as r:
            return r.read()

    def query(self, expr, shard=None, base=None):
        """An instant query's result list, from one shard, or from all of them
        merged."""
        bases = [base] if base else [self.prometheus_url(s) for s in (
            [shard] if shard is not None else range(self.shards))]
        out = []
        for b in bases:
            body = json.loads(self.get(b + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
            if body.get("status") != "success":
                raise ValueError(f"{expr}: {body}")
            out += body["data"]["result"]
        return out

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
