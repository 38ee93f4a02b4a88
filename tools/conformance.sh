#!/usr/bin/env bash
# Runs the W3C XML conformance suite through the engine.
#
#   bash tools/conformance.sh [path/to/xmlts20130923.zip]
#
# The archive defaults to shared/conformance/ in the folder that holds the
# repository (the checkout's parent).  It
# is unpacked into a temporary directory and never copied into the tree.  The
# runner is built under build/conformance; the report goes to
# build/conformance-report.md.  The last line is "N passed, N failed".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zip=${1:-$(dirname "$root")/shared/conformance/xmlts20130923.zip}
build=$root/build/conformance
report=$root/build/conformance-report.md

if [ ! -f "$zip" ]; then
  echo "conformance archive not found: $zip"
  echo "0 passed, 1 failed"
  exit 1
fi

mkdir -p "$build"
${CXX:-g++} -std=c++17 -O1 -g -Wall -Wextra -Wshadow \
  -I"$root/inst/include" -I"$root/src/engine" \
  "$root"/src/engine/*.cpp "$root/tests/conformance/runner.cpp" \
  -lexpat -o "$build/runner"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"

"$build/runner" "$work/xmlconf" "$report"
