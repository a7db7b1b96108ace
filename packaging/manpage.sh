#!/usr/bin/env bash
# Writes the gzipped manual page of one program from its --help text.
# Usage: manpage.sh OUT.gz NAME SECTION BINARY DESCRIPTION VERSION DATE [help2man options...]
# NAME is the program's installed name: help2man runs it under that name, and
# a usage text that still says the build's name for it (catalogcheck) is
# corrected. DATE (the changelog's) dates the page, so that the same sources
# always give the same page.
set -euo pipefail
out=$1 name=$2 section=$3 binary=$4 description=$5 version=$6 date=$7
shift 7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$(realpath "$binary")" "$work/$name"
built=$(basename "$binary")

export PATH="$work:$PATH" LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(date -d "$date" +%s)
help2man --no-info --section="$section" --name="$description" --version-string="$version" \
  --output="$work/page" "$@" "$name"
# A default that names the build machine's own value says nothing on another.
sed -i -E 's/, here [A-Za-z0-9_.-]+\)/)/' "$work/page"
if [[ $built != "$name" ]]; then
  sed -i -E "s/(^|[^-a-z])${built}\\b/\\1${name}/g" "$work/page"
fi
gzip -9n <"$work/page" >"$out"
