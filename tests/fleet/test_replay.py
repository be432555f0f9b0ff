"""The replayed players' pages, without a hub:
make test runs them (ctest fleet_units), and make fleet before a run."""

import math
import unittest

from fleet import faults, replay
from dmpfake import text_format

T1, T2 = 1_000_000.0, 1_000_030.0
# Two captures of one Ayuda player 30 s apart, in node_exporter's layout.
PAGE = """# HELP node_cpu_seconds_total Seconds the CPUs spent in each mode.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{{cpu="0",mode="idle"}} {idle}
node_cpu_seconds_total{{cpu="0",mode="user"}} {user}
# TYPE node_load1 gauge
node_load1 {load}
# TYPE node_memory_MemTotal_bytes gauge
node_memory_MemTotal_bytes 2.4e+10
# TYPE node_time_seconds gauge
node_time_seconds {now}
# TYPE node_uname_info gauge
node_uname_info{{machine="x86_64",nodename="zad-0001",release="6.1.0"}} 1
# TYPE node_textfile_mtime_seconds gauge
node_textfile_mtime_seconds{{file="/opt/node_exporter/textfile_collector/zad.prom"}} {mtime}
# TYPE node_textfile_scrape_error gauge
node_textfile_scrape_error 0
# TYPE dmp_ayuda_errors counter
dmp_ayuda_errors{{type="ayuda-startup"}} 1
dmp_ayuda_errors{{type="linux-web-browser"}} {browser}
# TYPE dmp_ayuda_ftp_file_age gauge
dmp_ayuda_ftp_file_age{{directory="ftp-000"}} {mtime}
dmp_ayuda_ftp_file_age{{directory="ftp-001"}} {mtime}
# TYPE dmp_ayuda_last_worker_run gauge
dmp_ayuda_last_worker_run{{worker="forward-and-store"}} {worker}
# TYPE dmp_ayuda_undownloaded_designs gauge
dmp_ayuda_undownloaded_designs 0
# TYPE dmp_ayuda_download_queue_size gauge
dmp_ayuda_download_queue_size 0
# TYPE dmp_gpu_errors gauge
dmp_gpu_errors{{type="drm_alloc"}} 0
# TYPE dmp_configured_outputs gauge
dmp_configured_outputs 1
# TYPE dmp_cefclient_processes gauge
dmp_cefclient_processes 2
# TYPE dmp_ssh_tunnel_status gauge
dmp_ssh_tunnel_status 1
"""
FIRST = PAGE.format(idle=5000, user=700, load=0.5, now=T1, mtime=T1 - 10, browser=3,
                    worker=T1 - 60)
SECOND = PAGE.format(idle=5030, user=703, load=0.75, now=T2, mtime=T2 - 10, browser=3,
                     worker=T1 - 60)
MTIME = 'node_textfile_mtime_seconds{file="/opt/node_exporter/textfile_collector/zad.prom"}'
# What each fault changes in the page, once the agent has written after it.
CHANGED = {
    # The writes stop: the file and the points in time it holds stand still.
    "agent-killed": {MTIME, 'dmp_ayuda_ftp_file_age{directory="ftp-000"}',
                     'dmp_ayuda_ftp_file_age{directory="ftp-001"}',
                     'dmp_ayuda_last_worker_run{worker="forward-and-store"}'},
    "node-exporter-killed": set(),  # the page stays; no answer at all (below)
    "browsers-killed": {"dmp_cefclient_processes"},
    "tunnel-down": {"dmp_ssh_tunnel_status"},
    "displays-missing": {"dmp_configured_outputs"},
    "gpu-error": {'dmp_gpu_errors{type="drm_alloc"}'},
    "designs-deleted": {"dmp_ayuda_undownloaded_designs"},
    "folder-stale": {'dmp_ayuda_ftp_file_age{directory="ftp-001"}'},
    "worker-old": {'dmp_ayuda_last_worker_run{worker="forward-and-store"}'},
    "queue-stuck": {"dmp_ayuda_download_queue_size"},
    "restart-loop": {'dmp_ayuda_errors{type="ayuda-startup"}'},
    "browser-errors": {'dmp_ayuda_errors{type="linux-web-browser"}'},
}


