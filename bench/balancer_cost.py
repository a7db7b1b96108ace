#!/usr/bin/env python3
"""balancer_cost.py - one instance on its own and behind HAProxy, each next to Redis in the same run.

Two setups, loaded the same way by qload, each in turn with Redis (the
reference for the machine's state at the moment):

- direct: one instance (indexserverd, else indexserver --headless) on the
  example catalogs;
- through HAProxy: tests/scaleout_check.py --serve PORT, which runs one
  instance behind HAProxy configured as the scale-out check configures it.

For each round (--rounds), each setup is started, measured --reps times at
each C of --cs (qload -t 2, --secs measured after half a second of warm-up,
each run followed by the same on Redis) and stopped. Prints per round and C
the medians of requests/s and p99 of both setups and their ratio to Redis.

    bench/balancer_cost.py                  # about five minutes
    bench/balancer_cost.py --rounds 1 --cs 1,50 --reps 2

Needs haproxy, redis-server (bench/setup.sh) and a build with qload and
indexserverd (or indexserver). See docs/scale-out.md ("What the balancer
costs").
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vs_redis  # noqa: E402  (beside this script)
from vs_redis import ROOT, KEYS, Process, free_port, note  # noqa: E402


def ready(a, proc):
    """Waits until a query through `proc`'s port is answered (HAProxy listens before its instance is up)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        d = vs_redis.qload(a, proc, "query", ["-c", "1", "-d", "0.2", "-w", "0"])
        if d["errors"] == 0 and d["requests"] > 0:
            return
        time.sleep(0.2)
    sys.exit(f"balancer_cost: {proc.name} answers no query on port {proc.port}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build folder (default build-rel/, else build/: the first with bench/qload)")
    ap.add_argument("--cs", default="1,50,200", help="numbers of connections (default 1,50,200)")
    ap.add_argument("--reps", type=int, default=3, help="repeats per round (default 3)")
    ap.add_argument("--rounds", type=int, default=2, help="rounds (default 2)")
    ap.add_argument("--secs", type=float, default=3.0, help="measured seconds per run (default 3)")
    a = ap.parse_args()
    a.cs = [int(c) for c in a.cs.split(",")]
    a.devices, a.warmup, a.threads = None, 0.5, 2
    build = a.build or next((os.path.join(ROOT, b) for b in ("build-rel", "build")
                             if os.access(os.path.join(ROOT, b, "bench", "qload"), os.X_OK)), None)
    if not build:
        sys.exit("balancer_cost: no build-rel/ or build/ with bench/qload; give --build")
    build = os.path.abspath(build)
    a.qload = os.path.join(build, "bench", "qload")
    server = next((p for p in (os.path.join(build, "shell", n) for n in ("indexserverd", "indexserver"))
                   if os.access(p, os.X_OK)), None)
    if not server:
        sys.exit(f"balancer_cost: no indexserverd or indexserver in {build}/shell")
    for tool in ("haproxy", "redis-server"):
        if not shutil.which(tool):
            sys.exit(f"balancer_cost: {tool} is missing")

    work = tempfile.mkdtemp(prefix="balancer_cost.")
    run = os.path.join(work, "run")
    os.makedirs(os.path.join(run, "Log"))
    for key in KEYS:
        for kind in ("HwidsList", "IndexList"):
            shutil.copyfile(os.path.join(ROOT, "examples", f"{kind}_{key}.txt"), os.path.join(run, f"{kind}_{key}.txt"))
    examples = os.path.join(ROOT, "examples")

    def setup(name, port):
        if name == "direct":
            cmd = [server] + ([] if server.endswith("indexserverd") else ["--headless"])
            cmd += ["--bind", "127.0.0.1", "--query-port", str(port), "--log-port", str(free_port()),
                    "--package-root", os.path.join(examples, "packages"), "--codepage", "GBK"]
            return Process("direct", cmd, run, port, out)
        cmd = [sys.executable, os.path.join(ROOT, "tests", "scaleout_check.py"), "--serve", str(port), server, examples]
        return Process("haproxy", cmd, work, port, out)

    note(f"balancer_cost: {server}; work folder {work}")
    load0 = vs_redis.loadavg()
    runs = {}
    procs = []
    out = open(os.path.join(work, "output.txt"), "ab")
    try:
        port = free_port()
        redis = Process("redis", ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", work], work, port, out)
        procs.append(redis)
        for rnd in range(1, a.rounds + 1):
            for name in ("direct", "haproxy"):
                proc = setup(name, free_port())
                procs.append(proc)
                ready(a, proc)
                for rep in range(a.reps):
                    for c in a.cs:
                        base = ["-c", str(c), "-t", str(min(c, a.threads)), "-d", str(a.secs), "-w", str(a.warmup)]
                        d = vs_redis.qload(a, proc, "query", base)
                        r = vs_redis.qload(a, redis, "redis", base)
                        runs.setdefault((rnd, name, c), []).append((d, r))
                        note(f"   round {rnd} rep {rep + 1} C={c:<4d} {name:8s} {d['rps']:8.0f}/s p99 "
                             f"{d['p99_us']:8.0f} us errors {d['errors']:.0f}; Redis {r['rps']:8.0f}/s")
                proc.stop()
                procs.remove(proc)
    finally:
        for p in procs:
            p.stop()
        out.close()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    print(f"\nbalancer_cost: load average {load0} at start, {vs_redis.loadavg()} at end; medians of {a.reps} "
          f"repeats of {a.secs:g} s; ratios to Redis are medians of each run's ratio to the Redis run after it.\n")
    print("| C | round | direct q/s | through HAProxy q/s | direct p99 | through HAProxy p99 "
          "| direct / Redis | through HAProxy / Redis |")
    print("|---|---|---|---|---|---|---|---|")
    fmt_us = lambda us: f"{us:.0f} µs" if us < 1000 else f"{us / 1000:.2f} ms"
    for c in a.cs:
        for rnd in range(1, a.rounds + 1):
            d, h = runs[(rnd, "direct", c)], runs[(rnd, "haproxy", c)]
            q = lambda rows: med(x["rps"] for x, _ in rows)
            p = lambda rows: med(x["p99_us"] for x, _ in rows)
            ratio = lambda rows: med(x["rps"] / max(r["rps"], 1e-9) for x, r in rows)
            print(f"| {c} | {rnd} | {q(d):.0f} | {q(h):.0f} | {fmt_us(p(d))} | {fmt_us(p(h))} | {ratio(d):.2f} "
                  f"| {ratio(h):.2f} |")
    redis_rps = [r["rps"] for rows in runs.values() for _, r in rows]
    print(f"\nRedis answered {min(redis_rps):.0f} to {max(redis_rps):.0f} PINGs a second over these runs.")
    errors = sum(x["errors"] for rows in runs.values() for x, _ in rows)
    if errors:
        print(f"{errors:.0f} queries failed")


if __name__ == "__main__":
    main()
