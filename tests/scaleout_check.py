#!/usr/bin/env python3
"""Three server instances behind a real HAProxy on loopback.

The instances share one working directory (catalogs and Log/) and speak the
PROXY protocol; HAProxy sends version 2 to the query service and version 1
to the log upload service, and health-checks both with the header. Clients
bind to other loopback addresses (127.0.0.2, 127.0.0.3) so that the logs can
show whose they are. Checked:
  1. answers through the balancer are the answers of an instance asked
     directly;
  2. every upload is kept, named by its client's own address;
  3. a rolling restart of all three instances (SIGTERM, wait, start again)
     under load from clients that open one connection per query fails no
     query;
  4. a kill -9 of one instance loses at most the queries it had in flight,
     and the balancer routes around it.

Usage: scaleout_check.py SERVER EXAMPLES_DIR   (exit 77: haproxy missing)
"""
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

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement
KEY_LINES = ["7x64", "Intel(R) Ethernet Connection I219-V=1",
             "PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086&REV_10"]


def fail(msg):
    print("scaleout_check: FAIL: " + msg, file=sys.stderr, flush=True)
    sys.exit(1)


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(what, cond, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.02)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def query(port, lines, source="127.0.0.2"):
    """One query on a connection of its own; the answer bytes."""
    s = socket.socket()
    s.settimeout(LIMIT)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(("%d\n" % len(lines) + "".join(l + "\n" for l in lines)).encode("ascii"))
        head = b""
        while not head.endswith(b"\r\n"):
            c = s.recv(1)
            if not c:
                raise ConnectionError("closed before the count line")
            head += c
        return recv_exact(s, int(head))
    finally:
        s.close()


def upload(port, data, source):
    s = socket.socket()
    s.settimeout(LIMIT)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"%d\n" % len(data) + data)
        s.shutdown(socket.SHUT_WR)
        if s.recv(1):
            raise ConnectionError("the log service answered")
    finally:
        s.close()


class Instance:
    def __init__(self, server, work, examples, qport, lport, name):
        self.args = [server, "--headless", "--bind", "127.0.0.1", "--query-port", str(qport),
                     "--log-port", str(lport), "--proxy-protocol", "--codepage", "GBK",
                     "--package-root", os.path.join(examples, "packages")]
        self.work, self.qport, self.lport, self.name = work, qport, lport, name
        self.p = None

    def start(self):
        out = open(os.path.join(self.work, "..", self.name + ".out"), "ab")
        self.p = subprocess.Popen(self.args, cwd=self.work, stdout=out, stderr=subprocess.STDOUT)
        wait_until(self.name + " listening", lambda: listening(self.qport) and listening(self.lport))

    def stop(self, sig=signal.SIGTERM):
        self.p.send_signal(sig)
        try:
            self.p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            fail(self.name + " did not end after " + sig.name)


