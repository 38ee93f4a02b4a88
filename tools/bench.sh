#!/usr/bin/env bash
# The benchmark command: every measurement the project reports, in one run,
# written to bench/RESULTS.md.
#
#   1. install missing system packages (tools/install-deps.sh bench)
#   2. build the native benchmarks (Release) into build/bench
#   3. write the documents into build/bench-data: data.xml, text.xml and
#      attrs.xml of 50 MB each, and a 10 MB data.xml under r/ for the R
#      comparison (the same generator, so the same shapes)
#   4. bench_peers: qelml, Expat, libxml2 and pugixml side by side in one
#      process (tree build, events, serialization; 5 repetitions,
#      interleaved; best and median) and the profile of qelml's document
#      memory
#   5. install the R package into build/rlib-bench; bench/r_peers.R (qelml
#      against xml2, each peer in its own R process) and bench/hostile.R
#      (what each refusal of hostile input costs)
#   6. tools/bench-tokens.sh: one huge token, current and old Expat
#   7. bench/report.R turns the results into bench/RESULTS.md, and the token
#      table is appended
#
# Environment: QEL_BENCH_MB (default 50) size of each large document;
# QEL_BENCH_R_MB (default 10) size of the R comparison's document;
# QEL_BENCH_REPS (default 5) repetitions; QEL_SKIP_DEPS=1 skips step 1;
# QEL_BENCH_OUT (default bench/RESULTS.md) where the report goes.
# Takes about 10 minutes on two busy cores.
set -euo pipefail
exec </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

BUILD="$ROOT/build/bench"
DATA="$ROOT/build/bench-data"
OUT="$ROOT/build/bench-results"
RLIB="$ROOT/build/rlib-bench"
MB=${QEL_BENCH_MB:-50}
R_MB=${QEL_BENCH_R_MB:-10}
REPS=${QEL_BENCH_REPS:-5}
REPORT=${QEL_BENCH_OUT:-$ROOT/bench/RESULTS.md}
mkdir -p "$DATA/r" "$OUT"

step() { printf '\n==> %s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

LOAD_BEFORE=$(load)
STARTED=$(date +%s)

if [ "${QEL_SKIP_DEPS:-0}" != 1 ]; then
  step "system packages"
  bash "$ROOT/tools/install-deps.sh" bench
fi

step "native benchmarks: build (Release) into build/bench"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON \
  -DQEL_TESTS=OFF >"$OUT/cmake.log"
cmake --build "$BUILD" -j2 --target bench_peers gen_docs >>"$OUT/cmake.log"

step "documents: build/bench-data (${MB} MB each; ${R_MB} MB for R)"
"$BUILD/bench/gen_docs" "$DATA" "$MB"
"$BUILD/bench/gen_docs" "$DATA/r" "$R_MB"

step "native: qelml, Expat, libxml2, pugixml ($REPS repetitions)"
"$BUILD/bench/bench_peers" --data="$DATA" --profile >"$OUT/profile.md"
cat "$OUT/profile.md"
"$BUILD/bench/bench_peers" --data="$DATA" \
  --benchmark_repetitions="$REPS" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.1 --benchmark_color=false \
  --summary="$OUT/peers.tsv"

step "R package: install into build/rlib-bench"
# From a clean copy, so that objects another build left in src/ are never
# linked in and none are left behind.
src="$ROOT/build/pkgsrc-bench/qelml"
rm -rf "$ROOT/build/pkgsrc-bench" "$RLIB/qelml" "$RLIB/00LOCK-"*
mkdir -p "$src" "$RLIB"
tar -C "$ROOT" --exclude=./build --exclude=./.git --exclude='*.o' \
  --exclude='*.so' -cf - . | tar -C "$src" -xf -
MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$RLIB" "$src" \
  >"$OUT/r-install.log" 2>&1 || {
  tail -n 30 "$OUT/r-install.log"
  exit 1
}
rm -rf "$ROOT/build/pkgsrc-bench"
export QEL_RLIB="$RLIB"

step "R: qelml against xml2"
Rscript --vanilla "$ROOT/bench/r_peers.R" "$DATA/r/data.xml" "$OUT/r_peers.md"

step "R: refusing hostile input"
Rscript --vanilla "$ROOT/bench/hostile.R" "$OUT/hostile.md"

step "native: one huge token, current and old Expat (tools/bench-tokens.sh)"
bash "$ROOT/tools/bench-tokens.sh" >"$OUT/tokens.md"
cat "$OUT/tokens.md"

step "report: $REPORT"
QEL_LOAD_BEFORE="$LOAD_BEFORE" QEL_LOAD_AFTER="$(load)" \
  QEL_BENCH_SECONDS=$(($(date +%s) - STARTED)) QEL_BENCH_REPS="$REPS" \
  Rscript --vanilla "$ROOT/bench/report.R" "$OUT" "$REPORT"
# The token table goes after the report's own sections.
{
  echo
  echo "## One huge token: old and current Expat"
  echo
  echo "\`bash tools/bench-tokens.sh\` (\`bench/bench_tokens.cpp\`): the event parser reads one document holding a single comment, attribute value, processing instruction, CDATA section or tag name of 10 to 80 MiB, in 64 KiB pieces from memory (plain) or from a gzip file, under the default \`max_memory\` (1 GiB). CPU seconds; MB charged against \`max_memory\`; growth of the process's peak resident memory. Old Expat: the library without reparse deferral, with the engine holding input back while a long token is pending (what a build against it does) and as before this change (hold-back off: quadratic, so the largest sizes are not run)."
  echo
  grep -v '^Expat: \|^Load average' "$OUT/tokens.md"
} >>"$REPORT"
echo "bench: done in $(($(date +%s) - STARTED)) s; results in ${REPORT#"$ROOT"/}"
