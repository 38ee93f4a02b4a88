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
# The engine as the package builds it: the same test compiles for what the
# Expat found offers, and the R binding's hook for encodings Expat does not
# know, over the C library's iconv, when R's headers are there.
probe() {
  printf '#include <expat.h>\nint main(void){void *p=(void *)&%s; return p==0;}\n' "$1" |
    ${CC:-cc} -x c - -DXML_DTD -lexpat -o "$build/probe" >/dev/null 2>&1 &&
    echo "-D$2=1"
}
flags=$(probe XML_SetReparseDeferralEnabled QEL_HAVE_REPARSE_DEFERRAL || true)
flags="$flags $(probe XML_SetAllocTrackerMaximumAmplification QEL_HAVE_ALLOC_TRACKER || true)"
hook=()
r_include=$(R RHOME 2>/dev/null)/include
[ -f "$r_include/R_ext/Riconv.h" ] || r_include=/usr/share/R/include
if [ -f "$r_include/R_ext/Riconv.h" ]; then
  hook=(-DQEL_CONFORMANCE_HOOK -I"$r_include" "$root/src/rbind/encoding.cpp"
        "$root/tests/conformance/riconv_shim.cpp")
fi
# shellcheck disable=SC2086
${CXX:-g++} -std=c++17 -O1 -g -Wall -Wextra $flags \
  -I"$root/inst/include" -I"$root/src/engine" \
  "$root"/src/engine/*.cpp "$root/tests/conformance/runner.cpp" "${hook[@]}" \
  -lexpat -o "$build/runner"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"

"$build/runner" "$work/xmlconf" "$report"
