#!/usr/bin/env python3
"""indexcatalog deploy and rollback, the real program against a stand-in server.

The stand-in is this script run with --stand-in: a process that, like the
server on a catalogs root, writes ROOT/served-<pid> after its start and
after each SIGHUP, naming the generation ROOT/current names, with the result
a mode file asks for (load, refuse, or silent: no answer), and removes it
when it stops. Checks, through --reload pid and through --reload systemd
(a stand-in systemctl on PATH):
  1. an accepted set is served and reported;
  2. a refused set, and a server that does not answer, put ROOT/current
     back and remove the new generation;
  3. a set with checker errors changes nothing and asks no server;
  4. rollback, and bad command lines (exit status 2).

Usage: deploy_check.py INDEXCATALOG EXAMPLES_DIR
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement
CATALOGS = ["%s_%s.txt" % (kind, key) for key in ("5x86", "7x86", "7x64", "8x86", "8x64")
            for kind in ("HwidsList", "IndexList")]


def stand_in(root, mode_file, pid_file, log_file):
    """The stand-in server's main: answers every SIGHUP until SIGTERM."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP, signal.SIGTERM})
    served = os.path.join(root, "served-%d" % os.getpid())

    def answer(first):
        mode = open(mode_file).read().strip()
        with open(log_file, "a") as log:
            log.write("start\n" if first else "reload %s\n" % mode)
        if mode == "silent" and not first:
            return
        generation = open(os.path.join(root, "current")).read().strip()
        loaded = first or mode == "load"
        text = "generation=%s\nresult=%s\ntime=%.6f\nreason=%s\n" % (
            generation, "loaded" if loaded else "refused", time.time(),
            "" if loaded else "IndexList_8x64.txt:1: error: stand-in refuses")
        with open(served + ".tmp", "w") as f:
            f.write(text)
        os.replace(served + ".tmp", served)

    answer(True)
    with open(pid_file + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.replace(pid_file + ".tmp", pid_file)
    while signal.sigwait({signal.SIGHUP, signal.SIGTERM}) == signal.SIGHUP:
        answer(False)
    os.remove(served)
    return 0


def fail(message):
    print("deploy_check: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def expect(r, status, want, what):
    if r.returncode != status or want not in r.stdout + r.stderr:
        fail("%s: exit %d, wanted %d and %r:\n%s%s" % (what, r.returncode, status, want, r.stdout, r.stderr))


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--stand-in":
        return stand_in(*sys.argv[2:])
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, examples = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="indexserver-deploy-")
    server = None
    try:
        root, good, broken = (os.path.join(work, n) for n in ("root", "good", "broken"))
        mode, pid_file, log = (os.path.join(work, n) for n in ("mode", "server.pid", "requests.log"))
        for folder in (good, broken):
            os.makedirs(folder)
            for name in CATALOGS:
                shutil.copy(os.path.join(examples, name), folder)
        with open(os.path.join(broken, "IndexList_8x64.txt"), "w") as f:
            f.write("ID=2019/05/21,999999,0\r\n")
        os.remove(os.path.join(broken, "HwidsList_7x86.txt"))

        def current():
            return open(os.path.join(root, "current")).read()

        def generations():
            return sorted(n for n in os.listdir(root) if n.startswith("gen-"))

        def set_mode(m):
            with open(mode, "w") as f:
                f.write(m)

        def requests():
            return open(log).read().split("\n")[:-1]

        r = run([tool, "init", "--root", root, "--from", good, "--codepage", "GBK"])
        expect(r, 0, "names gen-000001", "init")

        set_mode("load")
        server = subprocess.Popen([sys.executable, __file__, "--stand-in", root, mode, pid_file, log])
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(pid_file):
            if time.monotonic() > deadline or server.poll() is not None:
                fail("the stand-in server did not start")
            time.sleep(0.05)
        pid = server.pid
        by_pid = ["--reload", "pid", "--pid-file", pid_file]
        deploy = [tool, "deploy", "--root", root, "--codepage", "GBK", "--timeout", "10"]

        # 1. Accepted.
        r = run(deploy + by_pid + [good])
        expect(r, 0, "deployed gen-000002 (served by pid %d) in %s" % (pid, root), "deploy")
        if current() != "gen-000002\n" or generations() != ["gen-000001", "gen-000002"]:
            fail("after a deploy: current %r, generations %s" % (current(), generations()))

        # 2. Refused, and no answer.
        set_mode("refuse")
        r = run(deploy + by_pid + [good])
        expect(r, 1, "refused: IndexList_8x64.txt:1: error: stand-in refuses; gen-000002 serves again from " + root,
               "refused deploy")
        set_mode("silent")
        r = run(deploy + by_pid + ["--timeout", "1", good])
        expect(r, 1, "no answer: pid %d wrote no result for gen-000003" % pid, "unanswered deploy")
        # The silent server was asked once more, so that it ends on what
        # the pointer names again; that request is answered in its time.
        deadline = time.monotonic() + LIMIT
        while requests()[-2:] != ["reload silent", "reload silent"]:
            if time.monotonic() > deadline:
                fail("the unanswered deploy did not ask again: %s" % requests())
            time.sleep(0.05)
        if current() != "gen-000002\n" or generations() != ["gen-000001", "gen-000002"]:
            fail("after failed deploys: current %r, generations %s" % (current(), generations()))

        # 3. Checker errors: nothing changes, nobody is asked.
        set_mode("load")
        asked = len(requests())
        r = run(deploy + by_pid + [broken])
        expect(r, 1, os.path.join(broken, "HwidsList_7x86.txt") + ": error: Cannot open file", "broken deploy")
        expect(r, 1, "deploy stopped: %s has errors; %s left as it was" % (broken, root), "broken deploy")
        if len(requests()) != asked or current() != "gen-000002\n":
            fail("a broken set asked the server or changed the root: %s, %r" % (requests(), current()))

        # Through systemctl: a stand-in on PATH that answers for the stand-in server.
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        fake = os.path.join(bin_dir, "systemctl")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\n'
                    'case "$1 $2" in\n'
                    '  "show -p") [ "$5" = demo ] && cat "%s" || echo 0 ;;\n'
                    '  "reload demo") kill -HUP "$(cat "%s")" ;;\n'
                    '  *) echo "systemctl: unit $3 not found" >&2; exit 5 ;;\n'
                    'esac\n' % (pid_file, pid_file))
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        r = run(deploy + ["--reload", "systemd", "--unit", "demo", good], env=env)
        expect(r, 0, "deployed gen-000003 (served by pid %d)" % pid, "deploy through systemctl")
        r = run(deploy + ["--unit", "other", good], env=env)
        expect(r, 1, "the unit other is not running (its MainPID is 0)", "deploy to a stopped unit")
        if generations() != ["gen-000001", "gen-000002", "gen-000003"]:
            fail("a deploy to a stopped unit left %s" % generations())

        # 4. Rollback, then bad command lines.
        r = run([tool, "rollback", "--root", root] + by_pid)
        expect(r, 0, "rolled back to gen-000002 (served by pid %d) in %s" % (pid, root), "rollback")
        if current() != "gen-000002\n" or requests()[-1] != "reload load":
            fail("after a rollback: current %r, requests %s" % (current(), requests()))
        for args, want in ((["deploy", "--root", root], "needs one STAGING folder"),
                           (["deploy", good], "needs --root ROOT"),
                           (["deploy", "--root", root, "--reload", "pid", good], "--reload pid needs --pid-file"),
                           (["deploy", "--root", root, "--keep", "0", good], "--keep"),
                           (["rollback", "--root", root, "--reload", "signal"], "--reload"),
                           (["init", "--root", root], "needs --from DIR")):
            expect(run([tool] + args), 2, want, " ".join(args))
        print("deploy_check: OK")
        return 0
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            server.wait(timeout=LIMIT)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
