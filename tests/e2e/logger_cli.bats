#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_logger: command line, card choice, file names and exit statuses.

load common
load updater_fakes

@test "usage: no arguments, -h, unknown option, missing argument" {
    host
    expect logger_usage 1 -- velmora_fw_logger
    expect logger_usage 1 -- velmora_fw_logger -h
    expect logger_usage 1 -- velmora_fw_logger --help
    expect logger_unknown_option 1 -- velmora_fw_logger -x
    expect logger_missing_argument 1 -- velmora_fw_logger -d
}

@test "device table: any order, leading zero, missing version; -l wins over a bad -d" {
    host logger_cards.host
    expect logger_list 0 -- velmora_fw_logger -l
    expect logger_list 0 -- velmora_fw_logger --list -d 00 -b nowhere
}

@test "discovery takes only /dev/npu<number> entries, however many others find prints" {
    host
    # Twenty entries in a subdirectory, which find lists before the cards:
    # they must neither show nor take the list's sixteen places.
    expect logger_list_other_entries 0 -- bash -c \
        'mkdir /dev/sub && touch /dev/sub/npu{0..19} && exec velmora_fw_logger -l'
}

@test "no usable device number: 00, abc, empty, negative" {
    host
    for arg in 00 abc "" -1; do
        expect logger_no_device 1 -- velmora_fw_logger -d "$arg"
    done
    [ -z "$(ls)" ]
}

@test "card choice: -d, -b over -d, unknown -b falls back to -d" {
    host logger_cards.host
    expect logger_select_d3 0 -- velmora_fw_logger -d 3 --suffix _x
    expect logger_select_bdf 0 -- velmora_fw_logger -b 05:00.0 -d 0 --suffix _x
    expect logger_select_unknown_bdf 0 -- velmora_fw_logger -d 3 -b 0000:05:00.0 --suffix _x
    expect logger_select_unknown_bdf_only 1 -- velmora_fw_logger -b 05:00.1
    # Card 12 has no busname: it is not found under an empty address.
    expect logger_select_empty_bdf 1 -- velmora_fw_logger -b ''
}

@test "a bus address in two PCI domains selects neither card" {
    host logger_cards.host
    expect logger_ambiguous_bdf 1 -- velmora_fw_logger -b 01:00.0
    [ -z "$(ls)" ]
}

@test "card that cannot be opened: status 255, no file" {
    host logger_cards.host
    expect logger_open_fail 255 -- velmora_fw_logger -d 9
    expect logger_open_fail_ch1 255 -- velmora_fw_logger -d 12
    [ -z "$(ls)" ]
}

