#!/usr/bin/env bash
# Installs the Debian packages qelml needs, and only those that are missing;
# Expat (libexpat1, libexpat1-dev) is also brought up to the newest release
# apt offers, since its security updates are what bound the parser's time and
# memory on long tokens.
#
#   tools/install-deps.sh            everything (tests, fuzzing, benchmarks)
#   tools/install-deps.sh tests      what tools/run-tests.sh needs
#   tools/install-deps.sh bench      what the benchmarks need on top
#   tools/install-deps.sh docs       what the vignettes, the site and its
#                                    browser check need
#   tools/install-deps.sh check      docs, and what R CMD check --as-cran
#                                    wants for the PDF and HTML manuals
#
# Quick and quiet when everything is present and Expat is current: dpkg and
# apt's local package lists are asked first, and the lists are refreshed
# (apt-get update) only when something must be installed or Expat looks out
# of date.  QEL_EXPAT_REFRESH=1 refreshes the lists first in any case, to
# find an Expat release newer than the lists know.  As root it runs apt-get
# non-interactively; otherwise it prints the command to run and fails.
set -euo pipefail

# Building and testing the package and the native engine.  clang and its
# runtime serve the fuzz targets and LeakSanitizer, clang-format the format
# check (the same version as tools/lib.sh names); valgrind the memory checks;
# unzip unpacks the conformance suite.  mingw-w64 and the multilib compilers
# serve tools/cross-check.sh (Windows and 32-bit compiles), as does
# devscripts (checkbashisms, for configure).  zlib, libbz2 and liblzma let
# the engine decode compressed files itself (their headers also serve the
# Windows cross-compile, whose Rtools carries the same libraries).  locales
# provides a locale whose decimal point is a comma (de_DE.UTF-8, generated
# below), for the native test that numbers do not depend on LC_NUMERIC.
# future and future.apply (with parallelly) run qel_stream_files() on
# separate R worker processes in the tests, as on a cluster.  readr reads
# a csv.gz output back as qel_stream_files()'s help shows.  DBI and RSQLite
# load qel_tables() into a real SQLite database file in the tests.
TEST_PKGS=(
  r-base-dev r-cran-testthat r-cran-withr locales
  r-cran-future r-cran-future.apply r-cran-parallelly r-cran-readr
  r-cran-dbi r-cran-rsqlite
  g++ make cmake pkg-config binutils unzip
  libexpat1-dev googletest libgtest-dev
  zlib1g-dev libbz2-dev liblzma-dev
  clang-14 libclang-rt-14-dev clang-format-14 valgrind
  g++-mingw-w64-x86-64 g++-multilib devscripts
)
# Benchmarks run the engine beside other XML parsers; roxygen2 regenerates
# the manual pages.
BENCH_PKGS=(
  libbenchmark-dev libxml2-dev libpugixml-dev
  r-cran-xml2 r-cran-bench r-cran-roxygen2 python3-lxml
)

# Documentation: knitr, rmarkdown and pandoc build the vignettes (R CMD build
# and R CMD check), pkgdown the reference site (tools/site.sh), and Debian's
# chromium renders it for tools/site-check.sh, whose driver is python3.
DOCS_PKGS=(
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-pkgdown chromium python3
)
# R CMD check --as-cran wants qpdf for the PDF size checks, LaTeX and
# texinfo for the PDF manual (with R_RD4PDF="times,hyper": the inconsolata
# font would need texlive-fonts-extra, 1.4 GB) and tidy for the HTML one.
# The test command does not run the check, so these stay out of "all".
CHECK_PKGS=(
  qpdf texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
  texinfo tidy
)

case "${1:-all}" in
  all) wanted=("${TEST_PKGS[@]}" "${DOCS_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
  tests) wanted=("${TEST_PKGS[@]}" "${DOCS_PKGS[@]}") ;;
  bench) wanted=("${BENCH_PKGS[@]}") ;;
  docs) wanted=("${DOCS_PKGS[@]}") ;;
  check) wanted=("${DOCS_PKGS[@]}" "${CHECK_PKGS[@]}") ;;
  *)
    echo "usage: $0 [all|tests|bench|docs|check]" >&2
    exit 2
    ;;
esac

# One dpkg query for the lot; a package dpkg has never heard of is simply
# absent from its answer.
installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' "${wanted[@]}" \
  2>/dev/null || true) "
