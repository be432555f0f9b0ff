"""The central servers of a run, as deploy/ ships them. Each server is an
object of its own: its name (of its log file, its configuration and its
data directory below the run's), where it answers, and the command line it
starts with: the one systemd would run from its unit (Debian's, or
deploy/central's) and its shipped /etc/default file, read by units.py, with
the paths moved below the run's directory, the example addresses replaced
by the run's, and the intervals the run's (CHANGES of each kind below).
Several servers of a kind are several objects: the Prometheus replicas of
each shard, the members of the Alertmanager cluster, the store hosts'
servers. Central picks the servers a fleet of a shape runs and starts them
in order.

Servers listen where deploy/ puts them: the Prometheus replicas and the
Alertmanagers each on an address of its own on the hub, the store hosts'
servers in the host's namespaces (VictoriaMetrics, the relay and the
vmalerts on its loopback, behind its vmauth), the front on the address
keepalived gives one of the two hosts.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys

import yaml

from fleet import HERE, REPO, notifications, units
from fleet.layout import (ALERTMANAGER_PORT, FRONT_IP, HUB_IP, PROMETHEUS_PORT, RELAY_PORT, SCRAPE_INTERVAL, SINK_PORT, VM_PORT, VMALERT_PORT,
                          VMALERT_PUSH_PORT, VMAUTH_PORT, alertmanager_ip, prometheus_ip, store_host)
from fleet.processes import run
from fleet.rules import CENTRAL_RULES, GLOBAL_RULES, PUSH_RULES, SHARD_RULES

DEBIAN_UNITS = "/lib/systemd/system"
CENTRAL = os.path.join(REPO, "deploy", "central")
ALERTING = os.path.join(REPO, "deploy", "alertmanager")
VMALERT_LOOKBACK = 60  # seconds, vmalert's -datasource.lookback in deploy/central
PUSH_EVALUATOR = "vmalert of the pushed players"
GLOBAL_EVALUATOR = "vmalert"
# The example addresses of deploy/: the Alertmanagers, the Prometheus
# replicas (a and b of shards 0 and 1), the store hosts and the front.
SHIPPED_ALERTMANAGERS = ("192.0.2.11", "192.0.2.12", "192.0.2.13")
SHIPPED_REPLICAS = ("192.0.2.31", "192.0.2.32", "192.0.2.33", "192.0.2.34")
SHIPPED_HOSTS = ("central-a.example", "central-b.example")
SHIPPED_FRONT = "central.example"
LOG_LEVEL = {"prometheus": "--log.level=warn", "alertmanager": "--log.level=warn",
             "victoria-metrics": "-loggerLevel=WARN"}


class Server:
    ready_path = "/health"  # answers once the server serves

    def __init__(self, name, url, address=None, host=None, loopback=False):
        self.name = name  # of its log, configuration and data directory
        self.url = url  # as this process reaches it
        self.address = address  # host:port, as the other servers reach it
        self.host = host  # the StoreHost it runs on, None for the hub
        self.loopback = loopback  # listens on its host's loopback alone
        self.evaluator = None  # for one that evaluates rules: its name in the alerts' check
        self.proc = None  # its Popen, once started
        self.post_procs = []  # and those of its ExecStartPost= commands
        self.service = None  # its units.Service, made at its first start

    @property
    def instance(self):
        """Its instance label where the Prometheus servers watch it."""
        return self.name

    @property
    def netns(self):
        """The network namespace this process reaches it from, None for the hub's."""
        return self.host.net if self.loopback else None

    def command(self, run_dir):
        """The units.Service it runs, with its environment; writes the
        server's files below run_dir."""
        raise NotImplementedError

    def start(self, processes, run_dir):
        """Starts the server as systemd would (ExecStartPost's commands
        beside it); returns the URL that answers once it is ready."""
        if self.service is None:
            self.service = self.command(run_dir)
        env = dict(self.service.env, PATH="/usr/bin:/bin")
        self.proc = processes.spawn(self.enter(self.service.start), env=env, log=self.name + ".log")
        self.post_procs = [processes.spawn(self.enter(post.argv), env=env, log=self.name + "-post.log")
                           for post in self.service.post]
        return self.url and self.url + self.ready_path

    def enter(self, argv):
        return self.host.enter(argv) if self.host else argv

    def kill(self):
        """SIGKILL, as the drills kill a server."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


def shipped_service(unit, defaults=None, changes=(), specifiers=None, dropins=(), extra=()):
    """The units.Service of unit (a path) with defaults ({EnvironmentFile
    path: the shipped file standing for it}), each word of its commands
    rewritten by changes [(pattern, replacement or None to drop the word)]
    and extra words after its ExecStart."""
    files = {}
    for path, shipped in (defaults or {}).items():
        with open(shipped) as f:
            files[path] = f.read()
    with open(unit) as f:
        text = f.read()
    texts = []
    for path in dropins:
        with open(path) as f:
            texts.append(f.read())
    service = units.service(text, files.get, specifiers or {}, texts)

    def rewrite(argv):
        return [*(w for w in (rewritten(word, changes) for word in argv) if w is not None)]

    return units.Service(service.env, [units.Command(rewrite(c.argv), c.may_fail) for c in service.pre],
                         rewrite(service.start) + list(extra),
                         [units.Command(rewrite(c.argv), c.may_fail) for c in service.post])


def rewritten(word, changes):
    for pattern, replacement in changes:
        if re.search(pattern, word):
            if replacement is None:
                return None
            word = re.sub(pattern, replacement, word)
    return word


def file_changed(source, target, changes):
    """Writes source's text to target with each (old, new) of changes
    replaced; returns target."""
    with open(source) as f:
        text = f.read()
    for old, new in changes:
        text = text.replace(old, new)
    with open(target, "w") as f:
        f.write(text)
    return target


class Sink(Server):
    """Alertmanager's webhook receiver (sink.py): every receiver of the
    shipped configuration posts to a path of its own, its name."""
    ready_path = "/"

    def __init__(self, name="sink", port=SINK_PORT):
        super().__init__(name, f"http://{HUB_IP}:{port}", f"{HUB_IP}:{port}")

    def command(self, run_dir):
        return units.Service({}, [], [sys.executable, os.path.join(HERE, "sink.py"), HUB_IP,
                                      self.address.split(":")[1], notifications.sink_file(run_dir)], [])


def alertmanager_config(shipped, receiver_url):
    """The shipped configuration (its text) with every receiver a webhook
    at receiver_url/NAME, resolutions sent as the receiver sends them."""
    config = yaml.safe_load(shipped)

    def resolved(receiver):
        sent = [c.get("send_resolved", kind != "email_configs") for kind, configs in receiver.items()
                if kind.endswith("_configs") for c in configs]
        return all(sent)

    config["receivers"] = [{"name": r["name"], "webhook_configs": [
        {"url": f"{receiver_url}/{r['name']}", "send_resolved": resolved(r)}]}
        for r in config["receivers"]]
    return config


class Alertmanager(Server):
    """Member k of members, with deploy/alertmanager's configuration, its
    receivers the sink, and the flags of prometheus-alertmanager.default
    written for that member (its own address first, the others as peers);
    a member alone has no cluster."""
    ready_path = "/-/ready"

    def __init__(self, k, members, receiver):
        address = alertmanager_ip(k)
        super().__init__(f"alertmanager-{k + 1}", f"http://{address}:{ALERTMANAGER_PORT}",
                         f"{address}:{ALERTMANAGER_PORT}")
        self.k, self.members = k, members
        self.receiver = receiver

    def command(self, run_dir):
        with open(os.path.join(ALERTING, "alertmanager.yml")) as f:
            config = write_config(run_dir, f"{self.name}.yml",
                                  alertmanager_config(f.read(), self.receiver.url))
        own = alertmanager_ip(self.k)
        others = [alertmanager_ip(k) for k in range(self.members) if k != self.k]
        changes = [(r"^--config\.file=.*", f"--config.file={config}"),
                   (r"^--storage\.path=.*", f"--storage.path={run_dir}/{self.name}")]
        if self.members == 1:
            changes += [(r"^--cluster\.peer=", None), (r"^--cluster\.(advertise-address|peer-timeout)=", None),
                        (r"^--cluster\.listen-address=.*", "--cluster.listen-address=")]
        changes += [(re.escape(shipped), address) for shipped, address
                    in zip(SHIPPED_ALERTMANAGERS, [own, *others])]
        return shipped_service(os.path.join(DEBIAN_UNITS, "prometheus-alertmanager.service"),
                               {"/etc/default/prometheus-alertmanager":
                                os.path.join(ALERTING, "prometheus-alertmanager.default")},
                               changes, extra=[LOG_LEVEL["alertmanager"]])

    def central_target(self):
        return self.address, {"instance": self.name, "server": "alertmanager", "service": "alertmanager"}


class StoreHost:
    """Store host k of deploy/central (central-a, central-b): a network host
    of its own, and its servers."""

    def __init__(self, k, hosts):
        self.k = k
        self.name, self.address = store_host(k)
        self.peer = store_host(1 - k) if hosts == 2 else None  # (name, address)
        self.net_host = None  # the network.Host, once started

    def start(self, network):
        self.net_host = network.start_host(self.name, self.address)

    def enter(self, argv):
        return self.net_host.enter(argv)

    @property
    def net(self):
        return self.net_host.net

    def dir(self, run_dir):
        path = os.path.join(run_dir, self.name)
        os.makedirs(path, exist_ok=True)
        return path

    def vmauth_url(self):
        return f"https://{self.address}:{VMAUTH_PORT}"


class OnStoreHost(Server):
    """A server of a store host; kind: its part of the name and of the
    instance label (central-a:vmauth)."""

    def __init__(self, host, kind, url, address=None, loopback=True):
        super().__init__(f"{host.name}-{kind}", url, address, host, loopback)
        self.kind = kind

    @property
    def instance(self):
        return f"{self.host.name}:{self.kind}"


class VictoriaMetrics(OnStoreHost):
    """Debian's unit with deploy/central's victoria-metrics.default and, with
    a second store host, the catch-up after each start
    (victoria-metrics-catch-up.conf), which copies from the other host."""
    def __init__(self, host, creds, interval):
        super().__init__(host, "victoria-metrics", f"http://127.0.0.1:{VM_PORT}/victoria-metrics")
        self.creds, self.interval = creds, interval

    def command(self, run_dir):
        directory = self.host.dir(run_dir)
        changes = [(r"^-storageDataPath=.*", f"-storageDataPath={directory}/victoria-metrics"),
                   (r"^-(dedup\.minScrapeInterval|selfScrapeInterval)=.*", rf"-\1={self.interval}s")]
        dropins = []
        if self.host.peer:
            dropins = [os.path.join(CENTRAL, "victoria-metrics-catch-up.conf")]
            script = file_changed(os.path.join(CENTRAL, "store-catch-up.sh"),
                                  os.path.join(directory, "store-catch-up.sh"), relay_files(self.creds))
            os.chmod(script, 0o755)
            changes += [(r"^/usr/local/bin/dmp-store-catch-up$", script),
                        (re.escape(SHIPPED_HOSTS[1]), self.host.peer[1])]
        # Queries see samples 5 s after they arrive rather than 30 s: the
        # run's checks wait for them.
        return shipped_service(os.path.join(DEBIAN_UNITS, "victoria-metrics.service"),
                               {"/etc/default/victoria-metrics": os.path.join(CENTRAL, "victoria-metrics.default")},
                               changes, dropins=dropins,
                               extra=["-search.latencyOffset=5s", LOG_LEVEL["victoria-metrics"]])

    def central_target(self):
        return self.host.vmauth_url(), {"__metrics_path__": "/victoria-metrics/metrics",
                                        "server": "victoria-metrics", "service": "store"}


def relay_files(creds):
    """The store host's files towards the other host, as deploy/README.md
    installs them, and where the run has them."""
    return [("/etc/vmagent-relay/ca.crt", creds.ca),
            ("/etc/vmagent-relay/relay-password", creds.password_file("relay"))]


class VmAuth(OnStoreHost):
    """deploy/central/vmauth.service and vmauth.yml, with the host's
    certificate, on the host's address (and the front's, while it holds
    it)."""

    def __init__(self, host, creds):
        super().__init__(host, "vmauth", host.vmauth_url(), f"{host.address}:{VMAUTH_PORT}", loopback=False)
        self.creds = creds

    def command(self, run_dir):
        etc = os.path.join(self.host.dir(run_dir), "vmauth")
        os.makedirs(etc)
        shutil.copy2(os.path.join(CENTRAL, "vmauth.yml"), etc)
        shutil.copy2(self.creds.cert(self.host.name), os.path.join(etc, "central.crt"))
        shutil.copy2(self.creds.key(self.host.name), os.path.join(etc, "central.key"))
        with open(os.path.join(etc, "passwords"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in self.creds.vmauth_environment().items())
        paths = {"/etc/vmauth": etc}
        with open(os.path.join(CENTRAL, "vmauth.service")) as f:
            service = units.service(f.read(), lambda path: units.read(path, paths), {"%d": etc})
        return service._replace(start=units.relocate(service.start, paths))

    def central_target(self):
        return self.host.vmauth_url(), {"server": "vmauth", "service": "front"}


class Relay(OnStoreHost):
    """deploy/central's vmagent-relay.service and .default (central-a's:
    central-b's names the other host); with one store host, the other
    host's URL and its flags left out."""
    def __init__(self, host, creds):
        super().__init__(host, "relay", f"http://127.0.0.1:{RELAY_PORT}/relay")
        self.creds = creds

    def command(self, run_dir):
        changes = [(r"^-remoteWrite\.tmpDataPath=.*",
                    f"-remoteWrite.tmpDataPath={self.host.dir(run_dir)}/relay")]
        changes += [(re.escape(old), new) for old, new in relay_files(self.creds)]
        if self.host.peer:
            changes.append((re.escape(SHIPPED_HOSTS[1]), self.host.peer[1]))
        else:
            changes.append((r"^-remoteWrite\.(url=https|tlsCAFile=/|basicAuth\.username=relay|"
                            r"basicAuth\.passwordFile=/)", None))
        return shipped_service(os.path.join(CENTRAL, "vmagent-relay.service"),
                               {"/etc/default/vmagent-relay": os.path.join(CENTRAL, "vmagent-relay.default")},
                               changes)

    def central_target(self):
        return self.host.vmauth_url(), {"__metrics_path__": "/relay/metrics",
                                        "server": "vmagent", "service": "relay"}


