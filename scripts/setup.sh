#!/usr/bin/env bash
# Installs what building, running and testing the index server needs, from
# Debian's packages. Skips everything already installed, so a second run is
# quick. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev fonts-wqy-microhei
  xvfb xauth x11-utils x11-apps
  pci.ids
  dpkg-dev lintian help2man systemd libsystemd-dev
  clang libclang-rt-14-dev llvm
  haproxy python3
  g++-mingw-w64-x86-64-posix wine64 wine fonts-wine xdotool
)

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
