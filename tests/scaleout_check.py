#!/usr/bin/env python3
"""Three server instances behind a real HAProxy on loopback.

The instances share one working directory (catalogs and Log/) and run with
--proxy-protocol; HAProxy sends version 2 of the header to the query
service and version 1 to the log upload service, and health-checks each
instance with GET /healthz on its metrics port (--metrics). Clients bind to other loopback addresses (127.0.0.2,
127.0.0.3) so that the logs can show whose they are. Checked:
  1. answers through the balancer are the answers of an instance asked
     directly;
  2. every upload is kept, named by its client's own address;
  3. a rolling restart of all three instances under load from clients that
     open one connection per query fails no query; in turn, each instance
       - "balancer": is set to drain in HAProxy (no new connections), is
         waited for until it has no connection left, then stopped with
         SIGTERM, started again and set ready;
       - "signal": is stopped with SIGTERM alone and started again: the
         server's own graceful stop (it goes on listening until HAProxy's
         health checks have seen its 503), HAProxy's health checks and its
         redispatch of refused connections must do it all;
     and is waited for until HAProxy sees it up again;
  4. a kill -9 of one instance loses at most the queries it had in flight,
     and the balancer routes around it.

Usage: scaleout_check.py [--restart balancer|signal|both] SERVER EXAMPLES_DIR
Exit status 77: haproxy is not installed. SCALEOUT_KEEP=1 keeps the
temporary folder (configuration, outputs, logs) for a look after a failure.

With --serve PORT it checks nothing: it runs one instance behind HAProxy,
configured as above, with the query frontend on 127.0.0.1:PORT, until
SIGTERM or SIGINT; a benchmark measures the balancer's cost with it.
"""
import argparse
import csv
import ctypes
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from ports import free_ports, listening  # noqa: E402  (this script's folder is on the path)

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement
WATCHDOG = 150  # seconds for the whole check, so that nothing it started outlives it
CLIENTS = 8
# Queries a second per client at most: every query costs a connection from
# the client and one from HAProxy, each of which waits in TIME_WAIT for a
# minute after its close; unpaced, the clients would use up the loopback's
# ephemeral ports within a few runs.
PACE = 50
# How long each query of the load is in progress: a stop always finds some
# of them half sent.
IN_PROGRESS = 0.02
# How long a stopping instance goes on listening once /healthz says 503
# (--drain-listen-ms): HAProxy's checks (every 200 ms, two failures) have
# taken it out by then, so that it closes its listening sockets only once
# no connection is on its way to them.
DRAIN_LISTEN_MS = 1000
IP_BIND_ADDRESS_NO_PORT = 24  # the port is picked at connect, per destination
SOURCES = ("127.0.0.2", "127.0.0.3")
KEY_LINES = ["7x64", "Intel(R) Ethernet Connection I219-V=1",
             "PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10"]

HAPROXY_CFG = """\
global
    maxconn 4096
    stats socket {sock} mode 600 level admin
    # Every connection, with how it ended, goes to haproxy.out.
    log stdout format raw local0 info
defaults
    mode tcp
    log global
    option tcplog
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 2s
    # A refused or timed-out connection is tried again, each time on another
    # instance. In TCP mode nothing else is retried: once an instance has
    # accepted a connection, the client's request is its to answer.
    retries 3
    option redispatch 1
    # Health checks every 200 ms on each instance's metrics port: GET
    # /healthz answers 200 while the instance serves, 503 while it loads its
    # catalogs or drains, so that a stopping instance is taken out before its
    # drain ends. Two failures mark an instance down, one success up.
    default-server check inter 200ms fall 2 rise 1
frontend queries
    bind 127.0.0.1:{fq}
    default_backend query_instances
frontend logs
    bind 127.0.0.1:{fl}
    default_backend log_instances
backend query_instances
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
{qservers}
backend log_instances
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
{lservers}
"""


class Failure(Exception):
    pass


def fail(msg):
    raise Failure(msg)


