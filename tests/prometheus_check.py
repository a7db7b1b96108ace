#!/usr/bin/env python3
"""The metrics endpoint against the real Prometheus on loopback.

Starts the daemon with --metrics and Debian's Prometheus with a scrape
configuration for it, and checks:
  1. GET /metrics passes `promtool check metrics` without a finding;
  2. through Prometheus's HTTP API, the series arrive and move as queries
     are answered and logs uploaded;
  3. GET /healthz answers 200 while serving and 503 during the drain,
     while a query begun before the stop is still answered.

Usage: prometheus_check.py SERVER CLIENT EXAMPLES_DIR
Exit status 77: prometheus or promtool is not installed.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from ports import free_ports, listening  # noqa: E402  (this script's folder is on the path)

LIMIT = 30  # seconds for any one wait: a hang guard, not a timing requirement


def fail(message):
    print("prometheus_check: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    fail("waited %d s for %s" % (LIMIT, what))


def get(url):
    """(status, body) of a GET; (0, reason) when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, OSError) as e:
        return 0, str(e)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    server, client, examples = sys.argv[1:]
    prometheus, promtool = shutil.which("prometheus"), shutil.which("promtool")
    if not prometheus or not promtool:
        print("prometheus_check: prometheus or promtool is not installed; skipped")
        return 77

    work = tempfile.mkdtemp(prefix="indexserver-prometheus-")
    procs = []
    try:
        serve = os.path.join(work, "serve")
        shutil.copytree(examples, serve)
        os.mkdir(os.path.join(serve, "Log"))
        query_port, log_port, metrics_port, prom_port = free_ports(4)
        metrics = "http://127.0.0.1:%d" % metrics_port
        err = open(os.path.join(work, "server.err"), "w")
        daemon = subprocess.Popen(
            [server, "--query-port", str(query_port), "--log-port", str(log_port), "--metrics",
             "127.0.0.1:%d" % metrics_port, "--console", "none", "--drain-seconds", "20"],
            cwd=serve, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(daemon)
        wait_for("the server to listen", lambda: listening(query_port) and listening(log_port))

        # 1. The exposition as promtool reads it, and the health check.
        status, body = get(metrics + "/metrics")
        if status != 200:
            fail("GET /metrics: %s %s" % (status, body))
        lint = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
        if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
            fail("promtool check metrics: %s%s" % (lint.stdout, lint.stderr))
        if get(metrics + "/healthz") != (200, "serving\n"):
            fail("GET /healthz while serving: %s" % (get(metrics + "/healthz"),))
        if get(metrics + "/nothing")[0] != 404:
            fail("GET /nothing is not 404")

        # 2. Prometheus scrapes the server every half second.
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                    "scrape_configs:\n  - job_name: indexserver\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
        prom_log = open(os.path.join(work, "prometheus.log"), "w")
        procs.append(subprocess.Popen(
            [prometheus, "--config.file", config, "--storage.tsdb.path", os.path.join(work, "tsdb"),
             "--web.listen-address", "127.0.0.1:%d" % prom_port], stdout=prom_log, stderr=prom_log))
        api = "http://127.0.0.1:%d" % prom_port
        wait_for("Prometheus to be ready", lambda: get(api + "/-/ready")[0] == 200)

        def value(expr):
            status, body = get(api + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
            if status != 200:
                return None
            result = json.loads(body)["data"]["result"]
            return float(result[0]["value"][1]) if result else None

        def query(n):
            for _ in range(n):
                subprocess.run([client, "--query-port", str(query_port), "query", "7x64"],
                               input="PCI\\VEN_8086&DEV_15B8\n", capture_output=True, text=True, check=True)

        wait_for("the target to be up", lambda: value('up{job="indexserver"}') == 1)
        query(3)
        wait_for("3 queries in Prometheus", lambda: value('indexserver_queries_total{platform="7x64"}') == 3)
        query(2)
        upload = os.path.join(work, "upload.log")
        with open(upload, "w") as f:
            f.write("a client's log\n")
        subprocess.run([client, "--log-port", str(log_port), "upload", upload], check=True, capture_output=True)
        wait_for("5 queries in Prometheus", lambda: value('indexserver_queries_total{platform="7x64"}') == 5)
        wait_for("the upload in Prometheus", lambda: value("indexserver_uploads_stored_total") == 1)
        wait_for("the latency histogram", lambda: value("indexserver_query_duration_seconds_count") == 5)
        wait_for("catalog lines", lambda: (value('indexserver_catalog_lines{platform="7x64"}') or 0) > 0)

        # 3. A query half sent, then the stop: the health check says 503
        # while the drain waits for the query, which is still answered.
        half = socket.create_connection(("127.0.0.1", query_port), timeout=LIMIT)
        half.sendall(b"2\r\n7x64\r\n")
        time.sleep(0.2)  # the first bytes are read before the stop
        daemon.send_signal(signal.SIGTERM)
        wait_for("GET /healthz to say draining", lambda: get(metrics + "/healthz") == (503, "draining\n"))
        half.sendall(b"PCI\\VEN_8086&DEV_15B8\r\n")
        reply = b""
        while True:
            piece = half.recv(65536)
            if not piece:
                break
            reply += piece
        if not reply.split(b"\r\n", 1)[0].isdigit() or len(reply.split(b"\r\n", 1)) != 2:
            fail("the half-sent query got no answer in the drain: %r" % reply)
        code = daemon.wait(timeout=LIMIT)
        if code != 0:
            fail("the server ended with %d" % code)
        print("prometheus_check: PASS")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if os.environ.get("PROMETHEUS_KEEP"):
            print("prometheus_check: kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
