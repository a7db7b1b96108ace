#!/usr/bin/env bash
# Runs the real indexserver as a window under a virtual X server: waits for
# its window, sends it a query over loopback, takes a screenshot of the
# window and checks that it shows something, then stops the program with
# SIGTERM and requires a clean exit (status 0).
# Usage: tests/xvfb_check.sh INDEXSERVER [SCREENSHOT.png]
# Exit status 77 (skipped) when Xvfb, xwininfo, xwd or python3 is missing.
set -euo pipefail

server=$(realpath "$1")
screenshot=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
limit=20  # seconds for each wait: a hang guard, not a timing requirement
# shellcheck source=tests/lib.sh
source "$root/tests/lib.sh"

for tool in Xvfb xwininfo xwd python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "xvfb_check: $tool not found; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/indexserver-xvfb-XXXXXX")
xvfb_pid=""
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "xvfb_check: FAIL: $*" >&2
  for f in "$work"/server.out "$work"/server.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Without a reset when its last client leaves (our own xwininfo, then the
# server's look for a display): see start_xvfb.
start_xvfb "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
wait_for xwininfo -display "$display" -root >/dev/null 2>&1 || fail "the X server $display does not answer"

# The server's working directory: the example catalogs, or small ones.
mkdir -p "$work/run/Log" "$work/xdg"
chmod 700 "$work/xdg"
codepage=CP1252
package_root="$work/packages"
if [[ -f $root/examples/IndexList_7x64.txt ]]; then
  cp "$root"/examples/HwidsList_*.txt "$root"/examples/IndexList_*.txt "$work/run/"
  [[ -d $root/examples/packages ]] && package_root="$root/examples/packages"
  codepage=GBK  # the examples are written in the Chinese Windows code page
else
  for key in 5x86 7x86 7x64 8x86 8x64; do
    printf '%s\r\n' 'Drivers\Files\Net\Intel\e1d68.inf' 12.18.9.10 2019/05/21 Intel 'Intel NIC' Net \
      '{4d36e972-e325-11ce-bfc1-08002be10318}' 1 'PCI\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection I219-V' '' \
      >"$work/run/HwidsList_$key.txt"
    printf '%s\r\n' 'PCI\VEN_8086&DEV_15B8=2019/05/21,0,0' >"$work/run/IndexList_$key.txt"
  done
fi

read -r query_port log_port < <(free_ports 2)

(
  cd "$work/run"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  export DISPLAY="$display" XDG_RUNTIME_DIR="$work/xdg"
  # For a ThreadSanitizer build: Qt is not instrumented, and its own threads
  # synchronize in ways the sanitizer cannot see; check our code only.
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}ignore_noninstrumented_modules=1"
  exec "$server" --bind 127.0.0.1 --query-port "$query_port" --log-port "$log_port" \
    --package-root "$package_root" --codepage "$codepage"
) >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

window_line() {
  xwininfo -display "$display" -root -tree 2>/dev/null | grep Quendrix | head -n 1
}
has_window() {
  kill -0 "$server_pid" 2>/dev/null || fail "indexserver ended before its window appeared"
  [[ -n $(window_line) ]]
}
wait_for has_window || fail "no window named Quendrix... on $display"
line=$(window_line)
window_id=$(awk '{print $1}' <<<"$line")
echo "xvfb_check: window $line"
[[ $line == *"1189x536+"* ]] || fail "the window is not 1189 x 536: $line"

# A query, so that the console shows a query block and an answer block.
python3 - "$query_port" "$root/examples/devices_7x64.txt" <<'EOF' || fail "the query got no answer"
import os, socket, sys
port, devices = int(sys.argv[1]), sys.argv[2]
lines = ["7x64"]
if os.path.exists(devices):
    lines += open(devices, encoding="ascii", errors="replace").read().splitlines()
else:
    lines += ["Intel NIC=2018/03/01", "PCI\\VEN_8086&DEV_15B8"]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(("%d\n" % len(lines) + "".join(l + "\r\n" for l in lines)).encode("ascii"))
data = b""
while b"\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    data += chunk
count, _, body = data.partition(b"\n")
size = int(count)
while len(body) < size:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    body += chunk
print("xvfb_check: answer of %d bytes" % size)
EOF
sleep 0.5  # the console repaints once per burst, a few dozen milliseconds later

xwd -display "$display" -id "$window_id" -silent >"$work/window.xwd" || fail "xwd failed"
python3 - "$work/window.xwd" "$screenshot" <<'EOF' || fail "the screenshot is blank"
# Reads the window dump (XWD, 24/32 bits per pixel TrueColor), counts its
# colours and the dark pixels inside the console's area, and optionally
# writes it as a PNG.
import struct, sys, zlib
raw = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", raw[:100])
header_size, depth, width, height = h[0], h[3], h[4], h[5]
byte_order, bpp, bytes_per_line, ncolors = h[7], h[11], h[12], h[19]
if bpp != 32:
    sys.exit("unexpected %d bits per pixel" % bpp)
pixels = raw[header_size + 12 * ncolors:]
fmt = "<I" if byte_order == 0 else ">I"
rows = []
for y in range(height):
    row = pixels[y * bytes_per_line: y * bytes_per_line + 4 * width]
    rows.append([struct.unpack_from(fmt, row, 4 * x)[0] & 0xFFFFFF for x in range(width)])
colours = {p for row in rows for p in row}
def luma(p):
    return (299 * ((p >> 16) & 255) + 587 * ((p >> 8) & 255) + 114 * (p & 255)) // 1000
dark = sum(1 for y in range(10, min(height, 489)) for p in rows[y][10:min(width, 1165)] if luma(p) < 100)
print("xvfb_check: %dx%d, %d colours, %d dark pixels in the console" % (width, height, len(colours), dark))
if len(colours) < 8 or dark < 200:
    sys.exit(1)
if len(sys.argv) > 2 and sys.argv[2]:
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    scan = b"".join(b"\0" + b"".join(struct.pack(">I", p)[1:] for p in row) for row in rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(scan, 9)) + chunk(b"IEND", b"")
    open(sys.argv[2], "wb").write(png)
    print("xvfb_check: screenshot written to " + sys.argv[2])
EOF

# SIGTERM closes the window like its exit button: a clean stop, status 0.
kill -TERM "$server_pid"
wait_for eval '! kill -0 "$server_pid" 2>/dev/null' || fail "indexserver did not end after SIGTERM"
status=0
wait "$server_pid" || status=$?
server_pid=""
((status == 0)) || fail "indexserver ended with status $status after SIGTERM"
[[ ! -s $work/server.out ]] || fail "the console went to standard output: the window was not used"
echo "xvfb_check: PASS"
