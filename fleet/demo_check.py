"""Runs `make demo` as a newcomer does, in a terminal of its own (a
pseudo-terminal), and checks it: every link it prints answers from the
machine, every amtool command it prints works, and Ctrl-C, typed into the
terminal, ends make with status 0 and no error line. Needs root, as the
demo does.

Usage: python3 -m fleet.demo_check [--ports P,A] [--screenshots DIR]
  --screenshots  also photographs the printed Prometheus pages with Debian's
                 chromium (not a project dependency: install it by hand) into
                 DIR/demo-alerts.png and DIR/demo-graph.png
"""

import argparse
import os
import pty
import re
import select
import shlex
import subprocess
import shutil
import sys
import tempfile
import time
import urllib.request

from fleet import REPO

READY = "Ready: every link above answered."
LINK = re.compile(r"^  (.+): (http://\S+)$")
COMMAND = re.compile(r"^  (amtool .+)$")
MAKE_ERROR = re.compile(r"\*\*\*|\bError \d+")
CHROMIUM = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--hide-scrollbars", "--window-size=1400,1300",
            "--virtual-time-budget=15000"]


class Terminal:
    """make demo on a pseudo-terminal, its output kept and echoed."""

    def __init__(self, ports):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(REPO)
            os.execvp("make", ["make", "demo", f"DEMO_PORTS={ports}"])
        self.text = ""

    def read(self, timeout):
        """Output until timeout seconds pass with none, or the end."""
        while select.select([self.fd], [], [], timeout)[0]:
            try:
                chunk = os.read(self.fd, 65536).decode(errors="replace")
            except OSError:  # the terminal's other side is closed: the end
                return False
            if not chunk:
                return False
            sys.stdout.write(chunk)
            sys.stdout.flush()
            self.text += chunk
        return True

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            if time.monotonic() > deadline or not self.read(1):
                raise SystemExit(f"FAIL: no {text!r} within {timeout} s")

    def interrupt(self):
        """Ctrl-C as typed: the terminal sends SIGINT to its foreground group."""
        os.write(self.fd, b"\x03")

    def end(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.read(1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.read(0.5)
                return os.waitstatus_to_exitcode(status)
        raise SystemExit(f"FAIL: make still runs {timeout} s after Ctrl-C")


def printed(text, pattern):
    return [m.groups() for m in map(pattern.match, text.replace("\r", "").splitlines()) if m]


def screenshot(url, path):
    profile = tempfile.mkdtemp(prefix="dmp-demo-chromium-")
    try:
        subprocess.run(CHROMIUM + [f"--user-data-dir={profile}", f"--screenshot={path}", url],
                       check=True, capture_output=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ports", default="9090,9093")
    ap.add_argument("--screenshots")
    args = ap.parse_args()
    term = Terminal(args.ports)
    problems = []
    try:
        term.wait_for(READY, 900)
        links = printed(term.text, LINK)
        commands = [c for (c,) in printed(term.text, COMMAND)]
        if len(links) < 2 or not commands:
            problems.append(f"links {links} and commands {commands}: fewer than printed")
        for what, url in links:
            try:
                with urllib.request.urlopen(url, timeout=30) as reply:
                    reply.read()
            except OSError as e:
                problems.append(f"{what}: {url}: {e}")
        for command in commands:
            done = subprocess.run(shlex.split(command), capture_output=True, text=True)
            if done.returncode != 0 or not done.stdout.strip():
                problems.append(f"{command}: status {done.returncode}: {done.stderr.strip()}")
        if args.screenshots:
            pages = {"alerts": next(u for w, u in links if "/classic/alerts" in u),
                     "graph": next(u for w, u in links if "/classic/graph" in u)}
            for name, url in pages.items():
                screenshot(url, os.path.join(os.path.abspath(args.screenshots), f"demo-{name}.png"))
    finally:
        term.interrupt()
        status = term.end(120)
    errors = [line for line in term.text.splitlines() if MAKE_ERROR.search(line)]
    print(f"\nmake demo after Ctrl-C: exit status {status}; "
          f"make error lines: {errors or 'none'}")
    if status != 0 or errors:
        problems.append("Ctrl-C did not end the demo cleanly")
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
