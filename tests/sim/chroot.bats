#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# A simulated host in a chroot whose "/" is not a mount point, as in a
# fresh Debian root entered with chroot(8): it starts, and nothing of it is
# mounted outside. The root is a directory of a shared tmpfs, so that a
# mount made in it without care would show in this test's own mount table.
load common

setup() {
    MNT=$BATS_TEST_TMPDIR/mnt
    ROOT=$MNT/root
    mkdir -p "$MNT"
    mount -t tmpfs npusim-test "$MNT"
    mount --make-shared "$MNT"
    mkdir -p "$ROOT"/{bin,dev,proc,sys,run,tmp}
    # The binaries with the libraries they load, and nothing else: no /proc,
    # no device nodes.
    for b in "$NPUSIM" /bin/bash /bin/cat; do
        cp "$b" "$ROOT/bin/"
        for lib in $(ldd "$b" | grep -o '/[^ ]*'); do cp --parents -L "$lib" "$ROOT"; done
    done
}

teardown() { umount -l "$MNT"; }

@test "a host starts in a chroot whose root is not a mount point, and mounts nothing outside it" {
    mkfifo "$ROOT/reached" "$ROOT/go"
    chroot "$ROOT" /bin/npusim run --state /state -- /bin/bash -c '
        cat /sys/class/npu_mgmt/npu0_mgmt/fw_version
        echo 1 > /sys/bus/pci/devices/0000:01:00.0/remove; [ -e /dev/npu0 ] || echo removed
        echo > /reached; read < /go' >"$BATS_TEST_TMPDIR/out" 3>&- &
    npusim=$!
    read -r <"$ROOT/reached"
    run grep -c " $MNT" /proc/self/mountinfo
    echo >"$ROOT/go"
    wait $npusim
    [ "$output" = 1 ]
    [ "$(cat "$BATS_TEST_TMPDIR/out")" = "1.0.0
removed" ]
    [ "$(grep -c " $MNT" /proc/self/mountinfo)" = 1 ]
}
