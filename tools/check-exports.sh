#!/bin/sh
# Checks that a shared object exports exactly the documented names.
#
#   tools/check-exports.sh --package path/to/qelml.so
#   tools/check-exports.sh --engine  path/to/libqelml.so
#
# The documented names are the functions declared QEL_API in
# inst/include/qelml.h.  The R package's library must also export
# R_init_qelml and R_unload_qelml; the engine built without R has no qelml_register_api (it
# lives in the R binding).  Anything else exported -- a helper that lost its
# QEL_INTERNAL, a template instantiation, a registered routine -- is a leak
# of internals that other packages could start to depend on.
set -eu

mode=${1:-}
lib=${2:-}
case "$mode" in
  --package | --engine) ;;
  *)
    echo "usage: $0 --package|--engine LIBRARY" >&2
    exit 2
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
header="$root/inst/include/qelml.h"
if [ ! -f "$lib" ]; then
  echo "check-exports: no such library: $lib" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every QEL_API declaration names its function on the same line.
sed -n 's/^QEL_API[^(]*[^a-zA-Z0-9_]\([a-zA-Z_][a-zA-Z0-9_]*\)(.*/\1/p' "$header" \
  | sort -u >"$tmp/documented"
if [ ! -s "$tmp/documented" ]; then
  echo "check-exports: found no QEL_API declarations in $header" >&2
  exit 1
fi

if [ "$mode" = "--package" ]; then
  { cat "$tmp/documented"; echo R_init_qelml; echo R_unload_qelml; } | sort -u >"$tmp/expected"
else
  grep -v '^qelml_register_api$' "$tmp/documented" >"$tmp/expected"
fi

# Defined dynamic symbols, minus the linker's own section markers.
nm -D --defined-only "$lib" \
  | awk 'NF >= 3 && $2 != "A" { print $3 }' \
  | sed 's/@.*//' \
  | grep -v -x -e _init -e _fini -e _edata -e _end -e __bss_start \
  | sort -u >"$tmp/actual"

status=0
extra=$(comm -13 "$tmp/expected" "$tmp/actual")
missing=$(comm -23 "$tmp/expected" "$tmp/actual")
if [ -n "$extra" ]; then
  echo "check-exports: $lib exports names that are not documented:"
  echo "$extra" | c++filt | sed 's/^/  /'
  status=1
fi
if [ -n "$missing" ]; then
  echo "check-exports: $lib does not export documented names:"
  echo "$missing" | sed 's/^/  /'
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "check-exports: $lib exports exactly the $(wc -l <"$tmp/expected") documented names"
fi
exit "$status"