class VmAlert(OnStoreHost):
    """vmalert@global or vmalert@push (deploy/central/vmalert@.service and
    vmalert-KIND.default): reads and writes the store through the front as
    its own user, looks VMALERT_LOOKBACK back, notifies every Alertmanager,
    evaluates every interval seconds; its generatorURL begins with
    http://HOST:PORT, its host's name."""

    def __init__(self, host, kind, rules, front, creds, alertmanagers, interval, evaluator):
        port = VMALERT_PORT if kind == "global" else VMALERT_PUSH_PORT
        super().__init__(host, f"vmalert-{kind}", f"http://127.0.0.1:{port}/vmalert-{kind}")
        self.evaluator = evaluator
        self.generator = f"http://{host.name}:{port}"
        self.rules_of, self.rules = kind, rules  # "global" or "push", and the rule files
        self.front, self.creds = front, creds
        self.alertmanagers = alertmanagers
        self.interval = interval

    def command(self, run_dir):
        rules = {os.path.basename(r): r for r in self.rules}
        changes = [(rf"^-rule=/etc/vmalert/{self.rules_of}/(.+)$", lambda m: f"-rule={rules[m.group(1)]}"),
                   (re.escape(SHIPPED_FRONT), self.front),
                   (re.escape("/etc/vmalert/ca.crt"), self.creds.ca),
                   (re.escape(f"/etc/vmalert/vmalert-{self.rules_of}-password"),
                    self.creds.password_file(f"vmalert-{self.rules_of}")),
                   (r"^-evaluationInterval=.*", f"-evaluationInterval={self.interval}s")]
        notifiers = [a.address.split(":")[0] for a in self.alertmanagers]
        changes += [(rf"^-notifier\.url=http://{re.escape(shipped)}:.*", None if k >= len(notifiers)
                     else f"-notifier.url=http://{notifiers[k]}:{ALERTMANAGER_PORT}")
                    for k, shipped in enumerate(SHIPPED_ALERTMANAGERS)]
        return shipped_service(os.path.join(CENTRAL, "vmalert@.service"),
                               {f"/etc/default/vmalert-{self.rules_of}": os.path.join(CENTRAL, f"vmalert-{self.rules_of}.default")},
                               changes, {"%i": self.rules_of})

    def central_target(self):
        return self.host.vmauth_url(), {"__metrics_path__": f"/vmalert-{self.rules_of}/metrics",
                                        "server": "vmalert", "service": f"vmalert-{self.rules_of}"}


