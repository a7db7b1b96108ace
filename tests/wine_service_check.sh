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
#     installs and starts the service, which makes ProgramData's catalogs\
#     a root (gen-000001 from the installed examples, `current` naming it)
#     and serves from it; an operator's generation and pointer, taken by a
#     reload, outlive `msiexec /x` (with Log\) and are served again by a
#     reinstall, which seeds nothing; a major upgrade to a later version
#     (the same files, built with scripts/build-msi.sh) given no
#     SERVICEOPTIONS keeps the installed ones and serves the same
#     generation; `msiexec /x` removes the service and the programs, never
#     the catalogs root.
# Usage: tests/wine_service_check.sh BUILD_WIN [MSI] [EXAMPLES]
# Exit status 77 (skipped) when Wine or python3 is missing, or the program
# is not built; the MSI part needs msitools and wixl (msiextract, wixl,
# msibuild).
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

# --- 2. The MSI: the catalogs root, and what outlives an uninstall and an
# upgrade.
if [[ -z $msi ]]; then
  echo "wine_service_check: no MSI given; the installer is not tried"
  exit 0
fi
[[ -e $msi ]] || fail "$msi not found"
for tool in msiextract msiinfo msibuild wixl; do
  command -v "$tool" >/dev/null || fail "$tool not found (msitools, wixl): the MSI cannot be tried"
done
cp "$msi" "$WINEPREFIX/drive_c/indexserver.msi"
programs=$WINEPREFIX/drive_c/Program\ Files/indexserver
catalogs=$data/catalogs
read -r qport lport < <(free_ports 2)
options="--bind 127.0.0.1 --query-port $qport --log-port $lport --package-root $package_root --codepage GBK --console none --error-log Log\\error.log"

# msiexec ARGS...: Wine's msiexec, quiet, its output in $work/msiexec.out.
msiexec() {
  wine msiexec "$@" /qn >"$work/msiexec.out" 2>&1 || fail "msiexec $* failed"
}
# served GENERATION: the running service's record in the root names
# GENERATION, loaded.
served() {
  local record
  for record in "$catalogs"/served-*; do
    [[ -e $record ]] && grep -qx "generation=$1" "$record" && grep -qx 'result=loaded' "$record" && return 0
  done
  return 1
}
# answers FILE NAME: the service runs and answers as FILE holds.
answers() {
  wait_for state_is 4 || fail "$2: the service is not RUNNING: $(sc query indexserver)"
  query "$qport" "$work/msi.answer" || fail "$2: the service gave no answer"
  cmp -s "$1" "$work/msi.answer" || fail "$2: the answer is not the one expected: $(head -c 200 "$work/msi.answer")"
}
# The operator's root as it stands: every file's name and checksum.
root_listing() { (cd "$catalogs" && find . -path './served-*' -prune -o -type f -print0 | sort -z | xargs -0 md5sum); }

msiexec /i 'C:\indexserver.msi' SERVICEOPTIONS="$options"
[[ -e $programs/indexserverd.exe && -e $programs/examples/IndexList_7x64.txt && -d $data/Log ]] ||
  fail "the MSI did not install its files: $(find "$WINEPREFIX/drive_c" -path '*indexserver*' | head)"
answers "$work/first.answer" "installed"
[[ $(tr -d '\r\n' <"$catalogs/current") == gen-000001 ]] || fail "the root's pointer: $(cat "$catalogs/current")"
cmp -s "$examples/IndexList_7x64.txt" "$catalogs/gen-000001/IndexList_7x64.txt" ||
  fail "gen-000001 is not the examples"
wait_for served gen-000001 || fail "the service records no gen-000001 served: $(cat "$catalogs"/served-* 2>&1)"
[[ ! -e $data/IndexList_7x64.txt ]] || fail "the MSI put catalogs in the working folder"
echo "wine_service_check: the MSI installed the service, which set up the catalogs root and serves gen-000001"

