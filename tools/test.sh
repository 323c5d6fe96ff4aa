#!/bin/sh
# Builds everything (RelWithDebInfo, in build: its own folder, apart from
# run.sh's Release build) and runs the test suite.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
"$ROOT/tools/install-deps.sh" all
"$ROOT/tools/install-peers.sh" all
"$ROOT/tools/build.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOMPANION_TESTS=ON
cd "$BUILD"
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600
