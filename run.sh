#!/usr/bin/env bash
# Builds the server and runs it on the bundled example catalogs: with its
# window when a display is available, headless otherwise. Extra arguments go
# to indexserver (for example --headless or --query-port 16319). Installs and
# builds only what serving needs (and indexclient, to try it with); ./test.sh
# builds the rest in the same build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -- indexserver catalogcheck indexclient

work="$root/build/run"
mkdir -p "$work/Log"
cp "$root"/examples/HwidsList_*.txt "$root"/examples/IndexList_*.txt "$work/"
echo "== catalog check of the examples" >&2
"$root/build/tools/catalogcheck" --codepage GBK --package-root "$root/examples/packages" "$work" >&2 || true
echo "== indexserver in $work (Ctrl+C stops it)" >&2
cd "$work"
exec "$root/build/shell/indexserver" --codepage GBK --package-root "$root/examples/packages" "$@"
