#!/usr/bin/env bash
# The Windows server under Wine, end to end, against the Linux one:
#  1. headless: `indexserver.exe --headless` on free loopback ports with the
#     bundled example catalogs answers a query with exactly the bytes the
#     Linux daemon answers it with, stores an uploaded log byte for byte, shows
#     both on standard output, and a Ctrl+C (SIGINT, which Wine hands the
#     program as a console Ctrl+C event) stops it with status 0;
#  2. the window, under a virtual X server: a window with the exact caption
#     and client size appears, answers a query, and a click on its exit
#     button ends the program with status 0; the console view's unit tests
#     (tests/Win32ConsoleView_test.exe, when built), which need a display,
#     pass there without skipping.
# Usage: tests/wine_check.sh BUILD_WIN LINUX_BUILD [EXAMPLES]
#   BUILD_WIN    the cross build (holds indexserver.exe)
#   LINUX_BUILD  the Linux build (holds shell/indexserverd, tools/indexclient)
#   EXAMPLES     the example catalogs (default: the repository's examples/)
# Exit status 77 (skipped) when Wine, python3, Xvfb or xdotool is missing, or
# a program is not built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_win=$(realpath "${1:?usage: wine_check.sh BUILD_WIN LINUX_BUILD [EXAMPLES]}")
build_linux=$(realpath "${2:?usage: wine_check.sh BUILD_WIN LINUX_BUILD [EXAMPLES]}")
examples=$(realpath "${3:-$root/examples}")
limit=60  # seconds for each wait: a hang guard, not a timing requirement
# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"

skip() {
  echo "wine_check: $*; skipped"
  exit 77
}
for tool in wine wineserver winepath python3 Xvfb xdotool; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
server_exe=$build_win/indexserver.exe
daemon=$build_linux/shell/indexserverd
client=$build_linux/tools/indexclient
for f in "$server_exe" "$daemon" "$client" "$examples/devices_7x64.txt"; do
  [[ -e $f ]] || skip "$f not found"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/indexserver-wine-XXXXXX")
pids=()
xvfb_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine_check: FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# expect_exit_zero PID WHAT: the program ends, with status 0, after WHAT
expect_exit_zero() {
  local pid=$1 what=$2 status=0
  wait_for eval "! kill -0 $pid 2>/dev/null" || fail "indexserver.exe did not end after $what"
  wait "$pid" || status=$?
  ((status == 0)) || fail "indexserver.exe ended with status $status after $what"
}

# A virtual X server for the window, there from the start: Wine's desktop
# process, started with the prefix, picks its display driver once.
unset WAYLAND_DISPLAY
start_xvfb "$work" || fail "Xvfb did not start"
export DISPLAY=$display

# A private Wine prefix: a fresh registry where Chinese text renders.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >"$work/wineboot.out" 2>&1 || fail "wineboot failed"
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v SimSun /t REG_SZ /d 'WenQuanYi Micro Hei' /f \
  >/dev/null 2>&1 || fail "cannot set the font replacement"
wineserver -p >/dev/null 2>&1 || true  # one persistent wineserver for every run below

# One working directory per server: the example catalogs and an empty Log/.
prepare() {
  mkdir -p "$1/Log"
  cp "$examples"/HwidsList_*.txt "$examples"/IndexList_*.txt "$1/"
}

# query PORT OUT: sends the 7x64 example query and writes the answer's bytes.
query() {
  python3 - "$1" "$examples/devices_7x64.txt" "$2" <<'PY'
import socket, sys
port, devices, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lines = [b"7x64"] + open(devices, "rb").read().splitlines()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"%d\n" % len(lines) + b"".join(l + b"\r\n" for l in lines))
data = b""
while b"\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("no answer")
    data += chunk
count, _, body = data.partition(b"\n")
size = int(count)
while len(body) < size:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("answer cut short")
    body += chunk
open(out, "wb").write(count + b"\n" + body)
PY
}

package_root_linux=$examples/packages
package_root_win=$(winepath -w "$examples/packages" 2>/dev/null)

# --- The Linux daemon's answer, the reference.
prepare "$work/linux"
read -r lq ll < <(free_ports 2)
(cd "$work/linux" && exec "$daemon" --headless --bind 127.0.0.1 --query-port "$lq" --log-port "$ll" \
  --package-root "$package_root_linux" --codepage GBK) >"$work/linux.out" 2>"$work/linux.err" &
pids+=($!)
linux_pid=$!
wait_for grep -q '启动侦听' "$work/linux.out" || fail "the Linux daemon did not start"
query "$lq" "$work/linux.answer" || fail "the Linux daemon gave no answer"
kill -TERM "$linux_pid"
wait "$linux_pid" || fail "the Linux daemon did not stop cleanly"

# --- 1. Headless under Wine.
prepare "$work/win"
read -r wq wl < <(free_ports 2)
(cd "$work/win" && exec wine "$server_exe" --headless --bind 127.0.0.1 --query-port "$wq" --log-port "$wl" \
  --package-root "$package_root_win" --codepage GBK) >"$work/win.out" 2>"$work/win.err" &
win_pid=$!
pids+=("$win_pid")
wait_for grep -q '启动侦听' "$work/win.out" || fail "indexserver.exe --headless did not start"
query "$wq" "$work/win.answer" || fail "indexserver.exe gave no answer"
cmp "$work/linux.answer" "$work/win.answer" || fail "the answers differ: $(xxd "$work/linux.answer" | head -5) /
$(xxd "$work/win.answer" | head -5)"
echo "wine_check: the answer is the Linux daemon's, $(wc -c <"$work/win.answer") bytes"
[[ $(head -c 1 "$work/win.answer") != 0 ]] || fail "the answer is empty"

