"""The unit reader the fleet runs vmagent and vmauth with, on the shipped
units and on small ones: make test runs them (ctest fleet_units), and make
fleet before a run."""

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
  -b=${{B}} -h=%H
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
    def service(self, env_file="/etc/x.conf", files=None):
        files = files if files is not None else {"/etc/x.conf": "# comment\nB=three\n"}
        return units.service(UNIT.format(file=env_file), files.get, {"%H": "host"})

    def test_command_lines_with_the_environment_file_over_environment(self):
        env, pre, argv = self.service()
        self.assertEqual(env, {"A": "1", "B": "three"})
        self.assertEqual(pre, [["/bin/sh", "-c", 'test "$A" = 1']])
        self.assertEqual(argv, ["/usr/bin/prog", "-a=1", "-b=three", "-h=host"])

    def test_a_missing_environment_file(self):
        with self.assertRaises(units.UnitError):
            self.service(files={})
        env, pre, argv = self.service(env_file="-/etc/x.conf", files={})
        self.assertEqual(argv[2], "-b=two")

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
        env, pre, argv = units.service(self.read("debian", "dmp-agent-push.service"),
                                       {"/etc/dmp-agent/push.conf": conf}.get, {"%H": "zad-1"})
        self.assertEqual(argv[0], "/usr/bin/vmagent")
        self.assertEqual(env["PLAYER_NAME"], "zad-1")
        for flag in ("-remoteWrite.url=https://central:8427/api/v1/write",
                     "-remoteWrite.basicAuth.username=player",
                     "-remoteWrite.basicAuth.passwordFile=/etc/dmp-agent/push/remote-write-password",
                     "-remoteWrite.tmpDataPath=/var/lib/dmp-agent-push", "-httpListenAddr="):
            self.assertIn(flag, argv)
        self.assertEqual(len(pre), 1)

    def test_the_vmauth_unit_takes_its_key_from_the_credentials_directory(self):
        env, pre, argv = units.service(self.read("deploy", "central", "vmauth.service"),
                                       {"/etc/vmauth/passwords": "PLAYER_PASSWORD=p\n"}.get,
                                       {"%d": "/run/credentials/vmauth.service"})
        self.assertEqual(env, {"PLAYER_PASSWORD": "p"})
        self.assertIn("-tlsKeyFile=/run/credentials/vmauth.service/central.key", argv)
        self.assertIn("-auth.config=/etc/vmauth/vmauth.yml", argv)


if __name__ == "__main__":
    unittest.main()
