#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build-win/ (or the
# folder given): indexserver.exe, indexclient.exe and catalogcheck.exe, each
# statically linked, and the unit tests, which ctest runs under Wine.
# Usage: scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-win}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
ninja -C "$dir" >&2
