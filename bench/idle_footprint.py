#!/usr/bin/env python3
"""The agent's footprint while it runs as on a player: the real binary in the
profile "zad-ayuda" inside the end-to-end namespace harness, every monitor
with something to watch (a log the fake player appends to, a content
database and download tree, a fake control port, Xvfb, browser processes and
a tunnel), and node_exporter serving its metrics file beside it, scraped
every 15 s. Prints peak RSS, CPU time, threads and descriptors.

  idle_footprint.py [--agent build/dmp-agent] [--seconds 120]
"""

import argparse
import os
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from dmpfake import player_files  # noqa: E402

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--agent", default=os.path.join(HERE, "..", "build", "dmp-agent"))
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--smaps", action="store_true", help="also print resident memory by mapping")
    args = ap.parse_args()
    harness.parse_args(["idle", "--agent", args.agent])

    agent = harness.Agent(hostname="zad-player-bench")
    agent.before = fixtures(agent)
    harness.with_player(agent)
    port = free_port()
    exporter = subprocess.Popen(
        ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
         f"--collector.textfile.directory={agent.path(TEXTFILE_DIR)}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        agent.start()
        pid = agent.pid()
        samples, exporter_samples, scraped = [], [], 0
        next_scrape = time.monotonic()
        early = None
        while agent.elapsed() < args.seconds and agent.running():
            if time.monotonic() >= next_scrape:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read()
                    scraped += 1
                except OSError:
                    pass
                next_scrape += 15
            samples.append(dict(sample(pid), at=agent.elapsed()))
            exporter_samples.append(sample(exporter.pid))
            if early is None and agent.elapsed() >= EARLY:
                early, exporter_early = samples[-1], exporter_samples[-1]
            time.sleep(1)
        if not agent.running():
            raise RuntimeError("the agent ended early:\n" + agent.stderr())
        end = sample(pid)
        mappings = rss_by_mapping(pid) if args.smaps else []
        exporter_end = sample(exporter.pid)
        if early is None:
            early, exporter_early = samples[0], exporter_samples[0]
        metrics_file = agent.path(harness.DEFAULT_METRICS)
        families = []
        if os.path.exists(metrics_file):
            with open(metrics_file) as f:
                families = sorted({l.split()[2] for l in f if l.startswith("# TYPE ")})
    finally:
        agent.stop()
        exporter.kill()
        exporter.wait()

    elapsed = args.seconds
    span = max(1, elapsed - EARLY)
    per_hour = (end["cpu"] - early["cpu"]) / span * 3600
    exporter_per_hour = (exporter_end["cpu"] - exporter_early["cpu"]) / span * 3600
    mib = lambda kib: f"{kib / 1024:.2f} MiB"
    verdict = lambda ok: "met" if ok else "MISSED"
    settled = [s for s in samples if s["at"] >= EARLY] or samples
    stable = lambda key: min(s[key] for s in settled) == max(s[key] for s in settled)
    rows = [
        ("peak RSS (VmHWM)", mib(end["hwm_kib"]), mib(exporter_end["hwm_kib"]),
         f"<= 6 MiB {verdict(end['hwm_kib'] <= 6 * 1024)}"),
        ("RSS at the end", mib(end["rss_kib"]), mib(exporter_end["rss_kib"]), "-"),
        ("PSS at the end (shared pages split among their users)", mib(end["pss_kib"]),
         mib(exporter_end["pss_kib"]), "-"),
        ("private pages at the end", mib(end["private_kib"]), mib(exporter_end["private_kib"]),
         "-"),
        ("CPU seconds, whole run", f"{end['cpu']:.3f} s", f"{exporter_end['cpu']:.3f} s", "-"),
        (f"CPU after the first {EARLY} s, per hour", f"{per_hour:.2f} s/h",
         f"{exporter_per_hour:.2f} s/h", f"< 1 s/h {verdict(per_hour < 1)}"),
        (f"threads at {EARLY} s / at the end", f"{early['threads']} / {end['threads']}",
         f"{exporter_early['threads']} / {exporter_end['threads']}",
         f"same {verdict(early['threads'] == end['threads'])}"),
        (f"descriptors at {EARLY} s / at the end", f"{early['fds']} / {end['fds']}",
         f"{exporter_early['fds']} / {exporter_end['fds']}",
         f"same {verdict(early['fds'] == end['fds'])}"),
        (f"threads min..max, sampled each second from {EARLY} s",
         f"{min(s['threads'] for s in settled)}..{max(s['threads'] for s in settled)}", "-",
         f"flat {verdict(stable('threads'))}"),
        (f"descriptors min..max, sampled each second from {EARLY} s",
         f"{min(s['fds'] for s in settled)}..{max(s['fds'] for s in settled)}", "-",
         f"flat {verdict(stable('fds'))}"),
    ]
    print(f"run of {elapsed} s, node_exporter scraped {scraped} times")
    print("| measure | dmp-agent | node_exporter | target |\n|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    for mapping, kib in mappings:
        if kib >= 64:
            print(f"  {kib:6d} KiB resident  {mapping}")
    print(f"metrics file families: {', '.join(families) if families else '(not written yet)'}")


if __name__ == "__main__":
    main()
