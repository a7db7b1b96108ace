#!/usr/bin/env python3
"""catalog_build.py - the catalog build over a realistic tree of driver folders, against cat.

    bench/catalog_build.py                      # 20 000 INF files, build/; a few minutes
    bench/catalog_build.py --infs 2000 --keep   # a small tree, kept for the next run
    bench/catalog_build.py --cat-only           # the tree and cat's time only, without the tool

Generates a tree with inf_tree_gen.py in --work (or reuses one of the same
--infs and --seed kept there by an earlier --keep), then, with the page cache
warm (one cat of every .inf first):

1. `cat` of every .inf of the tree to /dev/null, one `find ... -print0 | xargs
   -0 cat` pipeline: what reading the bytes alone costs. Median of --reps.
2. `indexcatalog build SOURCE OUT`, a fresh OUT each run: median of --reps, its
   ratio to cat (the goal is at most 5x), the child's peak resident set
   (ru_maxrss of wait4), the findings it printed by kind, its summary lines,
   and the size of the ten catalog files. Beside cat, the time to read every
   .inf into one buffer allocated once, in this process: cat maps a fresh
   buffer for each file, which costs more than the copy on a machine slow to
   hand out fresh memory.
3. Packing: `indexcatalog build --package-root ROOT` on a subset of about
   --pack-infs INF files (whole folders, hard links into a tree of their own):
   its time, the archives and their bytes; then the same again on the
   unchanged subset into a fresh OUT, which must rewrite nothing: how many
   archives' mtimes changed (and how many were rewritten in any way: mtime,
   ctime or inode changed), added or removed.

The tool is BUILD/tools/indexcatalog (default build dir: build/ beside bench/).
Prints one line per figure on standard output, progress on standard error.
Linux only; checks nothing.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import inf_tree_gen  # noqa: E402  (beside this script)

CATALOG_FILES = [f"{kind}_{key}.txt" for key in ("5x86", "7x86", "7x64", "8x86", "8x64")
                 for kind in ("HwidsList", "IndexList")]
FINDING_KINDS = ("error", "warning", "shadowed")


def note(text):
    print(text, file=sys.stderr, flush=True)


def figure(name, value):
    print(f"catalog_build {name}: {value}", flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mb(n):
    return f"{n / 1e6:.1f} MB"


def tree_for(a, tree):
    """The tree's figures; generated unless a complete one of the same --infs and --seed is there."""
    manifest = os.path.join(tree, inf_tree_gen.MANIFEST)
    try:
        with open(manifest) as f:
            m = json.load(f)
        if (m.get("generator"), m.get("requested"), m.get("seed")) == (inf_tree_gen.GENERATOR_VERSION, a.infs,
                                                                        a.seed):
            note(f"catalog_build: reusing {tree}")
            return m, False
    except (OSError, ValueError):
        pass
    shutil.rmtree(tree, ignore_errors=True)  # an unfinished or older tree
    note(f"catalog_build: generating {a.infs} INF files into {tree}")
    os.makedirs(tree)
    return inf_tree_gen.generate(tree, a.infs, a.seed), True


def inf_files(source):
    """(path, bytes) of every .inf under source/Drivers/Files."""
    out = []
    for dirpath, _, names in os.walk(os.path.join(source, "Drivers", "Files")):
        for n in names:
            if n.endswith(".inf"):
                p = os.path.join(dirpath, n)
                out.append((p, os.path.getsize(p)))
    return out


def time_cat(source):
    files = os.path.join(source, "Drivers", "Files")
    t0 = time.monotonic()
    subprocess.run(["bash", "-c", 'find "$1" -type f -name "*.inf" -print0 | xargs -0 cat > /dev/null', "cat",
                    files], check=True)
    return time.monotonic() - t0


def time_read(files):
    """Reads every file into one buffer allocated once, in this process: the bytes without cat's per-file costs."""
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    t0 = time.monotonic()
    for p, _ in files:
        fd = os.open(p, os.O_RDONLY)
        try:
            while os.readv(fd, [view]) > 0:
                pass
        finally:
            os.close(fd)
    return time.monotonic() - t0


def run_tool(a, args, log):
    """Runs the tool; (seconds, exit status, peak RSS in bytes)."""
    cmd = [a.tool, "build"] + a.tool_args + args
    with open(log, "wb") as out:
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode not in (0, 1):
        with open(log, "rb") as f:
            tail = f.read()[-3000:].decode("utf-8", "replace")
        sys.exit(f"catalog_build: {' '.join(cmd)} exited with {p.returncode}:\n{tail}")
    return secs, p.returncode, usage.ru_maxrss * 1024


