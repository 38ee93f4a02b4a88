#!/usr/bin/env bash
# Runs the package's configure script against prepared Expat installations
# and checks what it decides:
#
#   found        the host's Expat: src/Makevars written with no placeholder
#                left, and each optional function's macro defined exactly
#                when the host's expat.h declares the function
#   old header   an expat.h without the two optional functions (the host's
#                header with their declarations cut out): both macros absent
#   homebrew     no pkg-config, a brew whose expat prefix holds Expat: that
#                prefix is used
#   no header    INCLUDE_DIR an empty folder, pkg-config not on PATH: exits
#                non-zero, writes no src/Makevars, and names the package to
#                install on each system
#   no library   LIB_DIR holding an empty libexpat.a: the link fails, the
#                compiler's complaint is shown
#
#   bash tools/configure-check.sh
#
# Ends with "configure-check: N passed, N failed"; exits non-zero when
# anything failed.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-configure.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export R_HOME=${R_HOME:-$(R RHOME)}

PASSED=0
FAILED=0
check() {
  local label=$1
  shift
  if "$@"; then
    PASSED=$((PASSED + 1))
  else
    FAILED=$((FAILED + 1))
    echo "FAIL: $label"
  fi
}

expat_dir=$(pkg-config --variable=includedir expat 2>/dev/null || echo /usr/include)
declares() { grep -q "$1" "$expat_dir/expat.h"; }

# A fresh package root with what configure reads; runs configure there under
# dash with the given environment, keeping its output in $WORK/<name>.out.
run_configure() {
  local name=$1
  shift
  rm -rf "$WORK/$name"
  mkdir -p "$WORK/$name/src"
  cp "$ROOT/configure" "$WORK/$name/"
  cp "$ROOT/src/Makevars.in" "$WORK/$name/src/"
  (cd "$WORK/$name" && env "$@" dash ./configure) >"$WORK/$name.out" 2>&1
}

# PATH without pkg-config: a folder of links to everything else.
# One ln per folder, earlier folders first (a name already linked is kept).
nopc=$WORK/nopc-bin
mkdir -p "$nopc"
IFS=: read -r -a path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do
  [ -d "$d" ] && ln -s "$d"/* "$nopc"/ 2>/dev/null
done
rm -f "$nopc"/*pkg-config* "$nopc"/pkgconf*

macro_is() {  # file, macro, yes|no
  if grep -q -- "-D$2\b" "$1"; then [ "$3" = yes ]; else [ "$3" = no ]; fi
}
want() { if declares "$1"; then echo yes; else echo no; fi; }

# --- found ----------------------------------------------------------------------
run_configure found
rc=$?
mk=$WORK/found/src/Makevars
check "found: configure succeeds" [ "$rc" -eq 0 ]
check "found: src/Makevars written" [ -f "$mk" ]
check "found: no placeholder left" bash -c "! grep -q '@[A-Z_]*@' '$mk'"
check "found: reparse deferral macro as expat.h has it" \
  macro_is "$mk" QEL_HAVE_REPARSE_DEFERRAL "$(want XML_SetReparseDeferralEnabled)"
check "found: allocation tracker macro as expat.h has it" \
  macro_is "$mk" QEL_HAVE_ALLOC_TRACKER "$(want XML_SetAllocTrackerMaximumAmplification)"
check "found: links Expat" grep -q -- '-lexpat' "$mk"

# --- old header -----------------------------------------------------------------
old=$WORK/old-include
mkdir -p "$old"
cp "$expat_dir/expat_external.h" "$old/"
# Drops each declaration of the two functions: the XMLPARSEAPI(...) line
# before the name, and the lines from the name to the closing ");".
awk 'held { if ($0 !~ /XML_SetReparseDeferralEnabled|XML_SetAllocTracker/) print prev; held = 0 }
     /XML_SetReparseDeferralEnabled|XML_SetAllocTracker/ { skip = 1 }
     skip { if (/\);/) skip = 0; next }
     /^XMLPARSEAPI\(/ { prev = $0; held = 1; next }
     { print }
     END { if (held) print prev }' \
  "$expat_dir/expat.h" >"$old/expat.h"
run_configure old PATH="$nopc" INCLUDE_DIR="$old"
rc=$?
mk=$WORK/old/src/Makevars
check "old header: configure succeeds" [ "$rc" -eq 0 ]
check "old header: uses INCLUDE_DIR" grep -q -- "-I$old" "$mk"
check "old header: no reparse deferral macro" macro_is "$mk" QEL_HAVE_REPARSE_DEFERRAL no
check "old header: no allocation tracker macro" macro_is "$mk" QEL_HAVE_ALLOC_TRACKER no

# --- homebrew -----------------------------------------------------------------
# A stand-in brew on PATH whose expat prefix holds the host's Expat.
brew_prefix=$WORK/brew/opt/expat
mkdir -p "$brew_prefix/include" "$brew_prefix/lib" "$WORK/brew/bin"
cp "$expat_dir/expat.h" "$expat_dir/expat_external.h" "$brew_prefix/include/"
libdir=$(pkg-config --variable=libdir expat 2>/dev/null || echo /usr/lib)
ln -s "$libdir/libexpat.so" "$brew_prefix/lib/libexpat.so"
printf '#!/bin/sh\n[ "$1 $2" = "--prefix expat" ] && echo %s\n' "$brew_prefix" \
  >"$WORK/brew/bin/brew"
chmod +x "$WORK/brew/bin/brew"
run_configure homebrew PATH="$WORK/brew/bin:$nopc"
rc=$?
mk=$WORK/homebrew/src/Makevars
check "homebrew: configure succeeds" [ "$rc" -eq 0 ]
check "homebrew: uses brew's include folder" grep -q -- "-I$brew_prefix/include" "$mk"
check "homebrew: uses brew's library folder" grep -q -- "-L$brew_prefix/lib" "$mk"

# --- no header --------------------------------------------------------------------
mkdir -p "$WORK/empty"
run_configure none PATH="$nopc" INCLUDE_DIR="$WORK/empty"
rc=$?
check "no header: configure fails" [ "$rc" -ne 0 ]
check "no header: no src/Makevars" [ ! -e "$WORK/none/src/Makevars" ]
for pkg in 'apt-get install libexpat1-dev' 'dnf install expat-devel' \
  'brew install expat' 'Rtools' "no expat.h in INCLUDE_DIR"; do
  check "no header: message names '$pkg'" grep -qF "$pkg" "$WORK/none.out"
done

# --- no library ---------------------------------------------------------------------
mkdir -p "$WORK/emptylib"
ar rc "$WORK/emptylib/libexpat.a"
run_configure nolib PATH="$nopc" INCLUDE_DIR="$expat_dir" LIB_DIR="$WORK/emptylib"
rc=$?
check "no library: configure fails" [ "$rc" -ne 0 ]
check "no library: no src/Makevars" [ ! -e "$WORK/nolib/src/Makevars" ]
check "no library: the linker's complaint is shown" \
  grep -q 'XML_ParserCreateNS' "$WORK/nolib.out"

if [ "$FAILED" -gt 0 ]; then
  for f in "$WORK"/*.out; do
    echo "--- ${f##*/}"
    cat "$f"
  done
fi
echo "configure-check: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
