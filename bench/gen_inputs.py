#!/usr/bin/env python3
"""Generates the benchmark inputs, the same bytes on every run (fixed seeds).

  gen_inputs.py tree DIR            download tree: 100,000 files in 5,000 directories
  gen_inputs.py db FILE ROWS        content database against that tree, half present
  gen_inputs.py log FILE LINES      player log of ~120-byte lines, 1% counted texts
  gen_inputs.py longlog FILE        player log of 2 MiB lines, counted texts across seams
"""

import os
import random
import sys

from dmpfake.player_files import BROWSER, DESIGN_COLUMNS, STARTUP, write_designs

# Fixed so that the inputs do not depend on the day they were made.
EPOCH = 1_765_000_000
YEAR = 365 * 86400

TOP_FOLDERS = 50
SUBDIRS = 9  # per top folder, each with LEAVES leaf directories
LEAVES = 10
FILES_PER_DIR = 20
EXTENSIONS = (".jpg", ".png", ".mp4", ".json")


def tree_dirs():
    """Every directory of the tree, relative, parents before children: 5,000."""
    for t in range(TOP_FOLDERS):
        top = f"ftp-folder-{t:02d}"
        yield top
        for s in range(SUBDIRS):
            sub = f"{top}/campaign-{s}"
            yield sub
            for l in range(LEAVES):
                yield f"{sub}/creative-{l:02d}"


def tree_files():
    """Every file of the tree, relative: FILES_PER_DIR in each directory."""
    n = 0
    for d in tree_dirs():
        for _ in range(FILES_PER_DIR):
            yield f"{d}/asset-{n:06d}{EXTENSIONS[n % len(EXTENSIONS)]}"
            n += 1


def make_tree(root):
    rng = random.Random(1)
    os.makedirs(root, exist_ok=True)
    dirs = list(tree_dirs())
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for f in tree_files():
        path = os.path.join(root, f)
        with open(path, "wb"):
            pass
        t = EPOCH - rng.randrange(YEAR) + rng.random()
        os.utime(path, (t, t))
    # Directory times last: creating the files changed them.
    for d in reversed(dirs):
        t = EPOCH - rng.randrange(YEAR)
        os.utime(os.path.join(root, d), (t, t))


def make_db(path, rows):
    """CoreDesigns with `rows` designs: every even row's content is a file of
    the tree, every odd row's is missing; one row in eight has an FTP folder
    that exists, one in eight one that does not."""
    rng = random.Random(2)
    files = list(tree_files())
    tops = [f"ftp-folder-{t:02d}" for t in range(TOP_FOLDERS)]

    def design(i):
        urn = files[rng.randrange(len(files))] if i % 2 == 0 else f"design-{i:07d}.zip"
        folder = None
        if i % 8 == 1:
            folder = tops[rng.randrange(len(tops))]
        elif i % 8 == 5:
            folder = f"missing-folder-{i}"
        return (urn, folder, f"Campaign {i % 977} creative {i}", 1920, 1080,
                rng.choice((5000, 10000, 15000, 30000)), "2025-11-30T12:00:00")

    write_designs(path, (design(i) for i in range(rows)), DESIGN_COLUMNS)


LOGGERS = (
    ("INFO ", "OpenSplash.Core.Scheduler", "Playing design {d} on frame {f}, duration {ms} ms"),
    ("INFO ", "OpenSplash.Media.VideoSurface", "Rendered {n} frames of asset-{d}.mp4, dropped {f}"),
    ("DEBUG", "OpenSplash.Net.Downloader", "Chunk {n} of design-{d}.zip received, {ms} bytes"),
    ("INFO ", "OpenSplash.Core.PlaylistManager", "Loop position {n}, next design {d} in {ms} ms"),
    ("WARN ", "OpenSplash.Core.ProofOfPlay", "Proof-of-play record {n} queued, backlog {f}"),
)
MATCHES = (
    ("ERROR", BROWSER, "Browser process {n} exited with code 139, restarting control"),
    ("INFO ", "OpenSplash.ServiceStack.Client", "Running OpenSplash 5.2.{f} build {n}"),
)


def log_line(rng, i, seconds):
    if i % 100 == 37:
        level, logger, text = MATCHES[(i // 100) % 2]
    else:
        level, logger, text = LOGGERS[rng.randrange(len(LOGGERS))]
    stamp = f"2025-12-06 {seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    message = text.format(d=rng.randrange(10**6), f=rng.randrange(10), ms=rng.randrange(10**5),
                          n=rng.randrange(10**6))
    return f"{stamp}.{rng.randrange(1000):03d} [{level}] [{rng.randrange(64):3d}] {logger} - {message}\n"


def make_log(path, lines):
    rng = random.Random(3)
    with open(path + ".tmp", "w") as out:
        batch = []
        for i in range(lines):
            batch.append(log_line(rng, i, 8 * 3600 + i // 50))
            if len(batch) == 10000:
                out.write("".join(batch))
                batch.clear()
        out.write("".join(batch))
    os.replace(path + ".tmp", path)


def make_long_log(path, lines=48, length=2 << 20):
    """Lines far longer than the follower's 256 KiB read block, with the
    counted texts placed across block boundaries as well as inside blocks."""
    rng = random.Random(4)
    block = 256 * 1024
    with open(path + ".tmp", "w") as out:
        offset = 0
        for i in range(lines):
            chars = [chr(ord("a") + rng.randrange(26)) for _ in range(4096)]
            body = list("".join(chars) * (length // 4096))
            if i % 3 != 2:
                text = BROWSER if i % 2 == 0 else STARTUP
                # Straddles the next read-block boundary inside this line.
                seam = ((offset // block) + 2) * block - offset - len(text) // 2
                body[seam:seam + len(text)] = text
            line = "".join(body[:length - 1]) + "\n"
            out.write(line)
            offset += len(line)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) >= 3 and argv[1] == "tree":
        make_tree(argv[2])
    elif len(argv) == 4 and argv[1] == "db":
        make_db(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == "log":
        make_log(argv[2], int(argv[3]))
    elif len(argv) == 3 and argv[1] == "longlog":
        make_long_log(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
