"""A server that presents a certificate the fleet's CA did not sign, for the
refusal check: it counts the TLS connections it is offered and the HTTP
requests that get through one, and keeps both counts in a JSON file.

Usage: rogue.py ADDRESS PORT CERT KEY FILE
"""

import json
import os
import socket
import ssl
import sys
import threading

counts = {"connections": 0, "requests": 0}
lock = threading.Lock()


def count(key, path):
    with lock:
        counts[key] += 1
        with open(path + ".tmp", "w") as f:
            json.dump(counts, f)
        os.rename(path + ".tmp", path)


def serve(conn, context, path):
    count("connections", path)
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(10)
            if tls.recv(1):
                count("requests", path)
    except (OSError, ssl.SSLError):
        pass  # the client refused the certificate, as it should


def main():
    address, port, cert, key, path = sys.argv[1:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with socket.create_server((address, int(port))) as listener:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, context, path), daemon=True).start()


if __name__ == "__main__":
    main()
