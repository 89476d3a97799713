#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# velmora_fw_updater: the checks on the image file before anything is sent
# to the card. Every refused file ends the run with status 255 after the
# card's busy test, with no DMA request.

load common

# The run touched the card only with its busy test.
no_request() { [ -z "$(events | grep -v '^open-excl ')" ]; }

@test "a file that is not exactly 1 MiB: size mismatch" {
    host
    for size in 1048575 1048577 0; do
        head -c "$size" /dev/zero > image.bin
        expect update_image_size 255 -- velmora_fw_updater -d 0 -f image.bin
        no_request
    done
}

@test "a directory, a character device, a named pipe: not a regular file" {
    host
    mkdir image.bin
    expect update_image_not_regular 255 -- velmora_fw_updater -d 0 -f image.bin
    rmdir image.bin
    # The status query follows links, so a link to /dev/null is the device.
    ln -s /dev/null image.bin
    expect update_image_not_regular 255 -- velmora_fw_updater -d 0 -f image.bin
    rm image.bin
    mkfifo image.bin
    expect update_image_not_regular 255 -- velmora_fw_updater -d 0 -f image.bin
    no_request
}

@test "a link to a good image is followed; a dangling link fails at the status query" {
    host
    image 2.0.0 fw-2.0.0.bin
    ln -s fw-2.0.0.bin image.bin
    run updater -d 0 -f image.bin
    [ "$status" = 0 ]
    [[ "$output" == *"Verify firmware image... Okay"* ]]
    [ "$(events | grep -c 'PDMA_TO_DEVICE.*=> ok')" = 1 ]

    ln -s nowhere.bin dangling.bin
    expect update_image_dangling 255 -- velmora_fw_updater -d 0 -f dangling.bin
    no_request
}

@test "no -f, or -f taken as the argument of -a: a usage error, nothing reaches the card" {
    host
    image 2.0.0
    expect update_image_none 1 -- velmora_fw_updater -d 0
    expect update_image_none 1 -- velmora_fw_updater -d 0 -a -f fw.bin
    expect update_image_none 1 -- velmora_fw_updater -c -d 0
    [ -z "$(events)" ]
}

@test "a file that may be seen but not read: open failed" {
    host
    image 2.0.0 locked.bin
    chmod 000 locked.bin
    # Root reads any file; without the two capabilities that let it, the
    # file's mode applies to it as to anyone.
    expect update_image_unreadable 255 -- \
        setpriv --bounding-set=-dac_override,-dac_read_search velmora_fw_updater -d 0 -f locked.bin
    no_request
}

@test "a file cut short between the size check and the read: read failed" {
    host
    image 2.0.0 image.bin
    # preload/shrink_on_open.c plays a writer that truncates the image the
    # moment the updater opens it, after its size was checked. A sanitizer
    # build wants its runtime first; the shim only passes open on.
    expect update_image_short_read 255 -- env LD_PRELOAD="$SHRINK_ON_OPEN_SHIM" SHRINK_ON_OPEN=image.bin \
        ASAN_OPTIONS=verify_asan_link_order=0 velmora_fw_updater -d 0 -f image.bin
    [ "$(stat -c %s image.bin)" = 4096 ]
    no_request
}
