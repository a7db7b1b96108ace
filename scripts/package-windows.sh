#!/usr/bin/env bash
# Builds the Windows packages into dist/: an MSI (wixl, from
# packaging/windows/indexserver.wxs) that installs the programs and
# registers and starts the service, and a zip of the same files for those
# who want no installer (then `indexserverd.exe --install` registers it).
# Usage: scripts/package-windows.sh [BUILD_WIN] [extra cmake arguments...]
# (default build-win/, cross-built first). Prints the paths of what it made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-win}")"
shift || true
dist="$root/dist"

"$root/scripts/build-windows.sh" "$dir" "$@"
version=$(sed -n 's/^project(indexserver VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }

# The zip's one folder, indexserver-<version>\, holding the programs, the
# example catalogs beside them (the folder is the working folder) and Log\;
# the MSI takes its files from there too.
rm -rf "$dir/package"
stage="$dir/package/indexserver-$version"
mkdir -p "$stage/Log"
cp "$dir"/indexserverd.exe "$dir"/indexserver.exe "$dir"/indexclient.exe "$dir"/catalogcheck.exe "$stage/"
cp "$root/README.md" "$stage/"
cp "$root"/examples/HwidsList_*.txt "$root"/examples/IndexList_*.txt "$stage/"

mkdir -p "$dist"
msi="$dist/indexserver-$version-x64.msi"
zip="$dist/indexserver-$version-win64.zip"
rm -f "$msi" "$zip"
# wixl takes the files' sources relative to where it runs.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Stage=. -o "$msi" "$root/packaging/windows/indexserver.wxs")
(cd "$dir/package" && zip -qr "$zip" "indexserver-$version")
echo "$msi"
echo "$zip"
