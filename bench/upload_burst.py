#!/usr/bin/env python3
"""upload_burst.py - a burst of log uploads from one client address, all finishing together.

Starts the built server (indexserverd, else indexserver --headless) on the
example catalogs in a temporary folder, opens N connections to its log port
from 127.0.0.1 (as every client looks behind a balancer that sends no PROXY
header) and waits until the server has a thread for each, then sends every
upload at once, each a small counted block followed by the client's
half-close, and waits until the server has closed every connection. Logs of
one address are named one per millisecond, so the burst cannot end sooner
than N milliseconds; what it costs the server meanwhile is the figure of
interest. --addresses spreads the clients over many loopback addresses,
which gives the same burst without the wait for names, for comparison.

    bench/upload_burst.py                          # 4000 uploads, build/ (else build-rel/)
    bench/upload_burst.py -n 1000 --reps 3 --build build-rel

Prints one line per run:

    upload_burst uploads=4000 addresses=1 stored=4000 wall_s=4.21 server_cpu_s=0.35 server_cpu_ms_per_upload=0.088

wall_s runs from the first byte sent to the last close seen; server_cpu_s is
the server's user + system time (/proc/PID/stat) over the same stretch.
Linux only; checks nothing.
"""
import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEYS = ("5x86", "7x86", "7x64", "8x86", "8x64")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def listening(port):
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        return any(line.split()[1].endswith(want) and line.split()[3] == "0A" for line in f.readlines()[1:])


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def burst(port, n, addresses, pid):
    socks = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if addresses > 1:
            s.bind((f"127.0.{1 + i % addresses // 250}.{2 + i % addresses % 250}", 0))
        s.connect(("127.0.0.1", port))
        socks.append(s)
    # Every connection accepted and its thread started before the clock
    # starts: the figure is the uploads', not the accepts'.
    deadline = time.monotonic() + 120
    while threads(pid) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    cpu0 = cpu_seconds(pid)
    sel = selectors.DefaultSelector()
    t0 = time.perf_counter()
    for i, s in enumerate(socks):
        body = b"upload %d" % i
        s.sendall(b"%d\r\n%s" % (len(body), body))
        s.shutdown(socket.SHUT_WR)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    left = n
    while left:
        for key, _ in sel.select(timeout=60):
            try:
                data = key.fileobj.recv(4096)
            except ConnectionError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                left -= 1
    return time.perf_counter() - t0, cpu_seconds(pid) - cpu0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-n", type=int, default=4000, help="uploads in the burst (default 4000)")
    ap.add_argument("--reps", type=int, default=1, help="bursts, each on a fresh server (default 1)")
    ap.add_argument("--addresses", type=int, default=1,
                    help="client addresses, 127.0.0.2 on, in turn (default 1: 127.0.0.1 alone); "
                         "many give the cost of the uploads without the wait for names")
    ap.add_argument("--build", help="build folder (default build/, else build-rel/)")
    ap.add_argument("--server", help="server program (default <build>/shell/indexserverd, else indexserver)")
    ap.add_argument("--port", type=int, default=17318, help="log port; the query port is the next (default 17318)")
    a = ap.parse_args()

    build = a.build or next((os.path.join(ROOT, b) for b in ("build", "build-rel")
                             if os.path.isdir(os.path.join(ROOT, b))), None)
    server = a.server or next((p for p in (os.path.join(build or "", "shell", n) for n in ("indexserverd", "indexserver"))
                               if os.path.exists(p)), None)
    if not server:
        sys.exit("upload_burst: no indexserverd or indexserver; give --build or --server")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.n + 1000
    if soft < want:
        if hard < want:
            sys.exit(f"upload_burst: {want} descriptors needed, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    examples = os.path.join(ROOT, "examples")
    for _ in range(a.reps):
        work = tempfile.mkdtemp(prefix="upload_burst.")
        try:
            os.makedirs(os.path.join(work, "Log"))
            for key in KEYS:
                for kind in ("HwidsList", "IndexList"):
                    shutil.copyfile(os.path.join(examples, f"{kind}_{key}.txt"), os.path.join(work, f"{kind}_{key}.txt"))
            cmd = [server] + ([] if server.endswith("indexserverd") else ["--headless"])
            cmd += ["--bind", "127.0.0.1", "--log-port", str(a.port), "--query-port", str(a.port + 1),
                    "--package-root", os.path.join(examples, "packages"), "--codepage", "GBK",
                    "--min-free-bytes", "0"]
            p = subprocess.Popen(cmd, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 60
                while not listening(a.port):
                    if p.poll() is not None or time.monotonic() > deadline:
                        sys.exit(f"upload_burst: the server did not listen: {' '.join(cmd)}")
                    time.sleep(0.02)
                wall, cpu = burst(a.port, a.n, a.addresses, p.pid)
            finally:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            stored = sum(1 for name in os.listdir(os.path.join(work, "Log")) if name.endswith(".log"))
            print(f"upload_burst uploads={a.n} addresses={a.addresses} stored={stored} wall_s={wall:.2f} server_cpu_s={cpu:.2f} "
                  f"server_cpu_ms_per_upload={cpu * 1000 / a.n:.3f}", flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