@test "file names: card and date, or the suffix as given" {
    host
    expect logger_dated_names 0 -- velmora_fw_logger -d 1
    ls velmora_fw_debug_log_npu1-*.log velmora_fw_flash_log_npu1-*.log
    [ "$(ls | wc -l)" = 2 ]
    # The name is the prefix, the card number, the local date and time.
    local now
    now=$(date +%Y%m%d)
    ls | grep -E "^velmora_fw_(debug|flash)_log_npu1-${now}_[0-9]{6}\.log$"

    rm -f ./*
    suffix=_abcdefghijklmnopqrstuvwxyz0123   # 31 characters
    expect logger_suffix_31 0 -- velmora_fw_logger -d 0 --suffix "$suffix"
    [ "$(ls)" = "$(printf '%s\n' velmora_fw_debug_log$suffix velmora_fw_flash_log$suffix)" ]

    rm -f ./*
    expect logger_dump_suffix 0 -- velmora_fw_logger -d 0 --dump --suffix=.bin
    [ "$(ls)" = "$(printf '%s\n' velmora_fw_debug_data_dump.bin velmora_fw_flash_data_dump.bin \
                                   velmora_fw_flash_ptr_dump.bin)" ]

    rm -f ./*
    expect logger_dated_names_npu0 0 -- velmora_fw_logger -d 0 --suffix ""
    [ "$(ls | wc -l)" = 2 ]
}

@test "a suffix of 32 characters or with a '/' is refused before anything is read" {
    host
    mkdir d
    # golden | suffix
    while IFS='|' read -r golden suffix; do
        expect "$golden" 1 -- velmora_fw_logger -d 0 --suffix "$suffix"
        [ "$(ls -A)" = d ]
        [ -z "$(ls -A d)" ]
        [ -z "$(events | grep ioctl)" ]
    done <<'CASES'
logger_suffix_32|_abcdefghijklmnopqrstuvwxyz01234
logger_suffix_slash|_d/../../x
logger_suffix_slash|/
logger_suffix_slash|d/x
CASES
}

@test "a symlink under a log file's name is replaced by the log, never followed" {
    host
    echo precious >target
    mkdir elsewhere
    ln -s target velmora_fw_debug_log_x
    ln -s elsewhere/created velmora_fw_flash_log_x   # dangling: an open would create it
    logger -d 0 --suffix _x >/dev/null
    [ "$(cat target)" = precious ]
    [ -z "$(ls -A elsewhere)" ]
    for log in velmora_fw_debug_log_x velmora_fw_flash_log_x; do
        [ -f "$log" ]
        [ ! -L "$log" ]
        grep -q 'boot: firmware 1.0.0' "$log"
    done
    [ "$(ls -A)" = "$(printf '%s\n' elsewhere target velmora_fw_debug_log_x velmora_fw_flash_log_x)" ]
}

@test "an existing file of the same name is replaced" {
    host
    printf 'old contents that are longer than nothing' > velmora_fw_debug_log_x
    chmod 600 velmora_fw_debug_log_x
    logger -d 0 --suffix _x
    run grep -q 'old contents' velmora_fw_debug_log_x
    [ "$status" -eq 1 ]
    grep -q 'boot: firmware 1.0.0' velmora_fw_debug_log_x
}

@test "new files are 0644 less the umask" {
    host
    sim bash -c 'umask 027; exec velmora_fw_logger -d 0 --suffix _x' >/dev/null
    [ "$(stat -c %a velmora_fw_debug_log_x velmora_fw_flash_log_x)" = "$(printf '640\n640')" ]
}

@test "a failed DMA read: status 1, no file" {
    host
    setcard 0 fault dma-from-device
    expect logger_dma_fail 1 --events -- velmora_fw_logger -d 0 --suffix _x
    [ -z "$(ls)" ]
}

@test "a directory without write permission, a name held by a directory: open failed, nothing written" {
    host
    mkdir ro
    expect logger_readonly_dir 1 -- bash -c \
        'mount -t tmpfs -o ro none ro && cd ro && exec velmora_fw_logger -d 0 --suffix _x'
    # One read only: the run ends at the first file.
    [ "$(events | grep -c PDMA_FROM_DEVICE)" = 1 ]

    # A name a directory holds cannot be taken either; nothing is left behind.
    mkdir velmora_fw_debug_log_x
    expect logger_readonly_dir 1 -- velmora_fw_logger -d 0 --suffix _x
    [ "$(ls -A)" = "$(printf '%s\n' ro velmora_fw_debug_log_x)" ]
    [ -z "$(ls -A velmora_fw_debug_log_x)" ]
}

@test "a full filesystem: write failed, no partial file, the earlier file intact, later files not written" {
    host
    mkdir small
    # The dump's first file, the 1 MiB ring, cannot fit in 64 KiB.
    expect logger_write_fail 1 -- bash -c \
        'mount -t tmpfs -o size=64k none small && cd small &&
         echo earlier >velmora_fw_debug_data_dump_x &&
         velmora_fw_logger -d 0 --dump --suffix _x; rc=$?; ls -A; cat velmora_fw_debug_data_dump_x; exit $rc'
}

@test "stopped or killed while writing a log: no new file, named or hidden; the earlier one intact" {
    host
    use_shim
    local sig
    for sig in INT TERM HUP PIPE KILL; do
        rm -rf logs && mkdir logs && cd logs
        echo earlier >velmora_fw_debug_data_dump_x
        run sim "${SHIM[@]}" SIGNAL_IN_WRITE="$(kill -l "$sig")" velmora_fw_logger -d 0 --dump --suffix _x
        [ "$status" = $((128 + $(kill -l "$sig"))) ]
        [ "$(ls -A)" = velmora_fw_debug_data_dump_x ]
        [ "$(cat velmora_fw_debug_data_dump_x)" = earlier ]
        # A dated name, which nothing held before.
        run sim "${SHIM[@]}" SIGNAL_IN_WRITE="$(kill -l "$sig")" velmora_fw_logger -d 0 --dump
        [ "$(ls -A)" = velmora_fw_debug_data_dump_x ]
        cd ..
    done
}

@test "a failed flash read: the debug log is saved, no flash file, status 1" {
    for area in flash cursor; do
        host
        setcard 0 fault dma-from-device "$area"
        rm -f ./*
        expect "logger_dma_fail_$area" 1 --events -- velmora_fw_logger -d 0 --suffix _x
        [ "$(ls)" = velmora_fw_debug_log_x ]
    done
}
