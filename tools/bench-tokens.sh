#!/usr/bin/env bash
# One huge token (comment, attribute value, processing instruction, CDATA
# section, tag name) of 10 to 80 MiB through the event parser, plain and
# gzip-compressed, with the Expat the build finds and with an older Expat
# side by side: CPU seconds, bytes charged against max_memory, and the
# growth of the process's peak resident memory (bench/bench_tokens.cpp, one
# process per case).  Writes a Markdown table to stdout.
#
#   tools/bench-tokens.sh [OLD_EXPAT_DIR]
#
# OLD_EXPAT_DIR (default $QEL_OLD_EXPAT, else /work/old-expat) holds expat.h
# and libexpat.so.1 of a release without reparse deferral; without it only
# the current Expat is measured.  QEL_TOKENS_MIB (default "10 20 40 80")
# sizes; QEL_TOKENS_SLOW_MIB (default "10 20 40") sizes run on the old Expat
# with the engine's hold-back off, which is quadratic.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OLD=${1:-${QEL_OLD_EXPAT:-/work/old-expat}}
OUT="$ROOT/build/bench-tokens"
SIZES=${QEL_TOKENS_MIB:-10 20 40 80}
SLOW=${QEL_TOKENS_SLOW_MIB:-10 20 40}
mkdir -p "$OUT"

# The build's own detection decides the switches for the current Expat.
feature() {
  printf '#include <expat.h>\nint main(void){void *p=(void *)&%s; return p==0;}\n' "$1" |
    cc -x c - -DXML_DTD -lexpat -o "$OUT/probe" >/dev/null 2>&1 && echo "-D$2=1"
}
NEW_DEFS="$(feature XML_SetReparseDeferralEnabled QEL_HAVE_REPARSE_DEFERRAL || true) \
$(feature XML_SetAllocTrackerMaximumAmplification QEL_HAVE_ALLOC_TRACKER || true)"
CXX=${CXX:-c++}
# The test hooks give the switch that keeps huge pages out of the figures.
FLAGS=(-O2 -DNDEBUG -DQEL_TEST_HOOKS=1 -std=c++17 -I"$ROOT/inst/include" -I"$ROOT/src/engine")
SOURCES=("$ROOT"/src/engine/*.cpp "$ROOT/bench/bench_tokens.cpp")
# shellcheck disable=SC2086
"$CXX" "${FLAGS[@]}" $NEW_DEFS "${SOURCES[@]}" -lexpat -lz -o "$OUT/tokens_new"
HAVE_OLD=0
if [ -f "$OLD/expat.h" ] && [ -f "$OLD/libexpat.so.1" ]; then
  "$CXX" "${FLAGS[@]}" -I"$OLD" "${SOURCES[@]}" "$OLD/libexpat.so.1" \
    -Wl,-rpath,"$OLD" -lz -o "$OUT/tokens_old"
  HAVE_OLD=1
fi

new_version=$(dpkg-query -W -f='${Version}' libexpat1 2>/dev/null || echo current)
echo "Expat: current $new_version ($NEW_DEFS); old: $([ $HAVE_OLD = 1 ] && echo "$OLD" || echo none)"
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| token | MiB | input | current Expat s | charged MB | peak RSS MB | old Expat, engine holds back s | charged MB | peak RSS MB | old Expat as before s |"
echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
# Seconds, with the status when the document was refused.
seconds() { if [ "$1" = QEL_DONE ]; then echo "$2"; else echo "$2 ($1)"; fi; }
for kind in comment attribute pi cdata name; do
  for mode in plain gzip; do
    for mib in $SIZES; do
      read -r _ _ _ st1 s1 c1 r1 < <("$OUT/tokens_new" "$kind" "$mib" "$mode")
      row="| $kind | $mib | $mode | $(seconds "$st1" "$s1") | $(mb "$c1") | $(mb "$r1")"
      if [ $HAVE_OLD = 1 ]; then
        read -r _ _ _ st2 s2 c2 r2 < <("$OUT/tokens_old" "$kind" "$mib" "$mode" on)
        row="$row | $(seconds "$st2" "$s2") | $(mb "$c2") | $(mb "$r2")"
        if [[ " $SLOW " == *" $mib "* ]]; then
          read -r _ _ _ st3 s3 _ _ < <("$OUT/tokens_old" "$kind" "$mib" "$mode" off)
          row="$row | $(seconds "$st3" "$s3") |"
        else
          row="$row | not run |"
        fi
      else
        row="$row | | | | |"
      fi
      echo "$row"
    done
  done
done
echo
echo "Under max_memory = 1,000,000 (80 MiB tokens, gzip):"
echo
echo "| token | status | s | charged bytes | peak RSS MB |"
echo "|---|---|---:|---:|---:|"
for kind in comment attribute pi cdata name; do
  read -r _ _ _ st s c r < <("$OUT/tokens_new" "$kind" 80 gzip default 1000000)
  echo "| $kind | $st | $s | $c | $(mb "$r") |"
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
