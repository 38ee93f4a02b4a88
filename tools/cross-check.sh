#!/usr/bin/env bash
# Compiles the package's C++ sources for the platforms this host does not
# run, with -Wall -Wextra; any warning or error fails that source.
#
#   bash tools/cross-check.sh
#
#   windows  every source (engine, binding, harness) with mingw-w64
#            (x86_64-w64-mingw32-g++, -O2 -c), with the preprocessor flags
#            of src/Makevars.win, against Expat's and R's headers from this
#            host (enough for a compile: the headers are the same).
#   i386     the engine with g++ -m32 (4-byte size_t and pointers), on its
#            default and its portable paths; skipped without gcc-multilib.
#   clang    every source with clang++ (-fsyntax-only), on the default and
#            on the portable paths (QEL_PORTABLE: what macOS compiles).
#   sh       configure and cleanup parsed by dash, and checked by
#            checkbashisms where devscripts is installed.
#   objects  the OBJECTS of src/Makevars.in and src/Makevars.win each list
#            every C++ source under src/.
#
# Prints one line per failed compile with the compiler's output, and ends
# with "cross-check: N passed, N failed, N skipped"; exits non-zero when
# anything failed.  QEL_JOBS (default 2) compiles run at once.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${QEL_JOBS:-2}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-cross.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The posix thread model, as Rtools' compilers have it: the win32 model of
# Debian's default mingw g++ 12 has no std::mutex or condition_variable.
MINGW=${QEL_MINGW_CXX:-$(command -v x86_64-w64-mingw32-g++-posix ||
  echo x86_64-w64-mingw32-g++)}
