#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# npusim's command line: each command takes its own options, in every
# documented form, and refuses the others by name.
load common

@test "an option or operand a command does not take is a usage error that names it" {
    cd "$BATS_TEST_TMPDIR"
    init_host
    local before
    before=$("$NPUSIM" show --state "$STATE"; "$NPUSIM" events --state "$STATE")
    # STATUS | ARGS | the first line npusim prints; the second is the command's usage
    while IFS='|' read -r want args message; do
        # shellcheck disable=SC2086
        run "$NPUSIM" $args
        local cmd=${args%% *}
        local usage
        usage=$("$NPUSIM" 2>&1 | sed -E 's/^(usage:)? +//' | grep "^npusim $cmd ")
        [ "$status" -eq "$want" ] && [ "$output" = "npusim: $message
usage: $usage" ] || { echo "npusim $args: $status $output"; return 1; }
    done <<CASES
2|show --clear --state $STATE|show does not take --clear
2|events --host h --state $STATE|events does not take --host
2|init --clock real --state $STATE|init does not take --clock
2|image --state $STATE --version 1 out|image does not take --state
2|set --clock=real --state $STATE 0 fault none|set does not take --clock
2|reboot --invalid --state $STATE|reboot does not take --invalid
125|run --version 1 --state $STATE -- true|run does not take --version
125|shell --clear --state $STATE|shell does not take --clear
2|show --frob|unknown option --frob
2|show -s $STATE|unknown option -s
125|run -x --state $STATE -- true|unknown option -x
2|show --state|--state needs a value
125|run --state $STATE --clock|--clock needs a value
2|events --clear=yes --state $STATE|--clear takes no value
2|image --invalid=1 --version 1 out|--invalid takes no value
2|show --state $STATE extra|show takes no operand: extra
2|events --state $STATE --clear extra|events takes no operand: extra
125|shell --state $STATE bash|shell takes no operand: bash
CASES
    [ "$("$NPUSIM" show --state "$STATE"; "$NPUSIM" events --state "$STATE")" = "$before" ]
    [ ! -e out ]
}

@test "every documented form of the options still works" {
    cd "$BATS_TEST_TMPDIR"
    "$NPUSIM" image --invalid --version=2.0.0 bad.bin
    "$NPUSIM" image --version 2.0.0 good.bin
    printf 'card 0\nversion 1.5.0\n' >one.host
    "$NPUSIM" init --host=one.host --state="$STATE"
    run "$NPUSIM" show --state="$STATE"
    [[ "${lines[3]}" == "card 0 "*" fw=1.5.0 "* ]]
    # run: options before the command, with or without "--"; the command's
    # own options are its own.
    run "$NPUSIM" run --clock=real --state "$STATE" -- sh -c 'echo "$@"' sh --state -x --clear
    [ "$status" -eq 0 ]
    [ "$output" = "--state -x --clear" ]
    run "$NPUSIM" run --state "$STATE" --clock virtual sh -c 'sleep 2; cat /sys/class/npu_mgmt/npu0_mgmt/fw_version'
    [ "$status" -eq 0 ]
    [ "$output" = "1.5.0" ]
    "$NPUSIM" set --state="$STATE" 0 fault no-rescan
    "$NPUSIM" events --clear --state "$STATE"
    "$NPUSIM" reboot --state="$STATE"
    run "$NPUSIM" events --state="$STATE"
    [ "$output" = "host reboot
fw npu0 boot 1.5.0" ]
    NPUSIM_STATE=$STATE run "$NPUSIM" show
    [[ "${lines[3]}" == "card 0 "*" faults=no-rescan" ]]
}
