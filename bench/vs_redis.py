#!/usr/bin/env python3
"""vs_redis.py - the query server next to Redis, loaded the same way in one run.

On a shared machine absolute figures drift from minute to minute, so the
server is measured against Redis (single-threaded, answering PING, the
cheapest request it has), with the same load generator, in interleaved runs:
server, Redis, server, Redis, ...  The figures to read are the ratios.

    bench/vs_redis.py                     # build-rel/ or build/; about 90 s on two cores
    bench/vs_redis.py --build build-rel --cs 50,200 --reps 3 --secs 3 --idle 5000
    bench/vs_redis.py --skip idle         # throughput and CPU only
    bench/vs_redis.py --json figures.json # the figures for scripts as well
    bench/vs_redis.py --io epoll          # one backend of the event loops only

Phases:

1. Throughput: for each repeat and each number of connections C (--cs), qload
   loads the server with its console in a file (--console, default a
   temporary file), Redis, and (unless --skip console) a second server
   instance whose console goes to /dev/null. Each run: --warmup seconds not
   counted, then --secs measured. Per run, requests/s, p99, and the CPU time
   (utime + stime from /proc/PID/stat, read by qload -P) the process used per
   request in the measured phase. A ratio is the median over the repeats of
   the ratio within each repeat, so that a slow minute of the machine weighs
   on both sides of it. Each backend of --io (default io_uring,epoll) is a
   server of its own in the same turns, its console in a file: the first is
   "server" (the one the console and idle phases measure), the others
   "server-<backend>"; the table by backend names the one each server said
   it serves from (its "started: connections served by ..." line).
2. Idle connections: per server, the p99 of a query on a fresh connection
   (connect, send, whole reply; --fresh of them, one after another), then
   idlehold opens --idle silent connections and holds them; once the server
   holds them all (counted in /proc/PID/fd) and its RSS has settled, the RSS
   growth per connection and the fresh-query p99 again.

Needs a build with the targets qload, idlehold and indexserverd (or
indexserver), and redis-server (bench/setup.sh installs it). Progress goes to
standard error, the tables to standard output.
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEYS = ("5x86", "7x86", "7x64", "8x86", "8x64")
KIB = 1024


def note(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = ":%04X" % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if parts[1].endswith(want) and parts[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def status_field(pid, field):
    """A field of /proc/PID/status, in bytes for kB fields; -1 if unknown."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    parts = line.split()
                    return int(parts[1]) * (KIB if parts[-1] == "kB" else 1)
    except OSError:
        pass
    return -1


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Process:
    """A server under test, started in `cwd` and ready once it listens on `port`."""

    def __init__(self, name, cmd, cwd, port, out):
        self.name, self.port = name, port
        self.p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not listening(port):
            if self.p.poll() is not None:
                sys.exit(f"vs_redis: {name} exited with {self.p.returncode}: {' '.join(cmd)}")
            if time.monotonic() > deadline:
                self.stop()
                sys.exit(f"vs_redis: {name} did not listen on port {port} within 60 s")
            time.sleep(0.02)

    @property
    def pid(self):
        return self.p.pid

    def check(self):
        if self.p.poll() is not None:
            sys.exit(f"vs_redis: {self.name} has exited ({self.p.returncode})")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def qload(a, proc, mode, extra):
    """Runs qload against `proc`; its key=value fields as numbers."""
    cmd = [a.qload, "-p", str(proc.port), "-m", mode, "-P", str(proc.pid)] + extra
    if mode == "query" and a.devices:
        cmd += ["-l", a.devices]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    lines = [l for l in out.stdout.splitlines() if l.startswith("qload ")]
    if not lines:
        sys.exit(f"vs_redis: qload printed no figures: {' '.join(cmd)}\n{out.stderr}")
    d = {}
    for field in lines[-1].split()[1:]:
        k, _, v = field.partition("=")
        try:
            d[k] = float(v)
        except ValueError:
            d[k] = v
    proc.check()
    return d


def median(rows, field):
    return statistics.median(r[field] for r in rows) if rows else 0.0


