"""The run's certificates and passwords, made with deploy/make-credentials.sh
as deploy/README.md tells an operator to: the fleet's CA, a certificate for
each store host (its own address and the front's) and one for each player,
a password for node_exporter and one for each user of vmauth; and, for the
refusal check, a certificate for the hub's address from a CA that nobody in
the fleet trusts.
"""

import os
import subprocess

from fleet import REPO

MAKE = os.path.join(REPO, "deploy", "make-credentials.sh")
# vmauth's users (deploy/central/vmauth.yml), each with its own password.
USERS = ("player", "shard", "relay", "vmalert-global", "vmalert-push", "reader", "monitor")
# The basic-auth user node_exporter's web configuration knows.
NODE_EXPORTER_USER = "prometheus"
ROGUE = "central"


def make(*args):
    subprocess.run([MAKE, *args], check=True)


class Credentials:
    """The files below directory, made by make()."""

    def __init__(self, directory):
        self.dir = directory
        self.rogue_dir = os.path.join(directory, "rogue")

    def make(self, hosts, rogue_ip, players):
        """hosts: (name, [addresses]) of each store host, its own and the
        front's; players: (name, address or None) of each player; a pulled
        player's certificate holds the address Prometheus scrapes, a pushed
        one's only the name vmagent checks."""
        make("ca", self.dir)
        for name, addresses in hosts:
            make("server", self.dir, name, *addresses)
        for name, address in players:
            make("server", self.dir, name, *([address] if address else []))
        for name in ("node-exporter", "wrong") + USERS:
            make("password", self.password_file(name))
        make("ca", self.rogue_dir)
        make("server", self.rogue_dir, ROGUE, rogue_ip)

    @property
    def ca(self):
        return os.path.join(self.dir, "ca.crt")

    def cert(self, name):
        return os.path.join(self.dir, f"{name}.crt")

    def key(self, name):
        return os.path.join(self.dir, f"{name}.key")

    def rogue_cert(self):
        return os.path.join(self.rogue_dir, f"{ROGUE}.crt")

    def rogue_key(self):
        return os.path.join(self.rogue_dir, f"{ROGUE}.key")

    def password_file(self, name):
        """name: a vmauth user, "node-exporter", or "wrong" (a password that
        no server knows)."""
        return os.path.join(self.dir, f"{name}-password")

    def password(self, name):
        with open(self.password_file(name)) as f:
            return f.read().strip()

    def bcrypt_line(self):
        """The "USER: HASH" line of node_exporter's basic_auth_users, as
        make-credentials.sh prints it."""
        return subprocess.run([MAKE, "bcrypt", NODE_EXPORTER_USER,
                               self.password_file("node-exporter")],
                              check=True, capture_output=True, text=True).stdout.strip()

    @staticmethod
    def node_exporter_web_config(cert_file, key_file, bcrypt_line):
        """node_exporter's web.yml of deploy/README.md."""
        return (f"tls_server_config:\n  cert_file: {cert_file}\n  key_file: {key_file}\n"
                f"basic_auth_users:\n  {bcrypt_line}\n")

    def vmauth_environment(self):
        """The NAME_PASSWORD variables vmauth fills its configuration's
        placeholders from, as /etc/vmauth/passwords sets them."""
        return {user.upper().replace("-", "_") + "_PASSWORD": self.password(user) for user in USERS}
