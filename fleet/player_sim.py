"""One simulated signage player: the first process of the player's pid
namespace, so it starts and reaps everything a player runs.

It serves the X server's RandR answers (dmpfake.x_server: an output that can
be rotated or unplugged), starts two browser processes, the SSH tunnel,
node_exporter and the real agent, and plays the Ayuda player's part: a log
written at a steady rate, download folders kept fresh, the control port
answering "networkinfo;" and "playerinfo;", and a kernel-log record source of
the player's own (a FIFO mounted over /dev/kmsg, so that a GPU error reaches
this player alone and nothing is written to the machine's kernel log).

Faults arrive as names in faults.json in the player's directory; each is
applied once and the wall-clock time it took effect goes to applied.json. A
name that leaves the file is a fault that ends, where it can: a queue that
drains again, browsers started again (noted as "-NAME").

Usage: player_sim.py PLAYER_DIR (as the player's namespaces see it), run
from the fleet's bin directory, which holds a copy of the dmpfake package.
"""

import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from dmpfake import control_port, player_files, x_server
from dmpfake.player_files import BROWSER, GPU_ERROR, LOCAL, LOG_DIR, METRICS, STARTUP

X_SOCKET = "/tmp/.X11-unix/X0"
# How old the stale things are made: far beyond any threshold an operator sets.
LONG_AGO = 3 * 86400
STUCK_QUEUE = [{"FileName": f"video-{i}.mp4", "Type": "Video"} for i in range(4)]
# The version a player reports once an update reached it.
UPDATED_VERSION = "2.6.0"
# What no text-format parser takes: a sample without its value.
MALFORMED_LINE = "dmp_malformed{line=\"unreadable\"\n"


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


