#!/usr/bin/env bash
# Checks that every C and C++ source of the repository is formatted as
# .clang-format says.  One check per file; the last line is
# "N passed, N failed".  A file that fails is listed with the first lines of
# the change clang-format would make.
#
#   bash tools/check-format.sh          check
#   bash tools/check-format.sh --fix    rewrite the files that fail
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib.sh"
cd "$root"

if ! command -v "$QEL_CLANG_FORMAT" >/dev/null; then
  echo "$QEL_CLANG_FORMAT not found (tools/install-deps.sh installs it)"
  echo "0 passed, 1 failed"
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp')
else
  mapfile -t files < <(find src inst tests bench fuzz -type f \
    \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) | sort)
fi

passed=0
failed=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if [ "${1:-}" = --fix ]; then
    "$QEL_CLANG_FORMAT" -i "$f"
  fi
  if "$QEL_CLANG_FORMAT" "$f" | cmp -s - "$f"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "not formatted: $f"
    "$QEL_CLANG_FORMAT" "$f" | diff -u "$f" - | sed -n '3,12p'
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
