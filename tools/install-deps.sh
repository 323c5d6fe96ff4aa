#!/bin/sh
# install-deps.sh [product|all]: installs the Debian packages the build
# needs: `product` what the executable, its bundle and the tools need
# (./tools/run.sh), `all` (the default) also what the tests, the sanitizer
# and fuzzing builds and the benchmarks need (./tools/test.sh, CI).
# Safe to run again: apt-get skips what is already there.
set -eu
what=${1:-all}
product="cmake ninja-build g++ pkg-config \
  libplist-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev nettle-dev libsystemd-dev \
  qt6-base-dev fonts-dejavu-core libunistring-dev"
# systemd: systemd-socket-activate and systemd-analyze for the tests of the
# shipped user units; gdb for the debugger-parent attack test.
tests="clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev python3 dbus-daemon xvfb x11-utils systemd gdb"
case "$what" in
  product) packages=$product ;;
  all) packages="$product $tests" ;;
  *)
    echo "usage: install-deps.sh [product|all]" >&2
    exit 2
    ;;
esac
# shellcheck disable=SC2086
exec "$(dirname "$0")/apt-install.sh" $packages