class Keepalived(OnStoreHost):
    """Debian's keepalived unit with deploy/central's keepalived.conf and
    front-check.sh (central-a's: central-b's swaps the two hosts), its pid
    files below the run's directory; it serves no HTTP."""

    def __init__(self, host):
        super().__init__(host, "keepalived", None, loopback=False)

    def command(self, run_dir):
        directory = os.path.join(self.host.dir(run_dir), "keepalived")
        os.makedirs(directory)
        check = file_changed(os.path.join(CENTRAL, "front-check.sh"),
                             os.path.join(directory, "dmp-front-check.sh"), [])
        os.chmod(check, 0o755)  # the check runs as nobody
        own, peer = self.host.address, self.host.peer[1]
        config = file_changed(os.path.join(CENTRAL, "keepalived.conf"),
                              os.path.join(directory, "keepalived.conf"),
                              [("/etc/keepalived/dmp-front-check.sh", check),
                               ("192.0.2.10/24", f"{FRONT_IP}/16"),
                               ("192.0.2.1\n", f"{own}\n"), ("192.0.2.2\n", f"{peer}\n")])
        defaults = os.path.join(directory, "keepalived.default")
        with open(defaults, "w") as f:
            f.write(f'DAEMON_ARGS="--use-file={config} --pid={directory}/keepalived.pid '
                    f'--vrrp_pid={directory}/vrrp.pid --checkers_pid={directory}/checkers.pid '
                    f'--log-console --no-syslog"\n')
        return shipped_service(os.path.join(DEBIAN_UNITS, "keepalived.service"),
                               {"/etc/default/keepalived": defaults})


