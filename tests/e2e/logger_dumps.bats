#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_logger: the debug ring and the flash log, ordered and raw, from
# card memory set up byte by byte.

load common

# fill FILE SIZE BYTE: a file of SIZE bytes, each BYTE (octal escape).
fill() { head -c "$2" /dev/zero | tr '\0' "$3" >"$1"; }
# put FILE OFFSET: writes standard input into FILE at OFFSET.
put() { dd of="$1" seek="$2" oflag=seek_bytes conv=notrunc status=none; }
# run_of N CHAR: N copies of CHAR.
run_of() { head -c "$1" /dev/zero | tr '\0' "$2"; }
# le64 VALUE: a cursor word as the card stores it.
le64() {
    local v=$1 i
    for i in 0 1 2 3 4 5 6 7; do printf "\\$(printf '%03o' $(((v >> (8 * i)) & 255)))"; done
}
collect() { logger -d 0 --suffix _t >/dev/null; }

@test "debug ring not wrapped: the text before the end mark" {
    host
    printf 'boot\nline two\nEOL\0' >ring
    setcard 0 memory debug ring
    collect
    [ "$(cat velmora_fw_debug_log_t)" = "$(printf 'boot\nline two\n')" ]
}

@test "debug ring wrapped: oldest text first, then the newest; mark and zeros dropped" {
    host
    fill ring 1048576 '\0'
    run_of $((0x40000)) n | put ring 0
    printf 'EOL\0' | put ring $((0x40000))
    run_of $((0x100000 - 0x40010)) o | put ring $((0x40010))
    setcard 0 memory debug ring
    collect
    { run_of $((0x100000 - 0x40010)) o; run_of $((0x40000)) n; } >expected
    [ "$(stat -c %s velmora_fw_debug_log_t)" = $((0xFFFF0)) ]
    cmp expected velmora_fw_debug_log_t
}

@test "debug ring without an end mark: the ring as read, under the debug log name" {
    host
    for first in "" "ab\0cEOL\0"; do   # all zeros; a zero byte before the mark
        fill ring 1048576 '\0'
        printf "$first" | put ring 0
        setcard 0 memory debug ring
        expect logger_no_end_mark 0 -- velmora_fw_logger -d 0 --suffix _t
        cmp ring velmora_fw_debug_log_t
    done
}

@test "debug ring edges: mark at 0, text right behind the mark, mark in the last bytes" {
    host
    # A mark at 0 with only zeros behind: an empty file.
    printf 'EOL' >ring
    setcard 0 memory debug ring
    expect logger_empty_debug_log 0 -- velmora_fw_logger -d 0 --suffix _t
    [ "$(stat -c %s velmora_fw_debug_log_t)" = 0 ]

    # The oldest text begins right behind the mark and the byte after it.
    fill ring 1048576 o
    printf 'newEOLx' | put ring 0
    setcard 0 memory debug ring
    collect
    { run_of $((0x100000 - 7)) o; printf new; } >expected
    cmp expected velmora_fw_debug_log_t

    # A mark in the last four bytes: nothing can follow it, the ring has not wrapped.
    fill ring 1048576 a
    printf 'EOL' | put ring $((0x100000 - 3))
    setcard 0 memory debug ring
    collect
    head -c $((0x100000 - 3)) ring | cmp - velmora_fw_debug_log_t
}

@test "debug ring with --dump: the whole ring, no search" {
    host
    fill ring 1048576 '\0'
    printf 'text\nEOL\0' | put ring 0
    printf 'older' | put ring 100
    setcard 0 memory debug ring
    logger -d 0 --dump --suffix _t
    cmp ring velmora_fw_debug_data_dump_t
}

# flash FIRST SECOND: a flash log area whose halves hold these texts, the
# rest erased.
flash() {
    fill flash.bin 131072 '\377'
    printf "$1" | put flash.bin 0
    printf "$2" | put flash.bin 65536
    setcard 0 memory flash flash.bin
}
# cursors WORD...: a cursor table holding these words, the rest unwritten.
cursors() {
    fill cursor.bin 65536 '\377'
    local i=0 w
    for w in "$@"; do le64 "$w" | put cursor.bin $((8 * i)); i=$((i + 1)); done
    setcard 0 memory cursor cursor.bin
}

