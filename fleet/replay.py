"""Recorded player pages served as many players, for the central side of a
fleet far larger than this machine can simulate.

One process answers the scrapes of every replayed player. Each player is an
address of its own on one interface of the hub (player_ip, as in the fleet),
so the shards see the fleet's own targets, and the address a scrape arrives
at picks the player. The page is the lean node_exporter page of a real
simulated player of the same profile, captured twice some seconds apart;
from it each player's values move as a player's do:

- counters grow at the rate the two captures show, from a start of the
  player's own;
- gauges that changed between the captures swing around their value, with a
  period and phase of the player's own; the others stay;
- what the agent writes (its dmp_ families and its file's modification
  time) changes only at the agent's writes, every 30 s at a phase of the
  player's own; points in time it writes move on with the writes;
- node_time_seconds is the clock, node_uname_info names the player.

Faults arrive as {player index: [fault]} in faults.json of the control
directory, as the fleet's players take them; each shows in the player's page
from the agent's next write on (a node_exporter fault at once), and the
time it was taken goes to applied.json.

Usage: python3 -m fleet.replay --players N --pages FILE --control DIR [--listen ADDR:PORT]
"""

import argparse
import asyncio
import json
import math
import os
import random
import resource
import socket
import sys
import time

from fleet import faults
from fleet.layout import player_ip
from dmpfake import text_format

AGENT_PERIOD = 30  # the agent rewrites its file every 30 s
# Players share their per-series start values and swings by groups of this
# many: varied enough for storage, small enough for 10,000 players' memory.
VARIANTS = 64
LONG_AGO = 3 * 86400  # as the simulated players make stale things
# Gauges that hold a point in time: the agent's file's modification time and
# the times the agent reads from the player move on with the agent's writes;
# node_exporter's clock is the time of the scrape.
AGENT_CLOCKS = {"node_textfile_mtime_seconds", "dmp_ayuda_ftp_file_age", "dmp_ayuda_last_worker_run"}
NOW = {"node_time_seconds"}
HOST_FAMILY = "node_uname_info"


class Series:
    """One sample line of the page and how its value moves."""

    def __init__(self, key, name, kind, value, change):
        self.key = key
        self.name = name
        self.kind = kind  # const, counter, wave, clock, now
        self.value = value
        self.change = change  # per second for a counter, the swing for a wave
        self.agent = name.startswith("dmp_") or name == "node_textfile_mtime_seconds"
        self.integral = False


def classify(name, kind_of_family, v1, v2, dt):
    if name in NOW:
        return "now", 0.0
    if name in AGENT_CLOCKS:
        return "clock", 0.0
    if kind_of_family == "counter":
        return "counter", max(0.0, (v2 - v1) / dt)
    if v1 != v2:
        return "wave", abs(v2 - v1)
    return "const", 0.0


class Page:
    """The model of one profile's page, from two captures (t1, page1) and
    (t2, page2) of the host named host."""

    def __init__(self, host, t1, page1, t2, page2):
        self.host = host
        self.t = t2
        first = {s.series: s.value for s in text_format.samples(page1)}
        second = text_format.parse(page2)
        self.parts = []  # a comment line, or a Series
        for line in second.lines:
            if isinstance(line, str):
                self.parts.append(line + "\n")
                continue
            before = first.get(line.series, line.value)
            kind, change = classify(line.name, second.type_of(line.name), before, line.value, t2 - t1)
            s = Series(line.series, line.name, kind, line.value, change)
            s.integral = line.value.is_integer() and before.is_integer()
            self.parts.append(s)
        self.variants = []
        for k in range(VARIANTS):
            rnd = random.Random(k)
            self.variants.append(([rnd.uniform(0.5, 1.5) for _ in self.parts],
                                  [(rnd.uniform(300, 900), rnd.uniform(0, 2 * math.pi))
                                   for _ in self.parts]))

    def find(self, name, labels=None):
        """Indices into parts of the series of family name, those whose labels
        hold the text labels if given."""
        return [i for i, p in enumerate(self.parts) if isinstance(p, Series) and p.name == name
                and (labels is None or labels in p.key)]


