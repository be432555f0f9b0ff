"""Makes services inside a run's network namespace reachable from the
machine's shell: listens on 127.0.0.1 in the namespace it starts in, then
enters the run's namespace, so that every connection it makes goes there.

Usage: forward.py NETNS_PATH LOCAL_PORT:TARGET_HOST:TARGET_PORT...
"""

import ctypes
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, target):
    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection(target, timeout=5)
        except OSError:
            client.close()
            continue
        upstream.settimeout(None)
        threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()


def main(netns, routes_wanted):
    routes = []
    for route in routes_wanted:
        local, host, port = route.split(":")
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(local)))
        listener.listen(64)
        routes.append((listener, (host, int(port))))
    # Threads made from here on inherit the run's namespace; the listeners
    # stay where they were made.
    fd = os.open(netns, os.O_RDONLY)
    if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    threads = [threading.Thread(target=serve, args=r, daemon=True) for r in routes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
