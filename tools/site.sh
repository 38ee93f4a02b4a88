#!/usr/bin/env bash
# Builds the reference site with pkgdown into build/site: the home page from
# README.md, the help pages grouped as _pkgdown.yml says, and the vignettes
# as articles.
#
#   bash tools/site.sh            then open build/site/index.html
#
# The package is taken from the library in QEL_RLIB when that holds it (the
# test command passes its own), else installed from a clean copy into
# build/site-rlib first.  The site loads nothing from another host: its
# head template (pkgdown/templates/head.html) names only files of the site,
# Bootstrap 5 and jQuery come from bslib, the search index is written here as
# a script, fonts are the system's, and nothing asks CRAN over the network.  The build fails when a page's
# script, stylesheet, image or frame still points at another host.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. "$ROOT/tools/lib.sh"
SITE="$ROOT/build/site"

for pkg in pkgdown knitr rmarkdown; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    echo "site: the R package $pkg is missing (bash tools/install-deps.sh docs)" >&2
    exit 1
  fi
done
command -v pandoc >/dev/null || {
  echo "site: pandoc is missing (bash tools/install-deps.sh docs)" >&2
  exit 1
}

RLIB=${QEL_RLIB:-}
if [ -z "$RLIB" ] || [ ! -d "$RLIB/qelml" ]; then
  RLIB="$ROOT/build/site-rlib"
  mkdir -p "$RLIB"
  src="$ROOT/build/pkgsrc-site/qelml"
  qel_clean_copy "$ROOT" "$src"
  echo "site: installing qelml into $RLIB"
  MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --no-multiarch --library="$RLIB" "$src" \
    >"$ROOT/build/site-install.log" 2>&1 || {
    tail -n 30 "$ROOT/build/site-install.log" >&2
    exit 1
  }
fi
RLIB=$(cd "$RLIB" && pwd)

rm -rf "$SITE"
# The home page is README.md with its links into the repository turned into
# links into the site (pkgdown prefers pkgdown/index.md to the README).
sed -E -e 's#\(vignettes/([a-z_-]+)\.Rmd\)#(articles/\1.html)#g' \
  -e 's#\(LICENSE\)#(LICENSE-text.html)#g' \
  -e 's#\(CONTRIBUTING\.md\)#(CONTRIBUTING.html)#g' \
  README.md >pkgdown/index.md
R_LIBS="$RLIB${R_LIBS:+:$R_LIBS}" Rscript --no-init-file -e '
  options(width = 80, repos = character())
  # downlit links a package name to its home page, asking CRAN over the
  # network for packages that are not installed; offline, such names stay
  # plain text.
  utils::assignInNamespace("CRAN_urls",
    function() data.frame(Package = character(), URL = character()), "downlit")
  pkgdown::build_site(".", devel = FALSE, install = FALSE, new_process = FALSE,
                      preview = FALSE)'

# The search index as a script, so that search works from file:// as well.
Rscript --no-init-file -e '
  idx <- readLines(file.path(commandArgs(TRUE)[1], "search.json"), warn = FALSE)
  writeLines(c("window.QELML_SEARCH_INDEX = ", idx, ";"),
             file.path(commandArgs(TRUE)[1], "search-index.js"))' "$SITE"

# pkgdown's templates write an empty logo image on pages of a package
# without a logo (an image that cannot load, and a request for the page
# itself); drop it.
find "$SITE" -name '*.html' -exec sed -i 's|<img src="" class="logo" alt="">||' {} +

# Nothing a page loads may come from another host.
remote=$(grep -rhoE '<(script|link|img|iframe|source)[^>]*(src|href)="(https?:)?//[^"]*"' \
  --include='*.html' "$SITE" | grep -vE '<link[^>]*rel="(canonical|alternate)"' | sort -u || true)
if [ -n "$remote" ]; then
  echo "site: pages load from another host:" >&2
  echo "$remote" | head -n 20 >&2
  exit 1
fi
echo "site: built into build/site ($(find "$SITE" -name '*.html' | wc -l) pages); open build/site/index.html"
