#!/usr/bin/env python3
"""Loopback ports for the test scripts: free ones to start servers on, and
whether a socket listens on one (seen in /proc, without connecting, so the
look is no client of the server's). scaleout_check.py imports it; the shell
scripts run it through tests/lib.sh:

  ports.py free N         prints N free ports, separated by spaces
  ports.py listening PORT exit status 0 when a socket listens on PORT
"""
import socket
import sys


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
    """A socket listens on the port (seen in /proc, without connecting)."""
    want = ":%04X" % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if parts[1].endswith(want) and parts[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def main(argv):
    if len(argv) == 3 and argv[1] == "free":
        print(*free_ports(int(argv[2])))
        return 0
    if len(argv) == 3 and argv[1] == "listening":
        return 0 if listening(int(argv[2])) else 1
    sys.stderr.write("usage: ports.py free N | ports.py listening PORT\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
