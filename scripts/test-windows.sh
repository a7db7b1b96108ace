#!/usr/bin/env bash
# Cross-builds the Windows programs into build-win/ and tests them under Wine:
# the unit tests through ctest (Wine runs each test program), then the
# programs end to end against the Linux build (tests/wine_check.sh: the same
# answer bytes as the Linux daemon, an upload, the stop, the window).
# Usage: scripts/test-windows.sh [LINUX_BUILD] [extra cmake arguments...]
# (default build/, built first); the cmake arguments are the Windows build's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="${1:-$root/build}"
shift || true
[[ -x $linux_build/shell/indexserverd ]] || "$root/scripts/build.sh" "$linux_build"

"$root/scripts/build-windows.sh" "$root/build-win" "$@"

# Wine keeps its own prefix beside the build. A persistent wineserver, started
# before ctest, keeps ctest from waiting on Wine's background processes.
export WINEDEBUG=-all WINEPREFIX="$root/build-win/wineprefix"
wineserver -p >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if ! (cd "$root/build-win" && ctest --output-on-failure -j2 --timeout 120); then
  # Wine's own client sometimes fails a test program before or while it runs
  # ("wine client error: ... Connection reset by peer"), which says nothing
  # of the program. What failed runs once more, one at a time; a test that
  # fails again fails the run.
  echo "test-windows: the failed tests once more, one at a time"
  (cd "$root/build-win" && ctest --output-on-failure --rerun-failed --timeout 120)
fi
bash "$root/tests/wine_check.sh" "$root/build-win" "$linux_build" "$root/examples"
