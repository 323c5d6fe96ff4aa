#!/bin/sh
# build.sh BUILD_DIR [cmake options...]: configures with the options given
# (again whenever they are given, so that a folder never silently keeps an
# earlier build type) and builds.
set -eu
BUILD_DIR=$1
shift
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$(dirname "$0")/.." -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
fi
# TARGETS (space-separated) limits what is built.
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" ${TARGETS:+--target $TARGETS} -- -j"${JOBS:-$(nproc)}"