class Prometheus(Server):
    """Replica r (0 for "a", 1 for "b"; None without replicas) of shard s,
    with Debian's unit, deploy/central's prometheus.default and
    prometheus.yml, written for the run's shape (prometheus_config)."""
    ready_path = "/-/ready"

    def __init__(self, shard, replica, config):
        replica_name = "" if replica is None else "-" + "ab"[replica]
        address = prometheus_ip(shard, replica or 0)
        super().__init__(f"prometheus-{shard}{replica_name}", f"http://{address}:{PROMETHEUS_PORT}",
                         f"{address}:{PROMETHEUS_PORT}")
        self.evaluator = f"Prometheus shard {shard}"
        self.shard, self.replica = shard, replica
        self.config = config  # (this Prometheus) -> its prometheus.yml as data

    def command(self, run_dir):
        path = write_config(run_dir, f"{self.name}.yml", self.config(self))
        run(["promtool", "check", "config", path], stdout=subprocess.DEVNULL)
        return shipped_service(os.path.join(DEBIAN_UNITS, "prometheus.service"),
                               {"/etc/default/prometheus": os.path.join(CENTRAL, "prometheus.default")},
                               [(r"^--config\.file=.*", f"--config.file={path}"),
                                (r"^--storage\.tsdb\.path=.*", f"--storage.tsdb.path={run_dir}/{self.name}"),
                                (re.escape(SHIPPED_REPLICAS[0]), self.address.split(":")[0])],
                               extra=[LOG_LEVEL["prometheus"]])

    def central_target(self):
        return self.address, {"instance": self.name, "server": "prometheus",
                              "service": f"prometheus-{self.shard}"}


