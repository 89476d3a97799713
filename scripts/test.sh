#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds, and runs every test: once on a plain
# build and once on a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# on the plain build also the static analysers and valgrind, then the fuzzers,
# the Debian packages built and installed on a clean Debian root, and the
# programs on a real kernel in QEMU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
"$top/scripts/setup.sh"

"$top/scripts/build.sh" "$top/build"

# Almost every suite runs on a simulated host: where none can start, the
# simulator's one line says why, instead of every suite failing.
probe=$(mktemp -d /tmp/velmora-test.XXXXXX)
if ! why=$("$top/build/sim/npusim" run --state "$probe/host" -- true 2>&1); then
  rm -rf "$probe"
  echo "$why" >&2
  exit 1
fi
rm -rf "$probe"

(cd "$top/build" && ctest --output-on-failure -j2)
"$top/scripts/analyse.sh" "$top/build"
"$top/scripts/valgrind.sh" "$top/build"
"$top/scripts/fuzz.sh"

bats "$top/tests/package/deb.bats"
"$top/tests/fleet/rollout_test.sh" "$top/build"
# The programs on Debian's own kernel in QEMU (TCG), about two minutes.
"$top/tests/kernel/run.sh" "$top/build"

"$top/scripts/build.sh" "$top/build-san" -DFW_SANITIZE=address,undefined
(cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)
