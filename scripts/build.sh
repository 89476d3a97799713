#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Configures and builds into a build directory: build/ by default, or
# build-san/ with FW_SANITIZE=address,undefined. A build with nothing to do
# prints nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
# Tests and benchmarks are on unless the arguments turn them off, also in
# a build directory that a demonstration configured without them.
cmake -S "$top" -B "$dir" -DFW_WERROR=ON -DCMAKE_TARGET_MESSAGES=OFF \
      -DBUILD_TESTING=ON -DFW_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
