#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater interrupted: signals during an install or a reset, a
# closed output, a kill between the removal and the rescan, and the journal
# with which the next run finishes such a reset.

load common
load updater_fakes

@test "a signal at any step of an install or a reset: the sequence is finished, then 128 + its number" {
    image 2.0.0
    use_shim
    acting_sudo
    local int term hup quit
    int=$(kill -l INT) term=$(kill -l TERM) hup=$(kill -l HUP) quit=$(kill -l QUIT)
    # Each run's event log is that of the same run left alone, except
    # where the signal keeps the appfw migration from starting.
    local cases=(
        # golden                 status events of the run  signal                              command line
        "update_signal_install   130 update_whole          SIGNAL_AFTER=103,1,$int             -d 0 -f fw.bin"
        "update_signal_polling   143 update_whole          SIGNAL_AFTER=104,2,$term            -d 0 -f fw.bin"
        "update_signal_appfw     129 update_appfw_stopped  SIGNAL_AFTER=104,3,$hup             -d 0 -f fw.bin -a 1"
        "update_signal_migration 131 update_appfw          SIGNAL_AFTER=115,1,$quit            -d 0 -f fw.bin -a 1"
        "update_signal_recovery  130 update_recovery       SIGNAL_AFTER=119,1,$int             -c -d 0 -f fw.bin"
        "reset_signal_removal    129 updater_reset         ON=/remove;WHEN=after;SIGS=HUP      -r -d 0"
        "reset_signal_reset_bit  131 updater_reset         ON==0x0050;WHEN=after;SIGS=QUIT     -r -d 0"
        "reset_signal_rescan     130 updater_reset         ON=/rescan;WHEN=before;SIGS=INT     -r -d 0"
        # A second signal changes nothing.
        "update_signal_twice     143 update_whole          SIGNAL_AFTER=104,1,$term;ON=/rescan;WHEN=before;SIGS=INT -d 0 -f fw.bin"
        # A Ctrl-C reaches the whole process group: the shell and sudo
        # that run the removal, and the command itself, go on.
        "reset_signal_group      130 updater_reset         ON=/remove;WHEN=before;SIGS=INT;TO=group -r -d 0"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        local launch=(velmora_fw_updater)
        [[ $4 != *TO=group* ]] || launch=(setsid -w velmora_fw_updater)
        # shellcheck disable=SC2046
        expect "$1" "$2" -- "${SHIM[@]}" PATH="$PWD/bin:$PATH" $(tr ';' ' ' <<<"$4") \
            "${launch[@]}" "${@:5}"
        diff -u "$GOLDEN/$3.events" <(events)
        card_present
        [ ! -e "$STATE/$JOURNAL_DIR/npu0.reset" ]
        # Stopped before its migration, the appfw update left the new
        # firmware on trial, to fall back at the next reset.
        [ "$1" != update_signal_appfw ] ||
            "$NPUSIM" show --state "$STATE" | grep -q ' fw=2.0.0 .* trial-of=1.0.0 '
    done
}

@test "a signal ignored at start stays ignored; Ctrl-Z stops the program only once the card is back" {
    image 2.0.0
    use_shim
    acting_sudo
    # Under nohup, SIGHUP neither stops an appfw update before its
    # migration nor is reported.
    host
    expect update_appfw 0 -- "${SHIM[@]}" SIGNAL_AFTER=104,3,"$(kill -l HUP)" nohup velmora_fw_updater -d 0 -f fw.bin -a 1
    diff -u "$GOLDEN/update_appfw.events" <(events)

    # SIGTSTP right after the removal: the reset runs to its end; then the
    # program stops, with the card back and its bus released.
    host
    clear_events
    # A job of a shell with job control: its own process group, with a
    # shell to continue it (the kernel discards a stop of an orphaned one).
    # wait returns when the job stops (148: 128 + SIGTSTP), or ends.
    run sim env PATH="$PWD/bin:$PATH" ON=/remove WHEN=after SIGS=TSTP bash -c '
        set -m
        velmora_fw_updater -r -d 0 >out &
        pid=$!
        wait $pid
        echo "$? $(setpci -s 0000:00:01.0 BRIDGE_CONTROL) $(ls /dev/npu0ch0)" >stopped
        kill -CONT $pid
        wait -f $pid'
    [ "$status" = 0 ]
    [ "$(cat stopped)" = "148 0010 /dev/npu0ch0" ] || { cat stopped; false; }
    same_as_golden reset_signal_tstp out
    diff -u "$GOLDEN/updater_reset.events" <(events)
}

@test "Ctrl-C typed during each sudo command, with sudo on a terminal of its own (use_pty): honoured once the card is back" {
    image 2.0.0
    # A sudoers that runs every command on a pseudo-terminal of sudo's own
    # and finds these stand-ins first: at its moment, each waits until the
    # key has been typed.
    mkdir -p sbin
    local tool
    for tool in tee setpci; do
        cat >sbin/$tool <<EOF
#!/bin/sh
moment=\$(cat $PWD/moment 2>/dev/null)
case "\$*" in ?*"\$moment"*) [ -z "\$moment" ] || {
    rm -f $PWD/moment; touch $PWD/typing; read -r _ <$PWD/typed; } ;;
esac
exec $(command -v $tool) "\$@"
EOF
        chmod +x sbin/$tool
    done
    printf 'Defaults use_pty\nDefaults secure_path="%s:/usr/sbin:/usr/bin:/sbin:/bin"\nroot ALL=(ALL:ALL) ALL\n' \
        "$PWD/sbin" >sudoers
    chmod 0440 sudoers
    # golden, status, moment, command line
    local cases=(
        "reset_ctrl_c_remove  130 /remove -r -d 0"
        "reset_ctrl_c_assert  130 =0x0050 -r -d 0"
        "reset_ctrl_c_release 130 =0x0010 -r -d 0"
        "reset_ctrl_c_rescan  130 /rescan -r -d 0"
        # No migration follows.
        "update_ctrl_c_appfw  130 =0x0050 -d 0 -f fw.bin -a 1"
    ) c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        rm -f typing typed
        mkfifo typed
        echo "$3" >moment
        run sim "$BATS_TEST_DIRNAME/pty_type.py" "$PWD/typing" "$PWD/typed" \
            sh -c 'mount --bind "$0" /etc/sudoers && exec velmora_fw_updater "$@"' "$PWD/sudoers" "${@:4}"
        [ "$status" = "$2" ]
        [ -e typing ]
        printf '%s\n' "$output" | tr -d '\r' | sed 's/\^C//' | drop_machine_notes >out
        same_as_golden "$1" out
        card_present
        [ ! -e "$STATE/$JOURNAL_DIR/npu0.reset" ]
    done
    "$NPUSIM" show --state "$STATE" | grep -q ' fw=2.0.0 .* trial-of=1.0.0 '
}