HAPROXY_CFG = """
global
    maxconn 4096
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response response-timeout
frontend queries
    bind 127.0.0.1:{fq}
    default_backend query_instances
frontend logs
    bind 127.0.0.1:{fl}
    default_backend log_instances
backend query_instances
    balance roundrobin
{qservers}
backend log_instances
    balance roundrobin
{lservers}
"""


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server, examples = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
    if not haproxy:
        print("scaleout_check: haproxy not found; skipped")
        return 77

    top = tempfile.mkdtemp(prefix="indexserver-scaleout-")
    work = os.path.join(top, "work")
    os.makedirs(os.path.join(work, "Log"))
    for f in os.listdir(examples):
        if re.match(r"(Hwids|Index)List_.*\.txt$", f):
            shutil.copy(os.path.join(examples, f), work)

    ports = free_ports(8)
    fq, fl = ports[0], ports[1]
    instances = [Instance(server, work, examples, ports[2 + i], ports[5 + i], "s%d" % (i + 1)) for i in range(3)]
    qservers = "\n".join("    server %s 127.0.0.1:%d send-proxy-v2 check check-send-proxy inter 100ms fall 1 rise 1"
                         % (i.name, i.qport) for i in instances)
    lservers = "\n".join("    server %s 127.0.0.1:%d send-proxy check check-send-proxy inter 100ms fall 1 rise 1"
                         % (i.name, i.lport) for i in instances)
    cfg = os.path.join(top, "haproxy.cfg")
    with open(cfg, "w") as f:
        f.write(HAPROXY_CFG.format(fq=fq, fl=fl, qservers=qservers, lservers=lservers))

    hp = None
    try:
        for i in instances:
            i.start()
        hp = subprocess.Popen([haproxy, "-f", cfg, "-db"], stdout=open(os.path.join(top, "haproxy.out"), "wb"),
                              stderr=subprocess.STDOUT)
        wait_until("haproxy listening", lambda: listening(fq) and listening(fl))

        # 1. The balancer's answers are the instances' own.
        direct = query_direct(instances[0].qport)
        if not direct or b"e1d68x64" not in direct:
            fail("unexpected direct answer %r" % direct)
        for source in ("127.0.0.2", "127.0.0.3"):
            for _ in range(6):
                got = query(fq, KEY_LINES, source)
                if got != direct:
                    fail("answer through the balancer %r differs from %r" % (got, direct))
        print("scaleout_check: answers through HAProxy match the direct answer", flush=True)

        # 2. Every upload kept, named by its client's own address.
        before = set(os.listdir(os.path.join(work, "Log")))
        sent = {}
        threads = []
        lock = threading.Lock()

        def send_upload(n, source):
            data = b"log %d from %s\n" % (n, source.encode())
            upload(fl, data, source)
            with lock:
                sent[data] = source

        for n in range(30):
            t = threading.Thread(target=send_upload, args=(n, "127.0.0.%d" % (2 + n % 2)))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        log_dir = os.path.join(work, "Log")

        def stored():
            return [f for f in set(os.listdir(log_dir)) - before if f.endswith(".log")]

        wait_until("30 stored logs", lambda: len(stored()) >= 30)
        seen = {}
        for name in stored():
            m = re.fullmatch(r"\d{13}\[(.+)\]\.log", name)
            if not m:
                fail("log name %r" % name)
            with open(os.path.join(log_dir, name), "rb") as f:
                seen[f.read()] = m.group(1)
        if seen != sent:
            fail("uploads stored %d, sent %d, or named by the wrong address" % (len(seen), len(sent)))
        print("scaleout_check: 30 uploads kept, each named by its client's address", flush=True)

        # 3. Rolling restart under load: no query fails.
        stop_load = threading.Event()
        stats = {"ok": 0, "failed": 0, "errors": []}

        def load(source):
            while not stop_load.is_set():
                try:
                    got = query(fq, KEY_LINES, source)
                    ok = got == direct
                except OSError as e:
                    ok, got = False, repr(e)
                with lock:
                    if ok:
                        stats["ok"] += 1
                    else:
                        stats["failed"] += 1
                        stats["errors"].append(got)

        clients = [threading.Thread(target=load, args=("127.0.0.%d" % (2 + n % 2),)) for n in range(8)]
        for c in clients:
            c.start()
        time.sleep(0.5)
        for i in instances:
            i.stop(signal.SIGTERM)
            time.sleep(0.3)
            i.start()
            time.sleep(0.5)  # let the health check see it up again
        time.sleep(0.5)
        stop_load.set()
        for c in clients:
            c.join()
        print("scaleout_check: rolling restart: %d queries, %d failed" % (stats["ok"] + stats["failed"],
                                                                          stats["failed"]), flush=True)
        if stats["failed"] or stats["ok"] < 100:
            fail("rolling restart: %d failed of %d: %s" % (stats["failed"], stats["ok"] + stats["failed"],
                                                           stats["errors"][:3]))

        # 4. kill -9 of one instance: at most its in-flight queries fail.
        stop_load.clear()
        stats.update(ok=0, failed=0, errors=[])
        clients = [threading.Thread(target=load, args=("127.0.0.%d" % (2 + n % 2),)) for n in range(8)]
        for c in clients:
            c.start()
        time.sleep(0.5)
        instances[1].stop(signal.SIGKILL)
        time.sleep(1.0)
        with lock:
            failed_at_kill = stats["failed"]
            ok_at_kill = stats["ok"]
        time.sleep(1.0)
        stop_load.set()
        for c in clients:
            c.join()
        print("scaleout_check: kill -9: %d queries, %d failed (8 clients)" % (stats["ok"] + stats["failed"],
                                                                             stats["failed"]), flush=True)
        if stats["failed"] > len(clients):
            fail("kill -9 lost %d queries, more than the %d in flight" % (stats["failed"], len(clients)))
        if stats["failed"] != failed_at_kill or stats["ok"] <= ok_at_kill:
            fail("queries still failing after the kill: the balancer did not route around it")
        instances[1].p = None
        print("scaleout_check: OK", flush=True)
        return 0
    finally:
        for i in instances:
            if i.p and i.p.poll() is None:
                i.p.kill()
                i.p.wait()
        if hp:
            hp.terminate()
            hp.wait()
        if os.environ.get("SCALEOUT_KEEP"):
            print("scaleout_check: kept " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)


def query_direct(port):
    """The answer of an instance asked directly, through a PROXY header of our own."""
    s = socket.socket()
    s.settimeout(LIMIT)
    try:
        s.connect(("127.0.0.1", port))
        body = "%d\n" % len(KEY_LINES) + "".join(l + "\n" for l in KEY_LINES)
        s.sendall(b"PROXY TCP4 127.0.0.9 127.0.0.1 1000 %d\r\n" % port + body.encode("ascii"))
        head = b""
        while not head.endswith(b"\r\n"):
            c = s.recv(1)
            if not c:
                return None
            head += c
        return recv_exact(s, int(head))
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