def die_with_parent():
    """In the child: killed when this script dies, however it dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_until(what, cond, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.02)


def recv_reply(s):
    head = b""
    while not head.endswith(b"\r\n"):
        c = s.recv(1)
        if not c:
            raise ConnectionError("closed before the count line")
        head += c
        if len(head) > 20:
            raise ConnectionError("no count line: %r" % head)
    n = int(head)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def query_bytes(lines):
    return ("%d\n" % len(lines) + "".join(l + "\n" for l in lines)).encode("ascii")


def client_socket(source):
    s = socket.socket()
    s.settimeout(LIMIT)
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))
    return s


def query(port, source, header=b"", pause=0.0):
    """One query on a connection of its own; the answer bytes. With a pause,
    the query is sent in two halves that far apart, so that it is in
    progress for that long."""
    with client_socket(source) as s:
        s.connect(("127.0.0.1", port))
        request = header + query_bytes(KEY_LINES)
        if pause:
            half = len(request) // 2
            s.sendall(request[:half])
            time.sleep(pause)
            request = request[half:]
        s.sendall(request)
        return recv_reply(s)


def upload(port, data, source):
    with client_socket(source) as s:
        s.connect(("127.0.0.1", port))
        s.sendall(b"%d\n" % len(data) + data)
        s.shutdown(socket.SHUT_WR)
        if s.recv(1):
            raise ConnectionError("the log service answered")


class Instance:
    def __init__(self, server, work, top, examples, qport, lport, mport, name):
        self.args = [server, "--headless", "--bind", "127.0.0.1", "--query-port", str(qport),
                     "--log-port", str(lport), "--proxy-protocol", "--codepage", "GBK",
                     "--package-root", os.path.join(examples, "packages"),
                     "--metrics", "127.0.0.1:%d" % mport, "--drain-listen-ms", str(DRAIN_LISTEN_MS)]
        self.work, self.top, self.qport, self.lport, self.mport, self.name = work, top, qport, lport, mport, name
        self.p = None

    def start(self):
        with open(os.path.join(self.top, self.name + ".out"), "ab") as out:
            self.p = subprocess.Popen(self.args, cwd=self.work, stdout=out, stderr=subprocess.STDOUT,
                                      preexec_fn=die_with_parent)

        def up():
            if self.p.poll() is not None:
                fail("%s exited with %d (see %s.out)" % (self.name, self.p.returncode, self.name))
            return listening(self.qport) and listening(self.lport)

        wait_until(self.name + " listening", up)

    def stop(self, sig):
        self.p.send_signal(sig)
        try:
            self.p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            fail(self.name + " did not end after " + sig.name)
        self.p = None

    def kill(self):
        if self.p and self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.p = None


class Balancer:
    def __init__(self, haproxy, top, fq, fl, instances):
        self.sock = os.path.join(top, "haproxy.sock")
        self.fq, self.fl = fq, fl
        qservers = "\n".join("    server %s 127.0.0.1:%d send-proxy-v2 port %d" % (i.name, i.qport, i.mport)
                             for i in instances)
        lservers = "\n".join("    server %s 127.0.0.1:%d send-proxy port %d" % (i.name, i.lport, i.mport)
                             for i in instances)
        self.cfg = os.path.join(top, "haproxy.cfg")
        with open(self.cfg, "w") as f:
            f.write(HAPROXY_CFG.format(sock=self.sock, fq=fq, fl=fl, qservers=qservers, lservers=lservers))
        with open(os.path.join(top, "haproxy.out"), "wb") as out:
            self.p = subprocess.Popen([haproxy, "-db", "-f", self.cfg], stdout=out, stderr=subprocess.STDOUT,
                                      preexec_fn=die_with_parent)

        def up():
            if self.p.poll() is not None:
                fail("haproxy exited with %d (see haproxy.out)" % self.p.returncode)
            return listening(fq) and listening(fl) and os.path.exists(self.sock)

        wait_until("haproxy listening", up)

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(LIMIT)
            s.connect(self.sock)
            s.sendall(line.encode() + b"\n")
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out.decode()
                out += chunk

    def servers(self):
        """{(backend, server): row} from "show stat"."""
        text = self.command("show stat").lstrip("# ")
        return {(r["pxname"], r["svname"]): r for r in csv.DictReader(io.StringIO(text))
                if r["svname"] not in ("FRONTEND", "BACKEND")}

    def wait_status(self, name, want):
        def ok():
            rows = self.servers()
            return all(rows[(b, name)]["status"].startswith(want) for b in ("query_instances", "log_instances"))

        wait_until("HAProxy to see %s %s" % (name, want), ok)

    def set_state(self, name, state):
        for backend in ("query_instances", "log_instances"):
            reply = self.command("set server %s/%s state %s" % (backend, name, state)).strip()
            if reply:
                fail("haproxy: set server %s/%s state %s: %s" % (backend, name, state, reply))

    def wait_no_sessions(self, name):
        def none():
            rows = self.servers()
            return all(rows[(b, name)]["scur"] == "0" for b in ("query_instances", "log_instances"))

        wait_until("%s's connections to end" % name, none)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Load:
    """Clients, each sending one query per connection, one after another,
    each query in two halves."""

    def __init__(self, port, want):
        self.port, self.want = port, want
        self.lock = threading.Lock()
        self.ok = 0
        self.errors = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(SOURCES[n % 2],)) for n in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self, source):
        due = time.monotonic()
        while not self.stopping.is_set():
            due = max(due + 1.0 / PACE, time.monotonic())
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                got = query(self.port, source, pause=IN_PROGRESS)
                error = None if got == self.want else "wrong answer %r" % got
            except Exception as e:  # any failure of the query counts, whatever it is
                error = repr(e)
            with self.lock:
                if error:
                    self.errors.append(error)
                else:
                    self.ok += 1

    def counts(self):
        with self.lock:
            return self.ok, len(self.errors)

    def wait_for_more(self, what):
        """Waits until more queries have been answered: the load goes on."""
        before = self.counts()[0]
        wait_until(what, lambda: self.counts()[0] >= before + CLIENTS)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return self.counts()


def rolling_restart(mode, balancer, instances, direct):
    load = Load(balancer.fq, direct)
    try:
        load.wait_for_more("queries before the restart")
        for i in instances:
            if mode == "balancer":
                balancer.set_state(i.name, "drain")
                balancer.wait_no_sessions(i.name)
            i.stop(signal.SIGTERM)
            load.wait_for_more("queries while %s is down" % i.name)
            i.start()
            if mode == "balancer":
                balancer.set_state(i.name, "ready")
            balancer.wait_status(i.name, "UP")
        load.wait_for_more("queries after the restart")
    finally:
        ok, failed = load.stop()
    print("scaleout_check: rolling restart (%s): %d queries, %d failed" % (mode, ok + failed, failed), flush=True)
    if failed:
        fail("rolling restart (%s): %d of %d queries failed, e.g. %s"
             % (mode, failed, ok + failed, load.errors[:3]))


def kill_one(balancer, victim, direct):
    load = Load(balancer.fq, direct)
    try:
        load.wait_for_more("queries before the kill")
        victim.stop(signal.SIGKILL)
        balancer.wait_status(victim.name, "DOWN")
        _, failed_at_down = load.counts()
        # Routed around: from now on every query is answered.
        for _ in range(5):
            load.wait_for_more("queries after the kill")
    finally:
        ok, failed = load.stop()
    print("scaleout_check: kill -9: %d queries, %d failed (%d clients)" % (ok + failed, failed, CLIENTS),
          flush=True)
    if failed > CLIENTS:
        fail("kill -9 lost %d queries, more than the %d that can be in flight" % (failed, CLIENTS))
    if failed != failed_at_down:
        fail("queries still failing after HAProxy saw the instance down: %s" % load.errors[failed_at_down:][:3])


def make_work(top, examples):
    """The instances' shared working folder: the catalogs and Log/."""
    work = os.path.join(top, "work")
    os.makedirs(os.path.join(work, "Log"))
    for f in os.listdir(examples):
        if re.match(r"(Hwids|Index)List_.*\.txt$", f):
            shutil.copy(os.path.join(examples, f), work)
    return work