class Player:
    def __init__(self, home):
        self.home = home
        with open(os.path.join(home, "config.json")) as f:
            self.cfg = json.load(f)
        self.pids = {}  # role -> [pid]
        self.active = set()  # faults applied
        self.applied = {}
        self.lock = threading.Lock()
        self.kmsg = os.open(self.cfg["kmsg"], os.O_RDWR)
        self.kmsg_seq = 0

    # Processes ----------------------------------------------------------
    def spawn(self, role, argv, env=None, log=None):
        # subprocess forks and execs in C: safe beside this process's threads.
        with open(log or os.devnull, "ab") as out:
            pid = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=out, start_new_session=True).pid
        self.pids.setdefault(role, []).append(pid)
        return pid

    def kill(self, role):
        for pid in self.pids.pop(role, []):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def reap(self):
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.5)

    def start_browsers(self):
        for _ in range(2):
            self.spawn("browser", [os.path.join(self.cfg["bin"], "cefclient"), "infinity"])

    def start_processes(self):
        c = self.cfg
        bin_dir = c["bin"]
        self.start_browsers()
        tunnel = self.spawn("tunnel", [os.path.join(bin_dir, "ssh"), "infinity"])
        player_files.write_tunnel_pid("/", tunnel)
        self.spawn("node_exporter", [
            "/usr/bin/prometheus-node-exporter",
            f"--web.listen-address={c['listen']}", "--web.config.file=" + c["web_config"],
        ] + c["node_exporter_args"], log=os.path.join(self.home, "node_exporter.log"))
        if "vmagent" in c:
            self.start_vmagent(c["vmagent"])
        env = {"PATH": "/usr/bin:/bin", "HOME": "/home/signuser",
               "XAUTHORITY": "/home/signuser/none"}
        self.spawn("agent", [os.path.join(bin_dir, "dmp-agent")], env=env,
                   log=os.path.join(self.home, "agent.log"))

    def start_vmagent(self, command):
        """As systemd starts dmp-agent-push.service: ExecStartPre, then
        ExecStart, in the unit's environment."""
        env = dict(command["env"], PATH="/usr/bin:/bin")
        os.makedirs(command["buffer"], mode=0o700, exist_ok=True)
        log = os.path.join(self.home, "vmagent.log")
        for argv in command["pre"]:
            with open(log, "ab") as out:
                subprocess.run(argv, env=env, stdout=out, stderr=out, check=True)
        self.spawn("vmagent", command["argv"], env=env, log=log)

    # The X server's side -----------------------------------------------
    def serve_x(self):
        x_server.serve(self.x_listener, self.outputs)

    def outputs(self):
        """The player's outputs side by side, the first one turned to
        portrait or unplugged by its faults."""
        out = []
        for n in range(self.cfg["outputs"]):
            turned = n == 0 and "output-rotated" in self.active
            out.append({"name": f"HDMI-{n + 1}", "x": 1920 * n, "y": 0,
                        "connected": not (n == 0 and "output-gone" in self.active),
                        "width": 1080 if turned else 1920, "height": 1920 if turned else 1080,
                        "rotation": "left" if turned else "normal"})
        return out

    # The Ayuda player's side -------------------------------------------
    def serve_control_port(self):
        control_port.serve(self.listener, self.answer, timeout=5)

    def answer(self, command):
        """One JSON line, then the connection closed, as the player answers."""
        if command == "playerinfo;":
            details = {"Version": UPDATED_VERSION if "version-drift" in self.active
                       else self.cfg["version"]}
        elif command == "networkinfo;":
            age = LONG_AGO if "worker-old" in self.active else 60
            last = (now_utc() - datetime.timedelta(seconds=age)).strftime("%Y-%m-%dT%H:%M:%S")
            queue = STUCK_QUEUE if "queue-stuck" in self.active else []
            details = {"LastForwardAndStoreRefreshUtcTime": last, "DownloadQueue": queue}
        else:
            return None
        line = json.dumps({"Status": 0, "Details": details}, separators=(",", ":")) + "\n"
        return {"reply": line, "then": "close"}

    def write_log(self):
        """About one line a second, as a playing player writes, and a browser
        error every ten minutes; a restart loop writes the start-up banner every
        few seconds, a browser fault two errors a second."""
        path = os.path.join(LOG_DIR, self.cfg["log_file"])
        n = 0
        last_start = 0.0
        while True:
            stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S,%f")[:-3]
            lines = [f"{stamp} INFO  [7] OpenSplash.Playback.Scheduler - Playing design "
                     f"design-{n % self.cfg['designs']:03d} on screen 0"]
            browser_errors = 2 if "browser-errors" in self.active else int(n % 600 == 599)
            lines += [f"{stamp} WARN  [9] {BROWSER} - Render process gone, reloading"] * browser_errors
            if "restart-loop" in self.active and time.monotonic() - last_start >= 15:
                last_start = time.monotonic()
                lines.append(f"{stamp} INFO  [1] {STARTUP} {self.cfg['version']}")
            with open(path, "a") as f:
                f.write("\n".join(lines) + "\n")
            n += 1
            time.sleep(1)

    def refresh_folders(self):
        """New files keep arriving in every download folder, except a stale one."""
        while True:
            for name in os.listdir(LOCAL):
                if name == self.stale_folder():
                    continue
                marker = os.path.join(LOCAL, name, ".last-sync")
                try:
                    with open(marker, "w") as f:
                        f.write(f"{time.time()}\n")
                except OSError:
                    pass  # deleted by a fault
            time.sleep(30)

    def stale_folder(self):
        return self.cfg["stale_folder"] if "folder-stale" in self.active else None

    def write_kmsg(self, text):
        self.kmsg_seq += 1
        usec = int(time.monotonic() * 1e6)
        os.write(self.kmsg, f"3,{self.kmsg_seq},{usec},-;{text}\n".encode())

    # Faults -------------------------------------------------------------
    def break_metrics_file(self):
        """Stops the agent one scrape after one of its writes and appends a
        line no parser takes to its file, which the agent no longer replaces.
        The scrape in between keeps the file's last modification time from
        looking unchanged for longer than a write period (see faults.py)."""
        before = os.stat(METRICS).st_mtime_ns
        while os.stat(METRICS).st_mtime_ns == before:
            time.sleep(0.1)
        time.sleep(self.cfg["scrape_interval"] + 2)
        self.kill("agent")
        with open(METRICS, "a") as f:
            f.write(MALFORMED_LINE)

    def apply(self, fault):
        c = self.cfg
        if fault == "agent-killed":
            self.kill("agent")
        elif fault == "file-unreadable":
            self.break_metrics_file()
        elif fault == "node-exporter-killed":
            self.kill("node_exporter")
        elif fault == "browsers-killed":
            self.kill("browser")
        elif fault == "tunnel-down":
            self.kill("tunnel")  # the pid file stays behind, as ssh leaves it
        elif fault == "designs-deleted":
            for urn in c["deleted_designs"]:
                shutil.rmtree(os.path.join(LOCAL, urn), ignore_errors=True)
        elif fault == "folder-stale":
            old = time.time() - LONG_AGO
            top = os.path.join(LOCAL, c["stale_folder"])
            for d, dirs, files in os.walk(top, topdown=False):
                for name in files + dirs:
                    os.utime(os.path.join(d, name), (old, old))
            os.utime(top, (old, old))
        elif fault == "displays-missing":
            player_files.write_display_config("/", c["outputs"] + 1)
        elif fault == "gpu-error":
            self.write_kmsg(GPU_ERROR)
        elif fault == "vmagent-killed":
            self.kill("vmagent")
        elif fault == "link-cut":
            threading.Thread(target=self.cut_link, daemon=True).start()
        # The other faults change what the player says or shows from now on.

    def revert(self, fault):
        """Ends a fault that can end; True if it did."""
        if fault == "browsers-killed":
            self.start_browsers()
        # A stuck queue drains: the control port answers an empty one.
        return fault in ("browsers-killed", "queue-stuck")

    def cut_link(self):
        """The player's link goes down for the outage and comes back; its
        vmagent goes on scraping meanwhile. Notes when it came back and
        how much the disk buffer held then."""
        subprocess.run(["ip", "link", "set", "eth0", "down"], check=True)
        time.sleep(self.cfg["outage"])
        held = disk_usage(self.cfg["vmagent"]["buffer"])
        # The link's routes went with it.
        subprocess.run(["sh", "-ec", "ip link set eth0 up\n"
                        f"ip route replace default via {self.cfg['router']}"], check=True)
        self.note("link-restored", time.time(), buffer_bytes=held)

    def note(self, fault, when, **more):
        with self.lock:
            self.applied[fault] = when
            self.applied.update(more)
            tmp = os.path.join(self.home, "applied.json.tmp")
            with open(tmp, "w") as f:
                json.dump(self.applied, f)
            os.rename(tmp, os.path.join(self.home, "applied.json"))

    def watch_faults(self):
        path = os.path.join(self.home, "faults.json")
        while True:
            try:
                with open(path) as f:
                    wanted = json.load(f)
            except (OSError, ValueError):
                wanted = []
            for fault in wanted:
                if fault in self.active:
                    continue
                self.active.add(fault)
                self.apply(fault)
                self.note(fault, time.time())
            for fault in sorted(self.active - set(wanted)):
                if self.revert(fault):
                    self.active.discard(fault)
                    self.note("-" + fault, time.time())
            time.sleep(0.2)

    def run(self):
        # Before the agent starts: it asks the control port at once.
        self.listener = control_port.listen()
        os.makedirs(os.path.dirname(X_SOCKET), exist_ok=True)
        self.x_listener = x_server.listen(X_SOCKET)
        for target in (self.reap, self.serve_control_port, self.serve_x, self.write_log,
                       self.refresh_folders, self.watch_faults):
            threading.Thread(target=target, daemon=True).start()
        self.start_processes()
        time.sleep(2)
        self.write_kmsg("Linux version 6.1.0 (simulated player kernel)")
        open(os.path.join(self.home, "ready"), "w").close()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        while True:
            time.sleep(3600)


def disk_usage(top):
    """Bytes a directory tree takes on disk."""
    return sum(os.lstat(os.path.join(d, name)).st_blocks * 512
               for d, dirs, files in os.walk(top) for name in files + dirs)


if __name__ == "__main__":
    Player(sys.argv[1]).run()
