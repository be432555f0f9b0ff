"""A stand-in for the Ayuda player's control port, run inside the agent's
network namespace: listens on 127.0.0.1:7185, answers each command as its
script says and appends what each connection sent to a log.

Usage: fake_player.py SCRIPT RECEIVED READY
SCRIPT is a JSON object {"command;": {"reply": text, "then": "close" |
"wait" | "silent"}}; the reply's characters are taken as bytes (Latin-1). A
command that is not in it is closed without a reply. Each connection's bytes
go to RECEIVED as one JSON line (a Latin-1 string). READY is created once the
port listens.
"""

import json
import socket
import sys


def serve(script, received_path, ready_path):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 7185))
    listener.listen(16)
    open(ready_path, "w").close()
    while True:
        conn, _ = listener.accept()
        with conn:
            got = b""
            while b";" not in got:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                got += chunk
            command = got[: got.find(b";") + 1].decode("latin-1")
            answer = script.get(command, {"reply": "", "then": "close"})
            if answer["then"] != "silent":
                try:
                    conn.sendall(answer["reply"].encode("latin-1"))
                except OSError:
                    pass
                if answer["then"] == "close":
                    conn.shutdown(socket.SHUT_WR)
            # Whatever else the agent sends, until it closes.
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                got += chunk
        with open(received_path, "a") as f:
            f.write(json.dumps(got.decode("latin-1")) + "\n")


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        serve(json.load(f), sys.argv[2], sys.argv[3])