def page():
    return replay.Page("zad-0001", T1, FIRST, T2, SECOND)


def values(player, t):
    return {s.series: s.value for s in text_format.samples(player.render(t).decode())}


class Moving(unittest.TestCase):
    def test_counters_grow_at_the_captured_rate_and_never_fall(self):
        player = replay.Player(4, page())
        seen = [values(player, T2 + s) for s in range(0, 600, 7)]
        key = 'node_cpu_seconds_total{cpu="0",mode="idle"}'
        for a, b in zip(seen, seen[1:]):
            self.assertAlmostEqual(b[key] - a[key], 7.0, places=3)
        self.assertEqual(seen[0]['dmp_ayuda_errors{type="linux-web-browser"}'],
                         seen[-1]['dmp_ayuda_errors{type="linux-web-browser"}'])

    def test_the_agents_values_change_only_at_its_writes_every_30_s(self):
        player = replay.Player(7, page())
        first_write = player.write_time(T2 + 100)
        same = [values(player, first_write + s) for s in (0.0, 10.0, 29.9)]
        self.assertEqual(same[0][MTIME], same[1][MTIME])
        self.assertEqual(same[0][MTIME], same[2][MTIME])
        nxt = values(player, first_write + 30)
        self.assertAlmostEqual(nxt[MTIME] - same[0][MTIME], 30.0, places=6)
        self.assertAlmostEqual(nxt['dmp_ayuda_last_worker_run{worker="forward-and-store"}']
                               - same[0]['dmp_ayuda_last_worker_run{worker="forward-and-store"}'], 30.0)

    def test_gauges_that_moved_swing_within_their_change_and_the_rest_stay(self):
        player = replay.Player(9, page())
        loads = [values(player, T2 + s)["node_load1"] for s in range(0, 1800, 13)]
        self.assertLessEqual(max(loads), 0.75 + 0.25 + 1e-9)
        self.assertGreaterEqual(min(loads), 0.75 - 0.25 - 1e-9)
        self.assertGreater(max(loads) - min(loads), 0.25)
        self.assertEqual({values(player, T2 + s)["node_memory_MemTotal_bytes"] for s in (0, 500)},
                         {2.4e10})

    def test_each_player_has_its_name_its_clock_and_its_own_phase(self):
        a, b = replay.Player(0, page()), replay.Player(1, page())
        t = T2 + 1000.5
        va, vb = values(a, t), values(b, t)
        self.assertIn('node_uname_info{machine="x86_64",nodename="zad-0001",release="6.1.0"}', va)
        self.assertIn('node_uname_info{machine="x86_64",nodename="vesk-0002",release="6.1.0"}', vb)
        self.assertEqual(va["node_time_seconds"], t)
        self.assertNotEqual(a.write_time(t), b.write_time(t))


