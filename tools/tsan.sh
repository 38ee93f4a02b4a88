#!/usr/bin/env bash
# The record pipe under ThreadSanitizer: builds the engine and the native
# tests with clang-14 -fsanitize=thread in build/tsan and runs the pipe's
# tests (the worker thread, hand-overs, cancellation, and 1,000 short
# streams with random faults).  Any report fails the run.  Not part of
# tools/run-tests.sh: the build alone takes minutes.
#
#   bash tools/tsan.sh [GTEST_FILTER]      (default: PipeTest.*)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_TSAN_BUILD:-$ROOT/build/tsan}
FILTER=${1:-PipeTest.*}
CC=${QEL_TSAN_CC:-clang-14}
CXX=${QEL_TSAN_CXX:-clang++-14}

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=ON \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$BUILD" -j"${QEL_JOBS:-2}" --target qelml_native_tests
# halt_on_error: the first report fails the run with a non-zero status.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$BUILD/qelml_native_tests" --gtest_filter="$FILTER"
echo "tsan: no reports"