class Central:
    """The servers of a fleet of its shape, in the order they start. Without
    shards: the sink, one Alertmanager and one Prometheus, which loads the
    fleet-wide rules. With shards, deploy/central's layout: replicas=2 gives
    each shard a pair of Prometheus replicas, three Alertmanagers in a
    cluster and two store hosts (VictoriaMetrics, vmauth, the relay,
    keepalived, vmalert for the fleet-wide rules and, with pushed players,
    vmalert for theirs, evaluating every SCRAPE_INTERVAL as the shards do);
    replicas=1 one of each, on one store host whose address is the front."""

    def __init__(self, run_dir, rules_dir, creds, shards, pushed, simulated, interval, global_interval,
                 replicas=2):
        self.run_dir = run_dir
        self.rules_dir = rules_dir
        self.creds = creds
        self.shards, self.pushed, self.simulated = shards, pushed, simulated
        self.interval = interval
        sharded = shards > 1
        self.replicas = replicas if sharded else 1
        rules = lambda names: [os.path.join(rules_dir, r) for r in names]  # noqa: E731
        self.sink = Sink()
        self.alertmanagers = [Alertmanager(k, 3 if self.replicas == 2 else 1, self.sink)
                              for k in range(3 if self.replicas == 2 else 1)]
        self.hosts = [StoreHost(k, self.replicas) for k in range(self.replicas)] if sharded else []
        self.front = (FRONT_IP if self.replicas == 2 else self.hosts[0].address) if sharded else None
        self.stores = [VictoriaMetrics(h, creds, interval) for h in self.hosts]
        self.vmauths = [VmAuth(h, creds) for h in self.hosts]
        self.relays = [Relay(h, creds) for h in self.hosts]
        self.keepalived = [Keepalived(h) for h in self.hosts] if self.replicas == 2 else []
        self.prometheus_rules = rules(SHARD_RULES + (CENTRAL_RULES,) + (() if sharded else (GLOBAL_RULES,)))
        self.prometheus = [Prometheus(s, r, self.prometheus_config)
                           for s in range(shards) for r in ([0, 1] if self.replicas == 2 else [None])]
        self.vmalerts = [VmAlert(h, "global", rules((GLOBAL_RULES,)), self.front, creds, self.alertmanagers,
                                 global_interval, GLOBAL_EVALUATOR) for h in self.hosts]
        self.vmalerts_push = [VmAlert(h, "push", rules(SHARD_RULES + (PUSH_RULES,)), self.front, creds,
                                      self.alertmanagers, SCRAPE_INTERVAL, PUSH_EVALUATOR)
                              for h in self.hosts] if pushed else []

    def servers(self):
        return [self.sink, *self.alertmanagers, *self.stores, *self.vmauths, *self.relays, *self.keepalived,
                *self.prometheus, *self.vmalerts, *self.vmalerts_push]

    def front_holder(self):
        """The store host that holds the front's address now."""
        for host in self.hosts:
            shown = subprocess.run(host.enter(["ip", "-br", "addr", "show", "eth0"]), check=True,
                                   capture_output=True, text=True).stdout
            if f" {FRONT_IP}/" in shown:
                return host
        raise RuntimeError("no store host holds the front's address")

    def front_url(self):
        return f"https://{self.front}:{VMAUTH_PORT}" if self.front else None

    def targets_file(self, shard):
        return os.path.join(self.run_dir, f"targets-{shard}.json")

    def start(self, processes, network, client, targets):
        """Starts every server, shard s scraping the file_sd entries
        targets[s], and waits until each answers, the front too."""
        for shard in range(self.shards):
            write_config(self.run_dir, os.path.basename(self.targets_file(shard)), targets.get(shard, []))
        for address in [a.address.split(":")[0] for a in self.alertmanagers] + \
                [p.address.split(":")[0] for p in self.prometheus]:
            network.add_hub_address(address)
        for host in self.hosts:
            host.start(network)
        # The front answers once keepalived has given its address to a host
        # whose store, vmauth and relay answer; the vmalerts need it.
        for group, front in (([self.sink, *self.alertmanagers], False),
                             ([*self.stores, *self.vmauths, *self.relays, *self.keepalived], bool(self.hosts)),
                             (self.prometheus, False), ([*self.vmalerts, *self.vmalerts_push], False)):
            ready = [(s, s.start(processes, self.run_dir)) for s in group]
            for server, url in ready:
                if url:
                    client.wait_http(url, netns=server.netns)
            if front:
                client.wait_http(self.front_url() + "/health")

    def evaluators(self):
        """{URL: name} of every server that evaluates rules: the URL is the
        start of the generatorURL of the alerts it sends. The replicas of a
        pair are one evaluator."""
        out = {}
        for s in self.servers():
            if s.evaluator:
                out[getattr(s, "generator", s.url)] = s.evaluator
        return out

    def view_delay(self):
        """Seconds by which the vmalerts see the fleet late: their look-back
        and two evaluations."""
        return (VMALERT_LOOKBACK + 2 * SCRAPE_INTERVAL) if self.hosts else 0

    # prometheus.yml -----------------------------------------------------
    def central_targets(self):
        """The static_configs of the central jobs of deploy/central/prometheus.yml
        for the run's servers: {job: [{targets, labels}]}, labelled as the
        shipped file labels them."""
        plain = [*self.prometheus, *self.alertmanagers]
        behind_vmauth = [s for kind in (self.vmauths, self.stores, self.relays, self.vmalerts, self.vmalerts_push)
                         for s in kind]
        behind_vmauth.sort(key=lambda s: ("vmauth victoria-metrics relay vmalert-global vmalert-push"
                                          .split().index(s.kind), s.host.k))
        out = {"dmp-central": [], "dmp-central-vmauth": []}
        for server in plain:
            address, labels = server.central_target()
            out["dmp-central"].append({"targets": [address], "labels": labels})
        for server in behind_vmauth:
            url, labels = server.central_target()
            labels = dict(labels, instance=server.instance, host=server.host.name)
            out["dmp-central-vmauth"].append({"targets": [url.split("//")[1]], "labels": labels})
        return out

    def prometheus_config(self, prometheus):
        """deploy/central/prometheus.yml for one Prometheus of the run: its
        shard's and replica's labels, the run's intervals, rules,
        Alertmanagers, store hosts, players and central servers, the run's
        credentials; without shards, no remote write and no store."""
        with open(os.path.join(CENTRAL, "prometheus.yml")) as f:
            # Through JSON: the file's YAML anchors become separate copies.
            config = json.loads(json.dumps(yaml.safe_load(f)))
        config["global"].update(scrape_interval=f"{self.interval}s", evaluation_interval=f"{self.interval}s")
        labels = {}
        if self.shards > 1:
            labels["shard"] = str(prometheus.shard)
        if prometheus.replica is not None:
            labels["replica"] = "ab"[prometheus.replica]
        config["global"]["external_labels"] = labels
        config["rule_files"] = self.prometheus_rules
        config["alerting"]["alertmanagers"] = [{"static_configs": [
            {"targets": [a.address for a in self.alertmanagers]}]}]
        writes = config.pop("remote_write")
        if self.hosts:
            config["remote_write"] = [dict(write, url=host.vmauth_url() + "/api/v1/write")
                                      for write, host in zip(writes, self.hosts)]
        jobs = {job["job_name"]: job for job in config["scrape_configs"]}
        node = jobs["node"]
        node["file_sd_configs"] = [{"files": [self.targets_file(prometheus.shard)]}]
        if not self.simulated:
            for key in ("scheme", "tls_config", "basic_auth"):
                node.pop(key)
        for job, static in self.central_targets().items():
            jobs[job]["static_configs"] = static
        if not self.hosts:
            config["scrape_configs"].remove(jobs["dmp-central-vmauth"])
        return relocated(config, {
            "/etc/prometheus/dmp/ca.crt": self.creds.ca,
            **{f"/etc/prometheus/dmp/{name}-password": self.creds.password_file(name)
               for name in ("node-exporter", "shard", "monitor")}})


def relocated(data, paths):
    """data (lists, mappings, strings) with every string that is a key of
    paths replaced by its value."""
    if isinstance(data, dict):
        return {k: relocated(v, paths) for k, v in data.items()}
    if isinstance(data, list):
        return [relocated(v, paths) for v in data]
    return paths.get(data, data) if isinstance(data, str) else data


def write_config(run_dir, name, data):
    """JSON is YAML: every configuration here is written as JSON."""
    path = os.path.join(run_dir, name)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    return path
