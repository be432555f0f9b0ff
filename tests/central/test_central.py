#!/usr/bin/env python3
"""The central servers of deploy/central as shipped, run on two store hosts
and a shard's pair of Prometheus replicas, inside a network namespace whose
loopback stands for the central servers' network: central-a is 127.0.0.1,
central-b 127.0.0.2, the player 127.0.0.3, the replicas 127.0.0.21 and .22,
Alertmanager 127.0.0.11.

Each server runs with the flags of its shipped /etc/default file (or unit)
and configuration, its files and host names moved into the test's directory
and addresses; the scrape and the store's deduplication every second
instead of every 30 s, so that a test takes seconds. Certificates and
passwords come from deploy/make-credentials.sh.

It shows: a pushed sample reaches both stores once, marked as pushed; so do
vmalert's results; a store killed outright catches up on everything, what
it held unsaved too (its catch-up after the start, store-catch-up.sh), while
the other misses nothing; the monitor user reads the pages behind vmauth,
and keepalived's check fails when a server of the host does; the replicas
of a shard store one series and send one alert.
"""

import base64
import json
import os
import pathlib
import re
import shlex
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

import netns

ROOT = pathlib.Path(__file__).resolve().parents[2]
CENTRAL = ROOT / "deploy" / "central"
RULES = ROOT / "deploy" / "prometheus"

HOSTS = {"central-a": "127.0.0.1", "central-b": "127.0.0.2"}
PEER = {"central-a": "central-b", "central-b": "central-a"}
PLAYER = ("127.0.0.3", 9100)
REPLICAS = {"a": "127.0.0.21", "b": "127.0.0.22"}
ALERTMANAGER = "127.0.0.11:9093"
USERS = ("player", "shard", "relay", "vmalert-global", "vmalert-push", "reader", "monitor")
INTERVAL = "1s"


def default_args(name):
    """The words of ARGS in deploy/central/NAME.default."""
    text = (CENTRAL / f"{name}.default").read_text()
    return shlex.split(re.search(r'^ARGS="(.*)"$', text, re.M).group(1))


def replaced(words, changes):
    """words with every (pattern, replacement) of changes applied in turn."""
    out = []
    for word in words:
        for pattern, replacement in changes:
            word = re.sub(pattern, replacement, word)
        out.append(word)
    return out


class Credentials:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        tool = str(ROOT / "deploy" / "make-credentials.sh")
        subprocess.run(["sh", tool, "ca", str(self.dir)], check=True)
        for name, address in [*HOSTS.items(), ("player-1", PLAYER[0])]:
            subprocess.run(["sh", tool, "server", str(self.dir), f"{name}.example", address],
                           check=True)
        for user in (*USERS, "node-exporter"):
            subprocess.run(["sh", tool, "password", str(self.password_file(user))], check=True)
        self.ca = self.dir / "ca.crt"

    def password_file(self, user):
        return self.dir / f"{user}-password"

    def password(self, user):
        return self.password_file(user).read_text().strip()

    def cert(self, name):
        return self.dir / f"{name}.example.crt", self.dir / f"{name}.example.key"


