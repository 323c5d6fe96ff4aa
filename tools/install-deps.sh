#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -eu
exec "$(dirname "$0")/apt-install.sh" cmake ninja-build g++ clang libclang-rt-dev pkg-config \
  libplist-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev nettle-dev libsystemd-dev \
  libgtest-dev libgmock-dev libbenchmark-dev python3 dbus-daemon \
  qt6-base-dev fonts-dejavu-core libunistring-dev xvfb x11-utils
