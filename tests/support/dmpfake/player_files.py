"""The player's files at the paths the agent reads them from, written below a
root that stands for / (a test's private tree, a container's root, a
simulated player's /): the log, the content database, the download folders,
the display configuration and the tunnel's pid file.

A complete player, the one the golden metrics file shows, is write_player(),
then append_log(root, LOG_AFTER_START) once the agent follows the log.

Usage: python3 -m dmpfake.player_files [--after-start] ROOT
"""

import argparse
import os
import sqlite3

LIB = "/opt/ayuda/splashplayer/lib"
LOG_DIR = LIB + "/log"
LOG = LOG_DIR + "/OpenSplash.log.1"
DB = LIB + "/cache/cache.db"
LOCAL = LIB + "/local"
XRANDR_CONFIG = "/home/signuser/.xrandr-config"
TUNNEL_PID = "/home/zad-admin/tunnel.pid"
METRICS = "/opt/node_exporter/textfile_collector/zad.prom"

# The texts the agent counts in the player's log.
BROWSER = "OpenSplash.GUI.Controls.LinuxWebBrowser"
STARTUP = "OpenSplash.ServiceStack.Client - Running OpenSplash"
# The kernel log record of the GPU error the agent counts.
GPU_ERROR = "[drm:intel_lr_context_deferred_alloc [i915]] *ERROR* ring create req: -5"

# The player's table of designs, with columns the agent does not read beside
# the two it does. urn may be NULL: the agent must cope with that.
CREATE_DESIGNS = ("CREATE TABLE CoreDesigns (Id INTEGER PRIMARY KEY, urn TEXT, "
                  "ExternalAdditionalFilesFolderName TEXT, Name TEXT, Width INTEGER, "
                  "Height INTEGER, DurationMs INTEGER, LastModifiedUtc TEXT)")
DESIGN_COLUMNS = ("urn", "ExternalAdditionalFilesFolderName", "Name", "Width", "Height",
                  "DurationMs", "LastModifiedUtc")

# Appended once the agent follows the log: counted once each, as the golden
# file says, with a line feed and a carriage return ending a line, a text
# twice on one line and a last line not yet ended.
LOG_AFTER_START = f"{BROWSER}\nx {BROWSER} {BROWSER}\r\n{STARTUP}\nnot yet {STARTUP}"


def path(root, inside):
    """The path below root of a path as the agent sees it."""
    return os.path.join(root, inside.lstrip("/"))


def write(root, inside, content):
    p = path(root, inside)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)
    return p


def write_log(root, text="", inside=LOG):
    return write(root, inside, text)


def append_log(root, text, inside=LOG):
    with open(path(root, inside), "a") as f:
        f.write(text)


def write_designs(db_path, rows, columns=DESIGN_COLUMNS[:2]):
    """The content database at db_path, made whole before it replaces any
    there: a row of CoreDesigns for each tuple of values of columns (None is
    NULL)."""
    os.makedirs(os.path.dirname(db_path) or ".", exist_ok=True)
    tmp = db_path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    con.execute(CREATE_DESIGNS)
    con.executemany(f"INSERT INTO CoreDesigns ({', '.join(columns)}) "
                    f"VALUES ({', '.join('?' * len(columns))})", rows)
    con.commit()
    con.close()
    os.replace(tmp, db_path)


def write_download_tree(root, files, times=(), content=b""):
    """Files below the download folder (paths relative to it), then the
    modification times [(relative path, seconds)] in the order given: deepest
    first, since creating an entry touches its directory's time."""
    local = path(root, LOCAL)
    os.makedirs(local, exist_ok=True)
    for f in files:
        write(root, LOCAL + "/" + f, content)
    for relative, seconds in times:
        os.utime(os.path.join(local, relative), (seconds, seconds), follow_symlinks=False)


def write_display_config(root, displays):
    return write(root, XRANDR_CONFIG, f"DISPLAYS {displays}\n")


def write_tunnel_pid(root, pid):
    return write(root, TUNNEL_PID, f"{pid}\n")


def write_player(root, tunnel_pid=None):
    """A complete player's files: a log with a line from before the agent's
    start, the content database and the download folders with known times,
    two displays configured and, when given, the tunnel's pid."""
    write_log(root, f"before the start {BROWSER} {STARTUP}\n")
    write_designs(path(root, DB), [("d1", None), ("d2", "ftp-a"), ("missing", "gone"), ("", "")])
    write_download_tree(root, ["d1/x", "d2", "ftp-a/sub/deep/file"], [
        ("d1/x", 1650000100), ("d1", 1650000000),
        ("ftp-a/sub/deep/file", 1700000123), ("ftp-a/sub/deep", 1700000001),
        ("ftp-a/sub", 1700000002), ("ftp-a", 1700000000), ("d2", 1600000000)])
    write_display_config(root, 2)
    if tunnel_pid is not None:
        write_tunnel_pid(root, tunnel_pid)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Writes a complete player's files below ROOT.")
    ap.add_argument("--after-start", action="store_true",
                    help="append the log lines of a running player instead")
    ap.add_argument("root")
    args = ap.parse_args(argv)
    if args.after_start:
        append_log(args.root, LOG_AFTER_START)
    else:
        write_player(args.root)


if __name__ == "__main__":
    main()
