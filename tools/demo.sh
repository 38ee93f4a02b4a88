#!/usr/bin/env bash
# Installs what qelml needs, builds and installs the package, and shows it at
# work.
#
#   bash tools/demo.sh
#
# The package goes into R's default library when that is writable (so a
# plain library(qelml) finds it afterwards), otherwise into build/rlib.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. "$ROOT/tools/lib.sh"

bash tools/install-deps.sh all

lib=$(Rscript -e 'cat(.libPaths()[1])')
if [ ! -w "$lib" ]; then
  lib="$ROOT/build/rlib"
  mkdir -p "$lib"
  echo "demo: $(Rscript -e 'cat(.libPaths()[1])') is not writable; installing into $lib"
  echo "demo: load it later with R_LIBS=$lib R"
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

# Installed from a clean copy so that stray objects in src/ never end up in
# the library.
src="$ROOT/build/pkgsrc-demo/qelml"
qel_clean_copy "$ROOT" "$src"
echo "demo: building and installing qelml into $lib"
MAKEFLAGS="-j${QEL_JOBS:-2}" R CMD INSTALL --no-multiarch --library="$lib" "$src"
rm -rf "$ROOT/build/pkgsrc-demo"

echo
if [ -f tools/demo.R ]; then
  exec Rscript tools/demo.R
fi

# Without the scripted demo: parse the shipped samples (or a small document
# when there are none) through the package's registered routines.
exec Rscript - <<'EOF'
library(qelml)
ns <- asNamespace("qelml")
files <- list.files(system.file("extdata", package = "qelml"),
                    pattern = "\\.xml$", full.names = TRUE)
inputs <- if (length(files)) {
  setNames(lapply(files, function(f) readBin(f, "raw", file.size(f))),
           basename(files))
} else {
  list(inline = charToRaw('<?xml version="1.0"?><a x="1"><b>hi &amp; bye</b><c/></a>'))
}
for (name in names(inputs)) {
  res <- .Call(ns$C_qel_parse, inputs[[name]], list())
  cat(sprintf("%s: %s (%s), line %s column %s\n", name, res$name, res$status,
              res$line, res$column))
  if (!is.null(res$doc) && identical(res$name, "QEL_OK")) {
    root <- .Call(ns$C_qel_root, res$doc)
    xml <- .Call(ns$C_qel_serialize, res$doc, root)
    if (is.character(xml)) cat("  ", substr(xml, 1, 200), "\n", sep = "")
  }
}
EOF