CLANG=${QEL_CLANG_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
WARN=(-Wall -Wextra)

# Expat's headers alone in a folder of their own: adding the host's whole
# include folder to a Windows compile would pull in glibc's headers.
expat_dir=$(pkg-config --variable=includedir expat 2>/dev/null || echo /usr/include)
mkdir -p "$WORK/expat"
for h in expat.h expat_external.h; do
  if [ ! -f "$expat_dir/$h" ]; then
    echo "cross-check: $h not found in $expat_dir"
    echo "cross-check: 0 passed, 1 failed"
    exit 1
  fi
  ln -s "$expat_dir/$h" "$WORK/expat/$h"
done
# The compression libraries' headers, which Rtools carries as well; the
# same alone-in-a-folder reason.
for h in zlib.h zconf.h bzlib.h lzma.h lzma; do
  if [ ! -e "/usr/include/$h" ]; then
    echo "cross-check: /usr/include/$h not found (tools/install-deps.sh)"
    echo "cross-check: 0 passed, 1 failed"
    exit 1
  fi
  ln -s "/usr/include/$h" "$WORK/expat/$h"
done
R_INCLUDE=$(Rscript --vanilla -e 'cat(R.home("include"))')

# The preprocessor flags R passes on Windows, read through make so that
# continued lines and variables are resolved as R's make would.
win_cppflags() {
  printf 'include Makevars.win\nshow:\n\t@echo $(PKG_CPPFLAGS)\n' |
    make -s -C "$ROOT/src" -f - show
}

SOURCES=()
while IFS= read -r f; do SOURCES+=("$f"); done < <(
  cd "$ROOT/src" && find . -name '*.cpp' | sed 's|^\./||' | sort)
ENGINE=()
for f in "${SOURCES[@]}"; do
  case $f in engine/*) ENGINE+=("$f") ;; esac
done

# One compile per line of $WORK/cases: label, then the command (run in src/).
: >"$WORK/cases"
add_case() {
  local label=$1
  shift
  printf '%s\t%s\n' "$label" "$*" >>"$WORK/cases"
}

PASSED=0
FAILED=0
SKIPPED=0

if command -v "$MINGW" >/dev/null 2>&1; then
  read -r -a win_flags <<<"$(win_cppflags)"
  for f in "${SOURCES[@]}"; do
    add_case "windows $f" "$MINGW" -std=gnu++17 -O2 "${WARN[@]}" \
      "${win_flags[@]}" -I"$WORK/expat" -I"$R_INCLUDE" -c "$f" \
      -o "$WORK/$(echo "$f" | tr / _).win.o"
  done
else
  echo "cross-check: $MINGW not found (Debian: g++-mingw-w64-x86-64)"
  FAILED=$((FAILED + 1))
fi

if echo 'int main(void){return 0;}' | g++ -m32 -x c++ - -o "$WORK/m32" 2>/dev/null; then
  for f in "${ENGINE[@]}"; do
    for paths in default portable; do
      defs=()
      [ "$paths" = portable ] && defs=(-DQEL_PORTABLE=1)
      add_case "i386 $paths $f" g++ -m32 -std=c++17 -O2 "${WARN[@]}" \
        "${defs[@]}" -I../inst/include -Iengine -I"$WORK/expat" -c "$f" \
        -o "$WORK/$(echo "$f" | tr / _).$paths.m32.o"
    done
  done
else
  echo "cross-check: i386 skipped (g++ -m32 cannot link; Debian: g++-multilib)"
  SKIPPED=$((SKIPPED + ${#ENGINE[@]} * 2))
fi

if [ -n "$CLANG" ]; then
  for f in "${SOURCES[@]}"; do
    for paths in default portable; do
      defs=()
      [ "$paths" = portable ] && defs=(-DQEL_PORTABLE=1)
      add_case "clang $paths $f" "$CLANG" -std=c++17 -fsyntax-only "${WARN[@]}" \
        "${defs[@]}" -DR_NO_REMAP -DQEL_HAVE_REPARSE_DEFERRAL \
        -DQEL_HAVE_ALLOC_TRACKER -DQEL_HAVE_ZLIB -DQEL_HAVE_BZIP2 \
        -DQEL_HAVE_LZMA -I../inst/include -Iengine -I. \
        -I"$WORK/expat" -I"$R_INCLUDE" "$f"
    done
  done
else
  echo "cross-check: clang skipped (no clang++)"
  SKIPPED=$((SKIPPED + ${#SOURCES[@]} * 2))
fi

# Both object lists name every source under src/, and nothing else: a file
# added to one Makevars only would build on one system and fail to link on
# the other.
objects_of() {
  sed 's/@[A-Z_]*@//g' "$ROOT/src/$1" >"$WORK/objects.$1.mk"
  printf 'show:\n\t@echo $(OBJECTS)\n' >>"$WORK/objects.$1.mk"
  make -s -C "$ROOT/src" -f "$WORK/objects.$1.mk" show | tr ' ' '\n' |
    sed '/^$/d' | sort
}
printf '%s\n' "${SOURCES[@]}" | sed 's/\.cpp$/.o/' | sort >"$WORK/objects.want"
for mk in Makevars.in Makevars.win; do
  objects_of "$mk" >"$WORK/objects.$mk"
  add_case "objects $mk" diff "$WORK/objects.want" "$WORK/objects.$mk"
done

# configure and cleanup run under any POSIX sh (dash is Debian's /bin/sh).
for script in configure cleanup; do
  add_case "sh $script" dash -n "../$script"
  if command -v checkbashisms >/dev/null 2>&1; then
    add_case "checkbashisms $script" checkbashisms -p "../$script"
  fi
done

# Runs case number $1; its output, if any, is the failure.
run_case() {
  local n=$1 line label cmd
  line=$(sed -n "${n}p" "$WORK/cases")
  label=${line%%$'\t'*}
  cmd=${line#*$'\t'}
  if (cd "$ROOT/src" && eval "$cmd") >"$WORK/out.$n" 2>&1 && [ ! -s "$WORK/out.$n" ]; then
    echo pass >"$WORK/result.$n"
  else
    {
      echo "FAIL: $label"
      sed 's/^/    /' "$WORK/out.$n" | head -n 30
    } >"$WORK/result.$n"
  fi
}

total=$(wc -l <"$WORK/cases")
n=0
while [ "$n" -lt "$total" ]; do
  n=$((n + 1))
  run_case "$n" &
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
done
wait

for ((n = 1; n <= total; n++)); do
  if [ "$(cat "$WORK/result.$n" 2>/dev/null)" = pass ]; then
    PASSED=$((PASSED + 1))
  else
    FAILED=$((FAILED + 1))
    cat "$WORK/result.$n" 2>/dev/null || echo "FAIL: case $n left no result"
  fi
done

echo "cross-check: $PASSED passed, $FAILED failed, $SKIPPED skipped"
[ "$FAILED" -eq 0 ]
