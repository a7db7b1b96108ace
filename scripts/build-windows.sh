#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build-win/ (or the
# folder given): indexserver.exe, indexserverd.exe, indexclient.exe,
# catalogcheck.exe and indexcatalog.exe, each statically linked, and the unit
# tests, which ctest runs under Wine; or only the targets named after --.
# Usage: scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...] [-- TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-win}"
shift || true
cmake_args=()
while (($#)) && [[ $1 != -- ]]; do
  cmake_args+=("$1")
  shift
done
shift || true  # the --, if any; what follows are targets
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}" >/dev/null
ninja -C "$dir" "$@" >&2