class Faults(unittest.TestCase):
    def test_every_fault_the_replay_knows_is_one_the_fleet_knows(self):
        self.assertLessEqual(set(replay.EFFECTS), set(faults.EXPECTED))
        self.assertEqual(set(CHANGED), set(replay.EFFECTS))

    def test_a_fault_changes_exactly_its_series_from_the_agents_next_write(self):
        for kind, changed in CHANGED.items():
            with self.subTest(kind=kind):
                healthy, faulty = replay.Player(4, page()), replay.Player(4, page())
                at = T2 + 95.0
                faulty.add_fault(kind, at)
                self.assertEqual(values(faulty, at), values(healthy, at))
                later = faulty.write_time(at) + 2 * replay.AGENT_PERIOD
                before, after = values(healthy, later), values(faulty, later)
                self.assertEqual({k for k in before if before[k] != after[k]}, changed)

    def test_the_values_a_fault_shows(self):
        player = replay.Player(4, page())
        at = T2 + 95.0
        for kind in ("browsers-killed", "worker-old", "restart-loop", "browser-errors", "gpu-error"):
            player.add_fault(kind, at)
        w = player.write_time(at + 120)
        v = values(player, at + 120)
        self.assertEqual(v["dmp_cefclient_processes"], 0)
        self.assertEqual(v['dmp_ayuda_last_worker_run{worker="forward-and-store"}'],
                         w - replay.LONG_AGO)
        # A start-up every 15 s and two browser errors a second since the
        # fault showed, at least 90 s before the write seen.
        self.assertGreaterEqual(v['dmp_ayuda_errors{type="ayuda-startup"}'], 1 + 90 // 15)
        self.assertGreaterEqual(v['dmp_ayuda_errors{type="linux-web-browser"}'], 2 * 90)
        self.assertEqual(v['dmp_gpu_errors{type="drm_alloc"}'], 1)

    def test_a_dead_agent_leaves_its_file_and_values_as_they_were(self):
        player = replay.Player(4, page())
        at = T2 + 95.0
        before = values(player, at)
        player.add_fault("agent-killed", at)
        later = values(player, at + 600)
        self.assertEqual(later[MTIME], before[MTIME])
        self.assertNotEqual(later["node_time_seconds"], before["node_time_seconds"])

    def test_a_dead_node_exporter_answers_nothing(self):
        player = replay.Player(4, page())
        player.add_fault("node-exporter-killed", T2)
        self.assertIsNone(replay.respond(b"GET /metrics HTTP/1.1\r\nHost: x", player, T2 + 1))

    def test_an_effect_whose_series_the_page_lacks_is_reported(self):
        pages = {"zad": page(), "vesk": replay.Page("vesk-0002", T1, FIRST, T2, SECOND)}
        self.assertEqual(replay.check_effects(pages), [])
        lacking = SECOND.replace("dmp_ssh_tunnel_status 1\n", "")
        pages["vesk"] = replay.Page("vesk-0002", T1, FIRST, T2, lacking)
        self.assertEqual(replay.check_effects(pages),
                         ["tunnel-down: the vesk page has no dmp_ssh_tunnel_status "])


class Http(unittest.TestCase):
    def test_answers(self):
        player = replay.Player(4, page())
        cases = [
            (b"GET /metrics HTTP/1.1\r\nHost: 10.213.1.5:9100", player, b"HTTP/1.1 200 OK"),
            (b"GET /metrics?x=1 HTTP/1.1", player, b"HTTP/1.1 200 OK"),
            (b"GET / HTTP/1.1", player, b"HTTP/1.1 404"),
            (b"POST /metrics HTTP/1.1", player, b"HTTP/1.1 404"),
            (b"GET /metrics HTTP/1.1", None, b"HTTP/1.1 404"),
        ]
        for head, who, start in cases:
            with self.subTest(head=head, player=who is not None):
                answer = replay.respond(head, who, T2 + 5)
                self.assertTrue(answer.startswith(start), answer[:40])
                header, body = answer.split(b"\r\n\r\n", 1)
                length = int(header.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                self.assertEqual(length, len(body))

    def test_the_page_parses_back_with_every_series_once(self):
        text = replay.Player(4, page()).render(T2 + 5).decode()
        parsed = text_format.parse(text)
        keys = [s.series for s in parsed.samples]
        self.assertEqual(len(keys), len(set(keys)))
        self.assertEqual(len(keys), len(text_format.samples(SECOND)))
        self.assertTrue(all(math.isfinite(s.value) for s in parsed.samples))
        self.assertEqual(parsed.types["node_cpu_seconds_total"], "counter")


if __name__ == "__main__":
    unittest.main()
