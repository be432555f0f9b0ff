#!/usr/bin/env python3
"""The agent's footprint while it runs as on a player: the real binary in the
profile "zad-ayuda" inside the end-to-end namespace harness, every monitor
with something to watch (a log the fake player appends to, a content
database and download tree, a fake control port, Xvfb, browser processes and
a tunnel), and node_exporter serving its metrics file beside it, scraped
every 15 s. Prints peak RSS, CPU time, threads, descriptors and malloc
arenas. Several builds of the agent (--agent LABEL=PATH, repeated) run at
the same time, each on fixtures of its own, in columns side by side.

  idle_footprint.py [--agent [LABEL=]build/dmp-agent]... [--seconds 120]
"""

import argparse
import os
import socket
import subprocess
import time
import urllib.request

import harness
from dmpfake import player_files

HERE = os.path.dirname(os.path.abspath(__file__))
TEXTFILE_DIR = os.path.dirname(harness.DEFAULT_METRICS)
EARLY = 10  # seconds: the "start" sample, once every monitor has made its first pass

# A player that writes a line a second, one in thirty a counted text.
PLAYER_LOG = f'''
i=0
while :; do
  i=$((i+1))
  if [ $((i % 30)) -eq 0 ]; then t="{player_files.BROWSER} - browser restarted"
  else t="OpenSplash.Core.Scheduler - Playing design $i on frame 1, duration 15000 ms"; fi
  echo "2025-12-06 08:00:00.000 [INFO ] [ 12] $t" >>{player_files.LOG}
  sleep 1
done
'''


def fixtures(agent):
    """The player's files and processes; the fake control port is started
    after them (harness.with_player)."""
    player_files.write_log(agent.fs, "2025-12-06 07:59:59.000 [INFO ] start\n")
    tops = [f"ftp-{t:02d}" for t in range(20)]
    player_files.write_download_tree(agent.fs, [
        f"{t}/campaign-{s}/asset-{f:02d}.jpg" for t in tops for s in range(5) for f in range(20)])
    player_files.write_designs(agent.path(player_files.DB), [
        (f"ftp-{i % 20:02d}/campaign-{i % 5}/asset-{i % 40:02d}.jpg",
         tops[i % 20] if i % 4 == 0 else None) for i in range(2000)])
    player_files.write_display_config(agent.fs, 1)
    agent.mkdir("/home/zad-admin")
    log_writer = agent.write("/opt/player_log.sh", PLAYER_LOG)
    cef = agent.copy_in("/bin/sleep", "cefclient")
    return "\n".join([
        "Xvfb :0 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &",
        f"sh /opt/{os.path.basename(log_writer)} &",
        f"for i in 1 2 3; do {cef} 100000 & done",
        "sleep 100000 & echo $! >/home/zad-admin/tunnel.pid",
        # The display monitor finds the X socket from its first pass on.
        "for i in $(seq 50); do [ -e /tmp/.X11-unix/X0 ] && break; sleep 0.1; done",
    ])


