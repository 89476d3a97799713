#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater -r: the busy test and the PCI hot reset, the checks
# before anything is changed, and what a dry run and --verbose show.

load common
load updater_fakes

# The run changed nothing in the PCI tree.
no_pci_change() { [ -z "$(events | grep '^pci ')" ]; }

# A sudo that refuses every command naming $FAIL_ON and runs the others.
failing_sudo() {
    mkdir -p bin
    cat >bin/sudo <<EOF
#!/bin/sh
case "\$*" in *"\$FAIL_ON"*) exit 1 ;; esac
exec $(command -v sudo) "\$@"
EOF
    chmod +x bin/sudo
}

@test "reset: remove, pulse the bridge's reset bit from its value, rescan; --verbose echoes each command" {
    host
    expect updater_reset 0 --events -- velmora_fw_updater -r -d 0
    expect updater_reset_verbose 0 --events -- velmora_fw_updater -r -d 0 --verbose
    # A bridge that reads 0000 gets 0x0040, then 0x0000 back.
    setcard 1 bridge-control 0x0000
    expect updater_reset_control_0000 0 --events -- velmora_fw_updater -r -d 1
    # A bridge found holding its bus in reset (0050) is released all the
    # same: 0x0050, then 0x0010, and the card comes back.
    setcard 1 bridge-control 0x0050
    expect updater_reset_control_0050 0 --events -- velmora_fw_updater -r -d 1
}

@test "which card: -d; -b without -d; neither, or an unusable number: usage and 1" {
    host
    # -d names the card; -b is then not looked up.
    expect updater_reset 0 --events -- velmora_fw_updater -r -d 0 -b 02:00.0
    expect updater_reset_bdf 0 -- velmora_fw_updater -r -b 02:00.0
    [ "$(events | grep '^pci remove')" = "pci remove 0000:02:00.0 npu1" ]
    for args in "" "-d -1" "-d 00" "-d abc"; do
        # shellcheck disable=SC2086
        expect updater_reset_no_device 1 -- velmora_fw_updater -r $args
        [ -z "$(events)" ]
    done
    expect updater_reset_bdf_unknown 1 -- velmora_fw_updater -r -b 05:00.0
    [ -z "$(events)" ]
}

@test "a busy card is not reset: status 1" {
    host
    setcard 0 fault busy npu0_mgmt
    expect updater_reset_busy 1 --events -- velmora_fw_updater -r -d 0
}

@test "only the card's own nodes count: card 12 in use does not stop a reset of card 1" {
    host updater_cards_1x.host
    expect updater_reset_card1 0 --events -- velmora_fw_updater -r -d 1
    # Not one node of cards 10 to 19 was opened exclusively.
    [ -z "$(events | grep -E '^open-excl /dev/npu1[0-9]')" ]
    # Card 12 itself is busy.
    run updater -r -d 12
    [ "$status" = 1 ]
    [[ "$output" == *"can not use device"* ]]
}

@test "a card none of whose nodes is listed is not known to be idle: refused as busy, status 1" {
    host updater_no_nodes.host
    image 2.0.0
    # card, how it lost its nodes
    local cases=("7 npu07" "1 lost" "9 absent") c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        expect "update_no_node_$2" 1 -- velmora_fw_updater -d "$1" -f fw.bin
    done
    expect updater_reset_no_node 1 -- velmora_fw_updater -r -d 7
    [ -z "$(events)" ]
}

@test "a card that does not come back from the rescan: the error names it, status 1" {
    host
    setcard 0 fault no-rescan
    expect updater_reset_not_back 1 -- velmora_fw_updater -r -d 0
    # Bus released and rescanned, then fifty waits of 100 ms for the card.
    [ "$(events | grep -E '^pci (sbr-release|rescan)')" = "$(printf '%s\n' \
        'pci sbr-release 0000:00:01.0 reset=npu0' 'pci rescan 0000:00:01.0 found=none')" ]
    [ "$(events | sed '1,/^pci rescan/d' | sort | uniq -c | sed 's/^ *//')" = "50 sleep 100ms" ]
    # The reset itself is over: nothing is left for a next run to finish.
    [ ! -e "$STATE/$JOURNAL_DIR/npu0.reset" ]
}

@test "no bridge above the card, or no busname: an error before any change, status 1" {
    host
    setcard 0 bridge none
    expect updater_reset_no_bridge 1 -- velmora_fw_updater -r -d 0
    no_pci_change
    setcard 1 missing busname
    expect updater_reset_no_busname 1 -- velmora_fw_updater -r -d 1
    no_pci_change
}

@test "BRIDGE_CONTROL that cannot be read as one to four hex digits: an error before any change" {
    host
    mkdir bin
    # A setpci that answers the query with $ANSWER, or with nothing at all.
    printf '#!/bin/sh\n[ -z "$ANSWER" ] || echo "$ANSWER"\n' >bin/setpci
    chmod +x bin/setpci
    local cases=("none:" "five_digits:10010" "prefixed:0x10" "two_words:00 10") c
    for c in "${cases[@]}"; do
        expect "updater_reset_control_${c%%:*}" 1 -- \
            env PATH="$PWD/bin:$PATH" ANSWER="${c#*:}" velmora_fw_updater -r -d 0
        no_pci_change
    done
}

@test "a bridge with another device below it: the reset, and an update, refused before any change, status 1" {
    host updater_shared_bridge.host
    image 2.0.0
    expect updater_reset_shared_bridge 1 --events -- velmora_fw_updater -r -d 2
    # Nothing is sent to the card but the busy test's opens: no image, no
    # install that no reset could follow.
    expect update_shared_bridge 1 --events -- velmora_fw_updater -d 2 -f fw.bin
    # The card itself does not count, also in a dry run; the other function does.
    expect updater_reset_shared_bridge_dry 1 -- velmora_fw_updater -r -d 2 --dry-run
    no_pci_change
    run updater -r -d 0 --dry-run
    [ "$status" = 0 ]
}

@test "a changing command that fails: the reset says which, and never leaves the bit set" {
    host
    failing_sudo
    # The removal fails: the bridge is not touched.
    expect updater_reset_remove_failed 1 --events -- env PATH="$PWD/bin:$PATH" FAIL_ON=/remove \
        velmora_fw_updater -r -d 0
    # Once the bit may be set, the old value goes back and the bus is
    # rescanned, whatever failed.
    for step in assert:=0x0050 release:=0x0010 rescan:/rescan; do
        host
        expect "updater_reset_${step%%:*}_failed" 1 --events -- \
            env PATH="$PWD/bin:$PATH" FAIL_ON="${step#*:}" velmora_fw_updater -r -d 0
    done
}

@test "dry run: the queries run, the changes are only shown" {
    host
    expect updater_reset_dry_verbose 0 --events -- velmora_fw_updater -r -d 0 --dry-run --verbose
    image 2.0.0
    expect update_dry_run 0 --events -- velmora_fw_updater -d 0 -f fw.bin --dry-run
    run updater -l
    [[ "$output" == *"   0       /dev/npu0      1.0.0"* ]]
}
