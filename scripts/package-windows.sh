#!/usr/bin/env bash
# Builds the Windows packages into dist/: an MSI (scripts/build-msi.sh, from
# packaging/windows/indexserver.wxs) that installs the programs and the
# example catalogs and registers and starts the service, and a zip of the
# same files for those who want no installer (then `indexserverd.exe
# --install` registers it). It cross-builds only the programs it packs and
# runs no test: scripts/test-windows.sh and tests/wine_service_check.sh do.
# Usage: scripts/package-windows.sh [BUILD_WIN] [extra cmake arguments...]
# (default build-win/). Prints the paths of what it made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-win}")"
shift || true
dist="$root/dist"
programs=(indexserverd indexserver indexclient catalogcheck)

"$root/scripts/build-windows.sh" "$dir" "$@" -- "${programs[@]}"
version=$(sed -n 's/^project(indexserver VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }

# The zip's one folder, indexserver-<version>\, holding the programs, the
# example catalogs in examples\ and Log\; the MSI takes its files from there
# too.
rm -rf "$dir/package"
stage="$dir/package/indexserver-$version"
mkdir -p "$stage/Log" "$stage/examples"
for program in "${programs[@]}"; do cp "$dir/$program.exe" "$stage/"; done
cp "$root/README.md" "$stage/"
cp "$root"/examples/HwidsList_*.txt "$root"/examples/IndexList_*.txt "$stage/examples/"

mkdir -p "$dist"
msi="$dist/indexserver-$version-x64.msi"
zip="$dist/indexserver-$version-win64.zip"
rm -f "$zip"
"$root/scripts/build-msi.sh" "$stage" "$version" "$msi"
(cd "$dir/package" && zip -qr "$zip" "indexserver-$version")
echo "$msi"
echo "$zip"
