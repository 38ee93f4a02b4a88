#!/usr/bin/env bash
# The test command: every check the project has, in one run.
#
#   1. install missing system packages (tools/install-deps.sh)
#   2. native suite, plain build (build/native) -> ctest
#   3. native suite under AddressSanitizer + UBSan (build/asan) -> ctest
#   3a. native suite on the portable paths (build/portable, QEL_PORTABLE:
#      heap blocks, no huge pages, the random source macOS uses) -> ctest
#   3b. tools/cross-check.sh: the sources compiled for Windows (mingw-w64),
#      32-bit x86 and with clang, failing on any warning
#   3c. tools/configure-check.sh: configure against prepared Expat
#      installations (found, old header, none, unusable library)
#   4. tools/check-format.sh, tools/fuzz-replay.sh and tools/conformance.sh,
#      when present
#   4a. tools/gen-layout.R --check: the source layout in CONTRIBUTING.md
#      matches the files' opening comments
#   5. R package installed into build/rlib; its exported symbols checked
#   6. the testthat suite against the installed package
#   7. tools/site-check.sh: the reference site built with pkgdown and
#      rendered in headless Chromium (skipped with a message where
#      Chromium or pkgdown is missing)
#
# Each step ends its log with a line "N passed, N failed[, N skipped]" (ctest's
# own summary is turned into one), read by one function; a step that breaks
# (a failed build, a runner that ends without a summary) counts as a failure.  The last
# line printed is "N passed, N failed, N skipped"; the exit status is non-zero
# when anything failed.
#
# Contract for the optional scripts of step 4: each prints, as its last
# "N passed, N failed" line, the counts of what it ran, and exits non-zero
# when anything failed.
#
# Environment: QEL_JOBS (default 2) parallel jobs; QEL_STEP_LIMIT (default
# 1800) seconds one command may take; QEL_SKIP_DEPS=1 skips step 1;
# QEL_SKIP_ASAN=1 skips step 3 (for a quick local loop).

set -u -o pipefail
exec 2>&1 </dev/null

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. "$ROOT/tools/lib.sh"

JOBS=${QEL_JOBS:-2}
BUILD="$ROOT/build"
LOGS="$BUILD/logs"
RLIB="$BUILD/rlib"
mkdir -p "$LOGS" "$RLIB"

PASSED=0
FAILED=0
SKIPPED=0
BROKEN=()
STARTED=$(date +%s)

section() { printf '\n==> %s  [%ss]\n' "$*" "$(($(date +%s) - STARTED))"; }

# A step that could not produce results: one failure, and its name remembered
# for the closing summary.
broke() {
  FAILED=$((FAILED + 1))
  BROKEN+=("$1")
  echo "!! $1"
}

add_counts() {
  PASSED=$((PASSED + $1))
  FAILED=$((FAILED + $2))
  SKIPPED=$((SKIPPED + ${3:-0}))
  echo "-- $4: $1 passed, $2 failed${3:+, $3 skipped}"
}

# Adds the counts a step's log ends with; a log without them is a broken
# step.  rc is the step's exit status: non-zero with no failure counted
# breaks the step too.
count_log() {
  local log=$1 label=$2 rc=${3:-0} p f s
  if ! read -r p f s < <(qel_read_counts "$log"); then
    broke "$label: no 'N passed, N failed' line (exit $rc)"
    return 1
  fi
  add_counts "$p" "$f" "$s" "$label"
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    broke "$label: exited $rc with no failure counted"
  fi
}

# Runs a command with its output shown and kept in a log; returns its status.
# A step that hangs is stopped after STEP_LIMIT seconds and fails like any
# other, instead of eating the whole CI budget.
STEP_LIMIT=${QEL_STEP_LIMIT:-1800}
logged() {
  local log=$1
  shift
  timeout --kill-after=30 "$STEP_LIMIT" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "!! stopped after $STEP_LIMIT s: $*" | tee -a "$log" >&2
  fi
  return "$rc"
}

# --- 1. system packages ------------------------------------------------------
step_deps() {
  section "system packages"
  if [ "${QEL_SKIP_DEPS:-0}" = 1 ]; then
    echo "skipped (QEL_SKIP_DEPS=1)"
    return
  fi
  bash "$ROOT/tools/install-deps.sh" all || broke "installing system packages"
}

# --- 2 and 3. native suite ---------------------------------------------------
native_sources() {
  compgen -G "$ROOT/tests/native/*.cpp" >/dev/null ||
    compgen -G "$ROOT/tests/native/*.c" >/dev/null
}

# ctest's summary, "97% tests passed, 2 tests failed out of 57", as the
# common counts line.  Skipped tests are listed afterwards as "(Skipped)" and
# counted among the passed.  Prints nothing when there is no summary.
ctest_counts() {
  local log=$1 summary total failed skipped
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  [ -n "$summary" ] || return 0
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)[[:space:]]*$' "$log" || true)
  echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
}

