#!/usr/bin/env python3
"""indexcatalog replay against the server answering the same queries.

1. replay_gen writes, in a temporary folder, bench's generated 7x64 catalog
   (--lines index lines) as OLD, a seeded roll-out of it as NEW (one index
   line in --change-every moved back a year, removed or re-pointed), the
   package tree, and a capture of --queries queries of --groups device
   groups each, drawn from catalog_gen's device list.
2. indexcatalog replay --threads 1 OLD NEW on the capture: its processor
   time per query (catalogs loaded beforehand are not counted: the JSON's
   cpuSeconds covers the replay alone); then with every processor, for the
   wall time.
3. indexserverd serving OLD on loopback (console to /dev/null), loaded by
   qload -Q with the first 20 000 queries of the same capture for --secs
   seconds: the server's processor time per query (utime + stime of the
   whole process over qload's measured phase).

Prints both per-query figures and their ratio: the server's processor time
per query over the replay's (which answers each query from two sets).

  ninja -C build replay_gen qload indexserverd indexcatalog
  bench/replay_bench.py                                 # 1 000 000 queries, 1 000 000-line catalog
  bench/replay_bench.py --queries 100000 --lines 100000 # a quick run
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def note(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"replay_bench: the server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"replay_bench: the server did not listen on port {port} within {seconds} s")


def run_replay(a, tmp, threads):
    cmd = [a.indexcatalog, "replay", "--capture", os.path.join(tmp, "capture"), "--codepage", "CP936",
           "--package-root", os.path.join(tmp, "root"), "--json", os.path.join(tmp, "old"),
           os.path.join(tmp, "new")]
    if threads:
        cmd[2:2] = ["--threads", str(threads)]
    start = time.monotonic()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out), time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default build/)")
    ap.add_argument("--queries", type=int, default=1000000, help="captured queries (default 1 000 000)")
    ap.add_argument("--groups", type=int, default=20, help="device groups a query (default 20)")
    ap.add_argument("--lines", type=int, default=1000000, help="index lines of the catalog (default 1 000 000)")
    ap.add_argument("--change-every", type=int, default=200, help="one index line in N changed (default 200)")
    ap.add_argument("--secs", type=float, default=5, help="qload's measured phase (default 5)")
    ap.add_argument("--conns", type=int, default=8, help="qload's connections (default 8)")
    ap.add_argument("--dir", help="where the temporary folder is made")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = ap.parse_args()
    b = a.build
    a.indexcatalog = os.path.join(b, "tools", "indexcatalog")
    tools = {"replay_gen": os.path.join(b, "bench", "replay_gen"), "qload": os.path.join(b, "bench", "qload"),
             "indexserverd": os.path.join(b, "shell", "indexserverd"), "indexcatalog": a.indexcatalog}
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"replay_bench: no {name} at {path} (ninja -C {b} {name})")

    tmp = tempfile.mkdtemp(prefix="replay_bench.", dir=a.dir)
    server = None
    try:
        note(f"generating in {tmp} ...")
        start = time.monotonic()
        gen = subprocess.run([tools["replay_gen"], "--dir", tmp, "--lines", str(a.lines), "--queries",
                              str(a.queries), "--groups", str(a.groups), "--change-every", str(a.change_every)],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        note(f"{gen} ({time.monotonic() - start:.1f} s)")

        note("replay, one thread ...")
        one, one_wall = run_replay(a, tmp, 1)
        note("replay, every processor ...")
        every, every_wall = run_replay(a, tmp, 0)

        port = free_port()
        os.makedirs(os.path.join(tmp, "old", "Log"), exist_ok=True)
        cmd = [tools["indexserverd"], "--bind", "127.0.0.1", "--query-port", str(port), "--log-port",
               str(free_port()), "--package-root", os.path.join(tmp, "root"), "--codepage", "CP936"]
        note("server ...")
        server = subprocess.Popen(cmd, cwd=os.path.join(tmp, "old"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_listening(port, server)
        q = subprocess.run([tools["qload"], "-p", str(port), "-c", str(a.conns), "-t", "1", "-d", str(a.secs),
                            "-Q", os.path.join(tmp, "capture"), "-P", str(server.pid)],
                           stdout=subprocess.PIPE, text=True).stdout.strip()
        fields = dict(f.split("=", 1) for f in q.split()[1:] if "=" in f)
        if "srv_cpu_us" not in fields:
            sys.exit(f"replay_bench: qload said {q!r}")
        server_us = float(fields["srv_cpu_us"])

        n = one["queries"]
        replay_us = one["cpuSeconds"] * 1e6 / n
        print(f"capture: {n} queries of {a.groups} device groups ({gen.split('capture_lines=')[1].split()[0]} "
              f"lines), catalog of {a.lines} index lines, {one['changed']} queries changed, {one['matched']} "
              f"run through the matcher")
        print(f"replay --threads 1: {replay_us:.2f} us of processor time per query "
              f"({n / one['cpuSeconds']:.0f} queries/s), {one_wall:.1f} s wall with loading")
        print(f"replay, every processor: {n / every['cpuSeconds']:.0f} queries/s of processor time, "
              f"{every_wall:.1f} s wall with loading ({n / every_wall:.0f} queries/s)")
        print(f"server: {server_us:.2f} us of processor time per query ({fields.get('rps')} queries/s on "
              f"{a.conns} connections, {fields.get('errors')} errors)")
        print(f"ratio server / replay per query, one core: {server_us / replay_us:.1f}x (goal >= 10x)")
    finally:
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(30)
        if a.keep:
            note(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