def check(args, haproxy, top):
    work = make_work(top, args.examples)
    log_dir = os.path.join(work, "Log")

    ports = free_ports(11)
    instances = [Instance(args.server, work, top, args.examples, ports[2 + n], ports[5 + n], ports[8 + n],
                          "s%d" % (n + 1))
                 for n in range(3)]
    try:
        for i in instances:
            i.start()
        balancer = Balancer(haproxy, top, ports[0], ports[1], instances)
        try:
            for i in instances:
                balancer.wait_status(i.name, "UP")
            run_checks(args, balancer, instances, log_dir)
        finally:
            balancer.stop()
    finally:
        for i in instances:
            i.kill()


def run_checks(args, balancer, instances, log_dir):
    # 1. The balancer's answers are the instances' own.
    direct = query(instances[0].qport, "127.0.0.1",
                   b"PROXY TCP4 127.0.0.9 127.0.0.1 1000 %d\r\n" % instances[0].qport)
    if b"e1d68x64" not in direct:
        fail("unexpected direct answer %r" % direct)
    for source in SOURCES:
        for _ in range(6):
            got = query(balancer.fq, source)
            if got != direct:
                fail("answer through the balancer %r differs from %r" % (got, direct))
    print("scaleout_check: answers through HAProxy match the direct answer", flush=True)

    # 2. Every upload kept, named by its client's own address.
    sent = {b"log %d from %s\n" % (n, SOURCES[n % 2].encode()): SOURCES[n % 2] for n in range(30)}
    errors = []

    def send(data, source):
        try:
            upload(balancer.fl, data, source)
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=send, args=item) for item in sent.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("uploads failed: %s" % errors[:3])
    seen = {}
    for name in os.listdir(log_dir):
        m = re.fullmatch(r"\d{13}\[(.+)\]\.log", name)
        if not m:
            fail("unexpected file in Log/: %r" % name)
        with open(os.path.join(log_dir, name), "rb") as f:
            seen[f.read()] = m.group(1)
    if seen != sent:
        fail("%d uploads sent, %d stored, or some named by the wrong address" % (len(sent), len(seen)))
    print("scaleout_check: 30 uploads kept, each named by its client's address", flush=True)

    # 3. Rolling restarts under load: no query fails.
    for mode in (("balancer", "signal") if args.restart == "both" else (args.restart,)):
        rolling_restart(mode, balancer, instances, direct)

    # 4. kill -9 of one instance: at most its in-flight queries fail.
    kill_one(balancer, instances[1], direct)


