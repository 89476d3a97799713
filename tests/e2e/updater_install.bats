#!/usr/bin/env bats
# velmora_fw_updater: the install sequences, checked in the simulator's
# event log.

load common

@test "whole update: transfer, verify, install, poll, reset; the card runs the new version" {
    host
    image 2.0.0
    expect update_whole 0 --events -- velmora_fw_updater -d 0 -f fw.bin
    run updater -l
    [[ "$output" == *"   0       /dev/npu0      2.0.0"* ]]
}
