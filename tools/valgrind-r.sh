#!/usr/bin/env bash
# Runs the R test suite under valgrind (memcheck) and fails on invalid reads
# or writes, invalid frees, or definitely lost blocks.
#
#   bash tools/valgrind-r.sh
#
# The package is installed (with -O1 -g, so reports carry line numbers) from a
# clean copy of the tree into build/rlib-valgrind; the valgrind log is kept in
# build/valgrind/.  No suppression file is used: R's own start-up and exit are
# clean for the checks made here (still-reachable blocks are not counted).
# Tests marked skip_on_cran() (multi-GiB inputs) are skipped: NOT_CRAN is
# false here.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
lib=$root/build/rlib-valgrind
out=$root/build/valgrind
mkdir -p "$lib" "$out"
rm -f "$out"/vg.*.log

# --- install ------------------------------------------------------------------
src=$out/pkgsrc/qelml
rm -rf "$lib/qelml" "$lib/00LOCK-"*
qel_clean_copy "$root" "$src"
makevars=$out/Makevars
printf 'CXXFLAGS = -g -O1\nCXX17FLAGS = -g -O1\nCFLAGS = -g -O1\n' >"$makevars"
if ! R_MAKEVARS_USER=$makevars R CMD INSTALL --no-multiarch --library="$lib" \
    "$src" >"$out/install.log" 2>&1; then
  tail -n 30 "$out/install.log"
  echo "valgrind-r: R CMD INSTALL failed (log: build/valgrind/install.log)"
  exit 1
fi

# --- run ------------------------------------------------------------------------
script=$out/run-testthat.R
cat >"$script" <<'RSCRIPT'
.libPaths(c(Sys.getenv("QEL_RLIB"), .libPaths()))
suppressPackageStartupMessages(library(testthat))
res <- test_dir("tests/testthat", package = "qelml", load_package = "installed",
                reporter = SummaryReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
cat(sprintf("\ntestthat under valgrind: %d passed, %d failed, %d skipped\n",
            sum(df$passed), sum(df$failed) + sum(df$error), sum(df$skipped)))
# Drop every object before exit so that a document still held by a handle is
# released by its finalizer and a leak inside it would show as definitely
# lost rather than still reachable.
rm(list = ls(all.names = TRUE))
invisible(gc())
RSCRIPT

cd "$root"
QEL_RLIB=$lib NOT_CRAN=false R -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=30 --log-file=$out/vg.%p.log" \
  --vanilla --no-echo -f "$script" 2>&1 | tee "$out/run.log"
rc=${PIPESTATUS[0]}

# --- verdict --------------------------------------------------------------------
# R may start child R processes; each writes its own log and all are counted.
logs=("$out"/vg.*.log)
if [ ! -f "${logs[0]}" ]; then
  echo "valgrind-r: no valgrind log written"
  exit 1
fi
count() { cat "${logs[@]}" | grep -c -E "$1" || true; }
reads=$(count '^==[0-9]+== Invalid read')
writes=$(count '^==[0-9]+== Invalid write')
frees=$(count '^==[0-9]+== (Invalid free|Mismatched free)')
uninit=$(count '^==[0-9]+== (Conditional jump|Use of uninitialised|Syscall param)')
lost_blocks=$(cat "${logs[@]}" | grep -E 'definitely lost:' |
  sed -E 's/.*definitely lost: [0-9,]+ bytes in ([0-9,]+) blocks.*/\1/' |
  tr -d , | awk '{ n += $1 } END { print n + 0 }')
lost_bytes=$(cat "${logs[@]}" | grep -E 'definitely lost:' |
  sed -E 's/.*definitely lost: ([0-9,]+) bytes.*/\1/' |
  tr -d , | awk '{ n += $1 } END { print n + 0 }')
ours=$(cat "${logs[@]}" | grep -c -E 'qelml\.so' || true)

echo "valgrind logs: ${#logs[@]} in build/valgrind/"
for log in "${logs[@]}"; do
  echo "  ${log##*/}: $(grep -E 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== *//')"
done
echo "invalid reads $reads, invalid writes $writes, invalid frees $frees," \
  "uninitialised-value reports $uninit, definitely lost $lost_bytes bytes" \
  "in $lost_blocks blocks; stack frames in qelml.so: $ours"
if [ "$reads" -gt 0 ] || [ "$writes" -gt 0 ] || [ "$frees" -gt 0 ] ||
   [ "$lost_blocks" -gt 0 ]; then
  echo "valgrind-r: FAILED"
  exit 1
fi
if [ "$rc" -ne 0 ] || ! grep -q 'testthat under valgrind: [0-9]* passed, 0 failed' "$out/run.log"; then
  echo "valgrind-r: memcheck clean, but the test run itself failed (exit $rc)"
  exit 1
fi
echo "valgrind-r: clean"
