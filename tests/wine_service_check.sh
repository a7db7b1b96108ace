#!/usr/bin/env bash
# The Windows service under Wine, end to end: indexserverd.exe installed as
# the service "indexserver" both ways, by `indexserverd.exe --install` and
# by the MSI, driven through the Service Control Manager with `sc` and
# watched through `sc query` and the --error-log file (Wine's Event Log
# keeps nothing):
#  1. --install, `sc start`: RUNNING; a query from Linux is answered; a
#     changed catalog is served after `indexserverd.exe --reload` (the
#     PARAMCHANGE control; Wine's sc has no `control`); `sc stop` while a
#     query is half sent: the drain still answers it, then STOPPED with exit
#     code 0; a missing catalog and a port in use each end the start in
#     STOPPED with their service-specific exit codes (2 and 3) and the reason
#     in the error log (Wine's `sc start` succeeds even then: the state is
#     what tells); --uninstall removes the service;
#  2. the MSI (dist/indexserver-*-x64.msi, when given): `msiexec /i ... /qn`
#     installs and starts the service, which answers; `msiexec /x ... /qn`
#     stops and removes it with its programs.
# Usage: tests/wine_service_check.sh BUILD_WIN [MSI] [EXAMPLES]
# Exit status 77 (skipped) when Wine or python3 is missing, or the program
# is not built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_win=$(realpath "${1:?usage: wine_service_check.sh BUILD_WIN [MSI] [EXAMPLES]}")
msi=${2:-}
examples=$(realpath "${3:-$root/examples}")
limit=60  # seconds for each wait: a hang guard, not a timing requirement
# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"

skip() {
  echo "wine_service_check: $*; skipped"
  exit 77
}
for tool in wine wineserver winepath python3; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
daemon_exe=$build_win/indexserverd.exe
[[ -e $daemon_exe ]] || skip "$daemon_exe not found"

