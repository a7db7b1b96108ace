#!/usr/bin/env python3
"""hostile.py - the built server while some clients misbehave, and what the others see.

    bench/hostile.py                      # build-rel/ or build/; about a minute on two cores
    bench/hostile.py --skip idle,reload   # the unfinished requests only
    bench/hostile.py --json figures.json  # the figures for scripts as well

Scenarios, each on a server of its own (console to a file in the work folder;
bench/README.md, "Hostile clients", says what each row means):

1. idle: --idle silent connections from 127.0.0.3 alone (idlehold), then
   qload's queries from 127.0.0.1; with the default
   --max-connections-per-address, then with it off.
2. slow: connections from four addresses that begin queries and never end
   them try to take the whole --max-request-memory (8M here, with
   --max-query-bytes 1M: the budget and a query in the defaults' proportion,
   so each address's share is 1M); qload's queries while they hold, when
   the request timeout closes them, and a query every 0.1 s until it has.
3. reload: four clients leave a reply of --reply-mb MB unread while the
   catalogs are rewritten and reloaded (SIGHUP) four times; the server's RSS.
4. health: --health-hold connections on the metrics port, half silent, half
   sending a byte a second, each opened again at once when the server closes
   it; first all from 127.0.0.3, then spread four to an address over as many
   addresses as they need; meanwhile a GET /healthz from 127.0.0.2 every
   0.1 s, --health-probes of them: how many were answered within 100 ms.
5. pipeline: 127.0.0.3 pipelines --pipelined one-byte uploads on 2
   connections; meanwhile 127.0.0.2 uploads one byte on a fresh connection
   every 20 ms until every pipelined one is stored: its p99 (p50).
6. stop: 4 connections from 127.0.0.3 pipeline one-byte uploads without
   end; a second after they start, SIGTERM to a server with
   --drain-seconds 2: how long it takes to exit; then again with a second
   SIGTERM a second after the first; on each --io backend.

It checks nothing: one table of figures on standard output, progress on
standard error.
"""
import argparse
import fcntl
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

# The helpers the server's other benchmarks use: free ports, /proc readings.
from vs_redis import KEYS, KIB, fd_count, free_port, listening, loadavg, note, status_field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1024 * 1024
DEVICES = [l.rstrip("\r\n") for l in open(os.path.join(ROOT, "examples", "devices_7x64.txt"), encoding="latin-1")]


def rss(pid):
    return status_field(pid, "VmRSS")


def settle(pid, secs=0.5, timeout=20):
    """Waits until the RSS and descriptors of `pid` have stayed put for `secs`; its RSS."""
    deadline = time.monotonic() + timeout
    last, since = (rss(pid), fd_count(pid)), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < secs:
        time.sleep(0.1)
        now = (rss(pid), fd_count(pid))
        if abs(now[0] - last[0]) > 64 * KIB or now[1] != last[1]:
            since = time.monotonic()
        last = now
    return last[0]


class Server:
    """indexserverd started in `cwd`, its console and standard error in `console`, ready once it listens."""

    def __init__(self, a, cwd, console, extra):
        self.port, self.console, self.metrics, self.log_port = free_port(), console, free_port(), free_port()
        cmd = [a.server, "--bind", "127.0.0.1", "--query-port", str(self.port), "--log-port", str(self.log_port),
               "--package-root", os.path.join(cwd, "packages"), "--codepage", "GBK",
               "--metrics", f"127.0.0.1:{self.metrics}"] + extra
        with open(console, "ab") as out:
            self.p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not listening(self.port):
            if self.p.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit(f"hostile: the server did not start ({self.p.returncode}): {' '.join(cmd)}")
            time.sleep(0.05)
        self.pid = self.p.pid

    def said(self, text):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", "replace").count(text)

    def metric(self, name, label=""):
        """The sum of the samples of `name` (with `label` among their labels) on GET /metrics."""
        with socket.create_connection(("127.0.0.1", self.metrics), timeout=10) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            text = b"".join(iter(lambda: s.recv(65536), b"")).decode("utf-8", "replace")
        return sum(float(l.split()[-1]) for l in text.splitlines()
                   if l.split("{")[0].split(" ")[0] == name and label in l)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def fields(line):
    """The key=value fields of a qload or idlehold line, numbers where they are."""
    d = {}
    for f in line.split()[2 if line.startswith("idlehold") else 1:]:
        k, _, v = f.partition("=")
        try:
            d[k] = float(v)
        except ValueError:
            d[k] = v
    return d


