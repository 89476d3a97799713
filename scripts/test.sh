#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on a plain
# build and once on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
"$top/scripts/setup.sh"

"$top/scripts/build.sh" "$top/build"
(cd "$top/build" && ctest --output-on-failure -j2)
"$top/tests/fleet/rollout_test.sh" "$top/build"

"$top/scripts/build.sh" "$top/build-san" -DFW_SANITIZE=address,undefined
(cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)
