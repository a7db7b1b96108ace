#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh" --all
"$root/scripts/build.sh" "$root/build"
cd "$root/build"
ctest --output-on-failure -j2
