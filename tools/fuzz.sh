#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (version in tools/lib.sh; ASan and
# UBSan) and fuzzes one
# target, or all of them one after another, for a given number of seconds.
#
#   bash tools/fuzz.sh [TARGET|all|streaming] [seconds]
#
# TARGET: events tree budget restore image xpath (the tree side) or stream
# tables survey decoders pipe (the streaming wing); all runs every one,
# streaming the last five.
#
# New inputs go to fuzz/out/<target>/ (not committed); the committed seeds in
# fuzz/corpus/<target>/ are read but never written.  A crash leaves its input
# in fuzz/out/crashes/ and makes the script fail.  Extra libFuzzer flags can be
# passed in FUZZ_FLAGS; FUZZ_BUILD_DIR overrides the build directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
which=${1:-all}
seconds=${2:-60}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

tree_side="events tree budget restore image xpath"
streaming="stream tables survey decoders pipe"
case "${which#fuzz_}" in
  all) targets="$tree_side $streaming" ;;
  streaming) targets=$streaming ;;
  events|tree|budget|restore|image|xpath|stream|tables|survey|decoders|pipe)
    targets=${which#fuzz_} ;;
  *) echo "usage: $0 [events|tree|budget|restore|image|xpath|stream|tables|survey|decoders|pipe|all|streaming] [seconds]" >&2; exit 2 ;;
esac

CC=$QEL_CC_CLANG CXX=$QEL_CXX_CLANG cmake -S "$root/fuzz" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null

status=0
for t in $targets; do
  out=$root/fuzz/out/$t
  mkdir -p "$out" "$root/fuzz/out/crashes"
  echo "== fuzz_$t for ${seconds}s"
  found=0
  # shellcheck disable=SC2086
  if ! nice -n 10 "$build/fuzz_$t" -max_total_time="$seconds" \
      -max_len=16384 -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
      -dict="$root/fuzz/xml.dict" \
      -artifact_prefix="$root/fuzz/out/crashes/${t}-" ${FUZZ_FLAGS:-} \
      "$out" "$root/fuzz/corpus/${t/restore/tree}" 2>"$out.log"; then
    status=1
    found=1
    echo "fuzz_$t: FINDING (see $out.log and fuzz/out/crashes/)"
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss)' \
    "$out.log" || true
  [ "$found" -eq 0 ] || tail -n 40 "$out.log"
done
exit $status
