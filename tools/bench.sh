#!/usr/bin/env bash
# The benchmark command: every measurement the project reports, in one run,
# written to bench/RESULTS.md.
#
#   1. install missing system packages (tools/install-deps.sh bench)
#   2. build the native benchmarks (Release) into build/bench
#   3. write the documents into build/bench-data: data.xml, xpath.xml,
#      text.xml and attrs.xml of 50 MB each, and a 10 MB data.xml under r/ for the R
#      comparison (the same generator, so the same shapes)
#   4. bench_peers: qelml, Expat, libxml2 and pugixml side by side in one
#      process (tree build, events, serialization; 5 repetitions,
#      interleaved; best and median), the profile of qelml's document
#      memory, and the tree build against Expat in pairs timed back to back
#      (9 pairs per document; the ratio targets are read from these);
#      bench_tree: the engine's own choices (Expat's feeding and
#      allocator, huge pages on and off, 64 KiB feeds, colliding names),
#      one repetition
#   5. install the R package into build/rlib-bench; bench/r_peers.R (qelml
#      against xml2, each peer in its own R process), bench/r_read.R
#      (qel_read() of the 50 MB data.xml from its path and as a raw vector,
#      beside the engine's own build and xml2), bench/r_xpath.R (XPath
#      against xml2 on the 50 MB xpath.xml, one process), bench/hostile.R
#      (what each refusal of hostile input costs) and bench/xpath_stops.R
#      (how soon the work budget stops string-heavy XPath)
#   6. tools/bench-tokens.sh: one huge token, current and old Expat
#   7. bench/stream.R: qel_stream() beside lxml's iterparse and qel_read() +
#      qel_records(), and a generated 1 GB file streamed with a callback
#      (QEL_BENCH_STREAM=0 skips it; the file is deleted afterwards)
#   8. bench/tables.R and bench/tables_memory.R: qel_tables() beside lxml
#      on a 45 MB bibliographic dump, qel_paths(), and a 450 MB dump read
#      with a callback (QEL_BENCH_TABLES=0 skips it; the big file is
#      deleted afterwards)
#   9. bench/stream_files.R: qel_stream_files() over 1,000 small files and 8
#      files of 50 MB, one worker against two, with and without `out`
#      (QEL_BENCH_FILES=0 skips it)
#  10. bench/report.R turns the results into bench/RESULTS.md, and the token,
#      streaming and many-files tables are appended
#
# Environment: QEL_BENCH_MB (default 50) size of each large document;
# QEL_BENCH_R_MB (default 10) size of the R comparison's document;
# QEL_BENCH_REPS (default 5) repetitions; QEL_SKIP_DEPS=1 skips step 1;
# QEL_BENCH_PAIRS (default 9) pairs of the paired tree/Expat timing;
# QEL_BENCH_OUT (default bench/RESULTS.md) where the report goes;
# QEL_BENCH_BASE_LIB, a library folder holding another installed qelml (for
# example main's), adds bench/connections.R: the R-level read speed of the
# two builds through file and gzip connections, side by side.
# Takes about 17 minutes on two idle cores.
set -euo pipefail
exec </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. "$ROOT/tools/lib.sh"

BUILD="$ROOT/build/bench"
DATA="$ROOT/build/bench-data"
OUT="$ROOT/build/bench-results"
RLIB="$ROOT/build/rlib-bench"
MB=${QEL_BENCH_MB:-50}
R_MB=${QEL_BENCH_R_MB:-10}
REPS=${QEL_BENCH_REPS:-5}
PAIRS=${QEL_BENCH_PAIRS:-9}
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
cmake --build "$BUILD" -j2 --target bench_peers bench_tree gen_docs tree_file \
  >>"$OUT/cmake.log"

step "documents: build/bench-data (${MB} MB each; ${R_MB} MB for R)"
"$BUILD/bench/gen_docs" "$DATA" "$MB"
"$BUILD/bench/gen_docs" "$DATA/r" "$R_MB"

step "native: qelml, Expat, libxml2, pugixml ($REPS repetitions)"
"$BUILD/bench/bench_peers" --data="$DATA" --profile >"$OUT/profile.md"
cat "$OUT/profile.md"
"$BUILD/bench/bench_peers" --data="$DATA" --pairs="$PAIRS" >"$OUT/pairs.md"
cat "$OUT/pairs.md"
"$BUILD/bench/bench_peers" --data="$DATA" \
  --benchmark_repetitions="$REPS" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.1 --benchmark_color=false \
  --summary="$OUT/peers.tsv"

step "native: the engine's own choices (bench_tree)"
QEL_BENCH_MB="$MB" "$BUILD/bench/bench_tree" --benchmark_min_time=0.1 \
  --benchmark_color=false | tee "$OUT/engine.txt"

step "R package: install into build/rlib-bench"
src="$ROOT/build/pkgsrc-bench/qelml"
rm -rf "$RLIB/qelml" "$RLIB/00LOCK-"*
mkdir -p "$RLIB"
qel_clean_copy "$ROOT" "$src"
MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$RLIB" "$src" \
  >"$OUT/r-install.log" 2>&1 || {
  tail -n 30 "$OUT/r-install.log"
  exit 1
}
rm -rf "$ROOT/build/pkgsrc-bench"
export QEL_RLIB="$RLIB"

step "R: qelml against xml2"
Rscript --vanilla "$ROOT/bench/r_peers.R" "$DATA/r/data.xml" "$OUT/r_peers.md"

step "R: qel_read() of the 50 MB data document against the engine and xml2"
Rscript --vanilla "$ROOT/bench/r_read.R" "$DATA/data.xml" \
  "$BUILD/bench/tree_file" "$REPS" "$OUT/r_read.md"

