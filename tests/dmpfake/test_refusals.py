"""The refusal checks' verdicts and what each asks a door, with the door's
answers made up here; the real servers answer in the package check and the
fleet."""

import contextlib
import io
import os
import tempfile
import unittest
from unittest import mock

from dmpfake import refusals

PASSWORDS = {"password": "right", "wrong": "bad", "reader": "r", "player": "p"}


class Verdicts(unittest.TestCase):
    def test_an_answer_outside_the_wanted_ones_is_a_problem(self):
        checks = [refusals.Check("a", {"401"}, lambda: "401"),
                  refusals.Check("b", {"400", "401"}, lambda: "200"),
                  refusals.Check("c", {"200"}, lambda: "refused")]
        rows, problems = refusals.run(checks)
        self.assertEqual(rows, [("a", "401", "401"), ("b", "400 or 401", "200"), ("c", "200", "refused")])
        self.assertEqual(problems, ["b: 200, not 400 or 401", "c: refused, not 200"])


class Requests(unittest.TestCase):
    """main() against a door whose answers follow its configuration: what
    each check sends, as the package check calls it."""

    def run_main(self, args, answer):
        asked = []

        def status(door, path, credential=None, method="GET", body=None):
            asked.append((door.host, door.address, path, credential, method))
            return answer(path, credential, method)

        def plain_status(door, path):
            asked.append((door.host, door.address, path, "plain", "GET"))
            return answer(path, "plain", "GET")

        with tempfile.TemporaryDirectory() as d:
            files = {}
            for name, secret in PASSWORDS.items():
                files[name] = os.path.join(d, name)
                with open(files[name], "w") as f:
                    f.write(secret + "\n")
            args = [files.get(a[1:], a) if a.startswith("@") else a for a in args]
            out = io.StringIO()
            with mock.patch.object(refusals.Door, "status", status), \
                    mock.patch.object(refusals.Door, "plain_status", plain_status), \
                    mock.patch("ssl.create_default_context"), contextlib.redirect_stdout(out):
                code = refusals.main(args)
        return code, asked, out.getvalue()

    def test_node_exporter(self):
        def node_exporter(path, credential, method):
            return {None: "401", "plain": "400", ("prometheus", "right"): "200"}.get(credential, "401")

        code, asked, out = self.run_main(
            ["--ca", "ca.crt", "node-exporter", "https://zad-player-1:9100", "--connect", "127.0.0.1",
             "--user", "prometheus", "--password", "@password", "--wrong", "@wrong"], node_exporter)
        self.assertEqual(code, 0, out)
        self.assertEqual(asked, [("zad-player-1", "127.0.0.1", "/metrics", None, "GET"),
                                 ("zad-player-1", "127.0.0.1", "/metrics", ("prometheus", "bad"), "GET"),
                                 ("zad-player-1", "127.0.0.1", "/metrics", "plain", "GET"),
                                 ("zad-player-1", "127.0.0.1", "/metrics", ("prometheus", "right"), "GET")])
        self.assertIn("scrape over plain HTTP: 400 -> 400\n", out)

    def test_vmauth_open_to_the_players_write_password_fails(self):
        def vmauth(path, credential, method):
            return "401" if credential is None else "200"

        code, asked, out = self.run_main(
            ["--ca", "ca.crt", "vmauth", "https://127.0.0.1:8427", "--reader", "@reader",
             "--player", "@player", "--wrong", "@wrong"], vmauth)
        self.assertEqual(code, 1)
        self.assertEqual([(path, cred, method) for host, address, path, cred, method in asked],
                         [(refusals.QUERY, None, "GET"), ("/api/v1/write", None, "POST"),
                          (refusals.QUERY, ("prometheus", "bad"), "GET"),
                          (refusals.QUERY, ("player", "p"), "GET"),
                          (refusals.QUERY, ("reader", "r"), "GET")])
        self.assertIn("query with the players' password: 400 -> 200\n", out)


if __name__ == "__main__":
    unittest.main()