work=$(mktemp -d "${TMPDIR:-/tmp}/indexserver-winsvc-XXXXXX")
blocker_pid=""
cleanup() {
  [[ -n $blocker_pid ]] && kill -KILL "$blocker_pid" 2>/dev/null || true
  WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine_service_check: FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$server"/Log/error.log "$data"/Log/error.log; do
    [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# A private Wine prefix, its session started in the order that does not hang
# here: the prefix, then its wineserver gone, then one persistent wineserver,
# then one program whose output goes to a file (a pipe would be held open by
# Wine's background processes).
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >"$work/wineboot.out" 2>&1 || fail "wineboot failed"
wineserver -w
wineserver -p >/dev/null 2>&1 || true
wine cmd /c exit >"$work/session.out" 2>&1 || true

# sc ARGS...: Wine's sc, its output in $work/sc.out (also returned).
sc() {
  wine sc "$@" >"$work/sc.out" 2>&1 || true
  tr -d '\r' <"$work/sc.out"
}
# field NAME: the number after NAME in `sc query indexserver`.
field() {
  sc query indexserver | sed -n "s/^ *$1 *: *\([0-9]*\).*/\1/p"
}
state_is() { [[ $(field STATE) == "$1" ]]; }
# Wine's sc says nothing of a service that does not exist; it fails.
gone() { ! wine sc query indexserver >"$work/sc.out" 2>&1; }

# query PORT OUT: sends the 7x64 example query and writes the answer's bytes.
# With a third argument, sends half of it, creates the file DIR/half, waits
# for DIR/go, then sends the rest.
query() {
  python3 - "$1" "$examples/devices_7x64.txt" "$2" "${3:-}" <<'PY'
import os, socket, sys, time
port, devices, out, sync = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lines = [b"7x64"] + open(devices, "rb").read().splitlines()
request = b"%d\n" % len(lines) + b"".join(l + b"\r\n" for l in lines)
s = socket.create_connection(("127.0.0.1", port), timeout=60)
if sync:
    half = len(request) // 2
    s.sendall(request[:half])
    open(os.path.join(sync, "half"), "w").close()
    deadline = time.time() + 60
    while not os.path.exists(os.path.join(sync, "go")):
        if time.time() > deadline:
            sys.exit("never told to go on")
        time.sleep(0.05)
    request = request[half:]
s.sendall(request)
data = b""
while b"\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("no answer")
    data += chunk
count, _, body = data.partition(b"\n")
while len(body) < int(count):
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("answer cut short")
    body += chunk
open(out, "wb").write(count + b"\n" + body)
PY
}

package_root=$(winepath -w "$examples/packages" 2>/dev/null)

# --- 1. --install, from the folder the service serves from.
server=$WINEPREFIX/drive_c/indexserver
data=$WINEPREFIX/drive_c/ProgramData/indexserver
mkdir -p "$server"
cp "$daemon_exe" "$server/"
cp "$examples"/HwidsList_*.txt "$examples"/IndexList_*.txt "$server/"
read -r qport lport < <(free_ports 2)
install() {
  (cd "$server" && wine 'C:\indexserver\indexserverd.exe' --install --bind 127.0.0.1 --query-port "$qport" \
    --log-port "$lport" --package-root "$package_root" --codepage GBK --drain-seconds 60 \
    --error-log 'Log\error.log' --console none) >"$work/install.out" 2>&1 || fail "--install failed"
}
install
grep -q 'Installed the service indexserver' "$work/install.out" || fail "--install said nothing"
[[ -d $server/Log ]] || fail "--install made no Log folder"
sc start indexserver >/dev/null
wait_for state_is 4 || fail "the service is not RUNNING: $(sc query indexserver)"
echo "wine_service_check: installed with --install, RUNNING"

query "$qport" "$work/first.answer" || fail "the service gave no answer"
grep -q 'Intel' "$work/first.answer" || fail "the answer names no package: $(head -c 200 "$work/first.answer")"
grep -q 'info started: version' "$server/Log/error.log" || fail "the error log has no start line"
echo "wine_service_check: a query from Linux answered, $(wc -c <"$work/first.answer") bytes"

# A changed catalog: 7x64 emptied, served after the reload.
: >"$server/HwidsList_7x64.txt"
: >"$server/IndexList_7x64.txt"
wine 'C:\indexserver\indexserverd.exe' --reload >"$work/reload.out" 2>&1 || fail "--reload failed"
wait_for grep -q 'info catalogs reloaded: ' "$server/Log/error.log" || fail "no reload in the error log"
query "$qport" "$work/reloaded.answer" || fail "no answer after the reload"
! cmp -s "$work/first.answer" "$work/reloaded.answer" || fail "the reload changed nothing"
state_is 4 || fail "the service is not RUNNING after the reload"
echo "wine_service_check: PARAMCHANGE reloaded the catalogs"
cp "$examples"/HwidsList_7x64.txt "$examples"/IndexList_7x64.txt "$server/"

# The stop drains: a query half sent before it is answered whole.
mkdir "$work/sync"
query "$qport" "$work/drained.answer" "$work/sync" >"$work/drained.out" 2>&1 &
client_pid=$!
wait_for test -e "$work/sync/half" || fail "the half query was not sent"
sc stop indexserver >/dev/null
wait_for state_is 3 || fail "the service is not STOP_PENDING: $(sc query indexserver)"
touch "$work/sync/go"
wait "$client_pid" || fail "the half-sent query was not answered in the drain"
cmp -s "$work/reloaded.answer" "$work/drained.answer" || fail "the drained answer is not the catalog's"
wait_for state_is 1 || fail "the service did not stop: $(sc query indexserver)"
[[ $(field WIN32_EXIT_CODE) == 0 ]] || fail "the service stopped with exit code $(field WIN32_EXIT_CODE)"
grep -q 'info stopping: ' "$server/Log/error.log" || fail "the error log has no stop line"
echo "wine_service_check: the stop drained a half-sent query, STOPPED with exit code 0"

# start_fails CODE WHAT: `sc start` ends in STOPPED with service-specific
# exit code CODE, and the error log tells WHAT.
start_fails() {
  sc start indexserver >/dev/null
  wait_for state_is 1 || fail "the service did not stop after failing: $(sc query indexserver)"
  [[ $(field WIN32_EXIT_CODE) == 1066 && $(field SERVICE_EXIT_CODE) == "$1" ]] ||
    fail "the failed start's exit codes: $(sc query indexserver)"
  grep -q "error $2" "$server/Log/error.log" || fail "the error log does not say: $2"
}
mv "$server/IndexList_7x64.txt" "$work/"
start_fails 2 'Cannot open file ".*IndexList_7x64.txt"'
mv "$work/IndexList_7x64.txt" "$server/"
echo "wine_service_check: a missing catalog: STOPPED, service-specific exit code 2"
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(600)' "$qport" &
blocker_pid=$!
wait_for listening "$qport" || fail "the port could not be taken"
start_fails 3 'Could not bind socket'
kill -KILL "$blocker_pid"
wait "$blocker_pid" 2>/dev/null || true
blocker_pid=""
echo "wine_service_check: a port in use: STOPPED, service-specific exit code 3"

wine 'C:\indexserver\indexserverd.exe' --uninstall >"$work/uninstall.out" 2>&1 || fail "--uninstall failed"
wait_for gone || fail "the service is still there after --uninstall"
echo "wine_service_check: --uninstall removed the service"

# --- 2. The MSI.
if [[ -z $msi ]]; then
  echo "wine_service_check: no MSI given; the installer is not tried"
  exit 0
fi
[[ -e $msi ]] || fail "$msi not found"
cp "$msi" "$WINEPREFIX/drive_c/indexserver.msi"
read -r qport lport < <(free_ports 2)
wine msiexec /i 'C:\indexserver.msi' /qn \
  SERVICEOPTIONS="--bind 127.0.0.1 --query-port $qport --log-port $lport --codepage GBK --console none --error-log Log\\error.log" \
  >"$work/msi-install.out" 2>&1 || fail "msiexec /i failed"
programs=$WINEPREFIX/drive_c/Program\ Files/indexserver
[[ -e $programs/indexserverd.exe && -e $data/IndexList_7x64.txt && -d $data/Log ]] ||
  fail "the MSI did not install its files: $(find "$WINEPREFIX/drive_c" -path '*indexserver*' | head)"
wait_for state_is 4 || fail "the MSI's service is not RUNNING: $(sc query indexserver)"
query "$qport" "$work/msi.answer" || fail "the MSI's service gave no answer"
grep -q 'Intel' "$work/msi.answer" || fail "the MSI's service answered no package"
echo "wine_service_check: the MSI installed and started the service, which answers"
wine msiexec /x 'C:\indexserver.msi' /qn >"$work/msi-remove.out" 2>&1 || fail "msiexec /x failed"
wait_for gone || fail "the service is still there after msiexec /x"
[[ ! -e $programs/indexserverd.exe ]] || fail "msiexec /x left the programs"
echo "wine_service_check: msiexec /x removed the service and its programs"