def sample(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    # Nanoseconds on a CPU per thread: finer than the clock ticks of /proc/PID/stat.
    cpu_ns = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended
    rollup = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3 and fields[2] == "kB":
                rollup[fields[0].rstrip(":")] = int(fields[1])
    return dict(hwm_kib=int(status["VmHWM"][0]), rss_kib=int(status["VmRSS"][0]),
                pss_kib=rollup["Pss"], private_kib=rollup["Private_Clean"] + rollup["Private_Dirty"],
                threads=int(status["Threads"][0]), fds=len(os.listdir(f"/proc/{pid}/fd")),
                cpu=cpu_ns / 1e9)


def rss_by_mapping(pid):
    """Resident KiB per mapped file (or [heap], [stack], anonymous), largest first."""
    totals, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields[0] == "Rss:":
                totals[name] = totals.get(name, 0) + int(fields[1])
    return sorted(totals.items(), key=lambda kv: -kv[1])


# glibc's malloc reserves each arena besides the main one as a heap of 64 MiB
# at an address aligned to its size: a read-write part, then the reserve.
ARENA_HEAP = 64 << 20


def extra_arenas(pid):
    """The malloc arenas that the process has besides the main one."""
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            maps.append((low, high, fields[1], len(fields) > 5))
    count = 0
    for (low, high, perms, named), after in zip(maps, maps[1:] + [(0, 0, "", True)]):
        reserve = after[0] == high and after[2] == "---p" and not after[3]
        end = after[1] if reserve else high
        if low % ARENA_HEAP == 0 and perms == "rw-p" and not named and end - low == ARENA_HEAP:
            count += 1
    return count


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Watched:
    """One agent as on a player, node_exporter serving its file, both
    sampled once a second."""

    def __init__(self, label, binary):
        self.label = label
        self.agent = harness.Agent(hostname="zad-player-bench", binary=binary)
        self.agent.before = fixtures(self.agent)
        harness.with_player(self.agent)
        self.port = free_port()
        self.exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.port}",
             f"--collector.textfile.directory={self.agent.path(TEXTFILE_DIR)}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.samples, self.exporter_samples, self.scraped = [], [], 0
        self.early = self.exporter_early = None

    def start(self):
        self.agent.start()
        self.pid = self.agent.pid()

    def scrape(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5).read()
            self.scraped += 1
        except OSError:
            pass

    def sample(self):
        if not self.agent.running():
            raise RuntimeError(f"the agent {self.label} ended early:\n" + self.agent.stderr())
        self.samples.append(dict(sample(self.pid), at=self.agent.elapsed()))
        self.exporter_samples.append(sample(self.exporter.pid))
        if self.early is None and self.agent.elapsed() >= EARLY:
            self.early, self.exporter_early = self.samples[-1], self.exporter_samples[-1]

    def finish(self, smaps):
        self.end = sample(self.pid)
        self.arenas = extra_arenas(self.pid)
        self.mappings = rss_by_mapping(self.pid) if smaps else []
        self.exporter_end = sample(self.exporter.pid)
        if self.early is None:
            self.early, self.exporter_early = self.samples[0], self.exporter_samples[0]
        metrics_file = self.agent.path(harness.DEFAULT_METRICS)
        self.families = []
        if os.path.exists(metrics_file):
            with open(metrics_file) as f:
                self.families = sorted({l.split()[2] for l in f if l.startswith("# TYPE ")})

    def stop(self):
        self.agent.stop()
        self.exporter.kill()
        self.exporter.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--agent", action="append", metavar="[LABEL=]PATH",
                    help="a build of the agent; repeated, they run side by side")
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--smaps", action="store_true", help="also print resident memory by mapping")
    args = ap.parse_args()
    agents = args.agent or [os.path.join(HERE, "..", "build", "dmp-agent")]
    labelled = [a.split("=", 1) if "=" in a else ("dmp-agent", a) for a in agents]

    watched = []
    try:
        for label, binary in labelled:
            watched.append(Watched(label, binary))
        for w in watched:
            w.start()
        next_scrape = time.monotonic()
        while watched[0].agent.elapsed() < args.seconds:
            if time.monotonic() >= next_scrape:
                for w in watched:
                    w.scrape()
                next_scrape += 15
            for w in watched:
                w.sample()
            time.sleep(1)
        for w in watched:
            w.finish(args.smaps)
    finally:
        for w in watched:
            w.stop()

    span = max(1, args.seconds - EARLY)
    per_hour = lambda end, early: (end["cpu"] - early["cpu"]) / span * 3600
    mib = lambda kib: f"{kib / 1024:.2f} MiB"
    settled = lambda w: [s for s in w.samples if s["at"] >= EARLY] or w.samples
    spread = lambda w, key: (min(s[key] for s in settled(w)), max(s[key] for s in settled(w)))

    def no_rise(w, key):
        """A display pass holds its X connection and the connection's
        watchdog thread while it lives, so a sample may catch one more thread
        and two more descriptors; a leak is a rise of the count between
        passes, the lowest count of the last third above the first third's."""
        samples = settled(w)
        third = max(1, len(samples) // 3)
        return min(s[key] for s in samples[-third:]) <= min(s[key] for s in samples[:third])

    # measure: (the agent's figure, node_exporter's figure or None, target, whether met)
    measures = [
        ("peak RSS (VmHWM)", lambda w: mib(w.end["hwm_kib"]),
         lambda w: mib(w.exporter_end["hwm_kib"]), "<= 6 MiB",
         lambda w: w.end["hwm_kib"] <= 6 * 1024),
        ("RSS at the end", lambda w: mib(w.end["rss_kib"]),
         lambda w: mib(w.exporter_end["rss_kib"]), None, None),
        ("PSS at the end (shared pages split among their users)",
         lambda w: mib(w.end["pss_kib"]), lambda w: mib(w.exporter_end["pss_kib"]), None, None),
        ("private pages at the end", lambda w: mib(w.end["private_kib"]),
         lambda w: mib(w.exporter_end["private_kib"]), None, None),
        ("CPU seconds, whole run", lambda w: f"{w.end['cpu']:.3f} s",
         lambda w: f"{w.exporter_end['cpu']:.3f} s", None, None),
        (f"CPU after the first {EARLY} s, per hour",
         lambda w: f"{per_hour(w.end, w.early):.2f} s/h",
         lambda w: f"{per_hour(w.exporter_end, w.exporter_early):.2f} s/h", "< 1 s/h",
         lambda w: per_hour(w.end, w.early) < 1),
        (f"threads at {EARLY} s / at the end",
         lambda w: f"{w.early['threads']} / {w.end['threads']}",
         lambda w: f"{w.exporter_early['threads']} / {w.exporter_end['threads']}", "same",
         lambda w: w.early["threads"] == w.end["threads"]),
        (f"descriptors at {EARLY} s / at the end", lambda w: f"{w.early['fds']} / {w.end['fds']}",
         lambda w: f"{w.exporter_early['fds']} / {w.exporter_end['fds']}", "same",
         lambda w: w.early["fds"] == w.end["fds"]),
        (f"threads min..max, sampled each second from {EARLY} s",
         lambda w: "%d..%d" % spread(w, "threads"), None, "no rise",
         lambda w: no_rise(w, "threads")),
        (f"descriptors min..max, sampled each second from {EARLY} s",
         lambda w: "%d..%d" % spread(w, "fds"), None, "no rise",
         lambda w: no_rise(w, "fds")),
        ("malloc arenas besides the main one", lambda w: str(w.arenas), None, "0",
         lambda w: w.arenas == 0),
    ]
    print(f"run of {args.seconds} s, node_exporter scraped "
          + ", ".join(f"{w.scraped} times ({w.label})" for w in watched))
    labels = [w.label for w in watched]
    print("| measure | " + " | ".join(labels) + " | node_exporter | target |")
    print("|---" * (len(labels) + 3) + "|")
    for name, ours, exporter, target, met in measures:
        verdict = "-"
        if target is not None:
            verdict = target + " " + " / ".join("met" if met(w) else "MISSED" for w in watched)
        theirs = exporter(watched[0]) if exporter else "-"
        print(f"| {name} | " + " | ".join(ours(w) for w in watched) + f" | {theirs} | {verdict} |")
    for w in watched:
        for mapping, kib in w.mappings:
            if kib >= 64:
                print(f"  {w.label}: {kib:6d} KiB resident  {mapping}")
        print(f"metrics file families ({w.label}): "
              + (", ".join(w.families) if w.families else "(not written yet)"))


if __name__ == "__main__":
    main()