class Servers:
    """The processes of the run, by name; each logs to a file of its own."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.procs = {}

    def start(self, name, argv, env=None):
        with open(self.dir / f"{name}.log", "ab") as log:
            self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=log,
                                                env={**os.environ, **(env or {})})

    def kill(self, name):
        proc = self.procs.pop(name)
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)

    def stop_all(self):
        """Prometheus waits up to a minute for a store it cannot reach when
        asked to stop: what is still running after 10 s is killed."""
        for proc in self.procs.values():
            proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(30)

    def log(self, name):
        return (self.dir / f"{name}.log").read_text(errors="replace")


class FakeNodeExporter(BaseHTTPRequestHandler):
    """A player's node_exporter over TLS: an up-to-date page of two series."""

    def do_GET(self):
        body = (f"dmp_configured_outputs 1\nnode_time_seconds {time.time()}\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Central(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls.tmp.name)
        cls.creds = Credentials(cls.dir / "credentials")
        cls.servers = Servers(cls.dir)
        cls.tls = ssl.create_default_context(cafile=str(cls.creds.ca))
        try:
            cls.start_player()
            for host in HOSTS:
                cls.start_store(host)
                cls.start_vmauth(host)
                cls.start_relay(host)
            for host in HOSTS:
                cls.wait(f"http://{HOSTS[host]}:8428/victoria-metrics/health")
                cls.wait(f"https://{HOSTS[host]}:8427/health")
                cls.wait(f"http://{HOSTS[host]}:8429/relay/health")
            cls.start_pushing_player()
            cls.start_vmalert("global")
            cls.start_vmalert("push")
            cls.start_alertmanager()
            for replica in REPLICAS:
                cls.start_prometheus(replica)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop_all()
        cls.player.shutdown()
        cls.tmp.cleanup()

    # The servers, each as its shipped files set it up.

    @classmethod
    def start_player(cls):
        cls.player = ThreadingHTTPServer(PLAYER, FakeNodeExporter)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*map(str, cls.creds.cert("player-1")))
        cls.player.socket = context.wrap_socket(cls.player.socket, server_side=True)
        threading.Thread(target=cls.player.serve_forever, daemon=True).start()

    @classmethod
    def start_store(cls, host, name=None):
        args = replaced(default_args("victoria-metrics"), [
            (r"^-storageDataPath=.*", f"-storageDataPath={cls.dir}/{host}-victoria-metrics"),
            (r"127\.0\.0\.1", HOSTS[host]),
            (r"^-(dedup\.minScrapeInterval|selfScrapeInterval)=.*", rf"-\1={INTERVAL}")])
        cls.servers.start(name or f"{host}-victoria-metrics", ["victoria-metrics", *args])

    @classmethod
    def catch_up(cls, host):
        """store-catch-up.sh on host's loopback address, as the drop-in runs it
        after the store's start, from the other host; its output."""
        script = (CENTRAL / "store-catch-up.sh").read_text()
        for old, new in (("127.0.0.1", HOSTS[host]), ("/etc/vmagent-relay/ca.crt", str(cls.creds.ca)),
                         ("/etc/vmagent-relay/relay-password", str(cls.creds.password_file("relay")))):
            script = script.replace(old, new)
        dropin = (CENTRAL / "victoria-metrics-catch-up.conf").read_text()
        peer = re.search(r"^ExecStartPost=-\S+ (\S+)$", dropin, re.M).group(1)
        return subprocess.run(["sh", "-c", script, "store-catch-up",
                               peer.replace("central-b.example", HOSTS[PEER[host]])],
                              capture_output=True, text=True, check=True).stdout

    @classmethod
    def start_vmauth(cls, host):
        """vmauth.yml on this host's loopback address, with the flags of
        vmauth.service but for the address it listens on."""
        config = cls.dir / f"{host}-vmauth.yml"
        config.write_text((CENTRAL / "vmauth.yml").read_text().replace("127.0.0.1", HOSTS[host]))
        unit = (CENTRAL / "vmauth.service").read_text().replace("\\\n", " ")
        flags = shlex.split(re.search(r"^ExecStart=(.*)$", unit, re.M).group(1))
        cert, key = cls.creds.cert(host)
        flags = replaced(flags[1:], [(r"^-auth\.config=.*", f"-auth.config={config}"),
                                     (r"^-httpListenAddr=.*", f"-httpListenAddr={HOSTS[host]}:8427"),
                                     (r"^-tlsCertFile=.*", f"-tlsCertFile={cert}"),
                                     (r"^-tlsKeyFile=.*", f"-tlsKeyFile={key}")])
        env = {f"{user.upper().replace('-', '_')}_PASSWORD": cls.creds.password(user)
               for user in USERS}
        cls.servers.start(f"{host}-vmauth", ["vmauth", *flags], env)

    @classmethod
    def start_relay(cls, host):
        """The shipped ARGS are central-a's: central-b's name the other host."""
        args = replaced(default_args("vmagent-relay"), [
            (r"^-remoteWrite\.tmpDataPath=.*", f"-remoteWrite.tmpDataPath={cls.dir}/{host}-relay"),
            (r"127\.0\.0\.1", HOSTS[host]),
            (r"central-b\.example", HOSTS[PEER[host]]),
            (r"/etc/vmagent-relay/ca\.crt", str(cls.creds.ca)),
            (r"/etc/vmagent-relay/relay-password", str(cls.creds.password_file("relay")))])
        cls.servers.start(f"{host}-relay", ["vmagent", *args])

    @classmethod
    def start_pushing_player(cls):
        """The player's vmagent, pushing through the front (central-a here)."""
        config = cls.dir / "push-scrape.yml"
        config.write_text(yaml.safe_dump({"scrape_configs": [{
            "job_name": "node", "scrape_interval": INTERVAL, "scheme": "https",
            "tls_config": {"ca_file": str(cls.creds.ca)},
            "static_configs": [{"targets": [f"{PLAYER[0]}:{PLAYER[1]}"],
                                "labels": {"instance": "player-1:9100", "site": "mall-a"}}]}]}))
        cls.servers.start("player-vmagent", [
            "vmagent", f"-promscrape.config={config}", "-httpListenAddr=",
            f"-remoteWrite.url=https://{HOSTS['central-a']}:8427/api/v1/write",
            f"-remoteWrite.tlsCAFile={cls.creds.ca}", "-remoteWrite.basicAuth.username=player",
            f"-remoteWrite.basicAuth.passwordFile={cls.creds.password_file('player')}",
            f"-remoteWrite.tmpDataPath={cls.dir}/player-vmagent", "-loggerLevel=WARN"])

    @classmethod
    def start_vmalert(cls, kind):
        """vmalert@global or vmalert@push on central-a, its rules copied
        where its -rule flags find them."""
        rules = cls.dir / f"vmalert-{kind}"
        rules.mkdir()
        for flag in default_args(f"vmalert-{kind}"):
            if flag.startswith("-rule="):
                name = pathlib.Path(flag).name
                (rules / name).write_text((RULES / name).read_text())
        args = replaced(default_args(f"vmalert-{kind}"), [
            (f"/etc/vmalert/{kind}/", f"{rules}/"),
            (r"central\.example", HOSTS["central-a"]),
            (r"/etc/vmalert/ca\.crt", str(cls.creds.ca)),
            (f"/etc/vmalert/vmalert-{kind}-password",
             str(cls.creds.password_file(f"vmalert-{kind}"))),
            (r"^-notifier\.url=http://192\.0\.2\.11:9093", f"-notifier.url=http://{ALERTMANAGER}"),
            (r"^-evaluationInterval=.*", f"-evaluationInterval={INTERVAL}")])
        cls.servers.start(f"vmalert-{kind}", ["vmalert", *args])

    @classmethod
    def start_alertmanager(cls):
        config = cls.dir / "alertmanager.yml"
        config.write_text(yaml.safe_dump({"route": {"receiver": "none"},
                                          "receivers": [{"name": "none"}]}))
        cls.servers.start("alertmanager", [
            "prometheus-alertmanager", f"--config.file={config}",
            f"--storage.path={cls.dir}/alertmanager", f"--web.listen-address={ALERTMANAGER}",
            "--cluster.listen-address="])
        cls.wait(f"http://{ALERTMANAGER}/-/ready")

    @classmethod
    def start_prometheus(cls, replica):
        """prometheus.yml is replica a's: b's differs by its replica label."""
        directory = cls.dir / f"prometheus-{replica}"
        (directory / "rules").mkdir(parents=True)
        for name in ("dmp-agent-alerts.yml", "dmp-agent-recording.yml", "dmp-agent-central.yml"):
            (directory / "rules" / name).write_text((RULES / name).read_text())
        (directory / "players.json").write_text(json.dumps([{
            "targets": [f"{PLAYER[0]}:{PLAYER[1]}"],
            "labels": {"instance": "player-1:9100", "site": "mall-b"}}]))
        text = (CENTRAL / "prometheus.yml").read_text()
        for old, new in [("/etc/prometheus/rules/", f"{directory}/rules/"),
                         ("/etc/prometheus/dmp/ca.crt", str(cls.creds.ca)),
                         ("/etc/prometheus/dmp/players.json", f"{directory}/players.json"),
                         ("/etc/prometheus/dmp/shard-password",
                          str(cls.creds.password_file("shard"))),
                         ("/etc/prometheus/dmp/monitor-password",
                          str(cls.creds.password_file("monitor"))),
                         ("/etc/prometheus/dmp/node-exporter-password",
                          str(cls.creds.password_file("node-exporter"))),
                         ("central-a.example", HOSTS["central-a"]),
                         ("central-b.example", HOSTS["central-b"]),
                         ("192.0.2.11:9093", ALERTMANAGER),
                         ("192.0.2.31", REPLICAS["a"]), ("192.0.2.32", REPLICAS["b"]),
                         ("replica: a", f"replica: {replica}"),
                         ("scrape_interval: 30s", f"scrape_interval: {INTERVAL}"),
                         ("evaluation_interval: 30s", f"evaluation_interval: {INTERVAL}")]:
            text = text.replace(old, new)
        config = directory / "prometheus.yml"
        config.write_text(text)
        args = replaced(default_args("prometheus"), [
            (r"^--config\.file=.*", f"--config.file={config}"),
            (r"^--storage\.tsdb\.path=.*", f"--storage.tsdb.path={directory}/data"),
            (r"192\.0\.2\.31", REPLICAS[replica])])
        cls.servers.start(f"prometheus-{replica}", ["prometheus", *args, "--log.level=warn"])
        cls.wait(f"http://{REPLICAS[replica]}:9090/-/ready")

    # Talking to them.

    @classmethod
    def request(cls, url, user=None, data=None):
        headers = {}
        if user:
            token = base64.b64encode(f"{user}:{cls.creds.password(user)}".encode()).decode()
            headers["Authorization"] = "Basic " + token
        request = urllib.request.Request(url, data=data, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10, context=cls.tls) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    @classmethod
    def wait(cls, url, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if cls.request(url)[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"{url} did not answer")
            time.sleep(0.2)

    def wait_until(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting until {what}")
            time.sleep(0.5)

    def samples(self, host, selector):
        """{labels: [timestamps]} of the raw samples a store holds."""
        base = f"http://{HOSTS[host]}:8428/victoria-metrics"
        self.request(base + "/internal/force_flush")
        _, text = self.request(base + "/api/v1/export?" + urllib.parse.urlencode(
            {"match[]": selector}))
        out = {}
        for line in text.splitlines():
            row = json.loads(line)
            key = tuple(sorted((k, v) for k, v in row["metric"].items() if k != "__name__"))
            out[key] = sorted(row["timestamps"])
        return out

    def pending_bytes(self, host):
        _, text = self.request(f"http://{HOSTS[host]}:8429/relay/metrics")
        return sum(float(v) for v in re.findall(
            r"^vmagent_remotewrite_pending_data_bytes\{[^}]*\} (\S+)$", text, re.M))

    # The tests.

    def test_a_pushed_sample_reaches_both_stores_marked_as_pushed(self):
        selector = 'dmp_configured_outputs{instance="player-1:9100",shard="push"}'
        for host in HOSTS:
            self.wait_until(lambda: self.samples(host, selector), f"{host} has pushed samples")
            series = self.samples(host, selector)
            self.assertEqual([dict(k)["site"] for k in series], ["mall-a"], host)

    def test_vmalerts_results_reach_both_stores(self):
        # The pushed players' vmalert reads and writes theirs alone.
        for selector in ("fleet:dmp_player_targets_up:count",
                         'instance:dmp_outputs_active:count{instance="player-1:9100",shard="push"}'):
            for host in HOSTS:
                self.wait_until(lambda: self.samples(host, selector),
                                f"{host} has {selector}")

    def test_a_replica_pair_stores_one_series_and_sends_one_alert(self):
        selector = 'dmp_configured_outputs{instance="player-1:9100",job="node",shard="0"}'
        for host in HOSTS:
            self.wait_until(lambda: self.samples(host, selector), f"{host} has the shard's series")
            self.assertEqual(len(self.samples(host, selector)), 1, "one series, no replica label")
        # Both replicas fire the watchdog; Alertmanager holds one alert,
        # without the replica's or the shard's label.
        for replica in REPLICAS:
            self.wait_until(lambda: self.request(
                f"http://{REPLICAS[replica]}:9090/api/v1/alerts")[1].count("DmpWatchdog"),
                f"replica {replica} fires the watchdog")

        def watchdogs():
            _, text = self.request(f"http://{ALERTMANAGER}/api/v2/alerts")
            return [a["labels"] for a in json.loads(text) if a["labels"]["alertname"] == "DmpWatchdog"]

        self.wait_until(watchdogs, "Alertmanager has the watchdog")
        time.sleep(3)
        self.assertEqual(watchdogs(), [{"alertname": "DmpWatchdog", "severity": "none"}])

    def test_the_monitor_user_reads_the_pages_behind_vmauth(self):
        front = f"https://{HOSTS['central-a']}:8427"
        for path, metric in (("/victoria-metrics/metrics", "vm_rows"),
                             ("/relay/metrics", "vmagent_remotewrite_requests_total"),
                             ("/vmalert-global/metrics", "vmalert_alerts_firing"),
                             ("/vmalert-push/metrics", "vmalert_alerts_firing"),
                             ("/metrics", "vmauth_user_requests_total")):
            with self.subTest(path):
                status, text = self.request(front + path, "monitor")
                self.assertEqual(status, 200, text[:200])
                self.assertIn(metric, text)
        status, _ = self.request(front + "/victoria-metrics/metrics", "player")
        self.assertEqual(status, 400)
        status, _ = self.request(front + "/victoria-metrics/api/v1/query?query=up", "monitor")
        self.assertEqual(status, 400)

    def test_z_a_store_killed_outright_misses_nothing_once_caught_up(self):
        # Named to run last: it kills and restarts central-b's store, which
        # has saved samples of its own scrape of itself by then.
        selector = 'dmp_configured_outputs{instance="player-1:9100",shard="push"}'
        self.wait_until(lambda: self.samples("central-b", selector), "central-b has samples")
        self.wait_until(lambda: len(self.samples("central-b", "vm_app_uptime_seconds").get(
            (("instance", "self"), ("job", "victoria-metrics")), [])) > 40, "central-b has scraped itself")
        check = ["sh", str(CENTRAL / "front-check.sh")]
        self.servers.kill("central-b-victoria-metrics")
        time.sleep(10)
        self.start_store("central-b", "central-b-victoria-metrics-again")
        self.assertIn("copied", self.catch_up("central-b"))

        def missed():
            """The samples central-a holds and central-b does not, but for
            the last seconds', still on their way."""
            settled = time.time() * 1000 - 5000
            kept, caught_up = self.samples("central-a", selector), self.samples("central-b", selector)
            return {key: [t for t in times if t < settled and t not in caught_up.get(key, ())]
                    for key, times in kept.items()}

        # The relay re-sends a refused block after a growing pause: the
        # store catches up within a minute of its return; what it held
        # unsaved when it died came back with the catch-up.
        self.wait_until(lambda: not any(missed().values()), "central-b has caught up", timeout=90)
        for key, times in self.samples("central-a", selector).items():
            # central-a misses none: no gap longer than two scrapes.
            self.assertLess(max(b - a for a, b in zip(times, times[1:])), 2500, key)
        # keepalived's check, on central-a's addresses as shipped: passes
        # while vmauth, the store and the relay answer there.
        self.assertEqual(subprocess.run(check).returncode, 0)
        self.servers.kill("central-a-relay")
        self.assertNotEqual(subprocess.run(check, stderr=subprocess.DEVNULL).returncode, 0)


if __name__ == "__main__":
    netns.enter(["victoria-metrics", "vmauth", "vmagent", "vmalert", "prometheus",
                 "prometheus-alertmanager", "openssl"])
    unittest.main()
