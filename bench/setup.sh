#!/usr/bin/env bash
# Installs what the benchmarks need besides what scripts/setup.sh installs
# for building and testing, from Debian's packages: redis-server, the
# reference server that vs_redis.py and server_figures.py measure the index
# server against. Only the benchmarks use it; it is started by them on a
# free loopback port and never as a system service. Skips what is already
# installed. Needs root (or sudo) only when something is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --all  # the build, the tests' tools and HAProxy

packages=(
  redis-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bench/setup.sh: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
