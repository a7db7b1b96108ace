#!/usr/bin/env bash
# Builds everything and runs every test. Extra arguments go to cmake (CI
# passes -DINDEXSERVER_WERROR=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh" --all
"$root/scripts/build.sh" "$root/build" "$@"
cd "$root/build"
ctest --output-on-failure -j2
