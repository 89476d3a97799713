#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater: the install sequences, checked in the simulator's
# event log.

load common

# faults DEVNUM "LINE; LINE...": several host lines for one card.
faults() {
    local devnum=$1 line
    IFS=';' read -ra lines <<<"$2"
    for line in "${lines[@]}"; do
        # shellcheck disable=SC2086
        [ -z "${line// }" ] || setcard "$devnum" $line
    done
}

# polls OPNAME: prints how many OPNAME polls the run sent. Fails unless each
# came right after a sleep of 1 s, and each after the first sent words 7 to
# 9 as the previous answer left them.
polls() {
    events | awk -v op="$1" '
        /^fw / { next }
        index($0, " NPU_ADMIN_CMD " op " words=") {
            if (prev != "sleep 1s") { print "no 1 s sleep before: " $0; bad = 1; exit }
            split($0, part, /words=| => /)
            split(part[2], w, ",")
            if (n && w[8] "," w[9] "," w[10] != answer) { print "not the last answer: " $0; bad = 1; exit }
            n++
        }
        / answer=/ { answer = substr($0, index($0, " answer=") + 8) }
        { prev = $0 }
        END { if (bad) exit 1; print n + 0 }'
}

# How many hot resets pulsed the bridge.
resets() { events | grep -c '^pci sbr-release' || true; }

@test "whole update: transfer, verify, install, poll, reset; the card runs the new version" {
    host
    image 2.0.0
    expect update_whole 0 --events -- velmora_fw_updater -d 0 -f fw.bin
    run updater -l
    [[ "$output" == *"   0       /dev/npu0      2.0.0"* ]]
}

@test "appfw update: install, reset, a second later the migration, a second reset" {
    host
    image 2.0.0
    expect update_appfw 0 --events -- velmora_fw_updater -d 0 -f fw.bin -a 1
    # The card keeps the new version after the second reset.
    run updater -l
    [[ "$output" == *"   0       /dev/npu0      2.0.0"* ]]
}

