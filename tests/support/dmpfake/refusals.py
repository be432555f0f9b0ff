"""Every door of the push and the scrape refuses whoever lacks a credential,
and opens for the right one: node_exporter over TLS with basic auth on a
player, vmauth in front of VictoriaMetrics on the central host. One list of
checks, run by the package check inside its booted root (tests/deb) and by
the simulated fleet.

A check's answer is the HTTP status as text, or "refused" when no HTTP
answer came (no connection, a certificate refused).

Usage: python3 -m dmpfake.refusals --ca FILE DOOR URL [options]
  node-exporter URL --user USER --password FILE --wrong FILE [--connect ADDRESS]
  vmauth URL --reader FILE --player FILE --wrong FILE
Prints one line a check; exits 1 when a check got another answer than it
wants. The passwords are read from files, so that none is on a command
line. --connect: the address to reach the URL's host at, whose name may
resolve nowhere; the certificate is checked for the name.
"""

import argparse
import base64
import http.client
import socket
import ssl
import sys
import urllib.parse
from typing import Callable, NamedTuple, Set

QUERY = "/api/v1/query?query=up"
# A user name vmauth does not know: node_exporter's, which a scraper sends.
STRANGER = "prometheus"


class Check(NamedTuple):
    name: str
    want: Set[str]
    answer: Callable[[], str]


class Connection(http.client.HTTPSConnection):
    """HTTPS to address, the certificate checked for the URL's host."""

    def __init__(self, host, port, address, tls, timeout):
        super().__init__(host, port, timeout=timeout, context=tls)
        self.address, self.tls = address, tls

    def connect(self):
        sock = socket.create_connection((self.address, self.port), self.timeout)
        self.sock = self.tls.wrap_socket(sock, server_hostname=self.host)


class Door:
    """One HTTPS server, as a client that trusts the CA of tls reaches it."""

    def __init__(self, url, tls, connect=None, timeout=10):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.address = connect or self.host
        self.tls, self.timeout = tls, timeout

    def status(self, path, credential=None, method="GET", body=None):
        """The answer to a request with credential, (user, password) or None."""
        headers = {}
        if credential:
            headers["Authorization"] = "Basic " + base64.b64encode(":".join(credential).encode()).decode()
        return answer(Connection(self.host, self.port, self.address, self.tls, self.timeout),
                      method, path, body, headers)

    def plain_status(self, path):
        """The answer to plain HTTP on the server's port."""
        return answer(http.client.HTTPConnection(self.address, self.port, timeout=self.timeout),
                      "GET", path, None, {})


def answer(conn, method, path, body, headers):
    try:
        conn.request(method, path, body=body, headers=headers)
        return str(conn.getresponse().status)
    except OSError:
        return "refused"
    finally:
        conn.close()


def node_exporter(door, user, password, wrong):
    """node_exporter as deploy/README.md sets it up: TLS, one user."""
    return [
        Check("scrape without credentials", {"401"}, lambda: door.status("/metrics")),
        Check("scrape with a wrong password", {"401"}, lambda: door.status("/metrics", (user, wrong))),
        Check("scrape over plain HTTP", {"400"}, lambda: door.plain_status("/metrics")),
        Check("scrape with the password", {"200"}, lambda: door.status("/metrics", (user, password))),
    ]


def vmauth(door, reader, player, wrong):
    """vmauth with deploy/central/vmauth.yml: 401 without a credential, 400
    for one it does not take (a wrong one, a path not listed for its user)."""
    return [
        Check("query without credentials", {"401"}, lambda: door.status(QUERY)),
        Check("remote write without credentials", {"401"},
              lambda: door.status("/api/v1/write", method="POST", body=b"")),
        Check("query with an unknown user", {"400", "401"}, lambda: door.status(QUERY, (STRANGER, wrong))),
        Check("query with the players' password", {"400"},
              lambda: door.status(QUERY, ("player", player))),
        Check("query with the reader's password", {"200"}, lambda: door.status(QUERY, ("reader", reader))),
    ]


def run(checks):
    """(rows, problems): each check's (name, wanted answers, answer), and a
    line for each that got another."""
    rows, problems = [], []
    for check in checks:
        got = check.answer()
        want = " or ".join(sorted(check.want))
        rows.append((check.name, want, got))
        if got not in check.want:
            problems.append(f"{check.name}: {got}, not {want}")
    return rows, problems


def read(path):
    with open(path) as f:
        return f.read().strip()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ca", required=True, help="the CA that signed the server's certificate")
    doors = ap.add_subparsers(dest="door", required=True)
    ne = doors.add_parser("node-exporter")
    ne.add_argument("url")
    ne.add_argument("--connect")
    ne.add_argument("--user", required=True)
    ne.add_argument("--password", required=True)
    ne.add_argument("--wrong", required=True)
    vm = doors.add_parser("vmauth")
    vm.add_argument("url")
    for role in ("reader", "player", "wrong"):
        vm.add_argument("--" + role, required=True)
    args = ap.parse_args(argv)
    tls = ssl.create_default_context(cafile=args.ca)
    if args.door == "node-exporter":
        checks = node_exporter(Door(args.url, tls, args.connect), args.user, read(args.password),
                               read(args.wrong))
    else:
        checks = vmauth(Door(args.url, tls), read(args.reader), read(args.player), read(args.wrong))
    rows, problems = run(checks)
    for name, want, got in rows:
        print(f"{name}: {want} -> {got}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
