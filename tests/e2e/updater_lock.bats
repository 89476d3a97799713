#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater: one updater at a time on a card, the lock file
# itself, and what the commands the programs start inherit from them.

load common
load updater_fakes

@test "during an update's reset, a second update or reset of the card is refused; another card is not" {
    host
    image 2.0.0
    acting_sudo
    # The others start while the first one holds card 0 removed.
    local others='
        velmora_fw_updater -d 0 -f fw.bin >update0.out; echo $? >>status
        velmora_fw_updater -r -d 0 >reset0.out; echo $? >>status
        velmora_fw_updater -r -d 1 >reset1.out; echo $? >>status'
    expect update_whole 0 -- env PATH="$PWD/bin:$PATH" ON=/0000:01:00.0/remove WHEN=after THEN="$others" \
        velmora_fw_updater -d 0 -f fw.bin
    [ "$(cat status)" = "$(printf '1\n1\n0')" ]
    same_as_golden update_locked update0.out
    same_as_golden updater_reset_locked reset0.out
    same_as_golden updater_reset reset1.out
    "$NPUSIM" show --state "$STATE" | grep -q '^card 0 .* present fw=2.0.0 '
    card_present 1
}

@test "two updaters started together on one card, twenty times: one is refused, the other's status is the truth" {
    host
    acting_sudo
    mkfifo gate
    local i
    for i in $(seq 20); do
        image "$i.a" a.bin
        image "$i.b" b.bin
        rm -f a.out a.status b.out b.status
        # Whichever wins the card waits, at its removal, until the other one
        # has ended, so that the two always overlap (a time limit only for
        # two that both got that far).
        run sim env PATH="$PWD/bin:$PATH" ON=/remove WHEN=before THEN="timeout 30 sh -c 'read -r _' <$PWD/gate" bash -c '
            exec 3<>gate
            for k in a b; do
                (velmora_fw_updater -d 0 -f $k.bin >$k.out; echo $? >$k.status; echo >gate) &
            done
            wait'
        [ "$status" = 0 ]
        local winner loser
        if [ "$(cat a.status)" = 0 ]; then winner=a loser=b; else winner=b loser=a; fi
        [ "$(cat $winner.status $loser.status)" = "$(printf '0\n1')" ]
        normalise <$winner.out | sed "s/ $winner.bin\$/ fw.bin/" | diff -u "$GOLDEN/update_whole.out" -
        normalise <$loser.out | sed "s/ $loser.bin\$/ fw.bin/" | diff -u "$GOLDEN/update_locked.out" -
        "$NPUSIM" show --state "$STATE" | grep -q "^card 0 .* present fw=$i.$winner "
    done
}

@test "a lock file that is a link or not a plain file is not used: the card is refused" {
    host
    image 2.0.0
    local lock=$STATE/$JOURNAL_DIR/npu0.lock
    mkdir -p -m 0700 "$STATE/$JOURNAL_DIR"
    ln -s "$WORK/target" "$lock"
    expect update_lock_link 1 -- velmora_fw_updater -d 0 -f fw.bin
    [ ! -e target ]
    rm "$lock"
    mkfifo "$lock"
    expect updater_reset_lock_fifo 1 -- velmora_fw_updater -r -d 0
    [ -z "$(events)" ]
}

@test "no descriptor of the programs reaches the commands they start" {
    host
    image 2.0.0
    use_shim
    acting_sudo
    # Every sudo lists what it inherited; the shim aborts a program whose
    # card requests go through a descriptor that is not close-on-exec.
    expect update_appfw 0 -- "${SHIM[@]}" PATH="$PWD/bin:$PATH" ON= WHEN=before \
        THEN='ls -l /proc/$PPID/fd >>fds' velmora_fw_updater -d 0 -f fw.bin -a 1
    [ "$(grep -c ' 0 -> ' fds)" = 8 ]
    [ -z "$(grep -E '/dev/npu|/run/' fds)" ]
    run sim "${SHIM[@]}" velmora_fw_logger -d 0 --suffix _x
    [ "$status" = 0 ]
}

@test "another user can neither hold a card's lock nor start a change of the card" {
    host
    image 2.0.0
    # A lock held where anyone may create files does not stop an update.
    mkfifo release
    run sim bash -c '
        exec 3<>release
        coproc holder { "$@" flock /run/lock/velmora_fw_npu0.lock sh -c "echo locked; read -r _" <&3; }
        read -r _ <&"${holder[0]}"
        velmora_fw_updater -d 0 -f fw.bin >update.out; echo $? >status
        echo >&3; wait' _ "${AS_NOBODY[@]}"
    [ "$status" = 0 ]
    [ "$(cat status)" = 0 ]
    same_as_golden update_whole update.out
    # Nor can that user lock anything of the updater's, or start a change:
    # refused before anything reaches the card, with how to run it.
    run sim "${AS_NOBODY[@]}" flock -n /run/velmora_fw_updater/npu0.lock true
    [ "$status" != 0 ]
    expect update_not_root 1 -- "${AS_NOBODY[@]}" velmora_fw_updater -d 0 -f fw.bin
    expect update_not_root 1 -- "${AS_NOBODY[@]}" velmora_fw_updater -d 0 -f fw.bin --dry-run
    expect updater_reset_not_root 1 -- "${AS_NOBODY[@]}" velmora_fw_updater -r -d 0
    [ -z "$(events)" ]
}

@test "two cards below one bridge, updated and reset together twenty times: never a change, both refused" {
    host updater_shared_bridge.host
    image 2.0.0
    local i
    for i in $(seq 20); do
        clear_events
        run sim bash -c '
            (velmora_fw_updater -r -d 2 >a.out; echo $? >a.status) &
            (velmora_fw_updater -d 3 -f fw.bin >b.out; echo $? >b.status) &
            wait'
        [ "$(cat a.status b.status)" = "$(printf '1\n1')" ]
        # Nothing but the busy tests reached the cards or the bus.
        [ -z "$(events | grep -v '^open-excl ')" ]
        grep -q 'bridge 0000:00:03.0 has other devices below it\|bridge 0000:00:03.0 is in use' a.out
        grep -q 'bridge 0000:00:03.0 has other devices below it\|bridge 0000:00:03.0 is in use' b.out
    done
    card_present 2 && card_present 3
}

@test "a reset below a bridge that another run is resetting waits for it, then is refused" {
    host updater_shared_bridge.host
    acting_sudo
    # Card 2 left removed, its bus held in reset, by a run killed on its
    # way (on a host where card 3 came later).
    sim sh -c 'echo 1 >/sys/bus/pci/devices/0000:03:00.0/remove &&
               setpci -s 0000:00:03.0 BRIDGE_CONTROL=0x0050'
    plant_journal "$(journal_text 0000:03:00.0 0000:00:03.0 0x0010)" 2
    clear_events
    # While the next run of card 2 completes that reset, card 3 is reset:
    # it must not take the bus while card 2 is off it.
    run sim env PATH="$PWD/bin:$PATH" ON=/rescan WHEN=before \
        THEN='velmora_fw_updater -r -d 3 >other.out; echo $? >other.status' velmora_fw_updater -r -d 2
    [ "$status" = 1 ]
    [ "$(cat other.status)" = 1 ]
    same_as_golden updater_reset_bridge_locked other.out
    # The journal's release and rescan, and nothing more.
    [ "$(events | grep -E '^pci (sbr|remove|rescan)')" = "$(printf '%s\n' \
        'pci sbr-release 0000:00:03.0 reset=npu2,npu3' 'pci rescan 0000:00:03.0 found=npu2')" ]
    card_present 2 && card_present 3
}
