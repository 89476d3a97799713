#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater: the command line, the choice of card and what wins
# when options meet.

load common

@test "usage: no arguments, -h, --help, -s; unknown option, missing argument, ambiguous --re" {
    host
    for args in "" -h --help -s "-s -d 0 -f fw.bin"; do
        # shellcheck disable=SC2086
        expect updater_usage 1 -- velmora_fw_updater $args
    done
    expect updater_unknown_option 1 -- velmora_fw_updater -d 0 -x
    expect updater_missing_argument 1 -- velmora_fw_updater -f fw.bin -d
    expect updater_ambiguous_option 1 -- velmora_fw_updater --re -d 0
    [ -z "$(events)" ]
}

@test "device number: 3x selects 3; 00, -1, abc and an empty one select none" {
    host
    image 2.0.0
    # The host has no card 3.
    expect updater_device_3x 1 -- velmora_fw_updater -d 3x -f fw.bin
    for arg in 00 -1 abc ""; do
        expect updater_no_device 1 -- velmora_fw_updater -f fw.bin -d "$arg"
    done
    expect updater_no_device 1 -- velmora_fw_updater -f fw.bin
    # None of them tested or touched a card.
    [ -z "$(events)" ]
}

@test "a device number that does not fit an int selects no card, in both programs" {
    host
    image 2.0.0
    # 4294967297 and -4294967295 would wrap onto card 1, 4294967296 onto 0.
    for arg in 4294967297 4294967296 -4294967295 2147483648 -2147483649 99999999999999999999; do
        expect updater_no_device 1 -- velmora_fw_updater -f fw.bin -d "$arg"
        expect updater_reset_no_device 1 -- velmora_fw_updater -r -d "$arg"
        expect logger_no_device 1 -- velmora_fw_logger -d "$arg"
    done
    [ -z "$(events)" ]
    # The largest int is a device number; no such card is present.
    run updater -r -d 2147483647
    [ "$status" = 1 ]
    [[ "$output" == *"device 2147483647 not found: no node /dev/npu2147483647* on this host"* ]]
}

@test "-d 0 works; abbreviated long options and words that are not options" {
    host
    image 2.0.0
    expect update_dry_run 0 -- velmora_fw_updater -d 0 -f fw.bin --dry-run
    expect update_dry_run 0 -- velmora_fw_updater --dry --dev 0 --file=fw.bin
    expect update_dry_run 0 -- velmora_fw_updater stray -d 0 words -f fw.bin --dry-run more
    expect updater_reset_dry_verbose 0 -- velmora_fw_updater --dry --verb -r --device=0
}

@test "-r wins over -l; -l wins over -d and -f and prints only the table" {
    host
    expect updater_reset 0 --events -- velmora_fw_updater -l -r -d 0
    expect updater_list 0 -- velmora_fw_updater -l -d 1 -f missing.bin
    expect updater_list 0 -- velmora_fw_updater --list -d 00 -b nowhere -c
    [ -z "$(events)" ]
}

@test "-b: a known address overrides -d; an unknown one falls back to -d or ends the run" {
    host
    image 2.0.0
    expect updater_bdf_found 0 -- velmora_fw_updater -b 01:00.0 -d 1 -f fw.bin --dry-run
    # Only the address without its domain, as busname spells it, is known.
    expect updater_bdf_with_domain 0 -- velmora_fw_updater -b 0000:02:00.0 -d 1 -f fw.bin --dry-run
    expect updater_bdf_unknown 1 -- velmora_fw_updater -b 05:00.0 -f fw.bin
}

@test "-b shared by cards in two PCI domains selects neither" {
    host updater_two_domains.host
    image 2.0.0
    expect updater_bdf_ambiguous 1 -- velmora_fw_updater -b 01:00.0 -f fw.bin
    [ -z "$(events)" ]
    # The address of card 2 is in one domain only.
    run updater -b 03:00.0 -f fw.bin --dry-run
    [ "$status" = 0 ]
    [[ "$output" == *"Found device 03:00.0, transformed device_id = 2"* ]]
}

@test "-a: any non-zero number is an appfw update, a non-number a whole one" {
    host
    image 2.0.0
    for arg in 2 -1 4294967296; do
        expect update_appfw 0 -- velmora_fw_updater -d 0 -f fw.bin -a "$arg"
        host
    done
    expect update_whole 0 -- velmora_fw_updater -d 0 -f fw.bin -a x
    expect update_whole 0 -- velmora_fw_updater -d 0 -f fw.bin --appfw=0
}
