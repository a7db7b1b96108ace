#!/usr/bin/env python3
"""server_figures.py - the server's performance figures next to their goals, from one run.

Measures the built server (indexserverd, else indexserver --headless) as a
client and an operator see it, and prints one table: figure, measured, goal,
met.  See README.md in this folder for what each line means.

    bench/server_figures.py                      # uses build-rel/ (else build/)
    bench/server_figures.py --build build-rel --idle 10000 --reps 3 --secs 3

Phases, in this order (about two minutes in all on two cores):

1. catalog_bench on a generated catalog of 1,000,000 index lines: the
   MatchDrivers figure, and the catalog files the start-up phase loads.
2. The yardstick: vs_redis.py (beside this script) with qload: queries/s and
   server CPU per query against Redis PING, 50 and 200 connections, console
   to a file.
3. Idle connections on the example catalogs: RSS growth per silent
   connection, the latency of a query on a fresh connection with them held,
   and RSS per connection once each has answered one query.
4. Start-up on the generated catalogs (the example ones for the other
   platforms): time to the first console line against `wc -l` on the same
   files, interleaved; RSS after start-up and VmHWM against the catalog bytes.

Needs redis-server (bench/setup.sh installs it) and a build with the targets
indexserverd (or indexserver), catalog_bench, qload and idlehold.
"""
import argparse
import json
import os
import re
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
# The request of the idle phase, as qload's default: one device with one hardware ID on 7x64.
REQUEST = b"3\r\n7x64\r\ndev=1\r\nPCI\\VEN_8086&DEV_1234\r\n"
KIB = 1024
MB = 1e6


def note(text):
    print(text, file=sys.stderr, flush=True)


def status_field(pid, field):
    """A field of /proc/PID/status in bytes (kB fields), or -1."""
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


def percentile(values, p):
    s = sorted(values)
    if not s:
        return 0.0
    return s[min(len(s) - 1, max(0, int(p * len(s) + 0.999999) - 1))]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    """The server under test as a child process, in its own working folder."""

    def __init__(self, cmd, cwd, port, stdout, wait_listening=True):
        if listening(port):
            sys.exit(f"server_figures: port {port} is taken")
        self.port = port
        self.t0 = time.perf_counter()
        self.p = subprocess.Popen(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE
                                  if stdout == subprocess.PIPE else subprocess.STDOUT)
        if not wait_listening:
            return
        deadline = time.monotonic() + 120
        while not listening(port):
            if self.p.poll() is not None:
                sys.exit(f"server_figures: the server exited with {self.p.returncode}: {' '.join(cmd)}")
            if time.monotonic() > deadline:
                self.stop()
                sys.exit(f"server_figures: the server did not listen on port {port} within 120 s")
            time.sleep(0.02)

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        for _ in range(200):
            if not listening(self.port):
                break
            time.sleep(0.05)


def read_reply(sock, buf=b""):
    """Reads one query reply (a length line, then that many bytes); returns the bytes left over."""
    while b"\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buf += chunk
    line, _, buf = buf.partition(b"\n")
    need = int(line.strip())
    while len(buf) < need:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection in a reply")
        buf += chunk
    return buf[need:]


def read_pong(sock):
    buf = b""
    while not buf.endswith(b"\r\n"):
        chunk = sock.recv(64)
        if not chunk:
            raise ConnectionError("Redis closed the connection")
        buf += chunk
    if buf != b"+PONG\r\n":
        raise ConnectionError(f"Redis answered {buf!r}")


class Query:
    """The yardstick's query to the server under test."""
    request = REQUEST
    read = staticmethod(read_reply)


class Ping:
    """Redis PING, the yardstick's request to Redis."""
    request = b"PING\r\n"
    read = staticmethod(read_pong)


def fresh_queries(port, count, kind):
    """Latencies in seconds of `count` requests, each on a new connection: connect, send, whole reply."""
    out, failed = [], 0
    for _ in range(count):
        t0 = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(kind.request)
                kind.read(s)
                out.append(time.perf_counter() - t0)
            # The client closes first: its side keeps the TIME_WAIT.
        except (OSError, ValueError):
            failed += 1
    if failed:
        note(f"   {failed} of {count} fresh requests failed")
    if not out:
        sys.exit("server_figures: every fresh request failed")
    return out


