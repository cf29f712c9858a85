#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Safe to run again.
# libsqlite3-dev: the record benchmark measures SQLite as a peer (benchmarks only, never the engine).
# sqlite3: the CSV import benchmark runs the SQLite shell beside dbtool (benchmarks only).
# libcsv-dev: dbtool reads and writes CSV files through libcsv.
# ccache: keeps rebuilds (and CI on the same machine) short.
# locales-all: tests run the number and date texts under C library locales with a decimal comma.
set -euo pipefail
PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  libbz2-dev libcrypto++-dev libicu-dev libcurl4-openssl-dev qt6-base-dev libcpp-httplib-dev
  fonts-dejavu-core libcli11-dev locales-all libsqlite3-dev libcsv-dev sqlite3 ccache"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