def phase_throughput(a, targets):
    note(f"== throughput: C = {','.join(map(str, a.cs))}, {a.reps} repeats of {a.warmup:g} + {a.secs:g} s, in turn: "
         + ", ".join(name for name, _, _ in targets))
    runs = {}
    for rep in range(a.reps):
        for c in a.cs:
            for name, proc, mode in targets:
                d = qload(a, proc, mode, ["-c", str(c), "-t", str(min(c, a.threads)), "-d", str(a.secs),
                                          "-w", str(a.warmup)])
                runs.setdefault((name, c), []).append(d)
                note(f"   rep {rep + 1} C={c:<4d} {name:16s} {d['rps']:8.0f}/s  p99 {d['p99_us']:8.0f} us  "
                     f"CPU {d.get('srv_cpu_us', 0):6.2f} us/req  errors {d['errors']:.0f}  "
                     f"(machine {d['busy_pct']:.0f} %)")
    return runs


def served_by(path, timeout=10):
    """What the server whose output goes to `path` said it serves connections by, once it has said it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                for line in f.read().decode("utf-8", "replace").splitlines():
                    if line.startswith("started: connections served by "):
                        return line[len("started: connections served by "):]
        except OSError:
            pass
        time.sleep(0.05)
    return "?"


def paired_ratio(runs, num, den, c, field):
    """The median over repeats of num's figure over den's in the same repeat."""
    pairs = zip(runs[(num, c)], runs[(den, c)])
    return statistics.median(x[field] / y[field] if y[field] else float("inf") for x, y in pairs)


def settle(pid, want_fds, timeout=60):
    """Waits until `pid` holds at least `want_fds` descriptors and its RSS has stayed put for half a second."""
    deadline = time.monotonic() + timeout
    while fd_count(pid) < want_fds and time.monotonic() < deadline:
        time.sleep(0.05)
    last, since = status_field(pid, "VmRSS"), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 0.5:
        time.sleep(0.1)
        rss = status_field(pid, "VmRSS")
        if abs(rss - last) > 64 * KIB:
            since = time.monotonic()
        last = rss
    return fd_count(pid) >= want_fds


def fresh(a, proc, mode):
    return qload(a, proc, mode, ["-F", "-c", "1", "-n", str(a.fresh), "-d", "120", "-w", "0.2"])


def phase_idle(a, name, proc, mode):
    none_held = fresh(a, proc, mode)
    time.sleep(0.2)
    fd0 = fd_count(proc.pid)
    settle(proc.pid, fd0)
    rss0, threads0 = status_field(proc.pid, "VmRSS"), status_field(proc.pid, "Threads")
    hold = subprocess.Popen([a.idlehold, "-p", str(proc.port), "-n", str(a.idle)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        ready = hold.stdout.readline().split()
        if ready[:2] != ["idlehold", "ready"]:
            sys.exit(f"vs_redis: idlehold did not get ready: {' '.join(ready)}")
        got = dict(f.split("=") for f in ready[2:])
        established = int(got["established"])
        if not settle(proc.pid, fd0 + established):
            note(f"   {name} holds {fd_count(proc.pid) - fd0} of {established} connections after 60 s")
        rss1, threads1 = status_field(proc.pid, "VmRSS"), status_field(proc.pid, "Threads")
        held = fresh(a, proc, mode)
    finally:
        hold.send_signal(signal.SIGTERM)
        done = hold.stdout.readline().split()
        hold.wait()
    closed = dict(f.split("=") for f in done[2:]).get("closed_by_server", "?") if done[:2] == [
        "idlehold", "done"] else "?"
    r = dict(n=established, failed=int(got["failed"]), per_conn=(rss1 - rss0) / max(established, 1),
             rss0=rss0, rss1=rss1, threads=(threads0, threads1), closed=closed, none_held=none_held, held=held)
    note(f"   {name}: {established} held ({r['failed']} failed, {closed} closed by it); RSS {rss0 / 1e6:.1f} -> "
         f"{rss1 / 1e6:.1f} MB, threads {threads0} -> {threads1}; fresh p99 {none_held['p99_us']:.0f} -> "
         f"{held['p99_us']:.0f} us")
    time.sleep(0.5)  # the held connections' ends go away
    return r


def summarize(a, runs, idle):
    """The figures the tables show, as plain data (also what --json writes)."""
    figures = {"throughput": {}, "idle": {}}
    for c in a.cs if runs else []:
        f = dict(server_rps=median(runs[("server", c)], "rps"), redis_rps=median(runs[("redis", c)], "rps"),
                 server_cpu_us=median(runs[("server", c)], "srv_cpu_us"),
                 redis_cpu_us=median(runs[("redis", c)], "srv_cpu_us"),
                 server_p99_us=median(runs[("server", c)], "p99_us"),
                 redis_p99_us=median(runs[("redis", c)], "p99_us"),
                 rps_ratio=paired_ratio(runs, "server", "redis", c, "rps"),
                 cpu_ratio=paired_ratio(runs, "server", "redis", c, "srv_cpu_us"),
                 server_errors=sum(r["errors"] for r in runs[("server", c)]))
        if ("server-devnull", c) in runs:
            f.update(devnull_rps=median(runs[("server-devnull", c)], "rps"),
                     console_ratio=paired_ratio(runs, "server", "server-devnull", c, "rps"))
        f["backends"] = {}
        for name, io in a.backends.items():
            rows = runs[(name, c)]
            f["backends"][name] = dict(served_by=io, rps=median(rows, "rps"), cpu_us=median(rows, "srv_cpu_us"),
                                       p99_us=median(rows, "p99_us"), errors=sum(r["errors"] for r in rows),
                                       rps_ratio=paired_ratio(runs, name, "redis", c, "rps"),
                                       cpu_ratio=paired_ratio(runs, name, "redis", c, "srv_cpu_us"))
        figures["throughput"][str(c)] = f
    for name, d in idle.items():
        figures["idle"][name] = dict(held=d["n"], failed=d["failed"], closed=d["closed"],
                                     rss_per_conn=d["per_conn"], p99_us_none_held=d["none_held"]["p99_us"],
                                     p50_us_none_held=d["none_held"]["p50_us"], p99_us_held=d["held"]["p99_us"],
                                     p50_us_held=d["held"]["p50_us"])
    return figures


def print_tables(a, runs, idle, figures, load0, load1, elapsed):
    print(f"\nvs_redis: {os.path.relpath(a.server, ROOT)}, {os.cpu_count()} CPUs, load average {load0} at start, "
          f"{load1} at end, {elapsed:.0f} s; medians of {a.reps} repeats of {a.secs:g} s, qload with "
          f"{a.threads} threads.")
    if runs:
        console = ("server-devnull", a.cs[0]) in runs
        print("\nRatios: the median of each repeat's ratio; in brackets the medians of both sides.")
        print("\n| C | requests/s server / Redis | CPU per request server / Redis | server p99 | Redis p99 |"
              + (" requests/s console to file / to /dev/null |" if console else ""))
        print("|---|---|---|---|---|" + ("---|" if console else ""))
        for c in a.cs:
            f = figures["throughput"][str(c)]
            print(f"| {c} | {f['rps_ratio']:.2f}x ({f['server_rps']:.0f} vs {f['redis_rps']:.0f}) "
                  f"| {f['cpu_ratio']:.2f}x ({f['server_cpu_us']:.1f} vs {f['redis_cpu_us']:.1f} us) "
                  f"| {f['server_p99_us'] / 1e3:.2f} ms | {f['redis_p99_us'] / 1e3:.2f} ms |"
                  + (f" {f['console_ratio']:.2f}x ({f['server_rps']:.0f} vs {f['devnull_rps']:.0f}) |"
                     if console else ""))
        if len(a.backends) > 1:
            print("\nBy backend, each against Redis in the same repeats:")
            print("\n| C | server | served by | requests/s server / Redis | CPU per request server / Redis "
                  "| server p99 |")
            print("|---|---|---|---|---|---|")
            for c in a.cs:
                for name, b in figures["throughput"][str(c)]["backends"].items():
                    print(f"| {c} | {name} | {b['served_by']} | {b['rps_ratio']:.2f}x ({b['rps']:.0f}) "
                          f"| {b['cpu_ratio']:.2f}x ({b['cpu_us']:.1f} us) | {b['p99_us'] / 1e3:.2f} ms |")
        errors = sum(r["errors"] for rows in runs.values() for r in rows)
        if errors:
            print(f"\n{errors:.0f} requests failed (qload errors); the figures above are in doubt")
    if idle:
        print("\n| idle connections | server | Redis |\n|---|---|---|")
        s, r = idle.get("server"), idle.get("redis")
        cell = lambda d, f: f(d) if d else "-"
        kib = lambda d: f"{d['per_conn'] / KIB:.1f} KiB"
        print(f"| RSS per idle connection ({a.idle} silent) | {cell(s, kib)} | {cell(r, kib)} |")
        for key, label in (("none_held", "none held"), ("held", f"{a.idle} idle held")):
            lat = lambda d: f"{d[key]['p99_us'] / 1e3:.2f} ms (p50 {d[key]['p50_us'] / 1e3:.2f} ms)"
            print(f"| fresh-connection request p99 (p50), {label} | {cell(s, lat)} | {cell(r, lat)} |")
        closed = lambda d: f"{d['closed']} of {d['n']} ({d['failed']} failed to connect)"
        print(f"| closed by the server while held | {cell(s, closed)} | {cell(r, closed)} |")
        if s and r and r["per_conn"] > 0:
            print(f"\nRSS per idle connection server / Redis: {s['per_conn'] / r['per_conn']:.2f}x; fresh p99 with "
                  f"{a.idle} held server / Redis: {s['held']['p99_us'] / max(r['held']['p99_us'], 1e-9):.2f}x")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build folder with bench/qload, bench/idlehold and shell/indexserverd "
                                    "(default build-rel/, else build/: the first with bench/qload)")
    ap.add_argument("--server", help="server program (default <build>/shell/indexserverd, else indexserver)")
    ap.add_argument("--console", help="file that receives the measured server's console (default: a temporary file)")
    ap.add_argument("--cs", default="50,200", help="numbers of connections (default 50,200)")
    ap.add_argument("--reps", type=int, default=3, help="repeats (default 3)")
    ap.add_argument("--secs", type=float, default=3.0, help="measured seconds per run (default 3)")
    ap.add_argument("--warmup", type=float, default=0.5, help="warm-up seconds per run (default 0.5)")
    ap.add_argument("--threads", type=int, default=2, help="qload threads (default 2)")
    ap.add_argument("--devices", help="device lines of the query (default: one device no catalog knows)")
    ap.add_argument("--idle", type=int, default=5000, help="idle connections held (default 5000)")
    ap.add_argument("--fresh", type=int, default=1000, help="fresh-connection requests timed (default 1000)")
    ap.add_argument("--skip", default="", help="phases to leave out: throughput, console (the /dev/null "
                                               "instance), idle")
    ap.add_argument("--io", default="io_uring,epoll",
                    help="the event loops' backends measured, a server each (default io_uring,epoll; ignored for "
                         "a server without --io)")
    ap.add_argument("--json", help="also write the figures to this file, as JSON")
    a = ap.parse_args()
    a.cs = [int(c) for c in a.cs.split(",")]
    skip = set(filter(None, a.skip.split(",")))

    build = a.build or next((os.path.join(ROOT, b) for b in ("build-rel", "build")
                             if os.access(os.path.join(ROOT, b, "bench", "qload"), os.X_OK)), None)
    if not build:
        sys.exit("vs_redis: no build-rel/ or build/ with bench/qload; give --build")
    build = os.path.abspath(build)
    a.qload, a.idlehold = (os.path.join(build, "bench", t) for t in ("qload", "idlehold"))
    for tool in (a.qload, a.idlehold):
        if not os.access(tool, os.X_OK):
            sys.exit(f"vs_redis: {tool} is missing (ninja -C {build} qload idlehold)")
    if a.server:
        a.server = os.path.abspath(a.server)
    else:
        a.server = next((p for p in (os.path.join(build, "shell", n) for n in ("indexserverd", "indexserver"))
                         if os.access(p, os.X_OK)), None)
        if not a.server:
            sys.exit(f"vs_redis: no indexserverd or indexserver in {build}/shell")
    if not shutil.which("redis-server"):
        sys.exit("vs_redis: redis-server is missing (bench/setup.sh installs it)")
    if a.devices:
        a.devices = os.path.abspath(a.devices)

    # The held connections' descriptors, in the servers (which inherit the limit) and in idlehold.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = a.idle + 1000
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit(f"vs_redis: --idle {a.idle} needs {need} open files; the hard limit is {hard} (ulimit -Hn)")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    work = tempfile.mkdtemp(prefix="vs_redis.")
    run = os.path.join(work, "run")
    os.makedirs(os.path.join(run, "Log"))
    for key in KEYS:
        for kind in ("HwidsList", "IndexList"):
            shutil.copyfile(os.path.join(ROOT, "examples", f"{kind}_{key}.txt"),
                            os.path.join(run, f"{kind}_{key}.txt"))
    console_path = os.path.abspath(a.console) if a.console else os.path.join(work, "console.txt")
    help_text = subprocess.run([a.server, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True).stdout

    ios = [io for io in a.io.split(",") if io] if "--io" in help_text else [None]

    def server_cmd(port, io=None):
        cmd = [a.server] + ([] if a.server.endswith("indexserverd") else ["--headless"])
        cmd += ["--bind", "127.0.0.1", "--query-port", str(port), "--log-port", str(free_port()),
                "--package-root", os.path.join(ROOT, "examples", "packages"), "--codepage", "GBK"]
        if "--max-connections" in help_text:
            cmd += ["--max-connections", str(a.idle + 1000)]
        if "--max-connections-per-address" in help_text:
            cmd += ["--max-connections-per-address", "0"]  # every idle connection comes from loopback
        if io:
            cmd += ["--io", io]
        return cmd

    note(f"vs_redis: {a.server}; work folder {work}; console {console_path}; load average {loadavg()}")
    load0, t0 = loadavg(), time.monotonic()
    procs, runs, idle = [], {}, {}
    files = []
    try:
        console = open(console_path, "ab")
        devnull = open(os.devnull, "wb")
        redis_log = open(os.path.join(work, "redis.txt"), "wb")
        files += [console, devnull, redis_log]
        port = free_port()
        server = Process("server", server_cmd(port, ios[0]), run, port, console)
        procs.append(server)
        a.backends = {"server": served_by(console_path)}
        port = free_port()
        # Protected mode would turn away idlehold's connections from 127.0.0.2 and up.
        redis = Process("redis", ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--protected-mode",
                                  "no", "--save", "", "--appendonly", "no", "--dir", work, "--maxclients",
                                  str(a.idle + 1000)], work, port, redis_log)
        procs.append(redis)
        if "throughput" not in skip:
            targets = [("server", server, "query"), ("redis", redis, "redis")]
            for io in ios[1:]:
                path = os.path.join(work, f"console-{io}.txt")
                out = open(path, "ab")
                files.append(out)
                port = free_port()
                other = Process(f"server-{io}", server_cmd(port, io), run, port, out)
                procs.append(other)
                a.backends[other.name] = served_by(path)
                targets.append((other.name, other, "query"))
            if "console" not in skip:
                port = free_port()
                quiet = Process("server-devnull", server_cmd(port), run, port, devnull)
                procs.append(quiet)
                targets.append(("server-devnull", quiet, "query"))
            runs = phase_throughput(a, targets)
            for p in procs[2:]:
                p.stop()
        else:
            a.backends = {"server": a.backends["server"]}
        if "idle" not in skip:
            note(f"== idle connections: {a.idle} held, fresh-connection requests timed before and with them")
            idle["server"] = phase_idle(a, "server", server, "query")
            idle["redis"] = phase_idle(a, "redis", redis, "redis")
    finally:
        for p in procs:
            p.stop()
        for f in files:
            f.close()
        shutil.rmtree(work, ignore_errors=True)
    figures = summarize(a, runs, idle)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    print_tables(a, runs, idle, figures, load0, loadavg(), time.monotonic() - t0)


if __name__ == "__main__":
    main()
