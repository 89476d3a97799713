# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the end-to-end suites, on top of ../common.bash. NPUSIM,
# UPDATER and LOGGER come from CTest. Each test gets its own simulated host
# and works in its own directory, where the programs write their files.
#
# With E2E_UPDATE_GOLDEN=1, `expect` writes what it saw into golden/ instead
# of comparing; read every such file against the programs' documented
# output before committing it.

# The goldens hold the tools' own messages and the order in which ls lists
# nodes, both of which follow the locale.
export LC_ALL=C

# The programs are run by name, as an administrator would, so that the
# option parser's complaints name them the same way in every build.
PATH=$(dirname "$UPDATER"):$(dirname "$LOGGER"):$PATH

. "$BATS_TEST_DIRNAME/../common.bash"

# The schema of the programs' JSON documents, and what checks one against it.
SCHEMA=$BATS_TEST_DIRNAME/../../doc/velmora_fw.schema.json
JSON_CHECK=$BATS_TEST_DIRNAME/json_check.py

setup() {
    sim_setup
    WORK=$BATS_TEST_TMPDIR/work
    GOLDEN=$BATS_TEST_DIRNAME/golden
    mkdir -p "$WORK"
    cd "$WORK"
}

# host [DESCRIPTION]: a fresh simulated host, default or from data/.
host() { init_host "$@" >/dev/null; }
# setcard DEVNUM LINE...: changes one card of the host (a fault, a duration).
setcard() { "$NPUSIM" set --state "$STATE" "$@" >/dev/null; }
updater() { sim velmora_fw_updater "$@"; }
logger() { sim velmora_fw_logger "$@"; }
image() { "$NPUSIM" image --version "$1" "${2:-fw.bin}"; }

# What differs between builds and source edits, or from second to second:
# the banner's revision, the source line in error brackets, the date and
# time in log file names.
normalise() {
    sed -E -e 's/: built @ [0-9a-f]+, v/: built @ REV, v/' \
           -e 's/(\(E\) \[[A-Za-z_]+):[0-9]+\]/\1:LINE]/g' \
           -e 's/_npu([0-9]+)-[0-9]{8}_[0-9]{6}\.log/_npu\1-DATE_TIME.log/g'
}

# What tools add on standard error about the machine rather than about the
# card, such as sudo on a host whose name does not resolve: not the
# programs' output, and no test may depend on it.
drop_machine_notes() {
    sed -E -e '/^sudo: unable to resolve host /d' \
           -e '/^sudo: setrlimit\(RLIMIT_CORE\): /d'
}

# expect NAME STATUS [--events] -- CMD [ARGS...]
# Runs CMD in the simulated host. Its standard output, normalised, must be
# golden/NAME.out; its standard error golden/NAME.err when that file exists
# (otherwise it is not checked); with --events, the host's event log of the
# run must be golden/NAME.events. The exit status must be STATUS.
expect() {
    local name=$1 status=$2 with_events=
    shift 2
    [ "$1" = --events ] && { with_events=1; shift; }
    [ "$1" = -- ] && shift
    local out=$BATS_TEST_TMPDIR/$name
    clear_events
    local rc=0
    sim "$@" >"$out.out.raw" 2>"$out.err.raw" || rc=$?
    drop_machine_notes <"$out.err.raw" | normalise >"$out.err"
    events >"$out.events"

    if [ -n "${E2E_UPDATE_GOLDEN:-}" ]; then
        if [ -s "$out.err" ] || [ -f "$GOLDEN/$name.err" ]; then cp "$out.err" "$GOLDEN/$name.err"; fi
        [ -z "$with_events" ] || cp "$out.events" "$GOLDEN/$name.events"
    fi
    local failed=0
    same_as_golden "$name" "$out.out.raw" || failed=1
    if [ -f "$GOLDEN/$name.err" ]; then diff -u "$GOLDEN/$name.err" "$out.err" || failed=1; fi
    if [ -n "$with_events" ]; then diff -u "$GOLDEN/$name.events" "$out.events" || failed=1; fi
    if [ "$rc" != "$status" ]; then
        echo "exit status $rc, expected $status"
        failed=1
    fi
    return $failed
}

# same_as_golden NAME FILE: FILE, the output of a run started by a test,
# normalised, must be golden/NAME.out (with E2E_UPDATE_GOLDEN=1, becomes it).
same_as_golden() {
    if [ -n "${E2E_UPDATE_GOLDEN:-}" ]; then normalise <"$2" >"$GOLDEN/$1.out"; fi
    normalise <"$2" | diff -u "$GOLDEN/$1.out" -
}
