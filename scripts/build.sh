#!/usr/bin/env bash
# Configures and builds the project into a build folder (default build/):
# every target, or only those named after --.
# Usage: scripts/build.sh [BUILD_DIR] [extra cmake arguments...] [-- TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake_args=()
while (($#)) && [[ $1 != -- ]]; do
  cmake_args+=("$1")
  shift
done
shift || true  # the --, if any; what follows are targets
cmake -S "$root" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
ninja -C "$dir" "$@" >&2