def serve(args, haproxy, top):
    """One instance behind HAProxy until a stop signal."""
    work = make_work(top, args.examples)
    qport, lport, mport, fl = free_ports(4)
    instance = Instance(args.server, work, top, args.examples, qport, lport, mport, "s1")
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda signum, frame: stop.set())
    try:
        instance.start()
        balancer = Balancer(haproxy, top, args.serve, fl, [instance])
        try:
            balancer.wait_status(instance.name, "UP")
            print("scaleout_check: serving on 127.0.0.1:%d" % args.serve, flush=True)
            while not stop.wait(0.5):
                pass
        finally:
            balancer.stop()
    finally:
        instance.kill()


def show_balancer_log(top):
    """HAProxy's lines about anything but a connection that ended normally,
    with an answer when it was a query (a connection line: client, date,
    frontend, backend/server, timers, bytes from the server, how it ended,
    ...)."""

    def usual(fields):
        return (len(fields) >= 7 and "/" in fields[4] and fields[6] == "--"
                and (fields[5] != "0" or fields[2] == "logs"))

    try:
        with open(os.path.join(top, "haproxy.out"), errors="replace") as f:
            unusual = [line for line in f if not usual(line.split())]
    except OSError:
        return
    for line in unusual[-30:]:
        print("haproxy: " + line.rstrip(), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--restart", choices=("balancer", "signal", "both"), default="both")
    parser.add_argument("--serve", type=int, metavar="PORT")
    parser.add_argument("server")
    parser.add_argument("examples")
    args = parser.parse_args()
    args.server, args.examples = os.path.abspath(args.server), os.path.abspath(args.examples)
    haproxy = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
    if not haproxy:
        print("scaleout_check: haproxy not found; skipped")
        return 77

    if args.serve:
        top = tempfile.mkdtemp(prefix="indexserver-balancer-")
        try:
            serve(args, haproxy, top)
            return 0
        except Failure as e:
            print("scaleout_check: FAIL: %s" % e, file=sys.stderr, flush=True)
            return 1
        finally:
            shutil.rmtree(top, ignore_errors=True)

    def watchdog(signum, frame):
        raise Failure("the whole check took longer than %d s" % WATCHDOG)

    signal.signal(signal.SIGALRM, watchdog)
    signal.alarm(WATCHDOG)
    top = tempfile.mkdtemp(prefix="indexserver-scaleout-")
    try:
        check(args, haproxy, top)
        print("scaleout_check: OK", flush=True)
        return 0
    except Failure as e:
        print("scaleout_check: FAIL: %s" % e, file=sys.stderr, flush=True)
        show_balancer_log(top)
        return 1
    finally:
        signal.alarm(0)
        if os.environ.get("SCALEOUT_KEEP"):
            print("scaleout_check: kept " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
