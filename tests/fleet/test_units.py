"""The unit reader the fleet runs every central server and the players'
vmagent with, on the shipped units and on small ones: make test runs them
(ctest fleet_units), and make fleet before a run."""

import os
import unittest

from fleet import REPO, units

UNIT = """[Unit]
Description=x
ExecStart=/bin/false
[Service]
Environment=A=1 B=two
EnvironmentFile={file}
ExecStartPre=/bin/sh -c 'test "$$A" = 1'
ExecStart=/usr/bin/prog -a=${{A}} \\
  -b=${{B}} -h=%H $ARGS
"""
DROPIN = """[Service]
ExecStartPost=-/usr/bin/after %H
"""


class Expand(unittest.TestCase):
    def test_words(self):
        env = {"A": "1", "EMPTY": ""}
        for word, want in (("${A}", "1"), ("x${A}y", "x1y"), ("$$A", "$A"), ("${EMPTY}", ""),
                           ("${UNSET}", ""), ("%H", "host"), ("-d=%d/key", "-d=/creds/key")):
            with self.subTest(word=word):
                self.assertEqual(units.expand(word, env, {"%H": "host", "%d": "/creds"}), want)

    def test_what_systemd_would_read_otherwise_is_refused(self):
        for word in ("$A", "${A", "%n", "%i"):
            with self.subTest(word=word), self.assertRaises(units.UnitError):
                units.expand(word, {"A": "1"}, {"%H": "host"})


class Service(unittest.TestCase):
    def service(self, env_file="/etc/x.conf", files=None, dropins=()):
        files = files if files is not None else {"/etc/x.conf": "# comment\nB=three\n"}
        return units.service(UNIT.format(file=env_file), files.get, {"%H": "host"}, dropins)

    def test_command_lines_with_the_environment_file_over_environment(self):
        service = self.service()
        self.assertEqual(service.env, {"A": "1", "B": "three"})
        self.assertEqual(service.pre, [units.Command(["/bin/sh", "-c", 'test "$A" = 1'], False)])
        self.assertEqual(service.start, ["/usr/bin/prog", "-a=1", "-b=three", "-h=host"])
        self.assertEqual(service.post, [])

    def test_a_word_that_is_a_variable_alone_is_its_words(self):
        # As Debian's units pass ARGS of /etc/default: quoted in the file,
        # split at whitespace on the command line; empty, no word at all.
        for line, words in (('ARGS="-x=1  -y=\'two words\'"', ["-x=1", "-y='two", "words'"]),
                            ("ARGS='-x=$1'", ["-x=$1"]), ('ARGS=""', []), ("ARGS=-z", ["-z"])):
            with self.subTest(line=line):
                service = self.service(files={"/etc/x.conf": line + "\n"})
                self.assertEqual(service.start[4:], words)

    def test_a_dropin_adds_a_command_after_the_start_which_may_fail(self):
        service = self.service(dropins=[DROPIN])
        self.assertEqual(service.post, [units.Command(["/usr/bin/after", "host"], True)])
        with self.assertRaises(units.UnitError):
            self.service(dropins=["[Service]\nExecStart=-/usr/bin/prog\n"])

    def test_a_missing_environment_file(self):
        with self.assertRaises(units.UnitError):
            self.service(files={})
        service = self.service(env_file="-/etc/x.conf", files={})
        self.assertEqual(service.start[2], "-b=two")

    def test_relocation(self):
        paths = {"/etc/dmp-agent": "/run/p/etc", "/var/lib/x": "/run/p/buf"}
        self.assertEqual(units.relocate(["-c=/etc/dmp-agent/a.yml", "/var/lib/x", "/etc/other"], paths),
                         ["-c=/run/p/etc/a.yml", "/run/p/buf", "/etc/other"])


class ShippedUnits(unittest.TestCase):
    def read(self, *path):
        with open(os.path.join(REPO, *path)) as f:
            return f.read()

    def test_the_push_unit_runs_vmagent_with_files_for_every_secret(self):
        conf = self.read("debian", "push", "push.conf").replace(
            "\nREMOTE_WRITE_URL=\n", "\nREMOTE_WRITE_URL=https://central:8427/api/v1/write\n")
        service = units.service(self.read("debian", "dmp-agent-push.service"),
                                {"/etc/dmp-agent/push.conf": conf}.get, {"%H": "zad-1"})
        argv = service.start
        self.assertEqual(argv[0], "/usr/bin/vmagent")
        self.assertEqual(service.env["PLAYER_NAME"], "zad-1")
        for flag in ("-remoteWrite.url=https://central:8427/api/v1/write",
                     "-remoteWrite.basicAuth.username=player",
                     "-remoteWrite.basicAuth.passwordFile=/etc/dmp-agent/push/remote-write-password",
                     "-remoteWrite.tmpDataPath=/var/lib/dmp-agent-push", "-httpListenAddr="):
            self.assertIn(flag, argv)
        self.assertEqual(len(service.pre), 1)

    def test_the_vmauth_unit_takes_its_key_from_the_credentials_directory(self):
        service = units.service(self.read("deploy", "central", "vmauth.service"),
                                {"/etc/vmauth/passwords": "PLAYER_PASSWORD=p\n"}.get,
                                {"%d": "/run/credentials/vmauth.service"})
        self.assertEqual(service.env, {"PLAYER_PASSWORD": "p"})
        self.assertIn("-tlsKeyFile=/run/credentials/vmauth.service/central.key", service.start)
        self.assertIn("-auth.config=/etc/vmauth/vmauth.yml", service.start)

    def test_the_vmalert_unit_runs_each_kind_with_its_own_file(self):
        unit = self.read("deploy", "central", "vmalert@.service")
        for kind in ("global", "push"):
            with self.subTest(kind):
                service = units.service(unit, {f"/etc/default/vmalert-{kind}": self.read(
                    "deploy", "central", f"vmalert-{kind}.default")}.get, {"%i": kind})
                self.assertEqual(service.start[0], "/usr/bin/vmalert")
                self.assertIn(f"-http.pathPrefix=/vmalert-{kind}", service.start)

    def test_the_stores_catch_up_after_each_start(self):
        service = units.service("[Service]\nExecStart=/usr/bin/victoria-metrics $ARGS\n",
                                {}.get, {}, [self.read("deploy", "central", "victoria-metrics-catch-up.conf")])
        self.assertEqual(service.post, [units.Command(
            ["/usr/local/bin/dmp-store-catch-up", "https://central-b.example:8427"], True)])


if __name__ == "__main__":
    unittest.main()
