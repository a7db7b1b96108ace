#!/usr/bin/env python3
"""perf_breakdown.py - shares of the server's CPU by stage, from a perf recording with call graphs.

Sorts every sample of `perf script` by the first stage its call stack shows
and prints the shares, so that profiles from before and after a change can be
set side by side.  Two sets of stages:

  query    the query path under load (recorded with perf record -p PID while
           bench/qload or vs_redis.py loads the server)
  startup  a server start on large catalogs (recorded from the start to the
           first console line)

    perf record -e cpu-clock --call-graph dwarf,8192 -F 2000 -p PID -o q.data -- sleep 5
    bench/perf_breakdown.py query q.data

Stacks are read with `perf script -F comm,tid,ip,sym`; a Release build has
no frame pointers, so record with --call-graph dwarf for user-space stacks.
"""
import argparse
import re
import subprocess
import sys
from collections import Counter

# (stage, test on the stack's frame names); the first that matches wins.
QUERY = [
    ("console lock (futex wait and wake)", lambda s: has(s, "lll_lock_wait", "lll_lock_wake", "futex")),
    ("preempted on return from a system call", lambda s: has(s, "exit_to_user_mode_loop")),
    ("recv: blocked, context switch",
     lambda s: has(s, "__libc_recv", "recvfrom") and has(s, "schedule", "finish_task_switch")),
    ("recv: copy and TCP", lambda s: has(s, "__libc_recv", "recvfrom")),
    ("send reply (TCP send and loopback delivery)", lambda s: has(s, "sendmsg", "__libc_send")),
    ("console write", lambda s: has(s, "libc_write", "ShowBlock")),
    ("check between requests", lambda s: has(s, "CheckOpen")),
    ("accept, connection threads", lambda s: has(s, "accept4", "pthread_create", "copy_process", "ReapFinished",
                                                  "pthread_join", "do_exit")),
    ("epoll/poll wait", lambda s: has(s, "epoll_wait", "__poll", "ppoll")),
    ("match and answer", lambda s: has(s, "MatchDrivers", "Answer", "Lookup", "Encode")),
    ("console formatting", lambda s: has(s, "ConsoleText", "ConsoleLog")),
    ("malloc and free", lambda s: has(s, "malloc", "free", "operator new", "operator delete")),
    ("request parsing", lambda s: has(s, "ReadCountedLines", "WireToText", "ReadLine", "TakeLine")),
]
STARTUP = [
    ("index hash build", lambda s: has(s, "FromLines")),
    ("page faults (first touch of new memory)", lambda s: has(s, "exc_page_fault")),
    ("read() from the page cache", lambda s: has(s, "ksys_read")),
    ("iconv decoding", lambda s: has(s, "iconv", "gconv", "DecodeIconv")),
    ("decoding and cutting lines", lambda s: has(s, "LinePacker", "LoadText", "FromText", "memchr")),
    ("free and munmap", lambda s: has(s, "munmap", "free")),
    ("program start (loader, libraries)", lambda s: has(s, "_dl_", "dl_main", "ld-linux")),
]
# For the start-up, the file a sample belongs to, where the stack shows it.
STARTUP_PART = [
    ("IndexList (index)", lambda s: has(s, "HardwareIndex::Load", "FromLines")),
    ("HwidsList (packages)", lambda s: has(s, "LineStore::Load")),
]


def has(stack, *names):
    return any(n in f for f in stack for n in names)


def stacks_of(data):
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,ip,sym"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, errors="replace").stdout
    stacks, cur = [], None
    for line in out.splitlines():
        if not line.strip():
            if cur is not None:
                stacks.append(cur)
            cur = None
        elif not line[0].isspace():
            cur = []
        elif cur is not None:
            parts = line.strip().split(" ", 1)
            if len(parts) > 1:
                cur.append(parts[1])
    if cur:
        stacks.append(cur)
    return stacks


def leaf(stack):
    return re.sub(r"\+0x[0-9a-f]+.*| \(.*", "", stack[0]) if stack else "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kind", choices=("query", "startup"))
    ap.add_argument("data", help="perf.data file")
    ap.add_argument("--min", type=float, default=0.5, help="smallest share printed, percent")
    a = ap.parse_args()
    stacks = stacks_of(a.data)
    if not stacks:
        sys.exit("perf_breakdown: no samples (was it recorded with call graphs?)")
    stages = QUERY if a.kind == "query" else STARTUP
    counts = Counter()
    for s in stacks:
        stage = next((name for name, test in stages if test(s)), None) or "other: " + leaf(s)
        part = ""
        if a.kind == "startup":
            part = next((name for name, test in STARTUP_PART if test(s)), "elsewhere")
        counts[(part, stage)] += 1
    n = len(stacks)
    print(f"{n} samples")
    parts = Counter()
    for (part, _), c in counts.items():
        parts[part] += c
    for part, pc in parts.most_common():
        if part:
            print(f"{100 * pc / n:5.1f}%  {part}")
        for (p, stage), c in counts.most_common():
            if p == part and 100 * c / n >= a.min:
                print(f"{'   ' if part else ''}{100 * c / n:5.1f}%  {stage}")


if __name__ == "__main__":
    main()
