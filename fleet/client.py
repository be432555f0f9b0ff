"""The run's HTTP client: every request with the fleet's CA and the
credential its URL needs, as a user of the fleet would send it; a server
that listens on a store host's loopback is asked from inside that host.
"""

import base64
import ssl
import time
import urllib.error
import urllib.request

from fleet import credentials
from fleet.network import in_namespace


class Client:
    def __init__(self, creds, vmauth_urls, timeout):
        self.creds = creds
        self.vmauth_urls = vmauth_urls  # every vmauth's, the front's among them
        self.timeout = timeout  # seconds, of one request
        self.tls = None  # the context of the requests, once the CA exists

    def trust_ca(self):
        """From now on servers are checked against the run's CA."""
        self.tls = ssl.create_default_context(cafile=self.creds.ca)

    def credential(self, url, user=None):
        """(user, password) for a URL of the run: a player's node_exporter,
        or vmauth as user, reader by default; None for the servers that
        have none (on the hub alone)."""
        if any(url.startswith(base) for base in self.vmauth_urls):
            user = user or "reader"
            return user, self.creds.password(user)
        if url.startswith("https://"):
            return credentials.NODE_EXPORTER_USER, self.creds.password("node-exporter")
        return None

    def request(self, url, credential=None, data=None, headers=None, netns=None):
        """(HTTP status, body) of a request with the fleet's CA and the given
        credential, (user, password) or None; an HTTP error is an answer.
        netns: the network namespace to send it from, None for the hub."""
        if netns:
            return in_namespace(netns, lambda: self.request(url, credential, data, headers))
        headers = dict(headers or {})
        if credential:
            token = base64.b64encode(":".join(credential).encode()).decode()
            headers["Authorization"] = "Basic " + token
        req = urllib.request.Request(url, data=data, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=self.timeout, context=self.tls) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def get(self, url, headers=None, user=None, netns=None):
        """The body of a GET with the URL's credential; raises HTTPError for
        any status but 200."""
        status, body = self.request(url, self.credential(url, user), headers=headers, netns=netns)
        if status != 200:
            raise urllib.error.HTTPError(url, status, body[:200].decode(errors="replace"), {}, None)
        return body

    def wait_http(self, url, timeout=60, netns=None):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.get(url, netns=netns)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{url} did not come up")
                time.sleep(0.3)
