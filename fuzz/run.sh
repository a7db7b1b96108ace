#!/usr/bin/env bash
# Builds one libFuzzer target (with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own build folder) and runs it.
# Usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: CatalogDecode_fuzz, TextRules_fuzz, QueryService_fuzz,
#           LogService_fuzz, MatchDrivers_fuzz or InfRead_fuzz
# The build folder is $INDEXSERVER_FUZZ_BUILD (default build-fuzz). New
# inputs go to <build>/corpus/TARGET (the seeds in fuzz/corpus/TARGET are
# only read); a crashing input is saved in <build>/crashes/TARGET/ and makes
# the script fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# < 2)); then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
dir="${INDEXSERVER_FUZZ_BUILD:-$root/build-fuzz}"

if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DINDEXSERVER_WITH_FUZZ=ON \
    -DINDEXSERVER_WITH_GUI=OFF -DINDEXSERVER_WITH_BENCH=OFF -DINDEXSERVER_SANITIZE=address,undefined >/dev/null
fi
ninja -C "$dir" "$target" >&2

corpus="$dir/corpus/$target"
crashes="$dir/crashes/$target"
mkdir -p "$corpus" "$crashes"
# The service targets need room for a line longer than the 16384 bytes a
# line may hold.
max_len=4096
case "$target" in
  QueryService_fuzz | LogService_fuzz) max_len=40000 ;;
esac
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$corpus" "$root/fuzz/corpus/$target"
