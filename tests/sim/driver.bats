#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# The driver model: which node takes which request, address and buffer checks.
load common

@test "each request is answered as its node, address and buffers allow" {
    init_host
    run client_table "
        ok      dma-to   /dev/npu0ch0   0x801f00000 16
        EINVAL  dma-to   /dev/npu0ch1   0x801f00000 16
        EINVAL  dma-to   /dev/npu0_mgmt 0x801f00000 16
        EINVAL  dma-to   /dev/npu0      0x801f00000 16
        EINVAL  dma-to   /dev/npu0ch0   0x1f00000   16
        EINVAL  dma-to   /dev/npu0ch0   0x801fffff0 32
        ok      dma-to   /dev/npu0ch0   0x801fffff0 16
        ok      dma-from /dev/npu1ch1   0x800000000 16
        EINVAL  dma-from /dev/npu0ch0   0x801e00000 16
        EINVAL  dma-from /dev/npu0ch1   0x802000000 1
        EINVAL  admin    /dev/npu0ch1   104
        ok      admin    /dev/npu0_mgmt 104
        ENOTTY  dma-to   /dev/null      0x801f00000 16
        ENOTTY  admin    /dev/zero      104
        EFAULT  --bad-buffer dma-to   /dev/npu0ch0 0x801f00000 16
        EFAULT  --bad-buffer dma-from /dev/npu0ch1 0x801f00000 16
        EFAULT  --bad-record dma-to   /dev/npu0ch0 0x801f00000 16
        EFAULT  --bad-record admin    /dev/npu0_mgmt 104
    "
    [ "$status" -eq 0 ]
    [ "$output" = "" ]
}

@test "bytes written to card memory read back unchanged, also in a later run" {
    init_host
    head -c 4096 /dev/urandom > "$BATS_TEST_TMPDIR/in"
    clear_events
    sim "$CLIENT" dma-to /dev/npu0ch0 0x801f00000 4096 "$BATS_TEST_TMPDIR/in"
    sim "$CLIENT" dma-from /dev/npu0ch1 0x801f00000 4096 "$BATS_TEST_TMPDIR/out"
    cmp "$BATS_TEST_TMPDIR/in" "$BATS_TEST_TMPDIR/out"
    run events
    [ "$output" = "ioctl npu0ch0 PDMA_TO_DEVICE src=host dst=0x801f00000 len=0x1000 => ok
ioctl npu0ch1 PDMA_FROM_DEVICE src=0x801f00000 dst=host len=0x1000 => ok" ]
}

@test "failed and refused requests are logged with their answer" {
    init_host
    clear_events
    sim_sh '"$CLIENT" dma-to /dev/npu0ch1 0x801f00000 16; "$CLIENT" dma-to /dev/npu0ch0 0x1f00000 16
            "$CLIENT" admin /dev/npu0_mgmt 104 0xffffffff; "$CLIENT" dma-from /dev/null 0 1
            exec 3<>/dev/npu1ch1; echo 1 > /sys/bus/pci/devices/0000:02:00.0/remove
            "$CLIENT" dma-from /proc/self/fd/3 0x801e00000 1' >/dev/null || true
    run events
    [ "$output" = "ioctl npu0ch1 PDMA_TO_DEVICE => EINVAL
ioctl npu0ch0 PDMA_TO_DEVICE src=host dst=0x1f00000 len=0x10 => EINVAL
ioctl npu0_mgmt NPU_ADMIN_CMD FW_VERSION words=0x68,0xffffffff,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0 => ok answer=0x0,0x0,0x0
ioctl other PDMA_FROM_DEVICE => ENOTTY
pci remove 0000:02:00.0 npu1
ioctl npu1ch1 PDMA_FROM_DEVICE => ENODEV" ]
}

@test "DMA faults fail their direction with EIO and a corrupted read-back differs in one byte" {
    init_host faults-dma.host
    head -c 64 /dev/urandom > "$BATS_TEST_TMPDIR/in"
    # The request is checked before the fault: a bad one is refused as on any card.
    run client_table "
        EIO    dma-to   /dev/npu0ch0 0x801f00000 16
        EIO    dma-from /dev/npu0ch1 0x801f00000 16
        EINVAL dma-to   /dev/npu0ch0 0x1f00000   16
        EINVAL dma-from /dev/npu0ch1 0x802000000 1
        EINVAL dma-from /dev/npu0ch0 0x801f00000 16
        ok     dma-to   /dev/npu1ch0 0x801f00000 16
    "
    [ "$output" = "" ]
    sim "$CLIENT" dma-to /dev/npu1ch0 0x801f00000 64 "$BATS_TEST_TMPDIR/in"
    sim "$CLIENT" dma-from /dev/npu1ch1 0x801f00000 64 "$BATS_TEST_TMPDIR/out"
    run cmp -l "$BATS_TEST_TMPDIR/in" "$BATS_TEST_TMPDIR/out"
    [ "${#lines[@]}" -eq 1 ]
    [[ "${lines[0]}" == " 1 "* ]]
}