step "R: XPath against xml2"
Rscript --vanilla "$ROOT/bench/r_xpath.R" "$DATA/xpath.xml" "$OUT/r_xpath.md" "$REPS"

step "R: refusing hostile input"
Rscript --vanilla "$ROOT/bench/hostile.R" "$OUT/hostile.md"

step "R: string-heavy XPath against the work budget"
Rscript --vanilla "$ROOT/bench/xpath_stops.R" "$OUT/xpath_stops.md"
cat "$OUT/xpath_stops.md"

step "native: one huge token, current and old Expat (tools/bench-tokens.sh)"
bash "$ROOT/tools/bench-tokens.sh" >"$OUT/tokens.md"
cat "$OUT/tokens.md"

if [ -n "${QEL_BENCH_BASE_LIB:-}" ]; then
  step "R: connection read speed against $QEL_BENCH_BASE_LIB"
  Rscript --vanilla "$ROOT/bench/connections.R" "$QEL_BENCH_BASE_LIB" \
    "$RLIB" "$DATA/data.xml" "$REPS" "$OUT/connections.md"
else
  rm -f "$OUT/connections.md"
fi

if [ "${QEL_BENCH_STREAM:-1}" = 1 ]; then
  step "R: streaming records (qel_stream, lxml iterparse, a file of 1 GB)"
  cmake --build "$BUILD" -j2 --target expat_stream >>"$OUT/cmake.log"
  # The 50 MB document's records 21 times over, removed afterwards.
  big="$DATA/big.xml"
  {
    head -n 2 "$DATA/data.xml"
    for _ in $(seq 21); do sed '1,2d;$d' "$DATA/data.xml"; done
    tail -n 1 "$DATA/data.xml"
  } >"$big"
  Rscript --vanilla "$ROOT/bench/stream.R" "$DATA/data.xml" "$big" "$REPS" \
    >"$OUT/stream.txt" || true
  rm -f "$big"
  cat "$OUT/stream.txt"
fi

if [ "${QEL_BENCH_FILES:-1}" = 1 ]; then
  step "R: many files (qel_stream_files, one worker and two, with and without out)"
  Rscript --vanilla "$ROOT/bench/stream_files.R" "$DATA/data.xml" \
    "$OUT/stream_files.md" || true
  cat "$OUT/stream_files.md"
fi

if [ "${QEL_BENCH_TABLES:-1}" = 1 ]; then
  step "R: linked tables (qel_tables, qel_paths, lxml iterparse, a file of 450 MB)"
  cmake --build "$BUILD" -j2 --target survey_file >>"$OUT/cmake.log"
  [ -s "$DATA/bib.xml" ] || python3 "$ROOT/bench/gen_bib.py" "$DATA/bib.xml" 45
  # Ten times larger, removed afterwards.
  python3 "$ROOT/bench/gen_bib.py" "$DATA/bib10.xml" 450 27
  {
    Rscript --vanilla "$ROOT/bench/tables.R" "$DATA/bib.xml" "" "$REPS"
    # Peak memory in fresh processes, at the default chunk and a smaller one.
    for chunk in 10000 2000; do
      Rscript --vanilla "$ROOT/bench/tables_memory.R" "$DATA/bib10.xml" "$chunk" |
        grep '^[0-9]* MB with a callback'
    done
  } >"$OUT/tables.txt" 2>&1 || true
  rm -f "$DATA/bib10.xml"
  cat "$OUT/tables.txt"
fi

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

if [ -s "$OUT/stream.txt" ]; then
  {
    printf '\n## Streaming records\n\n'
    printf 'Rscript bench/stream.R (qel_stream() beside lxml iterparse with clearing on the 50 MB data document, five fields, from the plain file and from its gzip, threads on and off; qel_read() + qel_records(); qel_read() of the gzip through gzfile() and by path; the engine stream beside Expat with empty handlers; then the 1 GB file streamed with a callback). Repetitions interleaved. Seconds; CPU is user + system time of all the measuring process threads.\n\n'
    printf '```\n'
    cat "$OUT/stream.txt"
    printf '```\n'
  } >>"$REPORT"
fi
if [ -s "$OUT/tables.txt" ]; then
  {
    printf '\n## Linked tables\n\n'
    printf 'Rscript bench/tables.R (the 45 MB bibliographic dump of bench/gen_bib.py: six linked tables with an explicit spec beside lxml iterparse with clearing doing the same extraction in Python, the tables checked identical first; qel_paths(); threads on and off; a chunk-2000 callback; the engine survey beside Expat with empty handlers), then bench/tables_memory.R on the 450 MB dump with a callback at chunk 10000 and 2000, each in a fresh R process: growth of peak resident memory. Seconds; CPU is user + system time of all the measuring process threads.\n\n'
    printf '```\n'
    cat "$OUT/tables.txt"
    printf '```\n'
  } >>"$REPORT"
fi
if [ -s "$OUT/stream_files.md" ]; then
  {
    printf '\n## Many files\n\n'
    printf 'Rscript bench/stream_files.R (qel_stream_files over 1,000 files of 20 records and 8 links to the 50 MB data document; one worker is the calling process, two are forked with parallel::mclapply or run as future multisession workers; `out` writes each file'"'"'s rows to an .rds file where they were read). Seconds; speed-up is the one-worker wall time over this wall time.\n\n'
    cat "$OUT/stream_files.md"
  } >>"$REPORT"
fi
echo "bench: done in $(($(date +%s) - STARTED)) s; results in ${REPORT#"$ROOT"/}"