def qload(a, srv):
    """The normal client: 10 connections from 127.0.0.1, each sending queries one after another."""
    out = subprocess.run([a.qload, "-p", str(srv.port), "-c", "10", "-t", "1", "-w", "0.3", "-d", str(a.secs),
                          "-P", str(srv.pid), "-l", os.path.join(ROOT, "examples", "devices_7x64.txt")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    lines = [l for l in out.stdout.splitlines() if l.startswith("qload ")]
    if not lines:
        sys.exit(f"hostile: qload printed no figures:\n{out.stderr}")
    return fields(lines[-1])


def latency(q):
    return f"{q['p99_us'] / 1e3:.2f} ms ({q['p50_us'] / 1e3:.2f} ms)" if q["requests"] else "-"


def query_bytes(key, lines):
    return b"".join(x.encode() + b"\r\n" for x in [str(len(lines) + 1), key] + lines)


def read_reply(s):
    """The body of one reply: a count line, then that many bytes."""
    head = b""
    while not head.endswith(b"\r\n"):
        c = s.recv(1)
        if not c:
            raise ConnectionError("closed before the count line")
        head += c
    n, body = int(head), bytearray()
    while len(body) < n:
        c = s.recv(min(1 << 20, n - len(body)))
        if not c:
            raise ConnectionError("closed within the reply")
        body += c
    return bytes(body)


def one_query(srv):
    """True when a query of the example devices on a fresh connection is answered."""
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
            s.sendall(query_bytes("7x64", DEVICES))
            return len(read_reply(s)) > 0
    except OSError:
        return False


def sweep(conns):
    """Marks with the time the connections of `conns` ([socket, opened, closed]) the server has closed."""
    for c in conns:
        if c[2] is None and closed(c[0]):
            c[2] = time.monotonic()


def closed(s):
    """True once the server has closed or reset `s` (never blocks)."""
    try:
        return s.recv(65536, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


# 1. Idle flood from one address.
def scenario_idle(a, work, rows):
    no_limit = ["--max-connections-per-address", "0", "--max-connections", str(a.idle + 1000)]
    for label, extra in (("limit 1000", []), ("no limit", no_limit)):
        note(f"== idle: {a.idle} silent connections from 127.0.0.3, {label}")
        srv = Server(a, work, os.path.join(work, "console-idle.txt"), extra)
        fd0 = fd_count(srv.pid)
        hold = subprocess.Popen([a.idlehold, "-p", str(srv.port), "-n", str(a.idle), "-S", "127.0.0.3"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            ready = fields(hold.stdout.readline())
            settle(srv.pid, secs=1.0)
            held = fd_count(srv.pid) - fd0
            q = qload(a, srv)
            refused = srv.metric("indexserver_connections_refused_total", 'reason="per_address"')
        finally:
            hold.send_signal(signal.SIGTERM)
            done = fields(hold.stdout.readline())
            hold.wait()
            srv.stop()
        p = f"idle ({label}): "
        rows += [(p + "connections established / closed by the server (refused per address)",
                  f"{ready.get('established', 0):.0f} / {done.get('closed_by_server', 0):.0f} ({refused:.0f}); "
                  f"{ready.get('failed', 0):.0f} failed", f"{a.idle - 1000} refused" if not extra else "none closed"),
                 (p + "idle connections the server held", f"{held}", "<= 1000" if not extra else f"{a.idle}"),
                 (p + "normal client: queries answered / errors", f"{q['requests']:.0f} / {q['errors']:.0f}",
                  "0 errors"),
                 (p + "normal client: p99 (p50)", latency(q), "<= 5 ms")]


# 2. Unfinished queries filling the request budget.
def scenario_slow(a, work, rows):
    budget, line = 8 * MIB, b"A" * 4000 + b"\r\n"
    note(f"== slow: {a.slow} unfinished queries against --max-request-memory 8M, --request-timeout {a.slow_timeout}")
    srv = Server(a, work, os.path.join(work, "console-slow.txt"),
                 ["--max-request-memory", str(budget), "--max-query-bytes", str(MIB),
                  "--request-timeout", str(a.slow_timeout)])
    conns = []
    try:
        for i in range(a.slow):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i % 4}", 0))
            s.connect(("127.0.0.1", srv.port))
            s.sendall(b"100000\r\n7x64\r\n")
            conns.append([s, time.monotonic(), None])
        # Two bytes a character and a little more per line: twice the budget, spread over all of them.
        rounds = 2 * budget // (a.slow * 2 * len(line)) + 1
        for r in range(rounds + 5):
            for c in conns:
                if c[2] is None:
                    try:
                        c[0].sendall(line if r < rounds else b"short line\r\n")
                    except OSError:
                        c[2] = time.monotonic()
        # What is left of the budget, taken by one more query at a time, smaller and smaller, each kept
        # while the server keeps it: in the end less than one short line is left.
        for size in (16000, 4000, 1000, 250, 60):
            for _ in range(200):
                s = socket.socket()
                s.bind((f"127.0.0.{10 + len(conns) % 4}", 0))
                s.connect(("127.0.0.1", srv.port))
                s.sendall(b"100000\r\n7x64\r\n" + b"B" * size + b"\r\n")
                conns.append([s, time.monotonic(), None])
                time.sleep(0.03)
                if closed(s):
                    conns[-1][2] = time.monotonic()
                    break
        time.sleep(0.3)
        sweep(conns)
        lost_in_fill = sum(c[2] is not None for c in conns)
        in_use = srv.metric("indexserver_request_memory_bytes")
        t_fill = time.monotonic()
        note(f"   {lost_in_fill} of {len(conns)} closed while filling; {len(conns) - lost_in_fill} hold "
             f"{in_use / MIB:.2f} MiB of request memory; the normal client")
        q = qload(a, srv)
        # Then one query on a fresh connection every 0.1 s until one is answered after every holder has gone.
        deadline, tries, first = time.monotonic() + a.slow_timeout + 15, [0, 0], None
        while time.monotonic() < deadline:
            sweep(conns)
            answered = one_query(srv)
            tries[answered] += 1
            if answered and first is None:
                first = time.monotonic() - t_fill
            if answered and all(c[2] is not None for c in conns):
                break
            time.sleep(0.1)
    finally:
        for c in conns:
            c[0].close()
        srv.stop()
    ages = sorted(c[2] - c[1] for c in conns if c[2] is not None and c[2] >= t_fill)
    left = sum(c[2] is None for c in conns)
    p = f"slow ({len(conns)}): "
    rows += [(p + "closed while sending / held", f"{lost_in_fill} / {len(conns) - lost_in_fill}", "-"),
             (p + "request memory in use while held", f"{in_use / MIB:.3f} MiB", "-"),
             (p + "normal client: queries answered / errors", f"{q['requests']:.0f} / {q['errors']:.0f}",
              "0 errors"),
             (p + "normal client: p99 (p50)", latency(q), "<= 5 ms"),
             (p + "held ones closed after (from first byte)",
              (f"{ages[0]:.1f} to {ages[-1]:.1f} s" if ages else "-") + (f"; {left} still open" if left else ""),
              f"~{a.slow_timeout} s"),
             (p + "then a query every 0.1 s: refused / answered; first answered after",
              f"{tries[0]} / {tries[1]}; " + (f"{first:.1f} s" if first is not None else "never"),
              "0 refused")]


# 3. Replies nobody reads, across reloads.
def write_catalog(run, n, desc_len, gen):
    """The 7x64 pair: n packages of one entry each, descriptions of desc_len characters tagged with gen."""
    hw, idx, hwids = [], [], [f"PCI\\VEN_{i % 65536:04X}&DEV_{gen:04X}&SUBSYS_{i:08X}" for i in range(n)]
    for i, hwid in enumerate(hwids):
        b = len(hw)
        hw += [f"Drivers\\Files\\Class{i % 7}\\Vendor{i}\\p{i}.inf", "1.0.0.0", "2019/05/21", f"Vendor{i}",
               (f"generation {gen} package {i} " * (desc_len // 20 + 1))[:desc_len], "Class", "{guid}", "1",
               f"{hwid}=Device {i}", ""]
        idx.append(f"{hwid}=2019/05/21,{b},0")
    for name, lines in (("HwidsList_7x64.txt", hw), ("IndexList_7x64.txt", idx)):
        with open(os.path.join(run, name + ".new"), "w", newline="") as f:
            f.write("".join(l + "\r\n" for l in lines))
        os.replace(os.path.join(run, name + ".new"), os.path.join(run, name))
    return [x for i, hwid in enumerate(hwids) for x in (f"Device {i}=2018/01/01", hwid, "")]


def scenario_reload(a, run, rows):
    n, desc_len = 2000, int(a.reply_mb * 1e6 / 2000) - 80
    devices = write_catalog(run, n, desc_len, 0)
    note(f"== reload: 4 clients leave a {a.reply_mb:g} MB reply unread; 4 reloads")
    srv = Server(a, run, os.path.join(run, "..", "console-reload.txt"), ["--console", "none"])
    stuck, fig, ok, took = [], {}, 0, []
    try:
        fig["start"] = settle(srv.pid)
        with socket.create_connection(("127.0.0.1", srv.port)) as s:
            s.sendall(query_bytes("7x64", devices))
            reply = len(read_reply(s))
        fig["one"] = settle(srv.pid)
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(query_bytes("7x64", devices))
            stuck.append(s)
        fig["stuck"] = settle(srv.pid, secs=1.0)
        queued = sum(struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0" * 4))[0] for s in stuck)
        for gen in range(1, 5):
            devices, t = write_catalog(run, n, desc_len, gen), time.monotonic()
            before = srv.said("catalogs reloaded"), srv.said("catalog reload")
            srv.p.send_signal(signal.SIGHUP)
            while (srv.said("catalogs reloaded"), srv.said("catalog reload")) == before and time.monotonic() - t < 60:
                time.sleep(0.02)
            took.append(time.monotonic() - t)
            ok += srv.said("catalogs reloaded") > before[0]
            fig[f"reload {gen}"] = settle(srv.pid)
            note(f"   reload {gen} in {took[-1]:.2f} s: RSS {fig[f'reload {gen}'] / 1e6:.1f} MB")
        alive = sum(not closed(s) for s in stuck)
        for s in stuck:
            s.close()
        stuck = []
        fig["gone"] = settle(srv.pid, secs=1.0)
        with socket.create_connection(("127.0.0.1", srv.port)) as s:
            s.sendall(query_bytes("7x64", devices))
            fresh = b"generation 4" in read_reply(s)
    finally:
        for s in stuck:
            s.close()
        srv.stop()
    p = "reload: "
    rows.append((p + "reply bytes per query", f"{reply / 1e6:.2f} MB", f"~{a.reply_mb:g} MB"))
    for k, v in fig.items():
        what = {"start": "RSS at start", "one": "RSS after one reply read", "stuck": "RSS with the 4 replies stuck",
                "gone": "RSS after the 4 clients closed"}.get(k, f"RSS after {k}")
        rows.append((p + what, f"{v / 1e6:.1f} MB ({(v - fig['start']) / 1e6:+.1f})",
                     f"<= start + {4 * reply / 1e6:.0f} MB" if k != "start" else "-"))
        if k == "stuck":
            rows.append((p + "reply bytes in the 4 clients' receive buffers", f"{queued / 1e6:.1f} MB", "-"))
    rows.append((p + "reloads done / longest / stuck clients still connected / new set served",
                 f"{ok} / {max(took):.2f} s / {alive} of 4 / {'yes' if fresh else 'no'}", "4 / - / - / yes"))


# 4. The metrics endpoint's connections held, and the health checks.
HOLD_HEAD = b"GET /healthz HTTP/1.1\r\nX-Slow: " + b"a" * 8000


def hold_metrics(port, addresses, n, stop, open_now, opened):
    """Keeps n connections to `port` open from `addresses` in turn, even ones silent, odd ones sending a byte
    a second, each opened again as soon as the server closes it, until `stop` is set."""
    conns = [None] * n  # [socket, next byte's time, bytes sent]
    while not stop.is_set():
        now = time.monotonic()
        for i in range(n):
            c = conns[i]
            if c is not None and closed(c[0]):
                c[0].close()
                c = conns[i] = None
            if c is None:
                s = socket.socket()
                try:
                    s.bind((addresses[i % len(addresses)], 0))
                    s.connect(("127.0.0.1", port))
                except OSError:
                    s.close()
                    continue
                s.setblocking(False)
                c = conns[i] = [s, now if i % 2 else float("inf"), 0]
                opened.value += 1
            if now >= c[1]:
                try:
                    c[0].send(HOLD_HEAD[c[2] % len(HOLD_HEAD):][:1])
                    c[2] += 1
                except OSError:
                    pass
                c[1] = now + 1.0
        open_now.value = sum(c is not None for c in conns)
        time.sleep(0.02)
    for c in conns:
        if c is not None:
            c[0].close()


def probe_health(port):
    """Seconds until GET /healthz from 127.0.0.2 on a fresh connection is answered 200, or None."""
    t = time.monotonic()
    try:
        with socket.socket() as s:
            s.settimeout(2)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n" not in got:
                part = s.recv(4096)
                if not part:
                    return None
                got += part
            return time.monotonic() - t if got.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def scenario_health(a, work, rows):
    n = a.health_hold
    spread = [f"127.0.1.{i}" for i in range(1, (n + 3) // 4 + 1)]
    for label, addresses in (("one address", ["127.0.0.3"]), (f"{len(spread)} addresses", spread)):
        note(f"== health: {n} connections held on the metrics port from {label}, {a.health_probes} probes")
        srv = Server(a, work, os.path.join(work, "console-health.txt"), [])
        fd0 = fd_count(srv.pid)
        stop, open_now, opened = multiprocessing.Event(), multiprocessing.Value("i", 0), multiprocessing.Value("i", 0)
        hold = multiprocessing.Process(target=hold_metrics, args=(srv.metrics, addresses, n, stop, open_now, opened))
        hold.start()
        took = []
        try:
            time.sleep(1.0)
            held = fd_count(srv.pid) - fd0
            for _ in range(a.health_probes):
                t = time.monotonic()
                took.append(probe_health(srv.metrics))
                time.sleep(max(0.0, 0.1 - (time.monotonic() - t)))
            reopened = opened.value
        finally:
            stop.set()
            hold.join()
            srv.stop()
        answered = sorted(x for x in took if x is not None)
        fast = sum(x <= 0.1 for x in answered)
        p = f"health ({n} held, {label}): "
        rows += [(p + "connections the server held after 1 s / holder's connections opened in all", f"{held} / {reopened}", "-"),
                 (p + "GET /healthz answered within 100 ms / answered / probes",
                  f"{fast} / {len(answered)} / {len(took)}", f"{len(took)} / {len(took)} / {len(took)}"),
                 (p + "probe answer time: median / slowest",
                  f"{answered[len(answered) // 2] * 1e3:.1f} / {answered[-1] * 1e3:.1f} ms" if answered else "-",
                  "<= 100 ms")]


# 5. Pipelined uploads from one address, and another address's upload meanwhile.
ONE_BYTE_UPLOAD = b"1\r\nx"


def stored_logs(run, address):
    return sum(1 for n in os.listdir(os.path.join(run, "Log")) if n.endswith(f"[{address}].log"))


def clear_logs(run):
    for n in os.listdir(os.path.join(run, "Log")):
        os.remove(os.path.join(run, "Log", n))


def pipeline_sender(port, source, payload, stop):
    """Sends `payload` on a connection from `source`, then (payload None: without end) keeps sending uploads
    until `stop` is set or the server closes; returns the socket, open."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.settimeout(0.2)
    chunk = ONE_BYTE_UPLOAD * 4096
    data = memoryview(payload if payload is not None else chunk)
    while not stop.is_set():
        try:
            sent = s.send(data)
        except socket.timeout:
            continue
        except OSError:
            break
        data = data[sent:]
        if not data:
            if payload is not None:
                break
            data = memoryview(chunk)
    return s


def timed_upload(port, source):
    """Seconds from connecting to the server's close after a one-byte upload from `source`, or None."""
    t = time.monotonic()
    try:
        with socket.socket() as s:
            s.settimeout(60)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(ONE_BYTE_UPLOAD)
            s.shutdown(socket.SHUT_WR)
            if s.recv(16) != b"":
                return None
        return time.monotonic() - t
    except OSError:
        return None


def scenario_pipeline(a, run, rows):
    n = a.pipelined
    note(f"== pipeline: {n} one-byte uploads pipelined from 127.0.0.3 on 2 connections; 127.0.0.2 uploads meanwhile")
    clear_logs(run)
    srv = Server(a, run, os.path.join(run, "..", "console-pipeline.txt"), ["--min-free-bytes", "0"])
    stop, senders, socks = threading.Event(), [], []
    took, t0 = [], time.monotonic()
    try:
        for i in range(2):
            share = n // 2 + (n % 2 if i == 0 else 0)
            th = threading.Thread(target=lambda k=share: socks.append(
                pipeline_sender(srv.log_port, "127.0.0.3", ONE_BYTE_UPLOAD * k, stop)))
            th.start()
            senders.append(th)
        deadline = t0 + max(120, n / 200)
        while stored_logs(run, "127.0.0.3") < n and time.monotonic() < deadline and srv.p.poll() is None:
            t = time.monotonic()
            took.append(timed_upload(srv.log_port, "127.0.0.2"))
            time.sleep(max(0.0, 0.02 - (time.monotonic() - t)))
        flood = time.monotonic() - t0
        stored = stored_logs(run, "127.0.0.3")
    finally:
        stop.set()
        for th in senders:
            th.join()
        for s in socks:
            s.close()
        srv.stop()
    done = sorted(x for x in took if x is not None)
    p = f"pipeline ({n} one-byte uploads from one address on 2 connections): "
    pct = lambda q: done[min(len(done) - 1, int(q * len(done)))] * 1e3
    rows += [(p + "stored / in", f"{stored} / {flood:.1f} s", f"{n} / >= {n / 1000:.0f} s (one a millisecond)"),
             (p + "another address's upload: p99 (p50), max; uploads / failed",
              f"{pct(0.99):.1f} ms ({pct(0.5):.1f} ms), {done[-1] * 1e3:.0f} ms; {len(done)} / {len(took) - len(done)}"
              if done else "-", "<= 20 ms")]


# 6. A stop while loops store pipelined uploads.
def stop_exit(a, run, io, second):
    """Seconds from the first SIGTERM to the server's exit (and from the second, if `second`)."""
    clear_logs(run)
    srv = Server(a, run, os.path.join(run, "..", "console-stop.txt"),
                 ["--drain-seconds", "2", "--io", io, "--min-free-bytes", "0"])
    stop, socks = threading.Event(), []
    senders = [threading.Thread(target=lambda: socks.append(pipeline_sender(srv.log_port, "127.0.0.3", None, stop)))
               for _ in range(4)]
    try:
        for th in senders:
            th.start()
        time.sleep(1.0)
        stored = stored_logs(run, "127.0.0.3")
        t = time.monotonic()
        srv.p.send_signal(signal.SIGTERM)
        t2 = None
        if second:
            try:
                srv.p.wait(1.0)
            except subprocess.TimeoutExpired:
                t2 = time.monotonic()
                srv.p.send_signal(signal.SIGTERM)
        try:
            srv.p.wait(120)
        except subprocess.TimeoutExpired:
            srv.p.kill()
            srv.p.wait()
        end = time.monotonic()
    finally:
        stop.set()
        for th in senders:
            th.join()
        for s in socks:
            s.close()
    return end - t, (end - t2 if t2 is not None else None), stored


def scenario_stop(a, run, rows):
    for io in ("epoll", "io_uring"):
        note(f"== stop: 4 connections pipelining uploads, SIGTERM with --drain-seconds 2 (--io {io})")
        once, _, stored = stop_exit(a, run, io, False)
        note(f"   exit {once:.2f} s after SIGTERM ({stored} stored in the second before); with a second SIGTERM")
        twice, after, _ = stop_exit(a, run, io, True)
        p = f"stop ({io}, 4 connections pipelining uploads, --drain-seconds 2): "
        rows += [(p + "exit after SIGTERM", f"{once:.2f} s", "<= 3 s"),
                 (p + "exit after SIGTERM, then a second 1 s later: from the first / from the second",
                  f"{twice:.2f} s / " + (f"{after:.2f} s" if after is not None else "exited before it"),
                  "- / <= 1 s")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build folder with shell/indexserverd, bench/qload and bench/idlehold "
                                    "(default build-rel/, else build/)")
    ap.add_argument("--skip", default="", help="scenarios to leave out: idle, slow, reload, health, pipeline, stop")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections from one address (default 10000)")
    ap.add_argument("--slow", type=int, default=32, help="unfinished queries (default 32)")
    ap.add_argument("--slow-timeout", type=int, default=6, help="the server's --request-timeout there (default 6)")
    ap.add_argument("--secs", type=float, default=3.0, help="seconds the normal client queries (default 3)")
    ap.add_argument("--reply-mb", type=float, default=8.0, help="MB of the reply nobody reads (default 8)")
    ap.add_argument("--health-hold", type=int, default=80,
                    help="connections held on the metrics port (default 80; the endpoint takes 64)")
    ap.add_argument("--health-probes", type=int, default=100, help="health checks, one every 0.1 s (default 100)")
    ap.add_argument("--pipelined", type=int, default=15000,
                    help="one-byte uploads pipelined from one address (default 15000)")
    ap.add_argument("--json", help="also write the figures to this file, as JSON")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))
    build = a.build or next((os.path.join(ROOT, b) for b in ("build-rel", "build")
                             if os.access(os.path.join(ROOT, b, "shell", "indexserverd"), os.X_OK)), None)
    if not build:
        sys.exit("hostile: no build-rel/ or build/ with shell/indexserverd; give --build")
    a.server, a.qload, a.idlehold = (os.path.join(os.path.abspath(build), d, t) for d, t in
                                     (("shell", "indexserverd"), ("bench", "qload"), ("bench", "idlehold")))
    needed = [a.server] + ([a.qload] if {"idle", "slow"} - skip else []) + ([a.idlehold] if "idle" not in skip else [])
    for tool in needed:
        if not os.access(tool, os.X_OK):
            sys.exit(f"hostile: {tool} is missing (ninja -C {build} indexserverd qload idlehold)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < a.idle + 1000:
        sys.exit(f"hostile: --idle {a.idle} needs {a.idle + 1000} open files; the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < a.idle + 1000:  # the server and idlehold inherit it
        resource.setrlimit(resource.RLIMIT_NOFILE, (a.idle + 1000, hard))

    work = tempfile.mkdtemp(prefix="hostile.")
    run = os.path.join(work, "run")
    for d in ("Log", "packages"):
        os.makedirs(os.path.join(run, d))
    for key in KEYS:
        for kind in ("HwidsList", "IndexList"):
            shutil.copyfile(os.path.join(ROOT, "examples", f"{kind}_{key}.txt"), os.path.join(run, f"{kind}_{key}.txt"))
    load0, t0, rows = loadavg(), time.monotonic(), []
    note(f"hostile: {a.server}; work folder {work}; load average {load0}")
    try:
        if "idle" not in skip:
            scenario_idle(a, run, rows)
        if "slow" not in skip:
            scenario_slow(a, run, rows)
        if "reload" not in skip:
            scenario_reload(a, run, rows)
        if "health" not in skip:
            scenario_health(a, run, rows)
        if "pipeline" not in skip:
            scenario_pipeline(a, run, rows)
        if "stop" not in skip:
            scenario_stop(a, run, rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump([dict(figure=r[0], measured=r[1], goal=r[2]) for r in rows], f, indent=1)
    print(f"\nhostile: {os.path.relpath(a.server, ROOT)}, {os.cpu_count()} CPUs, load average {load0} at start, "
          f"{loadavg()} at end, {time.monotonic() - t0:.0f} s\n")
    print("| figure | measured | goal |\n|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]} | {r[2]} |")


if __name__ == "__main__":
    main()
