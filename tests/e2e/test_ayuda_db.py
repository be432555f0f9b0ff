"""Player content checks on the real binary: the content database and the
download folders, published in the metrics file."""

import os
import re
import unittest

import harness
from harness import STAMP, Agent
from dmpfake.player_files import DB, LOCAL, write_designs

def set_time(path, seconds):
    os.utime(path, (seconds, seconds), follow_symlinks=False)


FAMILIES = ("dmp_ayuda_ftp_file_age", "dmp_ayuda_scheduled_designs",
            "dmp_ayuda_undownloaded_designs")


class ContentChecks(harness.AgentGroup):
    @classmethod
    def make_agents(cls):
        agents = {}

        # Designs: two present, one missing with its folder missing too, one
        # whose folder is the download directory itself.
        a = agents["content"] = Agent(hostname="zad-player-1")
        local = a.mkdir(LOCAL)
        a.write(LOCAL + "/design-1.zip", "x")
        a.mkdir(LOCAL + "/ftp-a/sub/deeper")
        a.write(LOCAL + "/ftp-a/sub/deeper/newest.jpg", "x")
        set_time(a.path(LOCAL + "/ftp-a/sub/deeper/newest.jpg"), 1700000123.75)
        for d in ("ftp-a/sub/deeper", "ftp-a/sub", "ftp-a"):
            set_time(a.path(LOCAL + "/" + d), 1600000000)
        a.mkdir(LOCAL + "/empty")
        set_time(a.path(LOCAL + "/empty"), 1650000000)
        os.symlink("ftp-a", os.path.join(local, "link-to-ftp-a"))
        a.write(LOCAL + "/plain-file", "x")
        write_designs(a.path(DB), [("design-1.zip", None), ("a/../ftp-a", "ftp-a"),
                                   ("gone.zip", "gone-folder"), ("/design-1.zip", "")])

        # Neither the database nor the download directory.
        agents["absent"] = Agent(hostname="zad-player-2")

        # The other profile runs no player monitor.
        b = agents["broadsign"] = Agent(hostname="vesk-player-3")
        b.mkdir(LOCAL + "/ftp-b")
        write_designs(b.path(DB), [("x", None)])

        # A NULL urn ends the agent.
        n = agents["null urn"] = Agent(hostname="zad-player-4")
        n.mkdir(LOCAL)
        write_designs(n.path(DB), [("ok", None), (None, "f")])

        # The database replaced as the player replaces it (see started).
        r = agents["replaced"] = Agent(hostname="zad-player-5")
        r.mkdir(LOCAL)
        write_designs(r.path(DB), [("old", None)])
        return agents

    @classmethod
    def started(cls):
        # Once the first pass has opened the database, a new one is written
        # beside it and renamed over it.
        r = cls.agents["replaced"]
        r.wait_open(DB)
        write_designs(r.path(DB), [("new-1", None), ("new-2", "folder"), ("new-3", None)])

    def test_content_published(self):
        a = self.agents["content"]
        text = harness.checked_metrics(self, a)
        self.assertEqual(harness.family_samples(text, FAMILIES), {
            'dmp_ayuda_ftp_file_age{directory="empty"}': 1650000000,
            'dmp_ayuda_ftp_file_age{directory="ftp-a"}': 1700000123,
            'dmp_ayuda_scheduled_designs{type="ftp"}': 3,
            'dmp_ayuda_scheduled_designs{type="standard"}': 4,
            'dmp_ayuda_undownloaded_designs': 2,
        })
        for message in ("Failed to query Ayuda DB", "Failed to ls Ayuda download dir",
                        "Failed to get info for path"):
            self.assertNotIn(message, a.stderr())

    def test_absent_player_files(self):
        a = self.agents["absent"]
        text = harness.checked_metrics(self, a)
        self.assertEqual(harness.family_samples(text, FAMILIES),
                         {"dmp_ayuda_undownloaded_designs": 0})
        self.assertNotIn("dmp_ayuda_scheduled_designs", text)
        self.assertNotIn("dmp_ayuda_ftp_file_age", text)
        err = a.stderr()
        # The first pass of each loop comes at once; the next only after 120 s.
        self.assertEqual(err.count("Failed to ls Ayuda download dir\n"), 1, err)
        # Other monitors write too, so only the order of these lines counts.
        lines = err.splitlines()
        failure = [i for i, l in enumerate(lines) if re.fullmatch(
            STAMP + r"ayuda-db\.cpp:\d+: open file:" + re.escape(DB)
            + r"\?mode=ro: unable to open database file", l)]
        query = [i for i, l in enumerate(lines)
                 if re.fullmatch(STAMP + r"ayuda-db\.cpp:\d+: Failed to query Ayuda DB", l)]
        self.assertEqual(len(failure), 1, err)
        self.assertEqual(len(query), 1, err)
        self.assertLess(failure[0], query[0], err)
        self.assertFalse(os.path.exists(a.path(DB)))

    def test_other_profile_has_no_content_checks(self):
        text = harness.checked_metrics(self, self.agents["broadsign"])
        self.assertEqual(harness.family_samples(text, FAMILIES), {})

    def test_null_urn_ends_the_agent(self):
        n = self.agents["null urn"]
        self.assertEqual(n.wait_exit(timeout=20), 1)
        self.assertRegex(n.stderr(), "(?m)^" + STAMP + r"ayuda-db\.cpp:\d+: "
                         r"reading a row of CoreDesigns: urn is NULL, not text\n\Z")

    # Last in name order too: it waits for the second pass, which the other
    # tests must not see.
    def test_replaced_database_read_at_the_next_pass(self):
        r = self.agents["replaced"]
        # The second pass comes 120 s after the start, the file after it at 150 s.
        text = r.metrics_after(155)
        self.assertEqual(harness.family_samples(text, {"dmp_ayuda_scheduled_designs"}), {
            'dmp_ayuda_scheduled_designs{type="ftp"}': 1,
            'dmp_ayuda_scheduled_designs{type="standard"}': 3,
        })
        pid = r.pid()
        held = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                held.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except FileNotFoundError:
                pass
        self.assertNotIn(DB + " (deleted)", held)
        self.assertNotIn("Failed to query Ayuda DB", r.stderr())


if __name__ == "__main__":
    unittest.main(argv=harness.parse_args())
