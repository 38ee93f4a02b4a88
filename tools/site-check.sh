#!/usr/bin/env bash
# The reference site in a real browser: builds it (tools/site.sh), then
# renders the home page, the reference index, every article and three
# reference pages in headless Chromium (tools/site_check.py), with a
# screenshot of each in build/site-check/.  A page fails when it does not
# render, logs a console error, makes a failed request or one to another
# host, shows an image that did not load, or links to a page or anchor of
# the site that does not exist.
#
#   bash tools/site-check.sh             build the site, then check it
#   QEL_SITE_BUILT=1 bash tools/site-check.sh   check build/site as it is
#
# Ends with "N passed, N failed" (or "0 passed, 0 failed, 1 skipped" with a
# message where Chromium is not installed and cannot be: install it with
# tools/install-deps.sh docs).  QEL_RLIB names a library holding qelml, as
# for tools/site.sh.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SITE="$ROOT/build/site"
OUT="$ROOT/build/site-check"

chromium=${QEL_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium" ]; then
  echo "site-check: skipped: Chromium is not installed (bash tools/install-deps.sh docs installs Debian's chromium)"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
if ! command -v python3 >/dev/null; then
  echo "site-check: python3 is missing"
  echo "0 passed, 1 failed"
  exit 1
fi

if [ "${QEL_SITE_BUILT:-0}" != 1 ]; then
  if ! bash "$ROOT/tools/site.sh"; then
    echo "site-check: the site did not build"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

pages=(index.html reference/index.html)
for f in "$SITE"/articles/*.html; do
  case "$(basename "$f")" in index.html) ;; *) pages+=("articles/$(basename "$f")") ;; esac
done
pages+=(reference/qel_read.html reference/qel_paths.html reference/qel_tables.html)

rm -rf "$OUT"
QEL_CHROMIUM="$chromium" timeout --kill-after=10 300 \
  python3 "$ROOT/tools/site_check.py" "$SITE" "$OUT" "${pages[@]}"
