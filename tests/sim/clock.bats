#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# Clocks, and what npusim passes on of the command it runs.
bats_require_minimum_version 1.5.0
load common

@test "the virtual clock answers sleeps at once and records each one" {
    init_host
    clear_events
    sim_sh 'sleep 2; sleep 0.25; sleep 0.000002; sleep 0'
    run events
    [ "$output" = "sleep 2s
sleep 250ms
sleep 2us
sleep 0ns" ]
    run "$NPUSIM" show --state "$STATE"
    [ "${lines[1]}" = "clock 2250002us" ]
}

@test "on the real clock sleeps are recorded and the firmware progresses in real time" {
    "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"
    printf 'card 0\ninstall-time 200ms\n' > "$BATS_TEST_TMPDIR/host"
    "$NPUSIM" init --state "$STATE" --host "$BATS_TEST_TMPDIR/host"
    clear_events
    run "$NPUSIM" run --state "$STATE" --clock real -- bash -c '
        "$CLIENT" dma-to /dev/npu0ch0 0x801f00000 0x100000 '"$BATS_TEST_TMPDIR/img"' >/dev/null
        "$CLIENT" admin /dev/npu0_mgmt 103 0x100000; sleep 0.3; "$CLIENT" admin /dev/npu0_mgmt 104'
    [ "$output" = "ok 0 0 0
ok 0 0 0" ]
    run bash -c "$NPUSIM events --state $STATE | grep sleep"
    [ "$output" = "sleep 300ms" ]
}

@test "npusim ends with the status of its command" {
    init_host
    while read -r want cmd; do
        run -"$want" "$NPUSIM" run --state "$STATE" -- bash -c "$cmd"
        [ "$status" -eq "$want" ] || { echo "$cmd: $status, want $want"; return 1; }
    done <<'CASES'
0 true
3 exit 3
143 kill -TERM $$
137 kill -KILL $$
127 exec /no/such/program
CASES
    run -127 "$NPUSIM" run --state "$STATE" -- no-such-program-anywhere
    [ "$status" -eq 127 ]
    [ "$output" = "npusim: no-such-program-anywhere: No such file or directory" ]
}

@test "setup failures and a user without root end with 125 and a message" {
    printf 'card 0\nfault melt\n' > "$BATS_TEST_TMPDIR/bad.host"
    run "$NPUSIM" run --state "$STATE" --host "$BATS_TEST_TMPDIR/bad.host" -- true
    [ "$status" -eq 125 ]
    [ "$output" = "npusim: $BATS_TEST_TMPDIR/bad.host: line 2: unknown fault 'melt'" ]
    run setpriv --reuid=65534 --regid=65534 --clear-groups "$NPUSIM" run --state "$STATE" -- true
    [ "$status" -eq 125 ]
    [ "$output" = "npusim: run needs root (it makes a mount namespace and plays the driver through a seccomp listener): run it as root, e.g. sudo npusim run ... or su -c 'npusim run ...'" ]
}
