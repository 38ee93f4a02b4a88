# Helpers shared by the scripts in tools/.  Source it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The clang toolchain of the fuzz targets and the format check.  One version
# for all of them, installed by tools/install-deps.sh.
QEL_CLANG_VERSION=${QEL_CLANG_VERSION:-14}
QEL_CC_CLANG=clang-$QEL_CLANG_VERSION
QEL_CXX_CLANG=clang++-$QEL_CLANG_VERSION
QEL_CLANG_FORMAT=clang-format-$QEL_CLANG_VERSION

# Copies the source tree at $1 into $2 (made empty first), leaving out build
# output, git data, fuzzer output and compiled objects.  Packages are built
# from such a copy, so that objects another build left in src/ (with other
# flags) are never linked in, and the build leaves none behind.
qel_clean_copy() {
  local from=$1 to=$2
  rm -rf "$to"
  mkdir -p "$to"
  tar -C "$from" --exclude=./build --exclude=./.git --exclude=./fuzz/out \
    --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$to" -xf -
}

# The counts of the last "N passed, N failed[, N skipped]" line of a log
# (optionally led by "label: "), printed as "P F S".  Fails when there is
# none.  Every test step reports in this form.
qel_read_counts() {
  local line p f s=0
  line=$(grep -E '^([A-Za-z_-]+: )?[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?[[:space:]]*$' \
    "$1" | tail -n 1)
  [ -n "$line" ] || return 1
  p=$(sed -E 's/^([A-Za-z_-]+: )?([0-9]+) passed.*/\2/' <<<"$line")
  f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
  if grep -q skipped <<<"$line"; then
    s=$(sed -E 's/.* ([0-9]+) skipped.*/\1/' <<<"$line")
  fi
  echo "$p $f $s"
}
