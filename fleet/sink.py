"""Alertmanager's webhook receiver for a run: appends each notification it is
sent, as one JSON line with the time it arrived, to a file.

Usage: sink.py ADDRESS PORT FILE
"""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


class Sink(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(self.server.path, "a") as f:
            f.write(json.dumps({"received": time.time(), "body": json.loads(body)}) + "\n")
        self.send_response(200)
        self.end_headers()

    def do_GET(self):
        """Answers that it is up."""
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = HTTPServer((sys.argv[1], int(sys.argv[2])), Sink)
    server.path = sys.argv[3]
    server.serve_forever()
