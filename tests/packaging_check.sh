#!/usr/bin/env bash
# Checks the Debian packages: the files each holds, that the service package
# and its binaries need no Qt or X library, the window package's dependency
# on it, conffiles, manual pages, the operator's documents and the window's
# desktop entry (validated by desktop-file-validate where it is installed);
# runs the packaged daemon headless with a display set, and its --check,
# which the unit runs before a reload; has systemd-analyze verify the units
# against the unpacked
# package and rate their exposure (2.0 at most); and fails on any lintian
# error.
# Usage: tests/packaging_check.sh BUILD_DIR [DIST_DIR]
# Without DIST_DIR the packages are made from BUILD_DIR with CPack first.
# Exit status 77 (skipped) when a tool it needs is missing.
set -euo pipefail

build=$(realpath "$1")
dist=${2:-}
limit=20  # seconds for each wait: a hang guard, not a timing requirement
max_exposure=20  # systemd-analyze's tenths: 2.0

for tool in cpack dpkg-deb dpkg-shlibdeps readelf help2man lintian systemd-analyze python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "packaging_check: $tool not found; skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/indexserver-packaging-XXXXXX")
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "packaging_check: FAIL: $*" >&2
  failures=$((failures + 1))
}

# Libraries that belong to a window system; none may reach the service package.
gui_libs='qt[0-9]|x11|xcb|xkb|libxext|libxrender|wayland|libgl|libegl|libopengl|fontconfig|freetype|gtk'

if [[ -z $dist ]]; then
  dist="$work/dist"
  (cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    echo "packaging_check: FAIL: cpack failed" >&2
    exit 1
  }
  mkdir -p "$dist"
  cp "$work"/cpack/*.deb "$dist/"
fi

components=$(sed -n 's/^set(CPACK_COMPONENTS_ALL "\(.*\)")$/\1/p' "$build/CPackConfig.cmake" | tr ';' ' ')
version=$(sed -n 's/^indexserver (\([^)]*\)).*/\1/p;q' "$(dirname "$0")/../packaging/changelog")
server_deb="$dist/indexserver_${version}_amd64.deb"
window_deb="$dist/indexserver-window_${version}_amd64.deb"
[[ -f $server_deb ]] || { echo "packaging_check: FAIL: no $server_deb" >&2; exit 1; }
echo "packaging_check: components '$components', version $version"

# --- contents, per package: expected paths, then paths that must be absent
check_contents() {  # DEB EXPECTED... -- ABSENT...
  local deb=$1
  shift
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/list"
  local absent=0
  for path in "$@"; do
    if [[ $path == -- ]]; then
      absent=1
    elif ((absent)) && grep -qx "$path" "$work/list"; then
      fail "$(basename "$deb") holds $path"
    elif ((!absent)) && ! grep -qx "$path" "$work/list"; then
      fail "$(basename "$deb") lacks $path"
    fi
  done
}

check_contents "$server_deb" \
  /usr/sbin/indexserverd /usr/bin/indexclient /usr/bin/indexserver-catalogcheck /usr/bin/indexcatalog \
  /lib/systemd/system/indexserver.service /lib/systemd/system/indexserver-query.socket \
  /lib/systemd/system/indexserver-log.socket /etc/default/indexserver \
  /etc/logrotate.d/indexserver /usr/lib/tmpfiles.d/indexserver.conf \
  /usr/share/doc/indexserver/copyright /usr/share/doc/indexserver/changelog.Debian.gz \
  /usr/share/doc/indexserver/README.md.gz /usr/share/doc/indexserver/scale-out.md.gz \
  /usr/share/doc/indexserver/catalog-format.md.gz \
  /usr/share/man/man8/indexserverd.8.gz /usr/share/man/man1/indexclient.1.gz \
  /usr/share/man/man1/indexserver-catalogcheck.1.gz /usr/share/man/man1/indexcatalog.1.gz \
  /usr/share/indexserver/examples/HwidsList_7x64.txt /usr/share/indexserver/examples/IndexList_8x86.txt \
  /usr/share/indexserver/examples/README.md \
  -- /usr/bin/indexserver /usr/bin/catalogcheck /usr/bin/indexserverd /var/lib/indexserver

