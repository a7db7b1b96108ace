#!/usr/bin/env python3
"""From vendors' driver folders to a served answer, with the real programs.

Builds the bundled example driver tree (examples/drivers: UTF-16 and UTF-8
.inf files, decorated for x86, amd64 and OS versions, one hardware ID in two
releases) with `indexcatalog build --package-root`, and checks:
  1. `indexcatalog check` finds nothing in what was built;
  2. the daemon serves the catalogs, and `indexclient` gets the answers the
     .inf files and Windows' section choice imply, with each archive's true
     size (the archives are real 7-Zip files: bsdtar lists them, if present);
  3. a broken .inf is named with its file and line, the exit status is 1,
     and neither the catalogs nor the archives change;
  4. a second build of the unchanged tree rewrites no archive.

Usage: catalogbuild_check.py INDEXCATALOG SERVER CLIENT EXAMPLES_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from ports import free_ports, listening  # noqa: E402  (this script's folder is on the path)

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement


def fail(message):
    print("catalogbuild_check: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def snapshot(folder):
    """Every file under `folder` with its bytes' size and modification time."""
    seen = {}
    for dirpath, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(dirpath, name)
            st = os.stat(path)
            seen[os.path.relpath(path, folder)] = (st.st_size, st.st_mtime_ns, open(path, "rb").read())
    return seen


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    tool, server, client, examples = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="indexserver-catalogbuild-")
    daemon = None
    try:
        src, out, root = (os.path.join(work, n) for n in ("src", "out", "root"))
        shutil.copytree(os.path.join(examples, "drivers"), src)
        build = [tool, "build", "--codepage", "GBK", "--package-root", root, src, out]
        r = run(build)
        if r.returncode != 0:
            fail("build exited %d:\n%s%s" % (r.returncode, r.stdout, r.stderr))
        for want in ("shadowed: PCI\\VEN_1F0F&DEV_2001 on 7x64, 8x64 is answered by "
                     "Drivers\\Files\\Display\\Fabrikam\\2022\\fabdisp.inf (2022/03/09, 27.20.100.9316)",
                     "7x64: 3 packages, 4 hardware IDs, 1 shadowed",
                     "8x64: 3 packages, 3 hardware IDs, 1 shadowed",
                     "archives: 9 written, 0 up to date",
                     "0 errors, 0 warnings; catalogs written to"):
            if want not in r.stdout:
                fail("build output lacks %r:\n%s" % (want, r.stdout))

        # 1. The checker on what was built.
        r = run([tool, "check", "--codepage", "GBK", "--package-root", root, out])
        if r.returncode != 0 or "0 errors, 0 warnings, 0 missing archives" not in r.stdout:
            fail("check of the built catalogs:\n%s%s" % (r.stdout, r.stderr))
        if shutil.which("bsdtar"):
            listing = run(["bsdtar", "-tf", os.path.join(root, "Drivers", "7x64", "Net", "Acme.7z")])
            names = sorted(listing.stdout.split())
            if listing.returncode != 0 or names != ["acmenet.cat", "acmenet.description.txt", "acmenet.inf",
                                                    "acmenet.sys"]:
                fail("bsdtar -t of Acme.7z: %s %s" % (names, listing.stderr))

        # 2. Served by the daemon, asked by the client.
        serve = os.path.join(work, "serve")
        shutil.copytree(out, serve)
        os.mkdir(os.path.join(serve, "Log"))
        query_port, log_port = free_ports(2)
        daemon = subprocess.Popen(
            [server, "--query-port", str(query_port), "--log-port", str(log_port), "--console", "none",
             "--codepage", "GBK", "--package-root", root],
            cwd=serve, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + LIMIT
        while not listening(query_port):
            if time.monotonic() > deadline or daemon.poll() is not None:
                fail("the server did not start: %s" % daemon.stderr.read() if daemon.poll() is not None else "")
            time.sleep(0.1)

        def size(key, folder):
            return os.path.getsize(os.path.join(root, "Drivers", key, *folder.split("/")) + ".7z")

        cases = [
            ("7x64", os.path.join(examples, "devices_build_7x64.txt"), [
                "Acme Gigabit Ethernet 100=PCI\\VEN_1A2B&DEV_0101~Drivers\\7x64\\Net\\Acme\\acmenet.inf~"
                "Acme 千兆网卡驱动~Acme Gigabit Ethernet 100~%d" % size("7x64", "Net/Acme"),
                "Fabrikam Vista 2001=PCI\\VEN_1F0F&DEV_2001~Drivers\\7x64\\Display\\Fabrikam\\2022\\fabdisp.inf~"
                "Fabrikam Vista 2001 显卡~Fabrikam Vista 2001 显卡~%d" % size("7x64", "Display/Fabrikam/2022"),
            ]),
            # Windows 8: the NIC's 6.2 section lists only the newer adapter.
            ("8x64", os.path.join(examples, "devices_build_7x64.txt"), [
                "Fabrikam Vista 2001=PCI\\VEN_1F0F&DEV_2001~Drivers\\8x64\\Display\\Fabrikam\\2022\\fabdisp.inf~"
                "Fabrikam Vista 2001 显卡~Fabrikam Vista 2001 显卡~%d" % size("8x64", "Display/Fabrikam/2022"),
            ]),
            # x86: no display driver; the semicolon inside quotes is text.
            ("7x86", None, [
                "Acme Gigabit Ethernet 200=PCI\\VEN_1A2B&DEV_0102~Drivers\\7x86\\Net\\Acme\\acmenet.inf~"
                "Acme 千兆网卡驱动~Acme Gigabit Ethernet 200; dual port~%d" % size("7x86", "Net/Acme"),
            ]),
        ]
        x86_devices = os.path.join(work, "x86.txt")
        with open(x86_devices, "w", newline="\r\n") as f:
            f.write("Acme Gigabit Ethernet 200=2019/01/01\nPCI\\VEN_1A2B&DEV_0102\n\n"
                    "Fabrikam Vista 2001=2019/01/01\nPCI\\VEN_1F0F&DEV_2001\n")
        for key, devices, want in cases:
            r = run([client, "--query-port", str(query_port), "--codepage", "GBK", "query", key,
                     devices or x86_devices])
            got = r.stdout.splitlines()
            if r.returncode != 0 or got != want:
                fail("query %s: exit %d\n got  %s\n want %s\n%s" % (key, r.returncode, got, want, r.stderr))

        # 3. A broken .inf changes nothing.
        before_out, before_root = snapshot(out), snapshot(root)
        broken = os.path.join(src, "Drivers", "Files", "Net", "Broken", "broken.inf")
        os.makedirs(os.path.dirname(broken))
        with open(broken, "w") as f:
            f.write("[Version]\nProvider = Nobody\nDriverVer = 2021/06/14\n[Manufacturer]\nX = M\n[M]\n"
                    "d = i, PCI\\VEN_0BAD\n")
        r = run(build)
        if r.returncode != 1 or "broken.inf:3: error: DriverVer date '2021/06/14' is not a date" not in r.stdout:
            fail("build with a broken .inf: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if "left as it was" not in r.stdout:
            fail("build with a broken .inf does not say OUT was left:\n%s" % r.stdout)
        if snapshot(out) != before_out or snapshot(root) != before_root:
            fail("a failed build changed the catalogs or the archives")
        os.remove(broken)

        # 4. An unchanged tree rewrites no archive.
        r = run(build)
        if r.returncode != 0 or "archives: 0 written, 9 up to date" not in r.stdout:
            fail("rebuild of an unchanged tree:\n%s%s" % (r.stdout, r.stderr))
        if snapshot(root) != before_root:
            fail("a rebuild of an unchanged tree rewrote archives")
        print("catalogbuild_check: OK")
        return 0
    finally:
        if daemon is not None:
            daemon.terminate()
            try:
                daemon.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                daemon.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
