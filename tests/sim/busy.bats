#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# The busy test: an exclusive open fails while another process holds the node.
load common

@test "an exclusive open is refused only while another process holds the node" {
    init_host
    clear_events
    run sim_sh '"$CLIENT" open-excl /dev/npu0ch1
                exec 3</dev/npu0ch1
                "$CLIENT" open-excl /dev/npu0ch1
                "$CLIENT" open-excl /dev/npu0ch0
                cd /dev && "$CLIENT" open-excl npu0ch1
                exec 3<&-
                "$CLIENT" open-excl /dev/npu0ch1'
    [ "$output" = "ok
EBUSY
ok
EBUSY
ok" ]
    run events
    [ "$output" = "open-excl /dev/npu0ch1 => ok
open-excl /dev/npu0ch1 => EBUSY
open-excl /dev/npu0ch0 => ok
open-excl /dev/npu0ch1 => EBUSY
open-excl /dev/npu0ch1 => ok" ]
}

@test "a node held by a running task is busy and a node without access is refused" {
    init_host busy.host
    run client_table "
        EBUSY  open-excl /dev/npu0ch1
        EBUSY  --openat2 open-excl /dev/npu0ch1
        ok     open-excl /dev/npu0ch0
        ok     --openat2 open-excl /dev/npu0ch0
        EACCES open-excl /dev/npu1_mgmt
        EACCES admin     /dev/npu1_mgmt 104
        ok     open-excl /dev/npu1ch0
    "
    [ "$output" = "" ]
    # The holder is a real process in the simulated host.
    run sim_sh 'for p in /proc/[0-9]*; do ls -l $p/fd 2>/dev/null; done | grep -c "/dev/npu0ch1"'
    [ "$output" = "1" ]
}

@test "the busy test of the device library lists and opens every node of the card" {
    init_host busy.host
    clear_events
    sim_sh 'for n in $(ls /dev/npu0*); do "$CLIENT" open-excl $n >/dev/null || break; done'
    run events
    [ "$output" = "open-excl /dev/npu0 => ok
open-excl /dev/npu0_mgmt => ok
open-excl /dev/npu0ch0 => ok
open-excl /dev/npu0ch1 => EBUSY" ]
}