# What each fault kind the fleet knows does to a page: (family, label text or
# None for all its series, new value from (value, seconds since the fault
# showed, the agent's write time)). The same changes as the simulated
# players' faults make, seen through the agent's file. A dead agent stops its
# writes, a dead node_exporter answers nothing: both are handled by Player.
EFFECTS = {
    "agent-killed": [],
    "node-exporter-killed": [],
    "browsers-killed": [("dmp_cefclient_processes", None, lambda v, since, w: 0.0)],
    "tunnel-down": [("dmp_ssh_tunnel_status", None, lambda v, since, w: 0.0)],
    "displays-missing": [("dmp_configured_outputs", None, lambda v, since, w: v + 1)],
    "gpu-error": [("dmp_gpu_errors", None, lambda v, since, w: v + 1)],
    "designs-deleted": [("dmp_ayuda_undownloaded_designs", None, lambda v, since, w: 2.0)],
    "folder-stale": [("dmp_ayuda_ftp_file_age", 'directory="ftp-001"',
                      lambda v, since, w: w - LONG_AGO)],
    "worker-old": [("dmp_ayuda_last_worker_run", None, lambda v, since, w: w - LONG_AGO)],
    "queue-stuck": [("dmp_ayuda_download_queue_size", None, lambda v, since, w: 4.0)],
    # The player's start-up banner every 15 s, two browser errors a second.
    "restart-loop": [("dmp_ayuda_errors", 'type="ayuda-startup"',
                      lambda v, since, w: v + 1 + since // 15)],
    "browser-errors": [("dmp_ayuda_errors", 'type="linux-web-browser"',
                        lambda v, since, w: v + 2 * since)],
}


def check_effects(pages):
    """Every effect finds its series in the page of each profile it concerns."""
    problems = []
    for kind, effects in EFFECTS.items():
        need = faults.EXPECTED[kind][1]
        for profile, page in pages.items():
            if need not in (None, profile):
                continue
            for family, labels, _ in effects:
                if not page.find(family, labels):
                    problems.append(f"{kind}: the {profile} page has no {family} {labels or ''}")
    return problems


class Player:
    """One replayed player: its page, its own phase and starting values, and
    its faults."""

    def __init__(self, index, page):
        self.index = index
        self.page = page
        self.host = faults.hostname(index)
        rnd = random.Random(index)
        self.phase = rnd.uniform(0, AGENT_PERIOD)
        self.scale, self.wave = page.variants[index % VARIANTS]
        self.own_scale = rnd.uniform(0.9, 1.1)
        self.faults = {}  # fault -> time it was taken
        self.overrides = {}  # index into parts -> [(effect, time of the fault)]
        self.killed_at = None  # the agent's
        self.answers = True

    def add_fault(self, kind, at):
        self.faults[kind] = at
        if kind == "agent-killed":
            self.killed_at = at
        elif kind == "node-exporter-killed":
            self.answers = False
        for family, labels, effect in EFFECTS[kind]:
            for i in self.page.find(family, labels):
                self.overrides.setdefault(i, []).append((effect, at))

    def write_time(self, t):
        """The agent's last write at or before t."""
        if self.killed_at is not None:
            t = min(t, self.killed_at)
        return self.phase + math.floor((t - self.phase) / AGENT_PERIOD) * AGENT_PERIOD

    def value(self, i, s, t, w):
        if s.kind == "const":
            v = s.value
        elif s.kind == "now":
            v = t
        elif s.kind == "clock":
            v = s.value + (w - self.page.t)
        else:
            at = w if s.agent else t
            if s.kind == "counter":
                v = s.value * self.scale[i] * self.own_scale + s.change * (at - self.page.t)
            else:
                period, phase = self.wave[i]
                v = max(0.0, s.value + s.change * math.sin(2 * math.pi * at / period + phase))
            if s.integral:
                v = float(round(v))
        for effect, at in self.overrides.get(i, ()):
            if w >= at:
                v = effect(v, w - at, w)
        return v

    def render(self, t):
        w = self.write_time(t)
        out = []
        for i, p in enumerate(self.page.parts):
            if isinstance(p, str):
                out.append(p)
                continue
            key = p.key.replace(self.page.host, self.host) if p.name == HOST_FAMILY else p.key
            v = self.value(i, p, t, w)
            out.append(f"{key} {int(v) if v.is_integer() and abs(v) < 1e15 else repr(v)}\n")
        return "".join(out).encode()


def load_pages(path):
    """{profile: Page} from the capture's file."""
    with open(path) as f:
        captured = json.load(f)
    return {profile: Page(c["host"], *c["captures"][0], *c["captures"][1])
            for profile, c in captured.items()}


OK_HEAD = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
           "Content-Length: {}\r\n\r\n")
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def respond(request_head, player, now):
    """The bytes answering one request to player (None for an address that
    is no player); None when the player answers nothing."""
    line = request_head.split(b"\r\n", 1)[0].split()
    if player is None or len(line) < 2 or line[0] != b"GET" or line[1].split(b"?")[0] != b"/metrics":
        return NOT_FOUND
    if not player.answers:
        return None
    body = player.render(now)
    return OK_HEAD.format(len(body)).encode() + body


class Scrape(asyncio.Protocol):
    """One connection of a shard to one player's address; keep-alive."""

    def __init__(self, server):
        self.server = server
        self.buf = b""

    def connection_made(self, transport):
        self.transport = transport
        self.player = self.server.by_ip.get(transport.get_extra_info("sockname")[0])

    def data_received(self, data):
        self.buf += data
        while b"\r\n\r\n" in self.buf:
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            answer = respond(head, self.player, time.time())
            if answer is None:
                self.transport.abort()
                return
            self.transport.write(answer)


class Server:
    def __init__(self, players, pages, control):
        self.players = [Player(i, pages[faults.profile_of(i)]) for i in range(players)]
        self.by_ip = {player_ip(p.index): p for p in self.players}
        self.control = control
        self.seen = None

    def take_faults(self):
        path = os.path.join(self.control, "faults.json")
        try:
            stamp = os.stat(path).st_mtime_ns
            if stamp == self.seen:
                return
            with open(path) as f:
                wanted = json.load(f)
            self.seen = stamp
        except (OSError, ValueError):
            return
        now = time.time()
        for index, kinds in wanted.items():
            player = self.players[int(index)]
            for kind in kinds:
                if kind not in player.faults:
                    player.add_fault(kind, now)
        applied = {p.index: p.faults for p in self.players if p.faults}
        tmp = os.path.join(self.control, "applied.json.tmp")
        with open(tmp, "w") as f:
            json.dump(applied, f)
        os.rename(tmp, os.path.join(self.control, "applied.json"))

    async def watch(self):
        while True:
            self.take_faults()
            await asyncio.sleep(0.5)

    async def serve(self, host, port):
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: Scrape(self), host, port, backlog=4096,
                                          reuse_address=True, family=socket.AF_INET)
        async with server:
            await asyncio.gather(server.serve_forever(), self.watch())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, required=True)
    ap.add_argument("--pages", required=True, help="the capture's JSON file")
    ap.add_argument("--control", required=True, help="directory of faults.json and applied.json")
    ap.add_argument("--listen", default="0.0.0.0:9100")
    args = ap.parse_args()
    # One connection per player stays open between scrapes.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.players + 100 > hard:
        sys.exit(f"{args.players} players need more descriptors than the limit of {hard}")
    pages = load_pages(args.pages)
    problems = check_effects(pages)
    if problems:
        sys.exit("\n".join(problems))
    host, port = args.listen.rsplit(":", 1)
    asyncio.run(Server(args.players, pages, args.control).serve(host, int(port)))


if __name__ == "__main__":
    main()
