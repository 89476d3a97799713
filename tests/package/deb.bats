#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
bats_require_minimum_version 1.5.0
# The Debian packages as an administrator gets them: built with
# dpkg-buildpackage, checked by lintian, and installed with apt-get on a clean
# Debian 12 root, where the tools then run on a simulated host.
#
# Slow and needs the Debian mirror: scripts/test.sh runs it, ctest does not.
#   PACKAGES=DIR      use the packages in DIR instead of building them
#   DEBIAN_ROOT=DIR   the clean root, made once (default build/debian-root/bookworm)

setup_file() {
    TOP=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)
    export TOP
    export DEBS=${PACKAGES:-$BATS_FILE_TMPDIR/debs}
    [ -n "${PACKAGES-}" ] || "$TOP/scripts/package.sh" "$DEBS" >&3
    export ROOT=${DEBIAN_ROOT:-$TOP/build/debian-root/bookworm}
    "$BATS_TEST_DIRNAME/debian-root.sh" "$ROOT" >&3

    # One administrator's session on a throwaway copy of the root.
    export SHARE=$BATS_FILE_TMPDIR/share
    mkdir -p "$SHARE"
    cp "$DEBS"/velmora-fw-tools_*.deb "$DEBS"/npusim_*.deb "$SHARE/"
    cp "$BATS_TEST_DIRNAME/admin-session.sh" "$BATS_TEST_DIRNAME/complete.bash" "$SHARE/"
    "$BATS_TEST_DIRNAME/in-debian-root.sh" "$ROOT" "$SHARE" bash /mnt/share/admin-session.sh
}

# step NAME: the session's step NAME must have ended with status 0.
step_ok() {
    local status
    status=$(cat "$SHARE/out/$1.status")
    if [ "$status" != 0 ]; then
        echo "$1 ended with status $status"
        tail -n 20 "$SHARE/out/$1.out" "$SHARE/out/$1.err"
        return 1
    fi
}

@test "lintian finds no error and no warning in the packages" {
    run --separate-stderr lintian --fail-on error,warning "$DEBS"/velmora-fw-tools_*.changes
    echo "$output"
    [ "$status" -eq 0 ]
    ! grep -E '^[EW]: ' <<<"$output"
}

@test "each package holds its programs, man pages, completions and units, and depends on what they run" {
    contents() {
        dpkg-deb -c "$1" | awk '$6 !~ /\/$/ { sub(/^\.\//, "", $6); print $6 }' | grep -Ev '^usr/share/(doc|lintian)/'
    }
    run contents "$DEBS"/velmora-fw-tools_*_*.deb
    [ "$output" = "lib/systemd/system/velmora-fw-metrics.service
lib/systemd/system/velmora-fw-metrics.timer
usr/lib/velmora-fw-tools/write-metrics
usr/sbin/velmora_fw_logger
usr/sbin/velmora_fw_updater
usr/share/bash-completion/completions/velmora_fw_logger
usr/share/bash-completion/completions/velmora_fw_updater
usr/share/man/man8/velmora_fw_logger.8.gz
usr/share/man/man8/velmora_fw_updater.8.gz" ]
    run contents "$DEBS"/npusim_*_*.deb
    [ "$output" = "usr/bin/npusim
usr/share/bash-completion/completions/npusim
usr/share/man/man1/npusim.1.gz" ]

    # Besides the tools the programs run, only the C and C++ libraries.
    run dpkg-deb -f "$DEBS"/velmora-fw-tools_*_*.deb Depends
    [[ $output =~ ^pciutils,\ sudo,\ findutils,\ coreutils,\ libc6\ \([^\)]*\),\ libgcc-s1\ \([^\)]*\),\ libstdc\+\+6\ \([^\)]*\)$ ]]
    run dpkg-deb -f "$DEBS"/npusim_*_*.deb Section
    [ "$output" = devel ]
}

