#!/usr/bin/env bash
# The package's logrotate rule against the real daemon: the daemon writes its
# access log in a temporary folder, `logrotate -f` runs the rule (its path
# and its postrotate signal pointed at this daemon), and the lines before the
# rotation are in access.log.1, those after it in a new access.log.
# Usage: tests/logrotate_check.sh INDEXSERVERD INDEXCLIENT
# Exit status 77 (skipped) when logrotate or python3 is missing.
set -euo pipefail

server=$(realpath "$1")
client=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
limit=20  # seconds for each wait: a hang guard, not a timing requirement
# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"

logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
if [[ ! -x $logrotate ]] || ! command -v python3 >/dev/null; then
  echo "logrotate_check: logrotate or python3 not found; skipped"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/indexserver-logrotate-XXXXXX")
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "logrotate_check: FAIL: $*" >&2
  exit 1
}

cp "$root"/examples/*List_*.txt "$work/"
mkdir "$work/Log"
read -r qport lport < <(free_ports 2)
(cd "$work" && exec "$server" --bind 127.0.0.1 --query-port "$qport" --log-port "$lport" --codepage GBK \
  --package-root "$work" --console none --access-log "$work/access.log" >"$work/out.txt" 2>"$work/err.txt") &
server_pid=$!
wait_for listening "$qport" || fail "the daemon did not start: $(cat "$work/err.txt")"

query() {  # KEY
  printf '%s\n' "$1" >"$work/devices.txt"
  "$client" --query-port "$qport" --codepage GBK query "$1" "$work/devices.txt" >/dev/null 2>&1 || true
}
logged() {  # FILE TEXT
  [[ -f $1 ]] && grep -q -- "$2" "$1"
}

query 7x64
wait_for logged "$work/access.log" " key=7x64 " || fail "no line for the first query: $(cat "$work/access.log")"

# The package's rule, pointed at this daemon's file and process.
sed -e "s|/var/log/indexserver/access.log|$work/access.log|" \
  -e "s|systemctl kill .*|kill -USR1 $server_pid|" \
  "$root/packaging/indexserver.logrotate" >"$work/logrotate.conf"
"$logrotate" -f -s "$work/logrotate.state" "$work/logrotate.conf" || fail "logrotate failed"
[[ -f $work/access.log.1 ]] || fail "logrotate made no access.log.1: $(ls "$work")"

# The daemon opens the file anew on the signal; lines after it land there.
for _ in $(seq 1 50); do
  query 8x86
  logged "$work/access.log" " key=8x86 " && break
  sleep 0.1
done
logged "$work/access.log" " key=8x86 " || fail "no line in the new access.log after the rotation"
logged "$work/access.log.1" " key=7x64 " || fail "the line before the rotation is not in access.log.1"
! logged "$work/access.log" " key=7x64 " || fail "the line before the rotation was written again"

kill -TERM "$server_pid"
wait "$server_pid" || fail "the daemon ended with status $?"
server_pid=""
echo "logrotate_check: PASS"
