#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
bats_require_minimum_version 1.5.0
# Tab completion of the three programs, driven as bash drives it, on a
# simulated host whose cards the completion must find. NPUSIM, UPDATER and
# LOGGER come from CTest; the programs are on PATH as once installed.
PATH=$(dirname "$UPDATER"):$(dirname "$LOGGER"):$PATH

setup() {
    STATE=$BATS_TEST_TMPDIR/state
    WORK=$BATS_TEST_TMPDIR/work
    mkdir -p "$WORK/fwdir"
    touch "$WORK/fw.bin" "$WORK/other"
    cd "$WORK"
    "$NPUSIM" init --state "$STATE" --host "$BATS_TEST_DIRNAME/data/completion.host" >/dev/null
    top=$BATS_TEST_DIRNAME/../..
    export COMPLETIONS="$top/contrib/completion/velmora_fw_tools.bash $top/contrib/completion/npusim.bash"
}

# check: lines of "COMMAND LINE|CANDIDATES" on standard input; each line is
# completed on the simulated host and must offer exactly those candidates.
check() {
    local -a cmdlines=() expected=()
    local line want
    while IFS='|' read -r line want; do
        cmdlines+=("$line")
        expected+=("$want")
    done
    run --separate-stderr "$NPUSIM" run --state "$STATE" -- bash "$BATS_TEST_DIRNAME/complete.bash" "${cmdlines[@]}"
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    local i failed=0
    mapfile -t got <<<"$output"
    for i in "${!cmdlines[@]}"; do
        if [ "${got[$i]-}" != "${expected[$i]}" ]; then
            echo "'${cmdlines[$i]}': offered '${got[$i]-}', expected '${expected[$i]}'"
            failed=1
        fi
    done
    [ "${#got[@]}" -eq "${#cmdlines[@]}" ] || { echo "$output"; failed=1; }
    return $failed
}

@test "the programs' options complete from what the cards present are" {
    check <<'EOF2'
velmora_fw_updater -d |0 12 13 7
velmora_fw_updater -d 1|12 13
velmora_fw_updater --device=1|12 13
velmora_fw_updater --dev 1|12 13
velmora_fw_logger -d |0 12 13 7
velmora_fw_logger --device 7|7
velmora_fw_updater -b |0c:00.0
velmora_fw_updater -b 0c:|00.0
velmora_fw_logger --bdf=0|0c:00.0
velmora_fw_updater -a |0 1
velmora_fw_updater --appf=|0 1
velmora_fw_updater -d 0 -f fw|fw.bin fwdir
velmora_fw_logger --suffix |
velmora_fw_updater --dr|--dry-run
velmora_fw_updater --re|--recovery --reset
velmora_fw_logger --d|--device= --dump
velmora_fw_logger -|--bdf= --device= --dump --help --json --list --suffix= -b -d -h -l
velmora_fw_updater --h|--help --history
velmora_fw_updater -|--appfw= --bdf= --device= --dry-run --file= --help --history --json --list --metrics --recovery --reset --verbose -a -b -c -d -f -h -l -r
velmora_fw_updater --js|--json
velmora_fw_updater --m|--metrics
EOF2
}

@test "npusim completes its commands, their options and the command it runs" {
    check <<'EOF2'
npusim |events image init run serve set shell show
npusim serve --|--state=
npusim ev|events
npusim events --|--clear --state=
npusim run --clock |real virtual
npusim run --state=s --clock=r|real
npusim run --state s -- velmora_fw_updater -d |0 12 13 7
npusim run -- velmora_fw_l|velmora_fw_logger
npusim set 0 |address bridge bridge-control fault install-time memory migrate-time missing node recovery-time version
npusim set --state s 0 fault no-|no-access no-rescan
npusim image --version 2.0 fw|fw.bin fwdir
EOF2
}