def read_findings(log):
    """Counts of findings by kind, the first few errors, and the lines that are not findings (the summary)."""
    counts = dict.fromkeys(FINDING_KINDS, 0)
    errors, other = [], []
    with open(log, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            kind = None
            for k in FINDING_KINDS:
                if f": {k}: " in line:
                    kind = k
                    break
            if kind:
                counts[kind] += 1
                if kind == "error" and len(errors) < 5:
                    errors.append(line)
            elif line.strip():
                other.append(line)
    return counts, errors, other


def catalogs_size(out):
    sizes, missing = 0, []
    for name in CATALOG_FILES:
        p = os.path.join(out, name)
        if os.path.isfile(p):
            sizes += os.path.getsize(p)
        else:
            missing.append(name)
    return sizes, missing


def archives(package_root):
    """{path: (mtime_ns, ctime_ns, inode, size)} of every .7z under package_root/Drivers."""
    got = {}
    for dirpath, _, names in os.walk(os.path.join(package_root, "Drivers")):
        for n in names:
            if n.endswith(".7z"):
                p = os.path.join(dirpath, n)
                st = os.stat(p)
                got[os.path.relpath(p, package_root)] = (st.st_mtime_ns, st.st_ctime_ns, st.st_ino, st.st_size)
    return got


def make_subset(tree, dest, want_infs, seed):
    """Hard links of whole folders of the tree, about want_infs INF files, into dest/Drivers/Files."""
    files_root = os.path.join(tree, "Drivers", "Files")
    folders = {}
    for p, _ in inf_files(tree):
        d = os.path.dirname(p)
        folders[d] = folders.get(d, 0) + 1
    order = sorted(folders)
    random.Random(seed).shuffle(order)
    infs = 0
    taken = 0
    for d in order:
        if infs >= want_infs:
            break
        target = os.path.join(dest, "Drivers", "Files", os.path.relpath(d, files_root))
        os.makedirs(target)
        for n in os.listdir(d):
            try:
                os.link(os.path.join(d, n), os.path.join(target, n))
            except OSError:
                shutil.copy2(os.path.join(d, n), os.path.join(target, n))
        infs += folders[d]
        taken += 1
    return infs, taken


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder with tools/indexcatalog (default build/ beside bench/)")
    ap.add_argument("--infs", type=int, default=20000, help="INF files in the tree (default 20000)")
    ap.add_argument("--seed", type=int, default=1, help="another tree of the same shape (default 1)")
    ap.add_argument("--work", help="where the tree and the outputs go (default $TMPDIR/catalog_build, "
                                   "else /tmp/catalog_build)")
    ap.add_argument("--keep", action="store_true", help="keep the tree (reused by the next run of the same "
                                                        "--infs and --seed) and the outputs")
    ap.add_argument("--reps", type=int, default=3, help="timed runs of cat and of the build (default 3)")
    ap.add_argument("--pack-infs", type=int, default=500, help="INF files of the packing subset (default 500; "
                                                               "0 skips packing)")
    ap.add_argument("--codepage", help="passed to the build as --codepage (default: none, the tool's own)")
    ap.add_argument("--cat-only", action="store_true", help="the tree and cat's time only; the tool is not run")
    a = ap.parse_args()
    if a.infs < 1 or a.reps < 1 or a.pack_infs < 0:
        sys.exit("catalog_build: --infs and --reps must be at least 1, --pack-infs at least 0")

    a.tool = os.path.join(os.path.abspath(a.build), "tools", "indexcatalog")
    if not a.cat_only and not os.access(a.tool, os.X_OK):
        sys.exit(f"catalog_build: {a.tool} is missing or not executable; build it (scripts/build.sh \"$PWD/build\" "
                 f"-- indexcatalog), give --build, or run with --cat-only for the tree and cat alone")
    a.tool_args = ["--codepage", a.codepage] if a.codepage else []
    a.work = os.path.abspath(a.work or os.path.join(tempfile.gettempdir(), "catalog_build"))
    os.makedirs(a.work, exist_ok=True)

    load0 = loadavg()
    figure("machine", f"{os.cpu_count()} CPUs, load average {load0}")
    tree = os.path.join(a.work, f"tree-{a.infs}-s{a.seed}")
    runs = tempfile.mkdtemp(prefix="runs.", dir=a.work)
    try:
        m, made = tree_for(a, tree)
        infs = inf_files(tree)
        inf_bytes = sum(n for _, n in infs)
        enc = ", ".join(f"{k} {v}" for k, v in sorted(m["by_encoding"].items()))
        figure("tree", f"{len(infs)} INF files in {m['folders']} folders ({enc}), "
                       + (f"generated in {m['seconds']:.1f} s" if made else "reused"))
        figure("INF bytes", f"{mb(inf_bytes)} in all, {inf_bytes / max(len(infs), 1) / 1e3:.1f} kB a file "
                            f"({m['min_inf_bytes'] / 1e3:.1f} to {m['max_inf_bytes'] / 1e3:.1f} kB); .sys and "
                            f".cat beside them {mb(m['other_bytes'])}")
        figure("devices", f"{m['devices']} models lines (counted once per INF file), {m['distinct_hwids']} distinct "
                          f"hardware IDs, {m['hwids_in_several']} of them in several INF files")

        note("catalog_build: cat of every .inf (one to warm the page cache, then the timed runs)")
        time_cat(tree)
        cats = [time_cat(tree) for _ in range(a.reps)]
        cat_s = statistics.median(cats)
        figure("cat of every .inf", f"{cat_s:.3f} s, {inf_bytes / cat_s / 1e6:.0f} MB/s (runs: "
                                    + " ".join(f"{x:.3f}" for x in cats) + ")")
        reads = [time_read(infs) for _ in range(a.reps)]
        read_s = statistics.median(reads)
        figure("read of every .inf, one buffer", f"{read_s:.3f} s, {inf_bytes / read_s / 1e6:.0f} MB/s (runs: "
                                                 + " ".join(f"{x:.3f}" for x in reads) + ")")
        if a.cat_only:
            return

        builds, rss, status = [], [], None
        log = os.path.join(runs, "build.txt")
        for i in range(a.reps):
            out = os.path.join(runs, "out")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            note(f"catalog_build: indexcatalog build, run {i + 1} of {a.reps}")
            secs, status, peak = run_tool(a, [tree, out], log)
            builds.append(secs)
            rss.append(peak)
        build_s = statistics.median(builds)
        figure("indexcatalog build", f"{build_s:.3f} s, {inf_bytes / build_s / 1e6:.0f} MB/s of INF bytes (runs: "
                                     + " ".join(f"{x:.3f}" for x in builds) + f"); exit status {status}")
        figure("build / cat", f"{build_s / cat_s:.2f}x (goal <= 5x); build / one-buffer read {build_s / read_s:.2f}x")
        figure("build peak RSS", f"{mb(max(rss))} (runs: " + " ".join(mb(x) for x in rss) + ")")
        counts, errors, summary = read_findings(log)
        figure("findings", ", ".join(f"{k} {v}" for k, v in counts.items()))
        for line in errors:
            figure("error", line)
        for line in summary[-8:]:
            figure("build summary", line)
        size, missing = catalogs_size(os.path.join(runs, "out"))
        figure("catalogs", f"{mb(size)}, {size / inf_bytes * 100:.1f} % of the INF bytes"
                           + (f"; missing: {', '.join(missing)}" if missing else ""))

        if a.pack_infs:
            sub = os.path.join(runs, "subset")
            pack_root = os.path.join(runs, "packages")
            n, folders = make_subset(tree, sub, a.pack_infs, a.seed)
            note(f"catalog_build: packing {n} INF files in {folders} folders")
            shutil.rmtree(os.path.join(runs, "out"), ignore_errors=True)
            figures = []
            for i in (1, 2):
                out = os.path.join(runs, f"pack-out{i}")
                os.makedirs(out)
                secs, status, peak = run_tool(a, ["--package-root", pack_root, sub, out],
                                              os.path.join(runs, f"pack{i}.txt"))
                figures.append((secs, status, peak, archives(pack_root)))
                time.sleep(0.05)
            (s1, st1, p1, first), (s2, st2, p2, second) = figures
            figure("pack run 1", f"{n} INF files in {folders} folders: {s1:.3f} s, {len(first)} archives, "
                                 f"{mb(sum(v[3] for v in first.values()))}, peak RSS {mb(p1)}, exit status {st1}")
            mtime = sum(1 for k, v in second.items() if k in first and v[0] != first[k][0])
            rewritten = sum(1 for k, v in second.items() if k in first and v[:3] != first[k][:3])
            added = sum(1 for k in second if k not in first)
            removed = sum(1 for k in first if k not in second)
            figure("pack run 2 (unchanged tree)", f"{s2:.3f} s, exit status {st2}; archives with a new mtime "
                                                  f"{mtime} of {len(first)} (goal 0), rewritten in any way "
                                                  f"(mtime, ctime or inode) {rewritten}, added {added}, "
                                                  f"removed {removed}")
        figure("load average", f"{load0} at start, {loadavg()} at end")
    finally:
        if a.keep:
            note(f"catalog_build: kept {tree} and {runs}")
        else:
            shutil.rmtree(runs, ignore_errors=True)
            shutil.rmtree(tree, ignore_errors=True)
            try:
                os.rmdir(a.work)  # only when nothing else is left in it
            except OSError:
                pass


if __name__ == "__main__":
    main()
