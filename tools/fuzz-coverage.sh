#!/usr/bin/env bash
# Line coverage of the streaming engine files from the committed fuzz
# corpora, with clang's source-based coverage: the fuzz targets are built
# again with -fprofile-instr-generate -fcoverage-mapping instead of the
# sanitizers (fuzz/CMakeLists.txt, QEL_FUZZ_COVERAGE=ON), every corpus file
# is run once through its target, and llvm-profdata merges the profiles
# that llvm-cov reports on.
#
#   bash tools/fuzz-coverage.sh [--out] [--html DIR] [target ...]
#
# Targets default to the streaming ones (stream tables survey decoders
# pipe); any of the others may be named too.  --out adds what tools/fuzz.sh
# found (fuzz/out/<target>/) to the committed seeds; --html DIR also writes
# an annotated source report there.  Prints a table of line coverage for
# src/engine/stream.cpp, record_query.cpp, tables.cpp, survey.cpp, pipe.cpp
# and input.cpp (each should be at least 85 %), then the total of those six.
# FUZZ_COV_BUILD_DIR overrides the build directory (build/fuzz-cov).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
build=${FUZZ_COV_BUILD_DIR:-$root/build/fuzz-cov}
profdata=llvm-profdata-$QEL_CLANG_VERSION
cov=llvm-cov-$QEL_CLANG_VERSION
use_out=0
html=
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) use_out=1 ;;
    --html) html=$2; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) targets+=("${1#fuzz_}") ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(stream tables survey decoders pipe)
for tool in "$QEL_CXX_CLANG" "$profdata" "$cov"; do
  command -v "$tool" >/dev/null || { echo "$tool not found (tools/install-deps.sh)" >&2; exit 1; }
done

CC=$QEL_CC_CLANG CXX=$QEL_CXX_CLANG cmake -S "$root/fuzz" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ_COVERAGE=ON >/dev/null
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done
cmake --build "$build" -j2 --target "${names[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
objects=()
for t in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$t
  [ "$t" = restore ] && corpus=$root/fuzz/corpus/tree
  inputs=("$corpus"/*)
  if [ "$use_out" -eq 1 ] && [ -d "$root/fuzz/out/$t" ]; then
    inputs+=("$root/fuzz/out/$t"/*)
  fi
  # One process per batch of inputs; each writes its own profile.
  printf '%s\0' "${inputs[@]}" |
    LLVM_PROFILE_FILE="$work/$t-%p.profraw" xargs -0 -n 200 \
      "$build/fuzz_$t" -runs=1 >"$work/$t.log" 2>&1 || {
      echo "fuzz_$t failed on its corpus:" >&2
      tail -n 30 "$work/$t.log" >&2
      exit 1
    }
  objects+=(-object "$build/fuzz_$t")
  echo "fuzz_$t: ${#inputs[@]} inputs"
done
"$profdata" merge -sparse "$work"/*.profraw -o "$work/all.profdata"

files=()
for f in stream record_query tables survey pipe input; do
  files+=("$root/src/engine/$f.cpp")
done
# llvm-cov takes the first -object bare.
first=${objects[1]}
rest=("${objects[@]:2}")
"$cov" report "$first" "${rest[@]}" -instr-profile="$work/all.profdata" \
  "${files[@]}" >"$work/report.txt"
echo
printf '%-18s %8s %8s %8s\n' file lines missed cover
awk -v root="$root/src/engine/" '
  $1 ~ /\.cpp$/ || $1 == "TOTAL" {
    name = $1; sub(root, "", name)
    # Columns: regions, missed, cover, functions, missed, cover, lines,
    # missed, cover, branches, missed, cover.
    printf "%-18s %8s %8s %8s\n", name, $8, $9, $10
  }' "$work/report.txt"
if [ -n "$html" ]; then
  "$cov" show "$first" "${rest[@]}" -instr-profile="$work/all.profdata" \
    -format=html -output-dir="$html" "${files[@]}"
  echo "annotated sources: $html/index.html"
fi
