#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater interrupted: signals during an install or a reset, a
# closed output, a kill between the removal and the rescan, and the journal
# with which the next run finishes such a reset.

load common
load updater_fakes

@test "a signal at any step of an install or a reset: the sequence is finished, then 128 + its number" {
    image 2.0.0
    build_shim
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

@test "a closed standard output does not stop an update" {
    host
    image 2.0.0
    # Standard output is a pipe without a reader from the first write on.
    mkfifo out
    "$NPUSIM" events --state "$STATE" --clear
    run sim bash -c 'exec 3<>out 4>out 3<&-; velmora_fw_updater -d 0 -f fw.bin >&4'
    [ "$status" = 0 ]
    diff -u "$GOLDEN/update_whole.events" <(events)
}

@test "killed between the removal and the rescan: the next run finishes that reset, then does its own" {
    image 2.0.0
    acting_sudo
    # golden of the next run, killed after, next run
    local cases=(
        "reset_after_kill  =0x0050 -r -d 0"
        "update_after_kill /remove  -d 0 -f fw.bin"
    )
    local c
    for c in "${cases[@]}"; do
        # shellcheck disable=SC2086
        set -- $c
        host
        run sim env PATH="$PWD/bin:$PATH" ON="$2" WHEN=after SIGS=KILL velmora_fw_updater -r -d 0
        [ "$status" = 137 ]
        "$NPUSIM" show --state "$STATE" | grep -q '^card 0 .* removed '
        # What the next run needs, in root's own file.
        [ "$(cat "$STATE/$JOURNAL_DIR/npu0.reset")" = "$(printf 'card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010')" ]
        [ "$(stat -c '%U %a' "$STATE/$JOURNAL_DIR" "$STATE/$JOURNAL_DIR/npu0.reset")" = "$(printf 'root 700\nroot 600')" ]
        expect "$1" 0 --events -- velmora_fw_updater "${@:3}"
        card_present
        [ -z "$(ls -A "$STATE/$JOURNAL_DIR")" ]
    done
}

@test "a journal that is not root's own complete plain file is not acted upon: the card is refused" {
    local journal
    journal=$(printf 'card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010')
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
        mkdir -p "$STATE/run"
        mkdir -m 0700 "$STATE/$JOURNAL_DIR"
        echo "$journal" >"$STATE/$JOURNAL_DIR/npu0.reset"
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
