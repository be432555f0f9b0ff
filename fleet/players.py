"""The simulated players. Each is a set of namespaces of its own (mount, UTS,
network, pid) run by player_sim.py: the real agent at its fixed paths,
node_exporter serving TLS with a password, the player's fakes, and for a
pushed player vmagent with the command line of the unit the project ships
(units.py). Its directory below the run's holds its files, its
configuration and the faults it is told to take; the player sees the run's
directory as /mnt.
"""

import errno
import json
import os
import shutil
import time

import yaml

from fleet import HERE, REPO, faults, units
from fleet.layout import NODE_EXPORTER_PORT, ROUTER_IP, SCRAPE_INTERVAL, player_ip
from fleet.rules import SITE_LABEL
from dmpfake import copy_into, namespace, player_files

PUSH_UNIT = os.path.join(REPO, "debian", "dmp-agent-push.service")
DESIGNS = 8  # the first half carry an FTP folder each
LOG_FILE = "OpenSplash.log.20261201"


class SimulatedPlayers:
    def __init__(self, run_dir, agent, pushed, creds, processes, node_exporter_args, remote_write_url,
                 site_of):
        """pushed: the indices of the players that push, to remote_write_url;
        site_of(index): a player's site."""
        self.dir = run_dir
        self.pushed = pushed
        self.creds = creds
        self.processes = processes
        self.node_exporter_args = node_exporter_args
        self.remote_write_url = remote_write_url
        self.site_of = site_of
        self.procs = {}  # index: the Popen of the player's unshare
        self.web_config_line = None  # node_exporter's user and password hash, once made
        bin_dir = os.path.join(run_dir, "bin")
        os.makedirs(bin_dir)
        # Private copies: stable while the build tree changes, and visible
        # inside the players.
        shutil.copy2(agent, os.path.join(bin_dir, "dmp-agent"))
        shutil.copy2(os.path.join(HERE, "player_sim.py"), bin_dir)
        copy_into(bin_dir)
        for name in ("cefclient", "ssh"):
            shutil.copy2("/bin/sleep", os.path.join(bin_dir, name))

    def indices(self):
        return list(self.procs)

    def home(self, index):
        """The player's directory, as this process sees it."""
        return os.path.join(self.dir, "players", faults.hostname(index))

    def inside(self, index):
        """The player's directory, as the player sees it."""
        return "/mnt/players/" + faults.hostname(index)

    def url(self, index):
        """A pulled player's node_exporter page."""
        return f"https://{player_ip(index)}:{NODE_EXPORTER_PORT}/metrics"

    def build(self, index):
        """The player's files and its config.json for player_sim.py."""
        host = faults.hostname(index)
        home, inside = self.home(index), self.inside(index)
        fs = os.path.join(home, "fs")
        namespace.make_tree(fs)
        os.makedirs(player_files.path(fs, os.path.dirname(player_files.METRICS)))
        designs = [(f"design-{i:03d}", f"ftp-{i:03d}" if i < DESIGNS // 2 else None)
                   for i in range(DESIGNS)]
        player_files.write_designs(player_files.path(fs, player_files.DB), designs)
        player_files.write_download_tree(fs, [f"{d}/media/content.bin" for urn, folder in designs
                                              for d in filter(None, (urn, folder))],
                                         content=b"\0" * 1024)
        player_files.write_log(fs, inside=player_files.LOG_DIR + "/" + LOG_FILE)
        player_files.write_display_config(fs, 1)
        os.makedirs(player_files.path(fs, os.path.dirname(player_files.TUNNEL_PID)))
        os.mkfifo(os.path.join(home, "kmsg"))
        os.mkfifo(os.path.join(home, "net-ready"))
        pushed = index in self.pushed
        config = {
            "hostname": host, "ip": player_ip(index, pushed),
            # A pushed player's node_exporter serves its own vmagent alone.
            "listen": f"{'127.0.0.1' if pushed else player_ip(index)}:{NODE_EXPORTER_PORT}",
            "web_config": self.write_web_config(index),
            "bin": "/mnt/bin", "kmsg": inside + "/kmsg", "outputs": 1,
            "version": "2.5.1", "designs": DESIGNS, "log_file": LOG_FILE,
            "deleted_designs": ["design-006", "design-007"], "stale_folder": "ftp-001",
            "scrape_interval": SCRAPE_INTERVAL, "outage": faults.OUTAGE, "router": ROUTER_IP,
            "node_exporter_args": self.node_exporter_args,
        }
        if pushed:
            config["vmagent"] = self.vmagent_command(index)
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump(config, f)

    def write_web_config(self, index):
        """node_exporter's web.yml: the player's certificate and the bcrypt
        line of its password; the path as the player sees it."""
        host = faults.hostname(index)
        if self.web_config_line is None:
            self.web_config_line = self.creds.bcrypt_line()
        creds = "/mnt/credentials"
        with open(os.path.join(self.home(index), "web.yml"), "w") as f:
            f.write(self.creds.node_exporter_web_config(
                f"{creds}/{host}.crt", f"{creds}/{host}.key", self.web_config_line))
        return self.inside(index) + "/web.yml"

    def vmagent_command(self, index, url=None, variant=""):
        """{"pre": [argv], "argv": argv, "env": {}, "buffer": path}: the
        command lines of dmp-agent-push.service, with push.conf,
        push-scrape.yml and the secrets as the package and deploy/README.md
        install them, all below the player's directory (its /etc and /var
        are the machine's). Scrapes every SCRAPE_INTERVAL, as the shards
        do, so that one set of rule settings fits both kinds of players.
        url: REMOTE_WRITE_URL, vmauth's by default; variant: a suffix of the
        directories of a second vmagent of the player's."""
        home, inside = self.home(index), self.inside(index)
        etc = os.path.join(home, "etc" + variant, "dmp-agent")
        buffer = os.path.join(home, "buffer" + variant)
        os.makedirs(os.path.join(etc, "push"), exist_ok=True)
        inside_of = lambda path: inside + path[len(home):]  # noqa: E731
        with open(os.path.join(REPO, "debian", "push", "push.conf")) as f:
            conf = f.read().replace("\nREMOTE_WRITE_URL=\n", "\nREMOTE_WRITE_URL="
                                    + (url or self.remote_write_url) + "\n")
        with open(os.path.join(etc, "push.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(REPO, "debian", "push", "push-scrape.yml")) as f:
            scrape = yaml.safe_load(f.read().replace("/etc/dmp-agent/", inside_of(etc) + "/"))
        scrape["global"]["scrape_interval"] = f"{SCRAPE_INTERVAL}s"
        # The player's site, as deploy/README.md ("Sites") has the operator
        # write it.
        scrape["scrape_configs"][0]["static_configs"][0]["labels"] = {SITE_LABEL: self.site_of(index)}
        with open(os.path.join(etc, "push-scrape.yml"), "w") as f:
            json.dump(scrape, f, indent=1)
        for name, source in (("ca.crt", self.creds.ca),
                             ("node-exporter-password", self.creds.password_file("node-exporter")),
                             ("remote-write-password", self.creds.password_file("player"))):
            shutil.copy2(source, os.path.join(etc, "push", name))
        paths = {"/etc/dmp-agent": etc, "/var/lib/dmp-agent-push": buffer}
        with open(PUSH_UNIT) as f:
            service = units.service(f.read(), lambda path: units.read(path, paths),
                                    {"%H": faults.hostname(index)})
        paths = {old: inside_of(new) for old, new in paths.items()}
        return {"pre": [units.relocate(c.argv, paths) for c in service.pre],
                "argv": units.relocate(service.start, paths), "env": service.env, "buffer": inside_of(buffer)}

    def start(self, index):
        """Starts the player's namespaces; player_sim.py runs in them once
        connect() has given them a network."""
        self.build(index)
        home, inside = self.home(index), self.inside(index)
        q = lambda s: "'" + s + "'"  # noqa: E731  (paths made here hold no quote)
        mounts = [(self.dir, "/mnt"), (inside + "/kmsg", "/dev/kmsg")]
        pushed = index in self.pushed
        self.procs[index] = self.processes.spawn(namespace.command(
            os.path.join(home, "fs"), faults.hostname(index), [
                # Blocks until the orchestrator has put eth0 here and says so.
                f"read go <{q(inside + '/net-ready')}",
                f"ip addr add {player_ip(index, pushed)}/16 dev eth0",
                "ip link set eth0 up",
                f"ip route add default via {ROUTER_IP}" if pushed else "",
                f"exec /usr/bin/python3 /mnt/bin/player_sim.py {q(inside)}",
            ], mounts), log=f"players/{faults.hostname(index)}/start.log")

    def first_pid(self, index):
        """The pid of the first process inside the player's namespaces."""
        return namespace.first_child(self.procs[index].pid)

    def connect(self, network):
        """Gives every started player its link, and lets it go on."""
        network.connect([(index, self.first_pid(index), index in self.pushed) for index in self.procs])
        for index, p in self.procs.items():
            release(os.path.join(self.home(index), "net-ready"), p)

    def wait_ready(self):
        deadline = time.monotonic() + 60 + len(self.procs)
        for index, p in self.procs.items():
            while not os.path.exists(os.path.join(self.home(index), "ready")):
                if time.monotonic() > deadline or p.poll() is not None:
                    raise RuntimeError(f"player {faults.hostname(index)} did not start")
                time.sleep(0.1)

    def inject(self, index, kinds):
        """Tells player index to take the faults kinds."""
        path = os.path.join(self.home(index), "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump(list(kinds), f)
        os.rename(path + ".tmp", path)

    def applied(self, index):
        """{fault: the time it took effect} of player index."""
        try:
            with open(os.path.join(self.home(index), "applied.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def pids(self, index):
        """{comm: [host pid]} of the processes in a player's pid namespace."""
        ns = os.readlink(f"/proc/{self.first_pid(index)}/ns/pid")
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
