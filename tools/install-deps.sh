#!/usr/bin/env bash
# Installs the Debian packages qelml needs, and only those that are missing.
#
#   tools/install-deps.sh            everything (tests, fuzzing, benchmarks)
#   tools/install-deps.sh tests      what tools/run-tests.sh needs
#   tools/install-deps.sh bench      what the benchmarks need on top
#
# Quick and quiet when everything is present: dpkg is asked first and apt is
# not touched at all.  As root it runs apt-get non-interactively; otherwise
# it prints the command to run and fails.
set -euo pipefail

# Building and testing the package and the native engine.  clang and its
# runtime serve the fuzz targets and LeakSanitizer; valgrind the memory
# checks; unzip unpacks the conformance suite.  mingw-w64 and the multilib
# compilers serve tools/cross-check.sh (Windows and 32-bit compiles), as does
# devscripts (checkbashisms, for configure).
TEST_PKGS=(
  r-base-dev r-cran-testthat r-cran-withr
  g++ make cmake pkg-config binutils unzip
  libexpat1-dev googletest libgtest-dev
  clang-14 libclang-rt-14-dev valgrind
  g++-mingw-w64-x86-64 g++-multilib devscripts
)
# Benchmarks run the engine beside other XML parsers; roxygen2 regenerates
# the manual pages.
BENCH_PKGS=(
  libbenchmark-dev libxml2-dev libpugixml-dev
  r-cran-xml2 r-cran-bench r-cran-roxygen2
)

case "${1:-all}" in
  all) wanted=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
  tests) wanted=("${TEST_PKGS[@]}") ;;
  bench) wanted=("${BENCH_PKGS[@]}") ;;
  *)
    echo "usage: $0 [all|tests|bench]" >&2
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

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  exit 0
fi

install_cmd=(apt-get install -y -q --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root:" >&2
  echo "  apt-get update && ${install_cmd[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o Acquire::Retries=3 -o DPkg::Lock::Timeout=300)
apt-get "${apt_opts[@]}" update -q </dev/null
apt-get "${apt_opts[@]}" install -y -q --no-install-recommends \
  "${missing[@]}" </dev/null
echo "install-deps: done"
