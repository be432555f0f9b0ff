"""A stand-in for a player's X server on a Unix socket, for the simulated
fleet: it answers the connection set-up, QueryExtension for RANDR and the
three RandR requests of the agent's display pass (GetScreenResources,
GetOutputInfo, GetCrtcInfo) from a layout that may change between
connections, so that a simulated player can rotate or unplug an output.
Xvfb cannot: its one output has one rotation and cannot be switched off.
Any other request gets a BadRequest error; no authorisation is required.

A layout is a list of outputs, each {"name", "connected", "width", "height",
"x", "y", "rotation"} with rotation one of ROTATIONS; a connected output is
driven by a CRTC of its own, a disconnected one by none.
"""

import socket
import struct

RANDR_MAJOR = 140
RANDR_FIRST_ERROR = 147
BAD_REQUEST = 1
ROTATIONS = {"normal": 1, "left": 2, "inverted": 4, "right": 8}
ROOT = 0x2A0
OUTPUT_ID = 0x100  # output i is OUTPUT_ID + i, its CRTC CRTC_ID + i
CRTC_ID = 0x200


def listen(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    return listener


def serve(listener, layout, timeout=10):
    """Serves connections one at a time for ever; layout() gives the outputs
    as they are when a connection starts."""
    while True:
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(timeout)
            try:
                _Connection(conn, layout()).run()
            except (OSError, struct.error):
                pass  # the client went away or sent what no client sends


def _padded(data):
    return data + b"\0" * (-len(data) % 4)


class _Connection:
    def __init__(self, conn, outputs):
        self.conn = conn
        self.outputs = outputs
        self.order = "<"
        self.seq = 0

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def run(self):
        prefix = self.read(12)
        self.order = ">" if prefix[0:1] == b"B" else "<"
        name_len, data_len = struct.unpack(self.order + "HH", prefix[6:10])
        self.read(-name_len % 4 + name_len + -data_len % 4 + data_len)
        self.conn.sendall(self.setup())
        while True:
            major, minor, length = struct.unpack(self.order + "BBH", self.read(4))
            body = self.read(max(length, 1) * 4 - 4)
            self.seq = (self.seq + 1) & 0xFFFF
            self.conn.sendall(self.answer(major, minor, body))

    def setup(self):
        vendor = _padded(b"dmpfake")
        screen = self.pack("IIIIIHHHHHHIBBBB", ROOT, 0x20, 0xFFFFFF, 0, 0, 1920, 1080,
                           508, 286, 1, 1, 0x21, 0, 0, 24, 0)
        fixed = self.pack("IIIIHHBBBBBBBB4x", 1, 0x200000, 0x1FFFFF, 0, len(b"dmpfake"), 65535,
                          1, 1, 0, 0, 32, 32, 8, 255)
        body = fixed + vendor + self.pack("BBB5x", 24, 32, 32) + screen
        return self.pack("BxHHH", 1, 11, 0, len(body) // 4) + body

    def reply(self, extra_words, fields, tail=b""):
        """A reply: its 8-byte header (extra_words: its length beyond 32
        bytes, in words), the fields that follow it, then tail."""
        return self.pack("BxHI", 1, self.seq, extra_words) + fields + tail

    def error(self, code, major, minor, bad=0):
        return self.pack("BBHIHB21x", 0, code, self.seq, bad, minor, major)

    def answer(self, major, minor, body):
        if major == 98:  # QueryExtension
            (n,) = struct.unpack(self.order + "H", body[:2])
            present = body[4:4 + n] == b"RANDR"
            return self.reply(0, self.pack("BBBB20x", present, RANDR_MAJOR if present else 0,
                                           89 if present else 0,
                                           RANDR_FIRST_ERROR if present else 0))
        if major != RANDR_MAJOR or minor not in (8, 9, 20):
            return self.error(BAD_REQUEST, major, minor)
        (xid,) = struct.unpack(self.order + "I", body[:4])
        driven = [i for i, o in enumerate(self.outputs) if o["connected"]]
        if minor == 8:  # GetScreenResources
            ids = [CRTC_ID + i for i in driven] + [OUTPUT_ID + i for i in range(len(self.outputs))]
            return self.reply(len(ids), self.pack("IIHHHH8x", 1000, 900, len(driven),
                                                  len(self.outputs), 0, 0),
                              self.pack(f"{len(ids)}I", *ids))
        index = xid - (OUTPUT_ID if minor == 9 else CRTC_ID)
        if minor == 9:  # GetOutputInfo
            if not 0 <= index < len(self.outputs):
                return self.error(RANDR_FIRST_ERROR, major, minor, xid)
            o = self.outputs[index]
            crtcs = [CRTC_ID + index] if o["connected"] else []
            name = o["name"].encode()
            tail = self.pack(f"{len(crtcs)}I", *crtcs) + _padded(name)
            return self.reply(1 + len(tail) // 4,
                              self.pack("IIIIBBHHHHH", 1000, crtcs[0] if crtcs else 0, 520, 290,
                                        0 if o["connected"] else 1, 0, len(crtcs), 0, 0, 0,
                                        len(name)), tail)
        if index not in driven:  # GetCrtcInfo
            return self.error(RANDR_FIRST_ERROR + 1, major, minor, xid)
        o = self.outputs[index]
        return self.reply(1, self.pack("IhhHHIHHHH", 1000, o["x"], o["y"], o["width"],
                                       o["height"], 0x50, ROTATIONS[o["rotation"]], 0x0F, 1, 0),
                          self.pack("I", OUTPUT_ID + index))
