#!/usr/bin/env python3
"""The metrics endpoint against the real Prometheus on loopback.

Starts the daemon with --metrics and Debian's Prometheus with a scrape
configuration for it, and checks:
  1. GET /metrics passes `promtool check metrics` without a finding;
  2. through Prometheus's HTTP API, the series arrive and move as queries
     are answered and logs uploaded;
  3. the catalogs' series: indexserver_catalog_info's sha256 per platform is
     that of the files (package list, then index), changes across a reload
     of changed catalogs and stays across a reload of the same ones, one
     series per platform at a time; the load time, the process's start and
     the last reload as they read before and after the first reload;
  4. a query that a broken catalog record abandons is counted by its
     reason, logged in the access log and told on standard error;
  5. GET /healthz answers 200 while serving and 503 during the drain,
     while a query begun before the stop is still answered.

Usage: prometheus_check.py SERVER CLIENT EXAMPLES_DIR
Exit status 77: prometheus or promtool is not installed.
"""
import hashlib
import json
import os
import re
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
        access_log = os.path.join(work, "access.log")
        daemon = subprocess.Popen(
            [server, "--query-port", str(query_port), "--log-port", str(log_port), "--metrics",
             "127.0.0.1:%d" % metrics_port, "--console", "none", "--drain-seconds", "20",
             "--access-log", access_log],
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
        wait_for("answers by kind", lambda: (value('sum(indexserver_answers_total{platform="7x64"})') or 0) == 5)

        # 3. The set served, as Prometheus sees it.
        def files_sha256(key):
            sha = hashlib.sha256()
            for name in ("HwidsList_%s.txt" % key, "IndexList_%s.txt" % key):
                with open(os.path.join(serve, name), "rb") as f:
                    sha.update(f.read())
            return sha.hexdigest()

        def info():
            """{platform: sha256} of indexserver_catalog_info now; None while a platform has two."""
            status, body = get(api + "/api/v1/query?" + urllib.parse.urlencode(
                {"query": "indexserver_catalog_info"}))
            if status != 200:
                return None
            series = [r["metric"] for r in json.loads(body)["data"]["result"]]
            by = {m["platform"]: m["sha256"] for m in series}
            return by if len(by) == len(series) == 5 else None

        keys = ("5x86", "7x86", "7x64", "8x86", "8x64")
        expected = {k: files_sha256(k) for k in keys}
        wait_for("catalog_info of the files served", lambda: info() == expected)
        started = value("process_start_time_seconds")
        loaded = value("indexserver_catalog_loaded_timestamp_seconds")
        if not started or not loaded or not started <= loaded <= time.time() + 1:
            fail("process_start_time_seconds %s, catalog_loaded_timestamp %s" % (started, loaded))
        if value("indexserver_last_reload_success") != 1 or \
                value("indexserver_last_reload_timestamp_seconds") != loaded:
            fail("before any reload the last reload must read as the start's load")

        def reload_and_wait(served):
            before = value('indexserver_reloads_total{result="served"}') or 0
            loaded_before = value("indexserver_catalog_loaded_timestamp_seconds")
            daemon.send_signal(signal.SIGHUP)
            wait_for("reload %d served" % (before + 1),
                     lambda: value('indexserver_reloads_total{result="served"}') == before + 1)
            wait_for("a scrape after the reload",
                     lambda: (value("indexserver_catalog_loaded_timestamp_seconds") or 0) > loaded_before
                     and info() is not None)
            if value("indexserver_last_reload_success") != 1:
                fail("a served reload must read as last_reload_success 1")

        reload_and_wait(1)
        if info() != expected:
            fail("the same files reloaded changed catalog_info: %s" % info())
        with open(os.path.join(serve, "HwidsList_8x64.txt"), "ab") as f:
            f.write(b"one more line\r\n")
        expected["8x64"] = files_sha256("8x64")
        reload_and_wait(2)
        wait_for("catalog_info of the changed 8x64", lambda: info() == expected)
        lint = subprocess.run([promtool, "check", "metrics"], input=get(metrics + "/metrics")[1],
                              capture_output=True, text=True)
        if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
            fail("promtool check metrics after the reloads: %s%s" % (lint.stdout, lint.stderr))

        # A set with a broken record is refused; the set served stays.
        with open(os.path.join(serve, "IndexList_7x64.txt"), "ab") as f:
            f.write(b"BROKEN\\OUTSIDE=2099,99999999,0\r\n")
        daemon.send_signal(signal.SIGHUP)
        wait_for("the refused reload", lambda: value('indexserver_reloads_total{result="refused"}') == 1)
        if value("indexserver_last_reload_success") != 0:
            fail("a refused reload must read as last_reload_success 0")
        if info() != expected:
            fail("a refused reload changed catalog_info")

        # 4. Started on that set (a start serves whatever the check finds), a
        # second server abandons the query that needs the broken record:
        # counted by its reason, in the access log, on standard error.
        broken = os.path.join(work, "broken")
        shutil.copytree(serve, broken)
        b_query, b_log, b_metrics = free_ports(3)
        b_access = os.path.join(work, "broken-access.log")
        b_err_path = os.path.join(work, "broken.err")
        with open(b_err_path, "w") as b_err:
            second = subprocess.Popen(
                [server, "--query-port", str(b_query), "--log-port", str(b_log), "--metrics",
                 "127.0.0.1:%d" % b_metrics, "--console", "none", "--access-log", b_access],
                cwd=broken, stdout=subprocess.DEVNULL, stderr=b_err)
        procs.append(second)
        wait_for("the second server to listen", lambda: listening(b_query))
        for _ in range(3):
            subprocess.run([client, "--query-port", str(b_query), "query", "7x64"],
                           input="dev=1\nBROKEN\\OUTSIDE\n", capture_output=True, text=True)
        abandoned = 'indexserver_queries_abandoned_total{platform="7x64",reason="outside_package_list"} 3'
        wait_for("3 abandoned queries counted", lambda: abandoned in get("http://127.0.0.1:%d/metrics" % b_metrics)[1])
        second.send_signal(signal.SIGTERM)
        second.wait(timeout=LIMIT)
        with open(b_access) as f:
            lines = [l for l in f if " abandoned=outside_package_list " in l]
        if len(lines) != 3 or 'error="List index out of bounds (99999999)"' not in lines[0]:
            fail("the access log's abandoned lines: %r" % lines)
        with open(b_err_path) as f:
            told = [l for l in f if "query abandoned: " in l]
        # At most a line a second, each counting the queries since the last
        # (the stop writes the last count): 3 in all.
        counts = [int(re.search(r": (\d+) quer(?:y|ies) since \d\d:\d\d:\d\d$", l).group(1))
                  for l in told if re.search(r"quer(?:y|ies) since", l)]
        if not told or "(outside_package_list)" not in told[0] or "BROKEN\\OUTSIDE" not in told[0] \
                or sum(counts) != 3 or len(counts) != len(told):
            fail("standard error's abandoned lines: %r" % told)

        # 5. A query half sent, then the stop: the health check says 503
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