@test "a closed standard output does not stop an update" {
    host
    image 2.0.0
    # Standard output is a pipe without a reader from the first write on.
    mkfifo out
    clear_events
    run sim bash -c 'exec 3<>out 4>out 3<&-; velmora_fw_updater -d 0 -f fw.bin >&4'
    [ "$status" = 0 ]
    diff -u "$GOLDEN/update_whole.events" <(events)
}

@test "killed between the removal and the rescan: the next run finishes that reset, then does its own" {
    image 2.0.0
    acting_sudo
    # golden of the next run, killed after, next run
    local cases=(
        # The bus held in reset: released from its value now, rescanned.
        "reset_after_kill  =0x0050 -r -d 0"
        # The card removed, the bus never reset: only the rescan.
        "update_after_kill /remove  -d 0 -f fw.bin"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        killed_reset "$2"
        "$NPUSIM" show --state "$STATE" | grep -q '^card 0 .* removed '
        # Where the reset took place, in root's own file.
        [ "$(cat "$STATE/$JOURNAL_DIR/npu0.reset")" = "$(journal_text 0000:01:00.0 0000:00:01.0 0x0010)" ]
        [ "$(stat -c '%U %a' "$STATE/$JOURNAL_DIR" "$STATE/$JOURNAL_DIR/npu0.reset")" = "$(printf 'root 700\nroot 600')" ]
        expect "$1" 0 --events -- velmora_fw_updater "${@:3}"
        card_present
        [ ! -e "$STATE/$JOURNAL_DIR/npu0.reset" ]
    done
}

@test "a journal is completed from what the bridge holds now, or dropped; the run goes on" {
    image 2.0.0
    acting_sudo
    local bridge=0000:00:01.0
    # Released and rescanned by hand with other bits of the bridge set:
    # nothing of the bridge is written back, the journal goes.
    host
    killed_reset =0x0050
    sim sh -c "setpci -s $bridge BRIDGE_CONTROL=0x001b && echo 1 >/sys/bus/pci/devices/$bridge/rescan"
    expect journal_released_by_hand 0 -- velmora_fw_updater -r -d 0
    # The run's own reset is the first change, and keeps the bits.
    [ "$(events | grep '^pci ' | head -n 3)" = "$(printf '%s\n' 'pci remove 0000:01:00.0 npu0' \
        "pci write $bridge 0x3e=0x005b" "pci sbr-assert $bridge")" ]
    "$NPUSIM" show --state "$STATE" | grep -q "^bridge $bridge bridge-control=0x001b bus=up "

    # Still held in reset, other bits changed meanwhile: released from
    # the value it holds now.
    host
    killed_reset =0x0050
    sim setpci -s $bridge BRIDGE_CONTROL=0x0053
    expect journal_held_other_bits 0 -- velmora_fw_updater -d 0 -f fw.bin
    [ "$(events | grep '^pci' | head -n 3)" = "$(printf '%s\n' "pci write $bridge 0x3e=0x0013" \
        "pci sbr-release $bridge reset=npu0" "pci rescan $bridge found=npu0")" ]
    "$NPUSIM" show --state "$STATE" | grep -q "^card 0 .* present fw=2.0.0 "
    "$NPUSIM" show --state "$STATE" | grep -q "^bridge $bridge bridge-control=0x0013 bus=up "

    # A bridge that is not there any more, a journal of an earlier boot:
    # dropped with a line that says so, and the update goes on.
    local cases=(
        "journal_bridge_gone  0000:01:00.0 0000:00:09.0 0x0010"
        "journal_earlier_boot 0000:01:00.0 $bridge 0x0050 00000000-0000-0000-0000-000000000000"
    ) c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        plant_journal "$(journal_text "${@:2}")"
        expect "$1" 0 -- velmora_fw_updater -d 0 -f fw.bin
        diff -u "$GOLDEN/update_whole.events" <(events)
        [ ! -e "$STATE/$JOURNAL_DIR/npu0.reset" ]
    done
}

@test "a journal that is not root's own complete plain file is not acted upon: the card is refused" {
    local journal
    journal=$(journal_text 0000:01:00.0 0000:00:01.0 0x0010)
    # golden, how the journal was planted
    local cases=(
        "updater_journal_link      ln -sf ../../elsewhere npu0.reset"
        "updater_journal_untrusted chown nobody npu0.reset"
        "updater_journal_untrusted sed -i s/0x0010/0x0010;reboot/ npu0.reset"
        "updater_journal_untrusted truncate -s 30 npu0.reset"
        "updater_journal_dir       chmod 0770 ."
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        plant_journal "$journal"
        echo "$journal" >"$STATE/elsewhere"
        (cd "$STATE/$JOURNAL_DIR" && "${@:2}")
        expect "$1" 1 -- velmora_fw_updater -r -d 0
        [ -z "$(events)" ]
    done
}

@test "a journal that cannot be written: the reset does not start" {
    host
    mkdir -p -m 0700 "$STATE/run/velmora_fw_updater/npu0.reset.new"
    expect updater_journal_unwritable 1 -- velmora_fw_updater -r -d 0
    [ -z "$(events | grep -v '^open-excl ')" ]
    card_present
}