step_native() {
  local name=$1 dir=$2
  shift 2
  section "native suite: $name"
  if ! native_sources; then
    echo "no native tests under tests/native yet"
  fi
  if ! logged "$LOGS/$name-configure.log" \
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=ON "$@" >/dev/null; then
    cat "$LOGS/$name-configure.log"
    broke "$name: cmake configure"
    return
  fi
  if ! logged "$LOGS/$name-build.log" cmake --build "$dir" -j "$JOBS" >/dev/null; then
    grep -E '(error|Error)[: ]|undefined reference' "$LOGS/$name-build.log" | head -n 40
    broke "$name: build (log: build/logs/$name-build.log)"
    return
  fi
  echo "built in $dir"
  logged "$LOGS/$name-ctest.log" \
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$JOBS" |
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' || true
  ctest_counts "$LOGS/$name-ctest.log" >"$LOGS/$name-counts.log"
  count_log "$LOGS/$name-counts.log" "$name"
}

# --- 3a. native suite on the portable paths ----------------------------------
# What macOS and Windows run: every block from malloc, no huge pages, the
# hash key from arc4random_buf.
step_native_portable() {
  step_native portable "$BUILD/portable" -DQEL_PORTABLE=ON
}

# --- 3b. compiles for other platforms -----------------------------------------
step_cross_check() {
  step_script tools/cross-check.sh cross-check
}

step_configure_check() {
  step_script tools/configure-check.sh configure-check
}

# --- 4. format check, fuzz corpus replay and conformance ---------------------
step_script() {
  local script=$1 label=$2 rc
  [ -f "$ROOT/$script" ] || return 0
  section "$label ($script)"
  logged "$LOGS/$label.log" bash "$ROOT/$script"
  rc=$?
  count_log "$LOGS/$label.log" "$label" "$rc"
}

# --- 4a. source layout ----------------------------------------------------------
step_layout() {
  section "source layout (Rscript tools/gen-layout.R --check)"
  logged "$LOGS/layout.log" Rscript --no-init-file "$ROOT/tools/gen-layout.R" --check
  count_log "$LOGS/layout.log" layout "$?"
}

# --- 5. R package -------------------------------------------------------------
R_INSTALLED=0
step_r_install() {
  section "R package: install into build/rlib"
  rm -rf "$RLIB/qelml" "$RLIB/00LOCK-"*
  # Built from a copy, so that objects left in src/ by another build (with
  # other flags) are never linked in, and this build leaves none behind.
  local src="$BUILD/pkgsrc/qelml"
  qel_clean_copy "$ROOT" "$src"
  if ! logged "$LOGS/r-install.log" env MAKEFLAGS="-j$JOBS" \
    R CMD INSTALL --no-multiarch --library="$RLIB" "$src" >/dev/null; then
    grep -E '(error|Error|ERROR)[: ]|undefined (reference|symbol)|No rule' \
      "$LOGS/r-install.log" | grep -v -- '-Werror=' | head -n 40
    broke "R CMD INSTALL (log: build/logs/r-install.log)"
    return
  fi
  echo "installed into $RLIB/qelml"
  R_INSTALLED=1

  section "R package: exported symbols"
  local so="$RLIB/qelml/libs/qelml.so"
  if sh "$ROOT/tools/check-exports.sh" --package "$so"; then
    add_counts 1 0 0 "exported symbols"
  else
    add_counts 0 1 0 "exported symbols"
  fi
}

# --- 6. testthat ----------------------------------------------------------------
step_r_tests() {
  section "R package: testthat suite"
  if [ "$R_INSTALLED" != 1 ]; then
    echo "not run: the package did not install (counted above)"
    return
  fi
  if ! compgen -G "$ROOT/tests/testthat/test*.R" >/dev/null; then
    echo "no testthat files yet"
    return
  fi
  logged "$LOGS/testthat.log" env QEL_RLIB="$RLIB" NOT_CRAN=true \
    Rscript --no-init-file "$ROOT/tools/run-testthat.R"
  local rc=$? p f s
  count_log "$LOGS/testthat.log" testthat "$rc" || return
  read -r p f s < <(qel_read_counts "$LOGS/testthat.log")
  if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
    echo "   (testthat ran no expectation)"
  fi
}

# --- 7. the reference site in a browser -----------------------------------------
step_site_check() {
  section "reference site in headless Chromium (tools/site-check.sh)"
  if [ "$R_INSTALLED" != 1 ]; then
    echo "not run: the package did not install (counted above)"
    return
  fi
  logged "$LOGS/site-check.log" env QEL_RLIB="$RLIB" bash "$ROOT/tools/site-check.sh"
  count_log "$LOGS/site-check.log" site-check "$?"
}

step_deps
step_native native "$BUILD/native"
if [ "${QEL_SKIP_ASAN:-0}" = 1 ]; then
  section "native suite: asan"
  echo "skipped (QEL_SKIP_ASAN=1)"
else
  # Leaks fail the run; UB aborts at the first report.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  step_native asan "$BUILD/asan" -DQEL_SANITIZE=ON
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi
step_script tools/check-format.sh format
step_native_portable
step_cross_check
step_configure_check
step_script tools/fuzz-replay.sh fuzz-replay
step_script tools/conformance.sh conformance
step_layout
step_r_install
step_r_tests
step_site_check

section "summary"
echo "took $(($(date +%s) - STARTED)) s"
if [ "${#BROKEN[@]}" -gt 0 ]; then
  echo "steps that broke:"
  printf '  %s\n' "${BROKEN[@]}"
fi
echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
[ "$FAILED" -eq 0 ]
