#!/usr/bin/env bash
# Builds the MSI from a staged folder (the programs, README.md and
# examples\ with the ten example catalogs, as scripts/package-windows.sh
# stages them) with wixl, from packaging/windows/indexserver.wxs.
# Usage: scripts/build-msi.sh STAGE VERSION OUTPUT.msi
# (tests/wine_service_check.sh builds a second version with it to try a
# major upgrade.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stage="$(realpath "${1:?usage: build-msi.sh STAGE VERSION OUTPUT.msi}")"
version="${2:?usage: build-msi.sh STAGE VERSION OUTPUT.msi}"
msi="$(realpath -m "${3:?usage: build-msi.sh STAGE VERSION OUTPUT.msi}")"
rm -f "$msi"
# wixl takes the files' sources relative to where it runs.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Stage=. -o "$msi" "$root/packaging/windows/indexserver.wxs")
# Log\ stays when the product goes, with or without logs in it (wixl writes
# no Permanent bit: 16, beside 64-bit's 256).
msibuild "$msi" -q "UPDATE \`Component\` SET \`Attributes\` = 272 WHERE \`Component\` = 'LogFolder'"