def stable_fd_count(pid, timeout=10):
    """The server's descriptor count once it has stayed the same for half a second."""
    deadline = time.monotonic() + timeout
    last, since = fd_count(pid), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 0.5:
        time.sleep(0.05)
        now = fd_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def wait_settled(pid, want_fds, timeout=60):
    """Waits until the server holds `want_fds` descriptors and its RSS has stopped moving."""
    deadline = time.monotonic() + timeout
    while fd_count(pid) < want_fds and time.monotonic() < deadline:
        time.sleep(0.05)
    last = status_field(pid, "VmRSS")
    stable_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - stable_since < 0.5:
        time.sleep(0.1)
        rss = status_field(pid, "VmRSS")
        if abs(rss - last) > 64 * KIB:
            stable_since = time.monotonic()
        last = rss
    return fd_count(pid) >= want_fds


# ---------------------------------------------------------------------------
# Phases.


def phase_catalog(a, work, figures):
    note("== catalog_bench: 1,000,000 index lines (generation and MatchDrivers)")
    cmd = [a.catalog_bench, "--sizes", str(a.lines), "--no-phases", "--no-utf8-index", "--keep", "--dir", work]
    t0 = time.monotonic()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200)
    for line in out.stdout.splitlines():
        note("   " + line)
    if out.returncode != 0:
        sys.exit(f"server_figures: catalog_bench failed ({out.returncode})")
    m = re.search(r"^=== .*\((\S+)\)\s*$", out.stdout, re.M)
    stub = re.search(r"MatchDrivers\s+stub sizer\s+([\d.]+) M device lines/s", out.stdout)
    stat = re.search(r"stat\(\)\s+([\d.]+) M device lines/s", out.stdout)
    if not m or not stub:
        sys.exit("server_figures: cannot read catalog_bench's output")
    figures["match_stub"] = float(stub.group(1))
    figures["match_stat"] = float(stat.group(1)) if stat else None
    note(f"   ({time.monotonic() - t0:.0f} s)")
    return m.group(1)


def phase_yardstick(a, work, figures):
    note(f"== yardstick: queries/s and server CPU against Redis PING, C = 50 and 200 "
         f"({a.reps} reps of {a.secs:g} s)")
    out = os.path.join(work, "yardstick.json")
    cmd = [sys.executable, os.path.join(HERE, "vs_redis.py"), "--build", a.build, "--server", a.server,
           "--console", os.path.join(work, "console-yardstick.txt"), "--cs", "50,200", "--reps", str(a.reps),
           "--secs", str(a.secs), "--skip", "console,idle", "--json", out]
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in p.stdout:
        note("   " + line.rstrip())
    p.wait()
    if p.returncode != 0:
        sys.exit(f"server_figures: vs_redis.py failed ({p.returncode})")
    with open(out) as f:
        got = json.load(f)["throughput"]
    errors = 0
    for c in (50, 200):
        d = got[str(c)]
        figures[f"qps_{c}"] = (d["server_rps"], d["redis_rps"])
        figures[f"p99_{c}"] = (d["server_p99_us"], d["redis_p99_us"])
        figures[f"cpu_{c}"] = (d["server_cpu_us"], d["redis_cpu_us"])
        errors += d["server_errors"]
    if errors:
        figures["yardstick_errors"] = f"the server failed {errors:.0f} requests"
    note(f"   ({time.monotonic() - t0:.0f} s)")