# An upload, with every byte value, stored as it came.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40 + b"\r\nend\n")' >"$work/upload.bin"
"$client" --log-port "$wl" upload "$work/upload.bin" >"$work/upload.out" 2>&1 || fail "the upload failed"
stored_after() {
  local f
  for f in "$work"/win/Log/*; do
    [[ -f $f ]] && cmp -s "$f" "$work/upload.bin" && return 0
  done
  return 1
}
wait_for stored_after || fail "no stored log holds the uploaded bytes: $(ls -l "$work/win/Log")"
name=$(basename "$(ls "$work"/win/Log/* | head -n 1)")
[[ $name =~ ^[0-9]{13}\[127\.0\.0\.1\]\.log$ ]] || fail "the stored log's name is $name"
echo "wine_check: upload stored as Log\\$name"

# The console: the start line, then the query's block and its answer's
# (written by the console's own thread, shortly after the answer).
wait_for grep -q '^7x64'$'\r''$' "$work/win.out" || fail "the console does not show the query"
wait_for grep -q 'Intel' "$work/win.out" || fail "the console does not show the answer"

# Ctrl+C: Wine turns SIGINT into the console's Ctrl+C event.
kill -INT "$win_pid"
expect_exit_zero "$win_pid" "Ctrl+C"
echo "wine_check: headless PASS"

# --- 2. The window, on the virtual X server.
prepare "$work/window"
read -r gq gl < <(free_ports 2)
(cd "$work/window" && exec wine "$server_exe" --bind 127.0.0.1 --query-port "$gq" --log-port "$gl" \
  --package-root "$package_root_win" --codepage GBK) >"$work/window.out" 2>"$work/window.err" &
window_pid=$!
pids+=("$window_pid")
find_window() {
  kill -0 "$window_pid" 2>/dev/null || fail "indexserver.exe ended before its window appeared"
  window_id=$(xdotool search --onlyvisible --name '^Quendrix索引服务器$' 2>/dev/null | head -n 1)
  [[ -n $window_id ]]
}
window_id=""
wait_for find_window || fail "no window captioned Quendrix索引服务器"
geometry=$(xdotool getwindowgeometry "$window_id")
echo "wine_check: window $window_id: $(tr '\n' ' ' <<<"$geometry")"
[[ $geometry == *"Geometry: 1189x536"* ]] || fail "the window's client area is not 1189 x 536"
query "$gq" "$work/window.answer" || fail "the window gave no answer"
cmp "$work/linux.answer" "$work/window.answer" || fail "the window's answer differs from the Linux daemon's"
[[ ! -s $work/window.out ]] || fail "the console went to standard output: the window was not used"

# The exit button: at 1106,503 in the client area, 75 x 25.
xdotool mousemove --window "$window_id" 1143 515 click 1
expect_exit_zero "$window_pid" "its exit button"
echo "wine_check: window PASS"

# Ctrl+C at the console the window was started from closes it as its
# button does.
(cd "$work/window" && exec wine "$server_exe" --bind 127.0.0.1 --query-port "$gq" --log-port "$gl" \
  --codepage GBK) >"$work/window2.out" 2>"$work/window2.err" &
window_pid=$!
pids+=("$window_pid")
wait_for find_window || fail "no window for Ctrl+C"
kill -INT "$window_pid"
expect_exit_zero "$window_pid" "Ctrl+C"
echo "wine_check: window Ctrl+C PASS"

# A catalog that cannot be opened: the stop box, captioned with the
# program's title, comes first; once it is dismissed the window opens and
# still closes with status 0.
prepare "$work/broken"
rm "$work/broken/IndexList_7x64.txt"
read -r bq bl < <(free_ports 2)
(cd "$work/broken" && exec wine "$server_exe" --bind 127.0.0.1 --query-port "$bq" --log-port "$bl" \
  --codepage GBK) >"$work/broken.out" 2>"$work/broken.err" &
broken_pid=$!
pids+=("$broken_pid")
find_box() {
  kill -0 "$broken_pid" 2>/dev/null || fail "indexserver.exe ended before its error box appeared"
  box_id=$(xdotool search --onlyvisible --name '^indexserver$' 2>/dev/null | head -n 1)
  [[ -n $box_id ]]
}
box_id=""
wait_for find_box || fail "no error box captioned indexserver"
window_pid=$broken_pid
xdotool windowactivate --sync "$box_id" key Return 2>/dev/null || xdotool key --window "$box_id" Return
wait_for find_window || fail "no window after the error box"
if listening "$bq"; then
  fail "a service started after the catalogs failed to load"
fi
xdotool mousemove --window "$window_id" 1143 515 click 1
expect_exit_zero "$broken_pid" "the error box"
echo "wine_check: error box PASS"

view_test=$build_win/tests/Win32ConsoleView_test.exe
if [[ -e $view_test ]]; then
  wine "$view_test" >"$work/view_test.out" 2>&1 || fail "Win32ConsoleView_test failed"
  ! grep -q SKIPPED "$work/view_test.out" || fail "Win32ConsoleView_test skipped tests with a display"
  echo "wine_check: Win32ConsoleView_test: $(grep -a PASSED "$work/view_test.out")"
fi
