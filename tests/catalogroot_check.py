#!/usr/bin/env python3
"""The daemon on a catalogs root: generations switched by their pointer.

Starts the daemon with --catalogs ROOT, where ROOT holds two generations of
the example catalogs and a `current` pointer, and checks:
  1. it serves the generation the pointer names and records it in
     ROOT/served-<pid> (result=loaded);
  2. after the pointer moves and a SIGHUP, it serves the new generation and
     records that;
  3. a generation with a record that would break queries is refused at the
     reload: the old one goes on serving, and served-<pid> says refused with
     the reason;
  4. with --strict-catalogs, a start on that generation fails, while a start
     without it serves it as ever; a root whose pointer names no folder
     fails the start with a message naming the pointer;
  5. the record goes when the daemon stops;
  6. `indexcatalog deploy` and `rollback` against the real daemon: a good
     set is deployed and served, a set the checker faults changes nothing,
     a set the daemon refuses (larger than its --max-catalog-bytes) puts
     the pointer back while the old set goes on serving, and a rollback
     brings the previous generation back, while a client asking throughout
     gets every query answered; a restart then serves the last good set.

Usage: catalogroot_check.py SERVER CLIENT INDEXCATALOG EXAMPLES_DIR
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from ports import free_ports, listening  # noqa: E402  (this script's folder is on the path)

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement


def fail(message):
    print("catalogroot_check: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail("waited %d s for %s" % (LIMIT, what))


def record(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return None


def point(root, generation):
    tmp = os.path.join(root, ".current.tmp")
    with open(tmp, "w") as f:
        f.write(generation + "\n")
    os.rename(tmp, os.path.join(root, "current"))


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    server, client, tool, examples = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="indexserver-catalogroot-")
    procs = []
    try:
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(work, "serve", "Log"))
        catalogs = sorted(glob.glob(os.path.join(examples, "HwidsList_*.txt")) +
                          glob.glob(os.path.join(examples, "IndexList_*.txt")))
        for gen in ("gen-000001", "gen-000002", "gen-000003"):
            os.makedirs(os.path.join(root, gen))
            for f in catalogs:
                shutil.copy(f, os.path.join(root, gen))
        # gen 2: the Intel NIC's driver value moved on, so a client that had
        # the 2019 driver is offered it again; gen 3: a record outside the
        # package list.
        index2 = os.path.join(root, "gen-000002", "IndexList_7x64.txt")
        with open(index2, "rb") as f:
            text = f.read()
        with open(index2, "wb") as f:
            f.write(text.replace(b"2019/05/21", b"2020/05/21"))
        with open(os.path.join(root, "gen-000003", "IndexList_7x64.txt"), "rb") as f:
            text = f.read()
        with open(os.path.join(root, "gen-000003", "IndexList_7x64.txt"), "wb") as f:
            f.write(b"PCI\\VEN_0BAD&DEV_0001=2030/01/01,9999,0\r\n" + text)
        point(root, "gen-000001")

        query_port, log_port = free_ports(2)
        base = [server, "--query-port", str(query_port), "--log-port", str(log_port), "--console", "none",
                "--codepage", "GBK", "--package-root", os.path.join(examples, "packages"), "--catalogs", root]
        err = open(os.path.join(work, "server.err"), "w")
        daemon = subprocess.Popen(base, cwd=os.path.join(work, "serve"), stdout=subprocess.DEVNULL, stderr=err)
        procs.append(daemon)
        served = os.path.join(root, "served-%d" % daemon.pid)
        wait_for("the server to listen", lambda: listening(query_port))

        devices = os.path.join(work, "devices.txt")
        with open(devices, "w", newline="\r\n") as f:
            f.write("NIC=2019/05/21\nPCI\\VEN_8086&DEV_15B8\n")

        def answer():
            r = subprocess.run([client, "--query-port", str(query_port), "--codepage", "GBK", "query", "7x64",
                                devices], capture_output=True, text=True, timeout=LIMIT)
            return r.stdout.strip()

        # 1. The pointer's generation, recorded.
        rec = wait_for("served-<pid>", lambda: record(served))
        if rec.get("generation") != "gen-000001" or rec.get("result") != "loaded":
            fail("start record: %s" % rec)
        if answer() != "None":
            fail("gen 1 answers %r, not None" % answer())

        # 2. A switch and a reload.
        before = float(rec["time"])
        point(root, "gen-000002")
        daemon.send_signal(signal.SIGHUP)
        rec = wait_for("the reload's record", lambda: (r := record(served)) and float(r["time"]) > before and r)
        if rec.get("generation") != "gen-000002" or rec.get("result") != "loaded":
            fail("reload record: %s" % rec)
        if not answer().startswith("NIC=PCI\\VEN_8086&DEV_15B8~"):
            fail("gen 2 does not offer the newer driver: %r" % answer())

        # 3. A broken generation is refused; gen 2 goes on serving.
        before = float(rec["time"])
        point(root, "gen-000003")
        daemon.send_signal(signal.SIGHUP)
        rec = wait_for("the refusal's record", lambda: (r := record(served)) and float(r["time"]) > before and r)
        if rec.get("generation") != "gen-000003" or rec.get("result") != "refused" or \
                "outside the package list" not in rec.get("reason", ""):
            fail("refused reload record: %s" % rec)
        if not answer().startswith("NIC=PCI\\VEN_8086&DEV_15B8~"):
            fail("after a refused reload gen 2 no longer serves: %r" % answer())

        # 5. The record goes with the daemon.
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=LIMIT)
        if os.path.exists(served):
            fail("served-<pid> is left after the stop")

        # 4. A start on the broken generation: refused with --strict-catalogs,
        # served (with the findings on standard error) without it.
        strict = subprocess.run(base + ["--strict-catalogs"], cwd=os.path.join(work, "serve"),
                                capture_output=True, text=True, timeout=LIMIT)
        if strict.returncode == 0 or "--strict-catalogs" not in strict.stderr:
            fail("--strict-catalogs started on a broken set: %d %s" % (strict.returncode, strict.stderr))
        lax = subprocess.Popen(base, cwd=os.path.join(work, "serve"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(lax)
        wait_for("the lax server to listen", lambda: listening(query_port))
        lax.send_signal(signal.SIGTERM)
        lax.wait(timeout=LIMIT)
        point(root, "gen-000009")
        missing = subprocess.run(base, cwd=os.path.join(work, "serve"), capture_output=True, text=True,
                                 timeout=LIMIT)
        if missing.returncode == 0 or "current" not in missing.stderr or "gen-000009" not in missing.stderr:
            fail("a pointer to no folder: %d %s" % (missing.returncode, missing.stderr))
        # 6. deploy and rollback against the real daemon.
        deploy_root = os.path.join(work, "deploy-root")
        staging = {}
        for name, index_text in (("good", b"2021/01/01"), ("bad", None), ("big", b"2022/01/01")):
            folder = staging[name] = os.path.join(work, "staging-" + name)
            os.makedirs(folder)
            for f in catalogs:
                shutil.copy(f, folder)
            index = os.path.join(folder, "IndexList_7x64.txt")
            with open(index, "rb") as f:
                text = f.read()
            if index_text is None:
                text = b"PCI\\VEN_0BAD&DEV_0001=2030/01/01,9999,0\r\n" + text
            else:
                text = text.replace(b"2019/05/21", index_text)
            if name == "big":  # loads only within a larger --max-catalog-bytes than the daemon's
                text += b"PCI\\PADDING=1999/01/01,0,0\r\n" * 2000
            with open(index, "wb") as f:
                f.write(text)
        r = subprocess.run([tool, "init", "--root", deploy_root, "--from", os.path.join(root, "gen-000001")],
                           capture_output=True, text=True, timeout=LIMIT)
        if r.returncode != 0:
            fail("init: %s%s" % (r.stdout, r.stderr))
        daemon = subprocess.Popen(base[:-1] + [deploy_root, "--max-catalog-bytes", "32K"],
                                  cwd=os.path.join(work, "serve"), stdout=subprocess.DEVNULL, stderr=err)
        procs.append(daemon)
        wait_for("the deploy daemon to listen", lambda: listening(query_port))
        wait_for("its record", lambda: record(os.path.join(deploy_root, "served-%d" % daemon.pid)))
        pid_file = os.path.join(work, "daemon.pid")
        with open(pid_file, "w") as f:
            f.write("%d\n" % daemon.pid)

        def deploy(*args):
            return subprocess.run([tool, *args, "--root", deploy_root, "--reload", "pid", "--pid-file", pid_file,
                                   "--timeout", "20"], capture_output=True, text=True,
                                  timeout=LIMIT * 2)

        def pointer():
            with open(os.path.join(deploy_root, "current")) as f:
                return f.read().strip()

        # Clients go on asking throughout the roll-outs: none may go unanswered.
        asking = {"queries": 0, "failures": [], "stop": False}

        def ask_throughout():
            while not asking["stop"]:
                r = subprocess.run([client, "--query-port", str(query_port), "--codepage", "GBK", "query", "7x64",
                                    devices], capture_output=True, text=True, timeout=LIMIT)
                asking["queries"] += 1
                if r.returncode != 0 or not r.stdout.strip():
                    asking["failures"].append("exit %d: %s%s" % (r.returncode, r.stdout, r.stderr))

        asker = threading.Thread(target=ask_throughout, daemon=True)
        asker.start()
        r = deploy("deploy", "--codepage", "GBK", staging["good"])
        if r.returncode != 0 or "deployed gen-000002" not in r.stdout or pointer() != "gen-000002":
            fail("deploy of a good set: %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if not answer().startswith("NIC=PCI\\VEN_8086&DEV_15B8~"):
            fail("the deployed set does not serve: %r" % answer())
        r = deploy("deploy", "--codepage", "GBK", staging["bad"])
        if r.returncode != 1 or "outside the package list" not in r.stdout + r.stderr or pointer() != "gen-000002":
            fail("deploy of a faulty set: %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        r = deploy("deploy", "--codepage", "GBK", staging["big"])
        if r.returncode != 1 or "refused" not in r.stdout + r.stderr or pointer() != "gen-000002" or \
                os.path.exists(os.path.join(deploy_root, "gen-000003")):
            fail("deploy of a set the daemon refuses: %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if not answer().startswith("NIC=PCI\\VEN_8086&DEV_15B8~"):
            fail("after a refused deploy the served set changed: %r" % answer())
        r = deploy("rollback")
        if r.returncode != 0 or pointer() != "gen-000001":
            fail("rollback: %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if answer() != "None":
            fail("after the rollback gen 1 does not serve: %r" % answer())
        asking["stop"] = True
        asker.join()
        if asking["failures"] or asking["queries"] < 3:
            fail("queries during the roll-outs: %d asked, failed: %s" % (asking["queries"], asking["failures"][:3]))
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=LIMIT)
        restarted = subprocess.Popen(base[:-1] + [deploy_root, "--max-catalog-bytes", "32K"],
                                     cwd=os.path.join(work, "serve"), stdout=subprocess.DEVNULL, stderr=err)
        procs.append(restarted)
        wait_for("the restarted daemon to listen", lambda: listening(query_port))
        if answer() != "None":
            fail("a restart does not serve the last good set: %r" % answer())
        print("catalogroot_check: OK (%d queries answered during the roll-outs)" % asking["queries"])
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