def hold_idle(a, name, srv, kind):
    """Holds a.idle silent connections on `srv`; the figures of phase 3 for that server."""
    n = a.idle
    socks = []
    try:
        # Warm up, and the latency with nothing held: what is measured below
        # is what the connections add, not the first requests' one-off costs.
        base_lat = fresh_queries(srv.port, a.fresh, kind)
        fd0 = stable_fd_count(srv.pid)  # the warm-up's connections have been closed
        wait_settled(srv.pid, fd0)
        rss0 = status_field(srv.pid, "VmRSS")
        threads0 = status_field(srv.pid, "Threads")
        t0 = time.monotonic()
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(("127.0.0.1", srv.port))
            socks.append(s)
        connect_s = time.monotonic() - t0
        if not wait_settled(srv.pid, fd0 + n):
            note(f"   {name} holds {fd_count(srv.pid) - fd0} of the {n} connections after 60 s")
        rss1 = status_field(srv.pid, "VmRSS")
        threads1 = status_field(srv.pid, "Threads")
        note(f"   {name}: {n} connections opened in {connect_s:.1f} s; RSS {rss0 / MB:.1f} -> {rss1 / MB:.1f} MB, "
             f"threads {threads0} -> {threads1}")
        lat = fresh_queries(srv.port, a.fresh, kind)
        note(f"   {name}: {a.fresh} fresh requests with them held: p50 {percentile(lat, 0.5) * 1e3:.2f} ms, "
             f"p99 {percentile(lat, 0.99) * 1e3:.2f} ms, max {max(lat) * 1e3:.2f} ms "
             f"(without them: p99 {percentile(base_lat, 0.99) * 1e3:.2f} ms)")
        # Each held connection answers one request, then stays idle again.
        t0 = time.monotonic()
        failed = 0
        for s in socks:
            try:
                s.sendall(kind.request)
                kind.read(s)
            except (OSError, ValueError):
                failed += 1
        one_s = time.monotonic() - t0
        wait_settled(srv.pid, fd0 + n - failed)
        rss2 = status_field(srv.pid, "VmRSS")
        note(f"   {name}: one request on each in {one_s:.1f} s; RSS {rss2 / MB:.1f} MB"
             + (f"; {failed} held connections were not answered" if failed else ""))
        return dict(n=n, per_conn=(rss1 - rss0) / n, per_conn_used=(rss2 - rss0) / n, p50=percentile(lat, 0.5),
                    p99=percentile(lat, 0.99), mx=max(lat), base_p99=percentile(base_lat, 0.99))
    finally:
        for s in socks:
            s.close()
        time.sleep(0.2)


def phase_idle(a, work, figures):
    note(f"== idle connections: {a.idle} held on the server (example catalogs), then on Redis")
    run = os.path.join(work, "run-examples")
    with open(os.path.join(work, "console-idle.txt"), "wb") as console:
        srv = Server(server_cmd(a, a.port, a.port - 1, a.examples_root, a.idle + 1000), run, a.port, console)
        try:
            figures["idle"] = hold_idle(a, "server", srv, Query)
        finally:
            srv.stop()
    if not shutil.which("redis-server"):
        return
    with open(os.path.join(work, "redis-idle.txt"), "wb") as out:
        redis = Server(["redis-server", "--port", str(a.redis_port), "--bind", "127.0.0.1", "--save", "",
                        "--appendonly", "no", "--dir", work, "--maxclients", str(a.idle + 1000)],
                       work, a.redis_port, out)
        try:
            figures["idle_redis"] = hold_idle(a, "Redis", redis, Ping)
        finally:
            redis.stop()


def phase_startup(a, work, gen_dir, figures):
    note("== start-up on the generated catalogs, against wc -l on the same files")
    run = os.path.join(work, "run-startup")
    os.makedirs(os.path.join(run, "Log"))
    for key in KEYS:
        for kind in ("HwidsList", "IndexList"):
            name = f"{kind}_{key}.txt"
            src = os.path.join(gen_dir if key == "7x64" else a.examples, name)
            try:
                os.link(src, os.path.join(run, name))
            except OSError:
                shutil.copyfile(src, os.path.join(run, name))
    files = sorted(os.path.join(run, f) for f in os.listdir(run) if f.endswith(".txt"))
    total = sum(os.path.getsize(f) for f in files)
    root = os.path.join(gen_dir, "root")
    port = a.port + 10
    wc_cmd = ["wc", "-l"] + files
    subprocess.run(wc_cmd, stdout=subprocess.DEVNULL, check=True)  # into the page cache
    wc_t, srv_t, rss, hwm = [], [], [], []
    for rep in range(a.starts):
        t0 = time.perf_counter()
        subprocess.run(wc_cmd, stdout=subprocess.DEVNULL, check=True)
        wc_t.append(time.perf_counter() - t0)
        srv = Server(server_cmd(a, port, port - 1, root), run, port, subprocess.PIPE, wait_listening=False)
        try:
            first = srv.p.stdout.readline()
            took = time.perf_counter() - srv.t0
            if not first:
                sys.exit("server_figures: the server wrote no console line: "
                         + srv.p.stderr.read().decode(errors="replace"))
            r, h = status_field(srv.pid, "VmRSS"), status_field(srv.pid, "VmHWM")
        finally:
            srv.stop()
        srv_t.append(took)
        rss.append(r)
        hwm.append(h)
        note(f"   start {rep + 1}: first console line after {took:.3f} s, RSS {r / MB:.1f} MB, "
             f"VmHWM {h / MB:.1f} MB; wc -l {wc_t[-1]:.3f} s")
    figures["startup"] = dict(bytes=total, files=len(files), t=statistics.median(srv_t),
                              wc=statistics.median(wc_t), rss=statistics.median(rss), hwm=max(hwm))


