#!/usr/bin/env bash
# Builds the Debian packages indexserver (the daemon, the client, the catalog
# check and the systemd units) and indexserver-window (the operator window)
# into dist/, from a build tree of their own with Debian's hardening flags.
# Usage: scripts/package.sh [BUILD_DIR] [extra cmake arguments...]
# (default build-pkg/). Prints the paths of the packages it made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-pkg}"
shift || true
dist="$root/dist"

"$root/scripts/setup.sh" --package
cd "$root"

# dpkg-buildflags gives what Debian builds its own packages with (hardening:
# fortify, stack protector, relro, bind-now; PIE is the compiler's default).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINDEXSERVER_WITH_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
ninja -C "$dir" indexserverd indexserver indexclient catalogcheck indexcatalog packaging_docs >&2

rm -rf "$dir/cpack"
(cd "$dir" && cpack -G DEB -B "$dir/cpack" >&2)
mkdir -p "$dist"
rm -f "$dist"/indexserver*.deb
cp "$dir"/cpack/*.deb "$dist/"
ls "$dist"/*.deb
