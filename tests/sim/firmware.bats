#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# The firmware model: management commands, installs on the host clock,
# resets, migration, recovery and its logs.
load common

stage() {  # stage IMAGE on card 0
    echo "\"\$CLIENT\" dma-to /dev/npu0ch0 0x801f00000 0x100000 $1 >/dev/null"
}
poll() {  # poll N times a second apart with words...
    local n=$1
    shift
    echo "for i in \$(seq $n); do sleep 1; \"\$CLIENT\" admin /dev/npu0_mgmt $*; done"
}

@test "a whole update installs on the clock and runs after the next reset" {
    "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"
    init_host
    run sim_sh "$(stage "$BATS_TEST_TMPDIR/img")
                \"\$CLIENT\" admin /dev/npu0_mgmt 103 0x100000
                $(poll 3 104)
                cat /sys/class/npu_mgmt/npu0_mgmt/fw_version"
    [ "$output" = "ok 0 0 0
ok 1 33 0
ok 1 66 0
ok 0 0 0
1.0.0" ]
    clear_events
    hot_reset 0
    run sim cat /sys/class/npu_mgmt/npu0_mgmt/fw_version /sys/class/npu_mgmt/npu1_mgmt/fw_version
    [ "$output" = "2.0.0
1.0.0" ]
    run bash -c "$NPUSIM events --state $STATE | grep '^fw'"
    [ "$output" = "fw npu0 boot 2.0.0" ]
}

@test "commands without what they need are refused" {
    "$NPUSIM" image --invalid --version 2.0.0 "$BATS_TEST_TMPDIR/bad"
    init_host
    run sim_sh "$(stage "$BATS_TEST_TMPDIR/bad")
        for words in '103 0x100000' '113 0x100000' '119' '114' '115' '120' '104' '999'; do
            \"\$CLIENT\" admin /dev/npu0_mgmt \$words
        done"
    [ "$output" = "ok 1 0 0
ok 1 0 0
ok 1 0 0
ok 1 0 0
ok 0 0 0
ok 0 0 0
ok 0 0 0
ok 1 0 0" ]
}

@test "an appfw update runs on trial until migrated, and falls back without migration" {
    "$NPUSIM" image --version 3.0.0 "$BATS_TEST_TMPDIR/img"
    init_host
    sim_sh "$(stage "$BATS_TEST_TMPDIR/img"); \"\$CLIENT\" admin /dev/npu0_mgmt 113 0x100000; $(poll 3 104)" >/dev/null
    cp -a "$STATE" "$BATS_TEST_TMPDIR/installed"
    hot_reset 0
    run sim_sh "cat /sys/class/npu_mgmt/npu0_mgmt/fw_version
                \"\$CLIENT\" admin /dev/npu0_mgmt 114
                $(poll 2 115)"
    [ "$output" = "3.0.0
ok 0 0 0
ok 1 0 0
ok 255 0 0" ]
    hot_reset 0
    run sim cat /sys/class/npu_mgmt/npu0_mgmt/fw_version
    [ "$output" = "3.0.0" ]

    # The same card again, this time with a migration that never completes.
    STATE=$BATS_TEST_TMPDIR/installed
    "$NPUSIM" set --state "$STATE" 0 fault migrate-never
    hot_reset 0
    run sim_sh "\"\$CLIENT\" admin /dev/npu0_mgmt 114; $(poll 3 115)"
    [ "$output" = "ok 0 0 0
ok 1 0 0
ok 1 0 0
ok 1 0 0" ]
    clear_events
    hot_reset 0
    run sim cat /sys/class/npu_mgmt/npu0_mgmt/fw_version
    [ "$output" = "1.0.0" ]
    run bash -c "$NPUSIM events --state $STATE | grep '^fw'"
    [ "$output" = "fw npu0 job-aborted migration 3.0.0
fw npu0 rollback 1.0.0
fw npu0 boot 1.0.0" ]
}

@test "a recovery install reports 119 once done" {
    "$NPUSIM" image --version 9.9.9-rescue "$BATS_TEST_TMPDIR/img"
    init_host
    run sim_sh "$(stage "$BATS_TEST_TMPDIR/img"); \"\$CLIENT\" admin /dev/npu0_mgmt 119; $(poll 3 120)"
    [ "$output" = "ok 0 0 0
ok 0 0 0
ok 0 0 0
ok 119 0 0" ]
    run "$NPUSIM" show --state "$STATE"
    [[ "$output" == *"card 0 "*" recovery=9.9.9-rescue "* ]]
}

@test "management faults fail a request after N calls, refuse, or never finish" {
    "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"
    init_host faults-mgmt.host
    run sim_sh "$(stage "$BATS_TEST_TMPDIR/img")
                \"\$CLIENT\" admin /dev/npu0_mgmt 103 0x100000
                $(poll 4 104)
                \"\$CLIENT\" admin /dev/npu1_mgmt 113 0x100000"
    [ "$output" = "ok 0 0 0
ok 1 0 0
ok 1 0 0
ok 1 0 0
EIO
ok 7 0 0" ]
    run bash -c "$NPUSIM events --state $STATE | grep -c 'FW_VERSION.*=> EIO'"
    [ "$output" = "1" ]
}

@test "the firmware logs its history in the debug ring and the flash log" {
    cd "$BATS_TEST_TMPDIR"
    "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"
    init_host
    sim_sh "$(stage "$BATS_TEST_TMPDIR/img"); \"\$CLIENT\" admin /dev/npu0_mgmt 103 0x100000; $(poll 3 104)" >/dev/null
    hot_reset 0
    sim_sh '"$CLIENT" dma-from /dev/npu0ch1 0x801e00000 0x100000 debug
            "$CLIENT" dma-from /dev/npu0ch1 0x801de0000 0x20000 flash' >/dev/null
    run bash -c "tr -d '\0' < debug | sed -n '/EOL/q;p' | cut -c16-"
    [ "$output" = "boot: firmware 1.0.0
install: whole 2.0.0 started
cmd 103 FW_UPDATE_WHOLE: status 0
cmd 104 FW_VERSION: status 1
cmd 104 FW_VERSION: status 1
install: whole 2.0.0 done, active after reset
cmd 104 FW_VERSION: status 0
reset
boot: firmware 2.0.0" ]
    run bash -c "tr -d '\377' < flash | cut -c16-"
    [ "$output" = "boot: firmware 1.0.0
install: whole 2.0.0 started
install: whole 2.0.0 done, active after reset
boot: firmware 2.0.0" ]
}

@test "card-memory fixtures are loaded exactly, the rest of their area unwritten" {
    cd "$BATS_TEST_TMPDIR"
    printf 'newer\nEOL\0\0\0\0older\n' > ring
    printf 'first half\n' > flash
    printf '\x0b\x00\xde\x01\x08\x00\x00\x00' > cursor
    printf 'card 0\nmemory debug ring\nmemory flash flash\nmemory cursor cursor\n' > fixture.host
    "$NPUSIM" init --state "$STATE" --host "$BATS_TEST_TMPDIR/fixture.host"
    sim_sh '"$CLIENT" dma-from /dev/npu0ch1 0x801e00000 0x100000 ring.out
            "$CLIENT" dma-from /dev/npu0ch1 0x801de0000 0x20000 flash.out
            "$CLIENT" dma-from /dev/npu0ch1 0x801dd0000 0x10000 cursor.out' >/dev/null
    { cat ring; head -c $((0x100000 - $(stat -c %s ring))) /dev/zero; } | cmp - ring.out
    { cat flash; head -c $((0x20000 - 11)) /dev/zero | tr '\0' '\377'; } | cmp - flash.out
    { cat cursor; head -c $((0x10000 - 8)) /dev/zero | tr '\0' '\377'; } | cmp - cursor.out
}