# ---------------------------------------------------------------------------


def server_cmd(a, port, log_port, root, max_connections=None):
    cmd = [a.server] + ([] if a.server.endswith("indexserverd") else ["--headless"])
    cmd += ["--bind", "127.0.0.1", "--query-port", str(port), "--log-port", str(log_port),
            "--package-root", root, "--codepage", "GBK"]
    if max_connections and a.has_max_connections:
        cmd += ["--max-connections", str(max_connections)]
    return cmd


def yes(ok):
    return "yes" if ok else "**no**"


def print_table(a, figures, load0, load1, elapsed):
    rows = []
    for c in (50, 200):
        if f"qps_{c}" in figures:
            s, r = figures[f"qps_{c}"]
            ratio = s / max(r, 1e-9)
            rows.append((f"queries/s vs Redis PING, {c} connections", f"{ratio:.2f}x ({s:.0f} vs {r:.0f} q/s)",
                         ">= 1.0x", yes(ratio >= 1.0)))
    for c in (50, 200):
        if f"cpu_{c}" in figures:
            s, r = figures[f"cpu_{c}"]
            rows.append((f"server CPU per query vs Redis per PING, {c} connections",
                         f"{s:.1f} vs {r:.1f} us ({s / max(r, 1e-9):.2f}x)", "<= Redis", yes(s <= r)))
    if "idle" in figures:
        d = figures["idle"]
        r = figures.get("idle_redis")
        ref = (lambda key, f: f"; Redis {f(r[key])}") if r else (lambda key, f: "")
        kib = lambda v: f"{v / KIB:.1f} KiB"
        ms = lambda v: f"{v * 1e3:.2f} ms"
        rows.append((f"RSS per idle connection ({d['n']} silent)", kib(d["per_conn"]) + ref("per_conn", kib),
                     "<= 16 KiB", yes(d["per_conn"] <= 16 * KIB)))
        rows.append(("RSS per idle connection after one query each",
                     kib(d["per_conn_used"]) + ref("per_conn_used", kib), "<= 16 KiB",
                     yes(d["per_conn_used"] <= 16 * KIB)))
        rows.append((f"fresh query p99 with {d['n']} idle held (connect to reply)",
                     f"{ms(d['p99'])} (p50 {ms(d['p50'])}, none held {ms(d['base_p99'])}{ref('p99', ms)} PING)",
                     "<= 5 ms", yes(d["p99"] <= 0.005)))
    if "startup" in figures:
        d = figures["startup"]
        ratio = d["t"] / max(d["wc"], 1e-9)
        rows.append((f"start-up on {d['bytes'] / MB:.1f} MB of catalogs vs wc -l",
                     f"{ratio:.1f}x ({d['t']:.3f} s vs {d['wc']:.3f} s)", "<= 4x", yes(ratio <= 4)))
        r = d["rss"] / d["bytes"]
        rows.append(("RSS after start-up vs catalog bytes", f"{r:.2f}x ({d['rss'] / MB:.1f} MB)", "<= 1.25x",
                     yes(r <= 1.25)))
        h = d["hwm"] / d["bytes"]
        rows.append(("peak RSS while loading (VmHWM) vs catalog bytes", f"{h:.2f}x ({d['hwm'] / MB:.1f} MB)",
                     "<= 1.4x", yes(h <= 1.4)))
    if "match_stub" in figures:
        extra = f" (with stat(): {figures['match_stat']:.2f} M)" if figures.get("match_stat") else ""
        rows.append(("MatchDrivers device lines/s, one core", f"{figures['match_stub']:.2f} M{extra}", ">= 5 M",
                     yes(figures["match_stub"] >= 5)))
    print(f"\nserver figures: {os.path.relpath(a.server, ROOT)}, {os.cpu_count()} CPUs, load average "
          f"{load0} at start, {load1} at end, {elapsed:.0f} s. The machine may be shared: "
          f"the ratios come from interleaved runs and are the figures to read.")
    if figures.get("yardstick_errors"):
        print(figures["yardstick_errors"])
    print("\n| figure | measured | goal | met |\n|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    met = sum(1 for r in rows if r[3] == "yes")
    print(f"\ngoals met: {met} of {len(rows)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build folder (default build-rel/, else build/)")
    ap.add_argument("--server", help="server program (default <build>/shell/indexserverd, else indexserver)")
    ap.add_argument("--port", type=int, default=16319, help="query port (the log port is one below)")
    ap.add_argument("--redis-port", type=int, default=16400)
    ap.add_argument("--reps", type=int, default=3, help="yardstick repeats")
    ap.add_argument("--secs", type=float, default=3.0, help="seconds per yardstick run")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections to hold")
    ap.add_argument("--fresh", type=int, default=1000, help="fresh-connection queries timed")
    ap.add_argument("--lines", type=int, default=1000000, help="index lines of the generated catalog")
    ap.add_argument("--starts", type=int, default=3, help="server starts timed")
    ap.add_argument("--skip", default="", help="phases to leave out: catalog,yardstick,idle,startup")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"), help="where the temporary folder goes")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (its path is printed)")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))

    build = a.build or next((os.path.join(ROOT, b) for b in ("build-rel", "build")
                             if os.path.isdir(os.path.join(ROOT, b))), None)
    if not build:
        sys.exit("server_figures: no build folder; give --build")
    build = os.path.abspath(build)
    if a.server:
        a.server = os.path.abspath(a.server)
    else:
        a.server = next((p for p in (os.path.join(build, "shell", n) for n in ("indexserverd", "indexserver"))
                         if os.access(p, os.X_OK)), None)
        if not a.server:
            sys.exit(f"server_figures: no indexserverd or indexserver in {build}/shell")
    a.catalog_bench = os.path.join(build, "bench", "catalog_bench")
    if "catalog" not in skip or "startup" not in skip:
        if not os.access(a.catalog_bench, os.X_OK):
            sys.exit(f"server_figures: {a.catalog_bench} is missing (ninja -C {build} catalog_bench)")
    a.build = build
    if "yardstick" not in skip:
        for tool in ("qload", "idlehold"):
            if not os.access(os.path.join(build, "bench", tool), os.X_OK):
                sys.exit(f"server_figures: {build}/bench/{tool} is missing (ninja -C {build} qload idlehold)")
        if not shutil.which("redis-server"):
            sys.exit("server_figures: redis-server is missing (bench/setup.sh installs it)")
    help_text = subprocess.run([a.server, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True).stdout
    a.has_max_connections = "--max-connections" in help_text
    a.examples = os.path.join(ROOT, "examples")
    a.examples_root = os.path.join(a.examples, "packages")

    # Both ends of the idle connections live in processes started from here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = a.idle + 1000
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit(f"server_figures: --idle {a.idle} needs {need} open files, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    work = tempfile.mkdtemp(prefix="server_figures.", dir=a.dir)
    os.makedirs(os.path.join(work, "run-examples", "Log"))
    for key in KEYS:
        for kind in ("HwidsList", "IndexList"):
            shutil.copyfile(os.path.join(a.examples, f"{kind}_{key}.txt"),
                            os.path.join(work, "run-examples", f"{kind}_{key}.txt"))
    note(f"server_figures: {a.server}{'' if a.has_max_connections else ' (no --max-connections option)'}; "
         f"work folder {work}; load average {loadavg()}")
    load0, t0 = loadavg(), time.monotonic()
    figures = {}
    try:
        gen_dir = None
        if not ("catalog" in skip and "startup" in skip):
            gen_dir = phase_catalog(a, work, figures)
            if "catalog" in skip:
                figures.pop("match_stub", None)
        if "yardstick" not in skip:
            phase_yardstick(a, work, figures)
        if "idle" not in skip:
            phase_idle(a, work, figures)
        if "startup" not in skip:
            phase_startup(a, work, gen_dir, figures)
    finally:
        if a.keep:
            note(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print_table(a, figures, load0, loadavg(), time.monotonic() - t0)


if __name__ == "__main__":
    main()
