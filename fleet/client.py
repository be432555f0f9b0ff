"""The run's HTTP client: every request with the fleet's CA and the
credential its URL needs, as a user of the fleet would send it.
"""

import base64
import ssl
import time
import urllib.error
import urllib.request

from fleet import credentials


class Client:
    def __init__(self, creds, vmauth_url, timeout):
        self.creds = creds
        self.vmauth_url = vmauth_url  # None in a fleet without vmauth
        self.timeout = timeout  # seconds, of one request
        self.tls = None  # the context of the requests, once the CA exists

    def trust_ca(self):
        """From now on servers are checked against the run's CA."""
        self.tls = ssl.create_default_context(cafile=self.creds.ca)

    def credential(self, url, user=None):
        """(user, password) for a URL of the run: a player's node_exporter,
        or vmauth as user, reader by default; None for the servers that
        have none (on the hub alone)."""
        if self.vmauth_url and url.startswith(self.vmauth_url):
            user = user or "reader"
            return user, self.creds.password(user)
        if url.startswith("https://"):
            return credentials.NODE_EXPORTER_USER, self.creds.password("node-exporter")
        return None

    def request(self, url, credential=None, data=None, headers=None):
        """(HTTP status, body) of a request with the fleet's CA and the given
        credential, (user, password) or None; an HTTP error is an answer."""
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

    def get(self, url, headers=None, user=None):
        """The body of a GET with the URL's credential; raises HTTPError for
        any status but 200."""
        status, body = self.request(url, self.credential(url, user), headers=headers)
        if status != 200:
            raise urllib.error.HTTPError(url, status, body[:200].decode(errors="replace"), {}, None)
        return body

    def wait_http(self, url, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.get(url)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{url} did not come up")
                time.sleep(0.3)