# The operator's roll-out: a new generation (7x64 emptied) and the pointer
# replaced by a rename, then the reload.
mkdir "$catalogs/gen-000002"
cp "$catalogs"/gen-000001/*.txt "$catalogs/gen-000002/"
: >"$catalogs/gen-000002/HwidsList_7x64.txt"
: >"$catalogs/gen-000002/IndexList_7x64.txt"
printf 'gen-000002\r\n' >"$catalogs/current.new"
mv "$catalogs/current.new" "$catalogs/current"
wine 'C:\Program Files\indexserver\indexserverd.exe' --reload >"$work/msi-reload.out" 2>&1 || fail "--reload failed"
wait_for served gen-000002 || fail "the service did not take gen-000002: $(cat "$catalogs"/served-* 2>&1)"
answers "$work/reloaded.answer" "gen-000002"
root_listing >"$work/root.before"
echo "wine_service_check: the operator's gen-000002 is served after the reload"

msiexec /x 'C:\indexserver.msi'
wait_for gone || fail "the service is still there after msiexec /x"
[[ ! -e $programs/indexserverd.exe && ! -e $programs/examples ]] || fail "msiexec /x left the programs or the examples"
root_listing >"$work/root.after"
cmp -s "$work/root.before" "$work/root.after" ||
  fail "msiexec /x changed the catalogs root: $(diff "$work/root.before" "$work/root.after")"
[[ -s $data/Log/error.log ]] || fail "msiexec /x removed Log\\"
echo "wine_service_check: msiexec /x removed the service and the programs, left the catalogs root and Log\\"

msiexec /i 'C:\indexserver.msi' SERVICEOPTIONS="$options"
answers "$work/reloaded.answer" "reinstalled"
wait_for served gen-000002 || fail "the reinstalled service does not serve gen-000002"
root_listing >"$work/root.after"
cmp -s "$work/root.before" "$work/root.after" ||
  fail "the reinstall changed the catalogs root: $(diff "$work/root.before" "$work/root.after")"
echo "wine_service_check: the reinstalled service serves the operator's gen-000002, the root untouched"

# A later version of the same files: installed with no SERVICEOPTIONS, it
# must keep the installed ones (the same port answers) and the root.
version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
[[ $version =~ ^([0-9]+\.[0-9]+\.)([0-9]+)$ ]] || fail "the MSI's version: '$version'"
later=${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))
msiextract -C "$work/extracted" "$msi" >/dev/null || fail "msiextract failed"
bash "$root/scripts/build-msi.sh" "$work/extracted/indexserver" "$later" "$WINEPREFIX/drive_c/upgrade.msi" ||
  fail "the $later MSI could not be built"
msiexec /i 'C:\upgrade.msi'
answers "$work/reloaded.answer" "upgraded to $later"
wait_for served gen-000002 || fail "the upgraded service does not serve gen-000002"
# Wine's sc has no qc: the command line is read from the service's key.
wine reg query 'HKLM\System\CurrentControlSet\Services\indexserver' /v ImagePath >"$work/imagepath.out" 2>&1 || true
grep -q -- "--query-port $qport" "$work/imagepath.out" ||
  fail "the upgrade lost SERVICEOPTIONS: $(tr -d '\r' <"$work/imagepath.out")"
root_listing >"$work/root.after"
cmp -s "$work/root.before" "$work/root.after" ||
  fail "the upgrade changed the catalogs root: $(diff "$work/root.before" "$work/root.after")"
echo "wine_service_check: the major upgrade to $later kept SERVICEOPTIONS and serves gen-000002"

msiexec /x 'C:\upgrade.msi'
wait_for gone || fail "the service is still there after msiexec /x"
[[ ! -e $programs/indexserverd.exe ]] || fail "msiexec /x left the programs"
[[ $(tr -d '\r\n' <"$catalogs/current") == gen-000002 ]] || fail "msiexec /x changed the pointer"
echo "wine_service_check: msiexec /x removed the upgraded service and its programs, the catalogs root stays"
