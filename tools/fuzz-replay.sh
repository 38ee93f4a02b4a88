#!/usr/bin/env bash
# Short, deterministic fuzz check for the test command: builds the libFuzzer
# targets, replays every committed seed through its target, then runs a fixed
# number of mutations from a fixed seed, with the XML token dictionary.  The last line is
# "N passed, N failed", counting the steps (two per target).
#
#   bash tools/fuzz-replay.sh [runs]      (default 3000 mutations per target)
#
# The streaming targets (stream, tables, survey, decoders, pipe) do much
# more per input (two or three runs of a stream, a tree and its answer,
# threads, a fail-at-N pass), so they get a tenth of the runs.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
runs=${1:-3000}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
passed=0
failed=0

if ! command -v "$QEL_CXX_CLANG" >/dev/null; then
  echo "$QEL_CXX_CLANG not found: cannot build the fuzz targets"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! { CC=$QEL_CC_CLANG CXX=$QEL_CXX_CLANG cmake -S "$root/fuzz" -B "$build" \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
       cmake --build "$build" -j2 >/dev/null; }; then
  echo "building the fuzz targets failed"
  echo "0 passed, 1 failed"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() {  # name, command...
  local name=$1; shift
  if "$@" >"$work/log" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; tail -n 30 "$work/log"
  fi
}

for t in events tree budget restore image xpath stream tables survey decoders \
         pipe; do
  n=$runs
  case $t in stream|tables|survey|decoders|pipe) n=$(( (runs + 9) / 10 )) ;; esac
  bin=$build/fuzz_$t
  # The restore target reads XML, so it starts from the tree seeds.
  corpus=$root/fuzz/corpus/$t
  [ "$t" = restore ] && corpus=$root/fuzz/corpus/tree
  seeds=("$corpus"/*)
  step "fuzz_$t replay (${#seeds[@]} seeds)" "$bin" -runs=1 "${seeds[@]}"
  # Mutations start from a scratch copy, so the committed seeds stay as they
  # are; -seed fixes the sequence.
  mkdir -p "$work/$t"
  cp "$corpus"/* "$work/$t/"
  step "fuzz_$t $n runs, seed 1" "$bin" -runs="$n" -seed=1 \
    -max_len=16384 -timeout=25 -dict="$root/fuzz/xml.dict" \
    -artifact_prefix="$work/$t-" "$work/$t"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