@test "the two programs build with a C++ compiler and libc alone" {
    # Everything under the usual prefixes is hidden from the configure step
    # but the compiler and its tools, so a package it looked for would fail it.
    hidden() {
        CXX=/usr/bin/g++ cmake -S "$TOP" -B "$1" -DCMAKE_MAKE_PROGRAM=/usr/bin/make \
            -DCMAKE_AR=/usr/bin/ar -DCMAKE_RANLIB=/usr/bin/ranlib \
            "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local;/" \
            "-DCMAKE_IGNORE_PATH=/bin;/sbin;/usr/bin;/usr/sbin;/usr/local/bin" "${@:2}"
    }
    local build=$BATS_TEST_TMPDIR/build
    # The default build looks for the simulator's, tests' and benchmarks' packages.
    run hidden "$BATS_TEST_TMPDIR/full"
    [ "$status" -ne 0 ]
    run hidden "$build" -DBUILD_TESTING=OFF -DFW_BUILD_SIM=OFF -DFW_BUILD_BENCH=OFF
    [ "$status" -eq 0 ] || { echo "$output"; false; }
    cmake --build "$build" -j"$(nproc)" >/dev/null
    DESTDIR=$BATS_TEST_TMPDIR/dest cmake --install "$build" --prefix /usr >/dev/null
    run bash -c "cd '$BATS_TEST_TMPDIR/dest' && find . -type f | sort"
    [ "$output" = "./usr/lib/velmora-fw-tools/write-metrics
./usr/sbin/velmora_fw_logger
./usr/sbin/velmora_fw_updater
./usr/share/bash-completion/completions/velmora_fw_logger
./usr/share/bash-completion/completions/velmora_fw_updater
./usr/share/man/man8/velmora_fw_logger.8
./usr/share/man/man8/velmora_fw_updater.8" ]
    run bash -c "readelf -d '$build/fw_updater/velmora_fw_updater' '$build/fw_logger/velmora_fw_logger' |
                 sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u"
    [ "$output" = "libc.so.6
libgcc_s.so.1
libstdc++.so.6" ]
}

@test "apt-get install of the packages on a clean Debian root brings in what they need" {
    step_ok apt-update
    step_ok install
    run sort "$SHARE/out/packages.out"
    [ "$output" = "bash-completion installed
npusim installed
pciutils installed
sudo installed
velmora-fw-tools installed" ]
    step_ok which
    run cat "$SHARE/out/which.out"
    [ "$output" = "/usr/sbin/velmora_fw_updater
/usr/sbin/velmora_fw_logger
/usr/bin/npusim
/usr/bin/setpci
/usr/bin/sudo" ]
}

@test "installed, the updater lists and resets the cards of a simulated host from the PATH" {
    step_ok list
    run sed -E 's/: built @ [0-9a-f]+, v/: built @ REV, v/' "$SHARE/out/list.out"
    [ "$output" = "velmora_fw_updater: built @ REV, v1.3.0

==========================================
 dev_id     dev_name      fw_version
==========================================
   1       /dev/npu1      1.0.0
   0       /dev/npu0      1.0.0" ]
    # The hot reset runs setpci and tee through sudo: the packages' own
    # dependencies are enough for it.
    step_ok reset
    grep -qx 'pci sbr-release 0000:00:01.0 reset=npu0' "$SHARE/out/reset-events.out"
    grep -qx 'pci rescan 0000:00:01.0 found=npu0' "$SHARE/out/reset-events.out"
}

@test "installed, man 8 velmora_fw_updater renders without a warning" {
    step_ok man
    [ ! -s "$SHARE/out/man.err" ]
    grep -q '^VELMORA_FW_UPDATER(8)' "$SHARE/out/man.out"
    grep -q '^EXIT STATUS' "$SHARE/out/man.out"
}

@test "installed, Tab completion offers the simulated host's device numbers" {
    step_ok complete
    run cat "$SHARE/out/complete.out"
    [ "$output" = "0 1
01:00.0 02:00.0
velmora_fw_updater" ]
}

@test "the clean root stays clean" {
    [ ! -e "$ROOT/usr/sbin/velmora_fw_updater" ]
    [ ! -e "$ROOT/var/lib/dpkg/info/velmora-fw-tools.list" ]
    ! findmnt -rn -o TARGET | grep -F "$ROOT"
}
