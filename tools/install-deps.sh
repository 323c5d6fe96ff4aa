#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -eu
PACKAGES="cmake ninja-build g++ clang libclang-rt-dev pkg-config \
  libplist-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev nettle-dev \
  libgtest-dev libgmock-dev libbenchmark-dev python3"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
