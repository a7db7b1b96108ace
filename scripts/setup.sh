#!/usr/bin/env bash
# Installs, from Debian's packages, what building and running the index
# server needs (./run.sh); with --package, also what building the Debian
# packages and checking them needs (scripts/package.sh,
# tests/packaging_check.sh); with --all, also what the tests, the benchmarks,
# the Debian packages, the Windows cross-build under Wine and its MSI and
# zip (wixl, msitools' msiinfo), the sanitizer and
# fuzzing builds and CI need (./test.sh, .ci/run). Skips everything already
# installed, so a second run is quick. Needs root (or sudo) only when
# something is missing.
# Usage: scripts/setup.sh [--package | --all]
set -euo pipefail

# The server, its window and catalogcheck: the compiler and build tools,
# GoogleTest (the configure step looks for it), libsystemd, prometheus-cpp
# (the metrics' registry), liburing for the event loops' io_uring backend,
# Qt 6 Widgets with xcb for the window, and a font with the window's Chinese
# text.
packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev
  libsystemd-dev prometheus-cpp-dev liburing-dev
  qt6-base-dev libxcb1-dev fonts-wqy-microhei
)

# The packages: indexcatalog's libarchive, dpkg-buildflags and
# dpkg-shlibdeps, the manual pages; their check: lintian, systemd-analyze,
# desktop-file-validate and python3.
package_tools=(
  libarchive-dev dpkg-dev help2man
  lintian systemd desktop-file-utils python3
)

case "${1:-}" in
  "") ;;
  --package) packages+=("${package_tools[@]}") ;;
  --all)
    packages+=("${package_tools[@]}")
    packages+=(
      clang-format libgmock-dev libbenchmark-dev pci.ids
      libarchive-tools
      xvfb xauth x11-utils x11-apps
      logrotate
      clang libclang-rt-14-dev llvm
      haproxy prometheus
      g++-mingw-w64-x86-64-posix wine64 wine fonts-wine xdotool
      msitools wixl zip
    )
    ;;
  *)
    echo "usage: scripts/setup.sh [--package | --all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