missing=()
for pkg in "${wanted[@]}"; do
  case "$installed" in
    *" $pkg=installed "*) ;;
    *) missing+=("$pkg") ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o Acquire::Retries=3 -o DPkg::Lock::Timeout=300)
refreshed=0
refresh_lists() {
  if [ "$refreshed" = 0 ]; then
    apt-get "${apt_opts[@]}" update -q </dev/null
    refreshed=1
  fi
}

# --- Expat: the newest release apt offers ------------------------------------
EXPAT_PKGS=(libexpat1 libexpat1-dev)
expat_installed() {
  dpkg-query -W -f='${Version}' libexpat1-dev 2>/dev/null || true
}
expat_candidate() {
  apt-cache policy libexpat1-dev 2>/dev/null |
    awk '$1 == "Candidate:" { print $2 }'
}
# An installed Expat is current when its header has reparse deferral (the
# fix for rescanning long tokens, CVE-2023-52425) and it is the release the
# package lists offer.
expat_current() {
  local header=/usr/include/expat.h installed candidate
  installed=$(expat_installed)
  candidate=$(expat_candidate)
  [ -n "$installed" ] && [ -f "$header" ] &&
    grep -q XML_SetReparseDeferralEnabled "$header" &&
    { [ -z "$candidate" ] || [ "$candidate" = "(none)" ] ||
      [ "$candidate" = "$installed" ]; }
}

if [ "${QEL_EXPAT_REFRESH:-0}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  refresh_lists
fi
expat_upgrade=0
case " ${wanted[*]} " in
  *" libexpat1-dev "*)
    if ! expat_current; then
      if [ "$(id -u)" -eq 0 ]; then
        refresh_lists
        expat_current || expat_upgrade=1
      else
        expat_upgrade=1
      fi
    fi
    ;;
esac

# de_DE.UTF-8, generated once (a couple of seconds) where locales is
# installed and this runs as root.
comma_locale() {
  if locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then return 0; fi
  [ "$(id -u)" -eq 0 ] && command -v locale-gen >/dev/null || return 0
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
}

# R packages Debian does not carry, from CRAN: nanoparquet writes the
# Parquet outputs of qel_tables(out = ).  Installed into R's site library
# when R is there and the package is missing; a failure is reported, not
# fatal (the tests that need it skip).
CRAN_PKGS=(nanoparquet)
cran_pkgs() {
  command -v Rscript >/dev/null || return 0
  [ "$(id -u)" -eq 0 ] || return 0
  local pkg
  for pkg in "${CRAN_PKGS[@]}"; do
    Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
      >/dev/null 2>&1 && continue
    echo "install-deps: installing $pkg from CRAN"
    # install.packages() only warns when it fails: ask again afterwards.
    Rscript -e "install.packages('$pkg')
      quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
      </dev/null >/dev/null 2>&1 ||
      echo "install-deps: could not install $pkg from CRAN" >&2
  done
}

if [ "${#missing[@]}" -eq 0 ] && [ "$expat_upgrade" = 0 ]; then
  comma_locale
  case "${1:-all}" in all | tests) cran_pkgs ;; esac
  echo "install-deps: all ${#wanted[@]} packages present; Expat $(expat_installed)"
  exit 0
fi

to_install=("${missing[@]}")
if [ "$expat_upgrade" = 1 ]; then
  to_install+=("${EXPAT_PKGS[@]}")
fi
install_cmd=(apt-get install -y -q --no-install-recommends "${to_install[@]}")
if [ "$(id -u)" -ne 0 ]; then
  [ "${#missing[@]}" -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}" >&2
  [ "$expat_upgrade" = 0 ] ||
    echo "install-deps: Expat $(expat_installed) is not the newest release" >&2
  echo "install-deps: run as root:" >&2
  echo "  apt-get update && ${install_cmd[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${to_install[*]}"
refresh_lists
apt-get "${apt_opts[@]}" install -y -q --no-install-recommends \
  "${to_install[@]}" </dev/null
if [ "$expat_upgrade" = 1 ] && ! expat_current; then
  echo "install-deps: Expat is still $(expat_installed), without reparse" \
    "deferral or behind $(expat_candidate); qelml then holds input back" \
    "itself, but Expat's security fixes are missing" >&2
fi
comma_locale
case "${1:-all}" in all | tests) cran_pkgs ;; esac
echo "install-deps: done; Expat $(expat_installed)"