[[ $(dpkg-deb -f "$server_deb" Version) == "$version" ]] || fail "the service package is not at $version"
depends=$(dpkg-deb -f "$server_deb" Depends)
echo "packaging_check: indexserver depends on: $depends"
[[ $depends == *libc6* ]] || fail "the service package's Depends lacks libc6: dpkg-shlibdeps did not run"
if grep -Eiq "$gui_libs" <<<"$depends"; then fail "the service package depends on a window library: $depends"; fi

dpkg-deb --ctrl-tarfile "$server_deb" | tar -x -C "$work" ./conffiles
grep -qx /etc/default/indexserver "$work/conffiles" || fail "/etc/default/indexserver is not a conffile"
grep -qx /etc/logrotate.d/indexserver "$work/conffiles" || fail "/etc/logrotate.d/indexserver is not a conffile"

root="$work/root"
mkdir -p "$root"
dpkg-deb -x "$server_deb" "$root"
for elf in "$root"/usr/sbin/* "$root"/usr/bin/*; do
  needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if grep -Eiq "$gui_libs" <<<"$needed"; then fail "$(basename "$elf") needs a window library: $needed"; fi
done

# Every program has its manual page, compressed without name or time stamp
# (gzip -n: the same sources give the same package).
check_manpages() {  # ROOT
  local name section page
  for program in "$1"/usr/bin/* "$1"/usr/sbin/*; do
    [[ -e $program ]] || continue
    name=$(basename "$program")
    section=1
    [[ $program == */sbin/* ]] && section=8
    page="$1/usr/share/man/man$section/$name.$section.gz"
    if [[ ! -f $page ]]; then
      fail "no manual page for $name"
      continue
    fi
    # gzip header: flags (byte 3) without FNAME, modification time (bytes 4-7) zero
    [[ $(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n') == 0000000000 ]] ||
      fail "$page keeps a name or time stamp"
    zcat "$page" | grep -q "^$name \\\\- " || fail "$page does not name $name"
    zcat "$page" | grep -q '^\.SH SYNOPSIS' || fail "$page has no SYNOPSIS"
  done
}
check_manpages "$root"
# The operator's documents are this source tree's, compressed without name or
# time stamp.
source=$(realpath "$(dirname "$0")/..")
for doc in README.md docs/scale-out.md docs/catalog-format.md; do
  packaged="$root/usr/share/doc/indexserver/$(basename "$doc").gz"
  [[ -f $packaged ]] || continue  # reported with the contents
  zcat "$packaged" | cmp -s - "$source/$doc" || fail "$packaged is not $doc"
  [[ $(od -An -tx1 -j3 -N5 "$packaged" | tr -d ' \n') == 0000000000 ]] || fail "$packaged keeps a name or time stamp"
done
if zcat "$root/usr/share/man/man1/indexserver-catalogcheck.1.gz" | grep -Eq '(^|[^-])\bcatalogcheck\b'; then
  fail "the catalog check's manual page uses the build's name for it"
fi
# The client's synopsis has both its commands; the daemon, which never has
# a window, offers no --headless.
synopsis=$(zcat "$root/usr/share/man/man1/indexclient.1.gz" | sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p')
for command in query upload; do
  grep -qx ".B $command" <<<"$synopsis" || fail "indexclient's synopsis lacks its $command command: $synopsis"
done
if zcat "$root/usr/share/man/man8/indexserverd.8.gz" | grep -q -- '-headless'; then
  fail "indexserverd's manual page offers --headless"
fi
# The daemon's page tells the signal logrotate sends and where the service
# keeps its access log and its catalogs root.
for text in SIGUSR1 /var/log/indexserver/access.log /var/lib/indexserver/catalogs; do
  zcat "$root/usr/share/man/man8/indexserverd.8.gz" | grep -qF -- "$text" ||
    fail "indexserverd's manual page does not mention $text"
done

if [[ " $components " == *" window "* ]]; then
  [[ -f $window_deb ]] || fail "no $window_deb"
fi
if [[ -f $window_deb ]]; then
  check_contents "$window_deb" /usr/bin/indexserver /usr/share/man/man1/indexserver.1.gz \
    /usr/share/applications/indexserver.desktop \
    /usr/share/doc/indexserver-window/copyright /usr/share/doc/indexserver-window/changelog.Debian.gz \
    -- /usr/sbin/indexserverd /lib/systemd/system/indexserver.service
  window_depends=$(dpkg-deb -f "$window_deb" Depends)
  echo "packaging_check: indexserver-window depends on: $window_depends"
  [[ $window_depends == *"indexserver (= $version)"* ]] || fail "indexserver-window does not depend on indexserver (= $version)"
  mkdir -p "$work/window"
  dpkg-deb -x "$window_deb" "$work/window"
  check_manpages "$work/window"
  # The desktop entry starts the packaged program; desktop-file-validate
  # (desktop-file-utils), where installed, finds no error or warning in it.
  entry="$work/window/usr/share/applications/indexserver.desktop"
  if [[ -f $entry ]]; then
    grep -qx 'Exec=indexserver' "$entry" || fail "the desktop entry does not start indexserver"
    if command -v desktop-file-validate >/dev/null; then
      validated=0
      report=$(desktop-file-validate "$entry" 2>&1) || validated=$?
      [[ -n $report ]] && echo "$report"
      if ((validated != 0)) || grep -Eq '(error|warning):' <<<"$report"; then
        fail "desktop-file-validate: $report"
      fi
    else
      echo "packaging_check: desktop-file-validate not found; the desktop entry is not validated"
    fi
  fi
fi

# --- the service serves from the catalogs root, refusing a broken set at start
options=$(sed -n 's/^INDEXSERVER_OPTIONS="\(.*\)"$/\1/p' "$root/etc/default/indexserver")
[[ " $options " == *" --catalogs /var/lib/indexserver/catalogs --strict-catalogs "* ]] ||
  fail "/etc/default/indexserver does not serve from the catalogs root strictly: $options"
grep -Eqx 'StateDirectory=.* indexserver/catalogs( .*)?' "$root/lib/systemd/system/indexserver.service" ||
  fail "indexserver.service cannot write its served-<pid> record into the catalogs root"

# --- postinst makes the catalogs root's first generation: from the catalogs
# an earlier installation served (copied), else from the examples; a root
# that exists is left alone. Run against a root of its own (DPKG_ROOT), with
# the systemd helpers stubbed out.
dpkg-deb --ctrl-tarfile "$server_deb" | tar -x -C "$work" ./postinst
mkdir -p "$work/stubs"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\nexit 0\n' >"$work/stubs/$helper"
  chmod +x "$work/stubs/$helper"
done
postinst() {  # DPKG_ROOT ARGS...
  local target=$1
  shift
  DPKG_ROOT=$target PATH="$work/stubs:$PATH" sh "$work/postinst" "$@" 2>"$work/postinst.err" ||
    fail "postinst $* failed: $(cat "$work/postinst.err")"
}
fresh="$work/fresh"
mkdir -p "$fresh/usr/share"
cp -a "$root/usr/share/indexserver" "$fresh/usr/share/"
postinst "$fresh" configure
[[ $(cat "$fresh/var/lib/indexserver/catalogs/current" 2>/dev/null) == gen-000001 ]] ||
  fail "a fresh installation's catalogs root does not point at gen-000001"
for file in "$root"/usr/share/indexserver/examples/{Hwids,Index}List_*.txt; do
  cmp -s "$file" "$fresh/var/lib/indexserver/catalogs/gen-000001/$(basename "$file")" ||
    fail "gen-000001 of a fresh installation lacks the example $(basename "$file")"
done
upgraded="$work/upgraded"
mkdir -p "$upgraded/var/lib/indexserver"
cp "$root"/usr/share/indexserver/examples/{Hwids,Index}List_*.txt "$upgraded/var/lib/indexserver/"
printf 'operator\r\n' >>"$upgraded/var/lib/indexserver/IndexList_8x64.txt"
postinst "$upgraded" configure 0.0.9-1
[[ $(cat "$upgraded/var/lib/indexserver/catalogs/current" 2>/dev/null) == gen-000001 ]] ||
  fail "an upgrade did not make the catalogs served so far the first generation"
cmp -s "$upgraded/var/lib/indexserver/IndexList_8x64.txt" \
  "$upgraded/var/lib/indexserver/catalogs/gen-000001/IndexList_8x64.txt" ||
  fail "an upgrade's first generation is not the catalogs served so far"
[[ -f $upgraded/var/lib/indexserver/HwidsList_5x86.txt ]] ||
  fail "an upgrade moved the catalogs served so far instead of copying them"
printf 'gen-000007\n' >"$upgraded/var/lib/indexserver/catalogs/current"
postinst "$upgraded" configure 0.1.0-1
[[ $(cat "$upgraded/var/lib/indexserver/catalogs/current") == gen-000007 ]] ||
  fail "postinst changed an existing catalogs root's pointer"

# --- the packaged daemon runs headless even where a display is announced
"$root/usr/sbin/indexserverd" --version | grep -qx "indexserver $(cut -d- -f1 <<<"$version")" ||
  fail "indexserverd --version does not say $version"
run="$work/run"
mkdir -p "$run/Log"
for key in 5x86 7x86 7x64 8x86 8x64; do
  printf '%s\r\n' 'Drivers\Files\Net\Intel\e1d68.inf' 12.18.9.10 2019/05/21 Intel 'Intel NIC' Net \
    '{4d36e972-e325-11ce-bfc1-08002be10318}' 1 'PCI\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection I219-V' '' \
    >"$run/HwidsList_$key.txt"
  printf '%s\r\n' 'PCI\VEN_8086&DEV_15B8=2019/05/21,0,0' >"$run/IndexList_$key.txt"
done
# Any free ports: the check only waits for the start line and stops it.
(
  cd "$run"
  export DISPLAY=:7 WAYLAND_DISPLAY=wayland-7
  exec "$root/usr/sbin/indexserverd" --bind 127.0.0.1 --query-port 0 --log-port 0 \
    --package-root "$work/packages" --codepage CP1252
) >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
deadline=$((SECONDS + limit))
until grep -q '启动侦听' "$work/server.out" 2>/dev/null; do
  if ! kill -0 "$server_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    fail "the packaged indexserverd did not start: $(cat "$work/server.err")"
    break
  fi
  sleep 0.1
done
kill -TERM "$server_pid" 2>/dev/null || true
status=0
wait "$server_pid" || status=$?
server_pid=""
((status == 0)) || fail "the packaged indexserverd ended with status $status after SIGTERM"

# --- the check the unit runs before each reload's SIGHUP: the packaged
# daemon's, passing on sound catalogs, and first among the unit's reload
# commands
(cd "$run" && "$root/usr/sbin/indexserverd" --check --package-root "$work/packages" --codepage CP1252) \
  >"$work/check.out" 2>&1 || fail "indexserverd --check failed on sound catalogs: $(cat "$work/check.out")"
grep -q '^check: 0 errors' "$work/check.out" || fail "indexserverd --check said: $(cat "$work/check.out")"

# --- as the service runs it: strictly from the catalogs root postinst made
# of the examples, recording what it serves there; the check, given the same
# options, checks the generation the pointer names
catalogs="$fresh/var/lib/indexserver/catalogs"
(
  cd "$run"
  exec "$root/usr/sbin/indexserverd" --bind 127.0.0.1 --query-port 0 --log-port 0 \
    --catalogs "$catalogs" --strict-catalogs --package-root "$root/usr/share/indexserver/examples/packages"
) >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
deadline=$((SECONDS + limit))
until grep -qx 'result=loaded' "$catalogs/served-$server_pid" 2>/dev/null; do
  if ! kill -0 "$server_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    fail "the packaged indexserverd did not serve the examples' generation strictly: $(cat "$work/server.err")"
    break
  fi
  sleep 0.1
done
grep -qx 'generation=gen-000001' "$catalogs/served-$server_pid" 2>/dev/null ||
  fail "served-$server_pid does not name gen-000001"
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" || true
server_pid=""
printf 'gen-000002\n' >"$catalogs/current"
mkdir "$catalogs/gen-000002"
cp "$catalogs"/gen-000001/* "$catalogs/gen-000002/"
printf 'PCI\\VEN_8086&DEV_15B8=2019/05/21,99,0\r\n' >"$catalogs/gen-000002/IndexList_7x64.txt"
status=0
(cd "$run" && "$root/usr/sbin/indexserverd" --check --catalogs "$catalogs") >"$work/check.out" 2>&1 || status=$?
((status == 1)) && grep -q 'gen-000002/IndexList_7x64.txt:1: error' "$work/check.out" ||
  fail "indexserverd --check --catalogs did not check the pointer's generation: $(cat "$work/check.out")"
[[ $(grep -m1 '^ExecReload=' "$root/lib/systemd/system/indexserver.service") == \
  'ExecReload=/usr/sbin/indexserverd --check $INDEXSERVER_OPTIONS' ]] ||
  fail "indexserver.service does not run the check before it signals a reload"

# --- the units: verified against the unpacked package, where the daemon,
# its manual page and /bin/kill exist; the host's own units supply targets
cp -a /usr/lib/systemd/system/. "$root/lib/systemd/system/"
mkdir -p "$root/usr/bin"
cp /bin/kill "$root/usr/bin/kill"
ln -s usr/bin "$root/bin"
units=(indexserver.service indexserver-query.socket indexserver-log.socket)
if ! verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "${units[@]}" 2>&1) ||
  [[ -n $verify ]]; then
  fail "systemd-analyze verify: $verify"
fi
security=$(systemd-analyze security --offline=yes --threshold="$max_exposure" \
  "$root/lib/systemd/system/indexserver.service" 2>&1) ||
  fail "exposure above $max_exposure tenths: $(grep -v '✓' <<<"$security")"
grep 'Overall exposure' <<<"$security" || fail "systemd-analyze security rated nothing: $security"

# --- retention: the tmpfiles rule removes uploaded logs last written more
# than 30 days ago and keeps the others (run on a copy of the state folder)
tmpfiles_conf="$root/usr/lib/tmpfiles.d/indexserver.conf"
[[ -f $tmpfiles_conf ]] || fail "no tmpfiles rule for the uploaded logs"
if command -v systemd-tmpfiles >/dev/null && [[ -f $tmpfiles_conf ]]; then
  logs="$work/tmpfiles-root/var/lib/private/indexserver/Log"
  mkdir -p "$logs"
  touch -d '40 days ago' "$logs/0101000000000[10.0.0.1].log"
  touch "$logs/1215000000000[10.0.0.2].log"
  systemd-tmpfiles --clean --root="$work/tmpfiles-root" "$tmpfiles_conf" || fail "systemd-tmpfiles failed"
  [[ ! -e "$logs/0101000000000[10.0.0.1].log" ]] || fail "a 40-day-old log was kept"
  [[ -e "$logs/1215000000000[10.0.0.2].log" ]] || fail "a fresh log was removed"
fi

# --- lintian: no errors (warnings and notes are printed)
debs=("$server_deb")
[[ -f $window_deb ]] && debs+=("$window_deb")
lintian_status=0
lintian --fail-on error --color=never "${debs[@]}" >"$work/lintian.txt" 2>&1 || lintian_status=$?
cat "$work/lintian.txt"
((lintian_status == 0)) || fail "lintian found errors or could not run (status $lintian_status)"

if ((failures)); then
  echo "packaging_check: $failures failure(s)" >&2
  exit 1
fi
echo "packaging_check: PASS"