@test "flash log: the half without the cursor comes first" {
    host
    flash 'first half\n' 'second half\n'
    # cursor words | expected order | information or error line
    while IFS='|' read -r words order line; do
        cursors $words
        run logger -d 0 --suffix _t
        [ "$status" = 0 ]
        if [ "$order" = 21 ]; then want='second half\nfirst half\n'; else want='first half\nsecond half\n'; fi
        [ "$(cat velmora_fw_flash_log_t)" = "$(printf "$want")" ] || { echo "cursors $words"; false; }
        if [ -n "$line" ]; then
            [[ "$output" == *"$line"* ]] || { echo "cursors $words: $output"; false; }
        else
            [[ "$output" != *"flash log is empty"* && "$output" != *"invalid cursor"* ]]
        fi
    done <<'CASES'
0x801de0000|21|
0x801de0000 0x801deffff|21|
0x801de0000 0x801df0000|12|
0x801dfffff|12|
|12|velmora_fw_logger: (I) flash log is empty.
0x801e00000|12|] invalid cursor addr = 0x801e00000
0x1de0000|12|] invalid cursor addr = 0x1de0000
0x801ddffff|12|] invalid cursor addr = 0x801ddffff
CASES
}

@test "flash log: invalid cursor and empty table are reported, the file still written" {
    host
    flash 'a\n' 'b\n'
    cursors 0x1de0000
    expect logger_invalid_cursor 0 -- velmora_fw_logger -d 0 --suffix _t
    cursors
    expect logger_flash_empty_table 0 -- velmora_fw_logger -d 0 --suffix _t
}

@test "flash log: a full cursor table takes its last word" {
    host
    flash 'first\n' 'second\n'
    fill cursor.bin 65536 '\0'   # every word written: 0
    le64 0x801de0010 | put cursor.bin $((65536 - 8))
    setcard 0 memory cursor cursor.bin
    collect
    [ "$(cat velmora_fw_flash_log_t)" = "$(printf 'second\nfirst\n')" ]
}

@test "flash log: used length of a half ends at its first erased byte" {
    host
    fill flash.bin 131072 A          # no erased byte at all: both halves whole
    setcard 0 memory flash flash.bin
    cursors 0x801df0000
    collect
    cmp flash.bin velmora_fw_flash_log_t

    flash 'used\377later' '\377never'
    cursors 0x801df0000
    collect
    [ "$(cat velmora_fw_flash_log_t)" = used ]
}

@test "flash log of an erased area and table: empty file" {
    host
    flash '' ''
    cursors
    expect logger_flash_all_erased 0 -- velmora_fw_logger -d 0 --suffix _t
    [ "$(stat -c %s velmora_fw_flash_log_t)" = 0 ]
}

@test "flash log with --dump: area and table as read, table not examined" {
    host
    flash 'first\n' 'second\n'
    cursors 0x1234
    expect logger_flash_dump 0 --events -- velmora_fw_logger -d 0 --dump --suffix _t
    cmp flash.bin velmora_fw_flash_data_dump_t
    cmp cursor.bin velmora_fw_flash_ptr_dump_t
}

@test "the logs tell the card's history: boot, update, reset, new version" {
    host
    image 2.0.0
    updater -d 0 -f fw.bin >/dev/null
    collect
    for log in velmora_fw_debug_log_t velmora_fw_flash_log_t; do
        # Stamped with the host clock: the install takes 3 s, the reset's
        # waits before the card boots again 150 ms.
        grep -e 'boot: firmware' -e 'install: whole' "$log" >history
        diff -u - history <<'HISTORY'
[    0.000000] boot: firmware 1.0.0
[    0.000000] install: whole 2.0.0 started
[    3.000000] install: whole 2.0.0 done, active after reset
[    3.150000] boot: firmware 2.0.0
HISTORY
    done
}
