"""A stand-in for the Ayuda player's control port on 127.0.0.1:7185. It
serves one connection at a time: reads the command (the bytes up to the
first ";") and answers it as its script says.

An answer is {"reply": text, "then": "close" | "wait" | "silent"}: the
reply's characters are sent as bytes (Latin-1), so a script can send any
bytes, broken JSON or a line without its end included. "close" then closes
the sending side; "wait" keeps the connection open until the agent closes
it; "silent" sends nothing and waits likewise. A command without an answer
is closed without a reply. Every connection is served until the agent
closes it, so that all it sent can be recorded.

Usage: python3 -m dmpfake.control_port [--script FILE] [--received FILE] [--ready FILE]
  --script    a JSON object {"command;": answer}; by default PLAYER_SCRIPT
  --received  each connection's bytes are appended there as one JSON line
              (a Latin-1 string)
  --ready     created once the port listens
"""

import argparse
import json
import socket

ADDRESS = ("127.0.0.1", 7185)

# What a complete player answers: the golden metrics file's values.
PLAYER_SCRIPT = {
    "networkinfo;": {"reply": '{"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":'
                              '"2021-03-04T05:06:07","DownloadQueue":[{},{},null]}}\n',
                     "then": "close"},
    "playerinfo;": {"reply": '{"Status":0,"Details":{"Version":"2.5.1"}}\n', "then": "close"},
}
NO_ANSWER = {"reply": "", "then": "close"}


def listen(address=ADDRESS):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen(16)
    return listener


def serve(listener, answer, received=None, timeout=None):
    """Serves connections for ever. answer(command) gives the answer to a
    command (its text, Latin-1, with the ";"), or None. received: the path
    of the log of what each connection sent. timeout: seconds a connection
    may stay quiet before it is dropped (None: no limit)."""
    while True:
        conn, _ = listener.accept()
        got = bytearray()
        with conn:
            conn.settimeout(timeout)
            try:
                _exchange(conn, answer, got)
            except OSError:
                pass  # the agent went away, or the timeout ran out
        if received:
            with open(received, "a") as f:
                f.write(json.dumps(got.decode("latin-1")) + "\n")


def _exchange(conn, answer, got):
    """One connection; what the agent sends goes into got as it comes."""
    while b";" not in got:
        chunk = conn.recv(4096)
        if not chunk:
            break
        got += chunk
    command = bytes(got[: got.find(b";") + 1]).decode("latin-1")
    reply = answer(command) or NO_ANSWER
    if reply["then"] != "silent":
        conn.sendall(reply["reply"].encode("latin-1"))
        if reply["then"] == "close":
            conn.shutdown(socket.SHUT_WR)
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        got += chunk


def main(argv=None):
    ap = argparse.ArgumentParser(description="A stand-in for the player's control port.")
    ap.add_argument("--script", help="JSON file of the answers (default: a complete player's)")
    ap.add_argument("--received", help="file that logs what each connection sent")
    ap.add_argument("--ready", help="file created once the port listens")
    args = ap.parse_args(argv)
    script = PLAYER_SCRIPT
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    listener = listen()
    if args.ready:
        open(args.ready, "w").close()
    serve(listener, script.get, args.received)


if __name__ == "__main__":
    main()