@test "dry runs, whole, appfw and recovery: the image is staged, nothing else reaches the card" {
    image 2.0.0
    local cases=(
        "update_dry_run          "
        "update_dry_run_appfw    -a 1"
        "update_dry_run_recovery -c"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        expect "$1" 0 --events -- velmora_fw_updater -d 0 -f fw.bin --dry-run "${@:2}"
        # No management command, no PCI change, and so nothing the
        # firmware did.
        [ -z "$(events | grep -E 'NPU_ADMIN_CMD|^pci |^fw ')" ]
        "$NPUSIM" show --state "$STATE" | grep -q ' present fw=1.0.0 staged=2.0.0 pending=- job=- trial-of=- recovery=- '
    done
}

@test "recovery install, with and without -a: no close, no reset" {
    image 2.0.0
    for args in "-c" "-c -a 3" "--recovery --appfw=1"; do
        host
        # shellcheck disable=SC2086
        expect update_recovery 0 --events -- velmora_fw_updater -d 0 -f fw.bin $args
    done
}

@test "a DMA failure or a corrupted read-back: 255 in an update, 1 in a recovery" {
    image 2.0.0
    local cases=(
        "dma-to-device    update_dma_to_device 255 -f fw.bin"
        "dma-from-device  update_dma_from_device 255 -f fw.bin"
        "corrupt-readback update_corrupted 255 -f fw.bin"
        "dma-to-device    update_recovery_dma_to_device 1 -c -f fw.bin"
        "dma-from-device  update_recovery_dma_from_device 1 -c -f fw.bin"
        "corrupt-readback update_recovery_corrupted 1 -c -f fw.bin"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        setcard 0 fault "$1"
        expect "$2" "$3" -- velmora_fw_updater -d 0 "${@:4}"
        # Nothing reached the firmware.
        [ -z "$(events | grep -E 'NPU_ADMIN_CMD|^pci ')" ]
    done
}

@test "update command or its polling fails: 255, the card neither closed nor reset" {
    image 2.0.0
    # golden, FW_VERSION polls sent, host lines
    local cases=(
        "update_refused        0  fault mgmt-status FW_UPDATE_WHOLE 1"
        "update_request_failed 0  fault mgmt-fail FW_UPDATE_WHOLE"
        "update_poll_failed    4  fault mgmt-fail FW_VERSION after 3; install-time never"
        "update_timeout        29 fault install-never"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        faults 0 "${*:3}"
        expect "$1" 255 -- velmora_fw_updater -d 0 -f fw.bin
        [ "$(polls FW_VERSION)" = "$2" ]
        # No close-and-reset: the busy test before a reset would show.
        [ "$(events | grep -c '^open-excl /dev/npu0 ')" = 1 ]
        [ "$(events | grep -c '^pci ')" = 0 ]
    done
}

@test "the migration fails: close and second reset still run, then 255" {
    image 2.0.0
    # golden, FW_UPDATE_STATUS polls sent, host line
    local cases=(
        "update_migration_refused     0  fault mgmt-status FW_UPDATE_SUCCESS_COPY 1"
        "update_migration_poll_failed 2  fault mgmt-fail FW_UPDATE_STATUS after 1"
        "update_migration_timeout     29 fault migrate-never"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        setcard 0 "${@:3}"
        expect "$1" 255 -- velmora_fw_updater -d 0 -f fw.bin -a 1
        [ "$(polls FW_UPDATE_STATUS)" = "$2" ]
        [ "$(resets)" = 2 ]
    done
}

@test "the card does not come back from the first reset: the error names it, no migration, 255" {
    host
    image 2.0.0
    setcard 0 fault no-rescan
    expect update_card_not_back 255 -- velmora_fw_updater -d 0 -f fw.bin -a 1
    # After the rescan the updater only waited for the card, fifty times
    # 100 ms, and sent it nothing.
    [ "$(events | sed '1,/^pci rescan/d' | sort | uniq -c | sed 's/^ *//')" = "50 sleep 100ms" ]
}

@test "the first reset of an appfw update fails: no migration, 255" {
    host
    image 2.0.0
    setcard 0 bridge none
    expect update_reset_failed 255 --events -- velmora_fw_updater -d 0 -f fw.bin -a 1
    # No migration was asked for: the new appfw is still pending and the
    # card runs the old firmware.
    "$NPUSIM" show --state "$STATE" | grep -q ' fw=1.0.0 staged=2.0.0 pending=partial:2.0.0 job=- trial-of=- '
}

@test "the recovery install fails: status 1, no close, no reset" {
    image 2.0.0
    # golden, FW_RECOVERY_STATUS polls sent, host line
    local cases=(
        "update_recovery_refused        0  fault mgmt-status FW_RECOVERY_DOWNLOAD 1"
        "update_recovery_request_failed 0  fault mgmt-fail FW_RECOVERY_DOWNLOAD"
        "update_recovery_poll_failed    3  fault mgmt-fail FW_RECOVERY_STATUS after 2"
        "update_recovery_timeout        29 fault recovery-never"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        setcard 0 "${@:3}"
        expect "$1" 1 -- velmora_fw_updater -c -d 0 -f fw.bin
        [ "$(polls FW_RECOVERY_STATUS)" = "$2" ]
        [ "$(events | grep -c '^open-excl /dev/npu0 ')" = 1 ]
        [ "$(events | grep -c '^pci ')" = 0 ]
    done
}

@test "a card that cannot be opened: 255, and the message names the node" {
    host
    image 2.0.0
    setcard 0 missing npu0ch0
    expect update_open_failed 255 -- velmora_fw_updater -d 0 -f fw.bin
    host
    setcard 0 missing npu0ch1
    expect update_open_failed_ch1 255 -- velmora_fw_updater -d 0 -f fw.bin
    [ -z "$(events | grep -v '^open-excl ')" ]
}

@test "a card in use is refused before it is opened: status 1" {
    host
    image 2.0.0
    setcard 0 fault busy npu0ch1
    expect update_busy 1 --events -- velmora_fw_updater -d 0 -f fw.bin
}

@test "a second updater on a card in use is refused while the first completes" {
    host
    image 2.0.0
    setcard 0 install-time 500ms
    # Real time: the first holds the card from its transfer until the
    # install is done, a second later; the second starts once the first
    # has verified its transfer.
    clear_events
    "$NPUSIM" run --state "$STATE" --clock real -- bash -c '
        velmora_fw_updater -d 0 -f fw.bin >first.out & first=$!
        for i in $(seq 100); do grep -q Okay first.out && break; sleep 0.02; done
        velmora_fw_updater -d 0 -f fw.bin >second.out; echo $? >second.status
        wait $first; echo $? >first.status'
    [ "$(cat first.status second.status)" = "$(printf '0\n1')" ]
    same_as_golden update_locked second.out
    normalise <first.out | diff -u <(sed 's/^\.\.\.$/./' "$GOLDEN/update_whole.out") -
    # The second one met the first one's lock before its busy test: the
    # only exclusive opens are the first one's, before its transfer and
    # before its reset.
    [ "$(events | grep -c '^open-excl /dev/npu0 ')" = 2 ]
}
