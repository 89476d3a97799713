#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds, and runs every test: once on a plain
# build and once on a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# on the plain build also the format check, the static analysers and
# valgrind, then the fuzzers, and the Debian packages (built once) installed
# on a clean Debian root and rolled out by the Ansible role, and the programs
# on Debian's own kernel in QEMU.
#
# Each stage is one line below: `stage NAME COMMAND...` runs it and says how
# long it took. A failing test stage does not stop the run, so that one run
# shows every failure; a failing set-up, build or simulator probe does, as
# nothing after it could pass. The last two lines sum up every stage.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"

passed=0 failed=0 results=() started=$SECONDS
duration() { local s=$1; if [ "$s" -ge 60 ]; then echo "$((s / 60))m$((s % 60))s"; else echo "${s}s"; fi; }
stage() {
    local name=$1 start=$SECONDS rc=0
    shift
    printf '\n=== %s: %s (%s)\n' "$name" "$*" "$(date -u +%H:%M:%S)"
    "$@" || rc=$?
    local took
    took=$(duration $((SECONDS - start)))
    if [ $rc -eq 0 ]; then
        passed=$((passed + 1))
        results+=("$name $took")
        printf '=== %s: passed in %s\n' "$name" "$took"
    else
        failed=$((failed + 1))
        results+=("$name $took FAILED")
        printf '=== %s: FAILED (status %d) in %s\n' "$name" $rc "$took"
    fi
    return $rc
}
finish() {
    local IFS=,
    printf '\ntest: %s; total %s\n' "${results[*]}" "$(duration $((SECONDS - started)))" | sed 's/,/, /g'
    echo "test: $passed passed, $failed failed"
    [ $failed -eq 0 ]
    exit
}

# Almost every suite runs on a simulated host: where none can start, the
# simulator's one line says why, instead of every suite failing.
probe_simulator() {
    local probe why rc=0
    probe=$(mktemp -d /tmp/velmora-test.XXXXXX)
    why=$("$top/build/sim/npusim" run --state "$probe/host" -- true 2>&1) || { rc=$?; echo "$why" >&2; }
    rm -rf "$probe"
    return $rc
}
# The packages, built once for the two suites that install them.
build_packages() { rm -rf "$1" && "$top/scripts/package.sh" "$1"; }
export PACKAGES=$top/build/packages
ctest_in() { (cd "$1" && shift && "$@" ctest --output-on-failure -j2); }

echo "test: $(git -C "$top" describe --always --dirty 2>/dev/null || echo 'no git checkout') on" \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
stage setup "$top/scripts/setup.sh" || finish
stage build "$top/scripts/build.sh" "$top/build" || finish
stage simulator probe_simulator || finish
stage format "$top/scripts/format.sh" --check
stage ctest ctest_in "$top/build"
stage analyse "$top/scripts/analyse.sh" "$top/build"
stage valgrind "$top/scripts/valgrind.sh" "$top/build"
stage fuzz "$top/scripts/fuzz.sh"
stage packages build_packages "$PACKAGES"
stage deb bats "$top/tests/package/deb.bats"
stage fleet "$top/tests/fleet/rollout_test.sh" "$top/build"
stage kernel "$top/tests/kernel/run.sh" "$top/build"
stage build-san "$top/scripts/build.sh" "$top/build-san" -DFW_SANITIZE=address,undefined || finish
stage ctest-san ctest_in "$top/build-san" env ASAN_OPTIONS=detect_leaks=1
finish
