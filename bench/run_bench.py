#!/usr/bin/env python3
"""Runs every dmp-bench subcommand beside the command an operator would
otherwise use on the same input, and prints one table of medians, their
ratio and peak RSS. Inputs are generated once into the data directory.
With --static-build, the static build's programs run beside the dynamic
ones in the same timings and the same idle run, in columns of their own.

  run_bench.py [--build DIR] [--static-build DIR] [--data DIR] [--idle-seconds N] [--quick]
"""

import argparse
import ctypes
import json
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = [sys.executable, os.path.join(HERE, "gen_inputs.py")]
BROWSER = "OpenSplash.GUI.Controls.LinuxWebBrowser"
STARTUP = "OpenSplash.ServiceStack.Client - Running OpenSplash"
QUERY = "SELECT urn, ExternalAdditionalFilesFolderName from CoreDesigns"
EXTRA_CEFCLIENTS = 100
EXTRA_OTHERS = 400


def note(text):
    print(text, file=sys.stderr, flush=True)


# Inputs ------------------------------------------------------------------
def generate(data):
    os.makedirs(data, exist_ok=True)
    tree = os.path.join(data, "tree")
    if not os.path.exists(tree + ".done"):
        note("generating the download tree (100,000 files in 5,000 directories)")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run(GEN + ["tree", tree], check=True)
        open(tree + ".done", "w").close()
    for rows, name in ((10_000, "10k"), (100_000, "100k"), (1_000_000, "1m")):
        db = os.path.join(data, f"designs-{name}.db")
        if not os.path.exists(db):
            note(f"generating the content database of {rows:,} designs")
            subprocess.run(GEN + ["db", db, str(rows)], check=True)
    for lines, name in ((100_000, "100k"), (1_000_000, "1m")):
        log = os.path.join(data, f"log-{name}.txt")
        if not os.path.exists(log):
            note(f"generating a player log of {lines:,} lines")
            subprocess.run(GEN + ["log", log, str(lines)], check=True)
    log = os.path.join(data, "log-long.txt")
    if not os.path.exists(log):
        note("generating a player log of 2 MiB lines")
        subprocess.run(GEN + ["longlog", log], check=True)
    # The followed directory must hold nothing newer than the bench's own log.
    shutil.rmtree(os.path.join(data, "logdir"), ignore_errors=True)
    os.makedirs(os.path.join(data, "logdir"))


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn_processes(data):
    """Extra processes for the process count: copies of sleep, whose command
    name is the name of the copy. They die with this script at the latest."""
    bin_dir = os.path.join(data, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    procs = []
    for name, count in (("cefclient", EXTRA_CEFCLIENTS), ("media-worker", EXTRA_OTHERS)):
        exe = os.path.join(bin_dir, name)
        shutil.copy2(shutil.which("sleep"), exe)
        for _ in range(count):
            procs.append(subprocess.Popen([exe, "3600"], preexec_fn=_die_with_parent))
    return procs


def stop_processes(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


# Measuring ---------------------------------------------------------------
def hyperfine(commands, runs, output, scratch):
    """Median seconds of each command, timed in one hyperfine run. output is
    "pipe" or "null": GNU grep stops at the first match when its output is
    /dev/null, so the log cases give their output to a pipe."""
    out = os.path.join(scratch, "hyperfine.json")
    argv = ["hyperfine", "-N", "--style", "none", "--warmup", "2", "--runs", str(runs),
            f"--output={output}", "--export-json", out]
    for name, cmd in commands:
        argv += ["-n", name, shlex.join(cmd)]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        results = json.load(f)["results"]
    return [r["median"] for r in results]


def run_once(cmd, scratch, codes=(0,)):
    """One run under GNU time: (stdout text, peak RSS in KiB, CPU seconds).
    GNU time rather than wait4 from here: a child forked from this Python
    process carries Python's own peak into its ru_maxrss across the exec."""
    out_path, err_path = os.path.join(scratch, "stdout"), os.path.join(scratch, "stderr")
    usage_path = os.path.join(scratch, "usage")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        code = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", usage_path] + cmd,
                              stdout=out, stderr=err).returncode
    with open(out_path) as out, open(err_path) as err, open(usage_path) as usage:
        text, errors = out.read(), err.read()
        rss, user, system = usage.read().split()[-3:]
    if code not in codes:
        raise RuntimeError(f"{shlex.join(cmd)} exited with {code}: {errors}")
    return text, int(rss), float(user) + float(system)


def out_value(text, key):
    for line in text.splitlines():
        if line.startswith(key + " "):
            return line[len(key) + 1:]
    return None


# The cases ---------------------------------------------------------------
def cases(bench, data, proc, log_dir):
    d = lambda *p: os.path.join(data, *p)
    tree = d("tree")
    grep = lambda log: ["grep", "-c", "-F", "-e", BROWSER, "-e", STARTUP, log]

    def log_check(ours, peer):
        counted = sum(float(l.rsplit(" ", 1)[1]) for l in ours.splitlines()
                      if l.startswith("counter "))
        return counted == float(peer.strip())

    out = [
        dict(name="files", input="100,000 files, 5,000 dirs", runs=10,
             ours=[bench, "files", tree], peer=["find", tree, "-printf", "%T@\\n"],
             target=1.0,
             # find also prints the download directory itself.
             check=lambda o, p: int(out_value(o, "visited")) + 1 == len(p.splitlines())),
    ]
    for name, rows, runs in (("10k", "10,000", 10), ("100k", "100,000", 10), ("1m", "1,000,000", 5)):
        db = d(f"designs-{name}.db")
        out.append(dict(name=f"db {name}", input=f"{rows} designs", runs=runs,
                        ours=[bench, "db", db, tree], peer=["sqlite3", db, QUERY], output="null",
                        check=lambda o, p: int(out_value(o, "designs")) == len(p.splitlines())))
    out.append(dict(name="procs", input="+500 processes", runs=20,
                    ours=[bench, "procs", proc], peer=["pgrep", "-c", "-x", "cefclient"],
                    target=1.0,
                    check=lambda o, p: int(out_value(o, "cefclient")) == int(p)))
    for name, what in (("100k", "100,000 lines"), ("1m", "1,000,000 lines"),
                       ("long", "48 lines of 2 MiB")):
        log = d(f"log-{name}.txt")
        out.append(dict(name=f"log {name}", input=what, runs=10,
                        ours=[bench, "log", log_dir, log], peer=grep(log), target=2.0,
                        check=log_check))
    for n in (1000, 100_000):
        out.append(dict(name=f"write {n // 1000}k", input=f"{n:,} series", runs=10,
                        ours=[bench, "write", str(n)], peer=None))
    return out


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return (f"{os.cpu_count()} CPUs ({model}), {mem_kib / 1048576:.1f} GiB memory, "
            f"{platform.system()} {platform.release()}")


def fmt_time(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1000:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def fmt_rss(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def table(rows, labels):
    """One column of times, ratios and RSS for each of our builds (labels)."""
    each = lambda what: [f"{label} {what}" for label in labels]
    head = (["subcommand", "input"] + each("(median)") + ["peer (median)"] + each("ratio")
            + ["target"] + each("peak RSS") + ["peer peak RSS", "same result"])
    body = []
    for r in rows:
        ratios = [o["s"] / r["peer_s"] if r["peer_s"] else None for o in r["ours"]]
        target = r.get("target")
        verdict = ""
        if target is not None and None not in ratios:
            verdict = f"<= {target:.1f}x " + ("met" if max(ratios) <= target else "MISSED")
        body.append([r["name"], r["input"]] + [fmt_time(o["s"]) for o in r["ours"]]
                    + [fmt_time(r["peer_s"])]
                    + ["-" if x is None else f"{x:.2f}x" for x in ratios] + [verdict or "-"]
                    + [fmt_rss(o["rss"]) for o in r["ours"]] + [fmt_rss(r["peer_rss"]),
                       {True: "yes", False: "NO", None: "-"}[r["same"]]])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(line, widths)) + " |"
             for line in [head] + body]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def scaling(rows):
    """Growth with the input, of the first of our builds."""
    by = {r["name"]: dict(r, **r["ours"][0]) for r in rows}
    out = []
    dbs = [("10k", 10_000), ("100k", 100_000), ("1m", 1_000_000)]
    if all(f"db {n}" in by for n, _ in dbs):
        per_row = ", ".join(f"{n}: {by['db ' + n]['s'] / rows * 1e6:.2f} us"
                            for n, rows in dbs)
        rss = ", ".join(f"{n}: {fmt_rss(by['db ' + n]['rss'])}" for n, _ in dbs)
        out.append(f"db time per row ({per_row}); peak RSS ({rss})")
    logs = ["100k", "1m", "long"]
    if all(f"log {n}" in by for n in logs):
        rss = ", ".join(f"{n}: {fmt_rss(by['log ' + n]['rss'])}" for n in logs)
        cpu = ", ".join(f"{n}: {by['log ' + n]['follower_cpu']} s vs grep "
                        f"{by['log ' + n]['peer_cpu']:.3f} s" for n in logs)
        inside = ", ".join(f"{n}: {by['log ' + n]['seconds']} s, of which appending "
                           f"{by['log ' + n]['append']} s" for n in logs)
        out.append(f"log peak RSS ({rss})")
        out.append(f"log from the first append to the last line counted ({inside})")
        out.append(f"log CPU of the follower thread alone vs all of grep's ({cpu})")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build")
    ap.add_argument("--static-build", help="the static build, timed beside --build")
    ap.add_argument("--data", default="build/bench-data")
    ap.add_argument("--log-dir", help="followed log directory (default DATA/logdir)")
    ap.add_argument("--idle-seconds", type=int, default=120, help="0 skips the idle run")
    ap.add_argument("--quick", action="store_true", help="3 runs per case, 20 s idle run")
    args = ap.parse_args()
    build, data = os.path.abspath(args.build), os.path.abspath(args.data)
    bench = os.path.join(build, "dmp-bench")
    builds = {"ours": build}
    if args.static_build:
        builds = {"dynamic": build, "static": os.path.abspath(args.static_build)}
    log_dir = os.path.abspath(args.log_dir or os.path.join(data, "logdir"))

    generate(data)
    scratch = os.path.join(data, "scratch")
    os.makedirs(scratch, exist_ok=True)
    load_before = os.getloadavg()
    procs = spawn_processes(data)
    rows = []
    try:
        for c in cases(bench, data, "/proc", log_dir):
            note(f"timing {c['name']}")
            # The same subcommand from each build.
            ours = {label: [os.path.join(b, "dmp-bench")] + c["ours"][1:]
                    for label, b in builds.items()}
            commands = list(ours.items()) + ([("peer", c["peer"])] if c["peer"] else [])
            medians = hyperfine(commands, 3 if args.quick else c["runs"], c.get("output", "pipe"),
                                scratch)
            runs = [run_once(cmd, scratch) for cmd in ours.values()]
            ours_out = runs[0][0]
            row = dict(name=c["name"], input=c["input"], target=c.get("target"),
                       ours=[dict(s=m, rss=rss) for m, (_, rss, _) in zip(medians, runs)],
                       peer_s=None, peer_rss=None, same=None,
                       follower_cpu=out_value(ours_out, "follower_cpu_seconds"),
                       seconds=out_value(ours_out, "seconds"),
                       append=out_value(ours_out, "append_seconds"))
            if c["peer"]:
                peer_out, row["peer_rss"], row["peer_cpu"] = run_once(c["peer"], scratch, (0, 1))
                row["peer_s"] = medians[len(ours)]
                row["same"] = all(c["check"](out, peer_out) for out, _, _ in runs)
            rows.append(row)
    finally:
        stop_processes(procs)
    load_after = os.getloadavg()

    print(f"\nMachine: {machine()}")
    print(f"Load average (1 min) {load_before[0]:.2f} before, {load_after[0]:.2f} after\n")
    print(table(rows, list(builds)))
    print()
    print(scaling(rows))
    with open(os.path.join(data, "results.json"), "w") as f:
        json.dump(dict(machine=machine(), load=[load_before, load_after], rows=rows), f, indent=1)

    print("\nMicro-benchmarks (build/dmp-microbench)", flush=True)
    subprocess.run([os.path.join(build, "dmp-microbench"), "--benchmark_min_time=0.2"], check=True)

    seconds = min(20, args.idle_seconds) if args.quick else args.idle_seconds
    if seconds <= 0:
        return
    print(f"\nIdle footprint ({seconds} s)", flush=True)
    agents = [arg for label, b in builds.items()
              for arg in ("--agent", f"{label}={os.path.join(b, 'dmp-agent')}")]
    subprocess.run([sys.executable, os.path.join(HERE, "idle_footprint.py"), *agents,
                    "--seconds", str(seconds)], check=True)


if __name__ == "__main__":
    main()
