#!/usr/bin/env bats
# SPDX-License-Identifier: GPL-2.0-or-later
# The PCI model, driven by the real sudo, tee and setpci.
load common
export LC_ALL=C

@test "writing 1 to remove takes the card's nodes, attributes and PCI entry away" {
    init_host
    # What sudo says about the machine (a host name that does not resolve)
    # is not the PCI model's: only the listing is compared.
    run env CI=true "$NPUSIM" run --state "$STATE" -- bash -c '
        echo 1 | sudo tee /sys/bus/pci/devices/0000:01:00.0/remove > /dev/null 2>/dev/null
        ls /dev/npu0* /sys/class/npu_mgmt /sys/bus/pci/devices /sys/devices/pci0000:00/0000:00:01.0 2>&1' </dev/null
    [ "$output" = "ls: cannot access '/dev/npu0*': No such file or directory
/sys/bus/pci/devices:
0000:00:01.0
0000:00:02.0
0000:02:00.0

/sys/class/npu_mgmt:
npu1_mgmt

/sys/devices/pci0000:00/0000:00:01.0:
config
rescan" ]
}

@test "the hot reset of the device library brings the card back through sudo and setpci" {
    init_host
    clear_events
    CI=true hot_reset 0 </dev/null
    run events
    [ "$output" = "pci remove 0000:01:00.0 npu0
sleep 100ms
pci write 0000:00:01.0 0x3e=0x0050
pci sbr-assert 0000:00:01.0
sleep 50ms
pci write 0000:00:01.0 0x3e=0x0010
pci sbr-release 0000:00:01.0 reset=npu0
fw npu0 boot 1.0.0
sleep 3s
pci rescan 0000:00:01.0 found=npu0" ]
    run sim_sh 'ls /dev/npu0*; cat /sys/class/npu_mgmt/npu0_mgmt/*; setpci -s 0000:00:01.0 BRIDGE_CONTROL'
    [ "$output" = "/dev/npu0
/dev/npu0_mgmt
/dev/npu0ch0
/dev/npu0ch1
0000:01:00.0
1.0.0
0010" ]
}

@test "discovery sees every kind of card placement the host description allows" {
    init_host many.host
    run sim_sh '
        find /dev -name "npu[0-9]" -o -name "npu[0-9][0-9]" | sort
        cat /sys/class/npu_mgmt/npu7_mgmt/busname
        for a in 0000:03:00.1 0001:01:00.0 0000:0c:00.0; do basename $(dirname $(readlink /sys/bus/pci/devices/$a)); done
        ls /sys/class/npu_mgmt/npu13_mgmt; ls /dev/npu13*
        setpci -s 0001:00:01.0 BRIDGE_CONTROL'
    [ "$output" = "/dev/npu0
/dev/npu07
/dev/npu12
/dev/npu13
/dev/npu2
/dev/npu3
0001:01:00.0
0000:00:03.0
0001:00:01.0
pci0000:00
/dev/npu13
/dev/npu13_mgmt
/dev/npu13ch0
0000" ]
}

@test "a bridge reset resets every card below it and values are written as read" {
    init_host many.host
    clear_events
    hot_reset 2
    hot_reset 7
    run bash -c "$NPUSIM events --state $STATE | grep -v sleep"
    [ "$output" = "pci remove 0000:03:00.0 npu2
pci write 0000:00:03.0 0x3e=0x0050
pci sbr-assert 0000:00:03.0
pci write 0000:00:03.0 0x3e=0x0010
pci sbr-release 0000:00:03.0 reset=npu2,npu3
fw npu2 boot 1.0.0
fw npu3 boot 1.0.0
pci rescan 0000:00:03.0 found=npu2
pci remove 0001:01:00.0 npu07
pci write 0001:00:01.0 0x3e=0x0040
pci sbr-assert 0001:00:01.0
pci write 0001:00:01.0 0x3e=0x0000
pci sbr-release 0001:00:01.0 reset=npu07
fw npu07 boot 1.0.0
pci rescan 0001:00:01.0 found=npu07" ]
}

@test "removed cards stay removed across runs until a rescan finds them" {
    init_host many.host
    clear_events
    sim_sh 'echo 1 > /sys/bus/pci/devices/0000:0e:00.0/remove; echo 1 > /sys/bus/pci/devices/0000:0c:00.0/remove'
    run sim_sh 'ls /dev/npu12* /dev/npu13* 2>&1; echo 1 > /sys/bus/pci/rescan; ls /dev/npu12* /dev/npu13* 2>&1'
    [ "$output" = "ls: cannot access '/dev/npu12*': No such file or directory
ls: cannot access '/dev/npu13*': No such file or directory
ls: cannot access '/dev/npu13*': No such file or directory
/dev/npu12
/dev/npu12_mgmt
/dev/npu12ch0
/dev/npu12ch1" ]
    run events
    [ "$output" = "pci remove 0000:0e:00.0 npu13
pci remove 0000:0c:00.0 npu12
pci rescan all found=npu12" ]
    run "$NPUSIM" show --state "$STATE"
    [[ "$output" == *"card 13 node=npu13 busname=0000:0e:00.0 bridge=0000:00:0e.0 domain=0000 removed "* ]]
}

@test "a write to remove, rescan or Bridge Control has taken effect when it returns" {
    init_host
    "$NPUSIM" image --version 2.0.0 "$BATS_TEST_TMPDIR/img"
    "$NPUSIM" set --state "$STATE" 0 memory staging "$BATS_TEST_TMPDIR/img"
    run sim_sh 'for i in $(seq 50); do
                    echo 1 > /sys/bus/pci/devices/0000:01:00.0/remove; [ -e /dev/npu0 ] && echo still-there
                    echo 1 > /sys/bus/pci/devices/0000:00:01.0/rescan; [ -e /dev/npu0 ] || echo not-back
                done
                "$CLIENT" admin /dev/npu0_mgmt 103 0x100000 >/dev/null; sleep 3; "$CLIENT" admin /dev/npu0_mgmt 104
                setpci -s 0000:00:01.0 BRIDGE_CONTROL=0x50; "$NPUSIM" show --state '"$STATE"' | grep "^bridge 0000:00:01.0"
                setpci -s 0000:00:01.0 BRIDGE_CONTROL=0x10; cat /sys/class/npu_mgmt/npu0_mgmt/fw_version'
    [ "$output" = "ok 0 0 0
bridge 0000:00:01.0 bridge-control=0x0050 bus=in-reset cards=npu0
2.0.0" ]
}

@test "a bus held in reset is dead until the bit is cleared" {
    init_host many.host
    clear_events
    # Card 2 is removed; card 3, below the same bridge, stays.
    run sim_sh 'echo 1 > /sys/bus/pci/devices/0000:03:00.0/remove
                setpci -s 0000:00:03.0 BRIDGE_CONTROL=0x50
                echo 1 > /sys/bus/pci/devices/0000:00:03.0/rescan; echo 1 > /sys/bus/pci/rescan
                ls /dev/npu2 2>&1; setpci -s 0000:03:00.1 VENDOR_ID HEADER_TYPE'
    [ "$output" = "ls: cannot access '/dev/npu2': No such file or directory
ffff
ff" ]
    # The bit stays set across runs; clearing it lets the next rescan find the card.
    run sim_sh 'echo 1 > /sys/bus/pci/devices/0000:00:03.0/rescan; ls /dev/npu2 2>&1
                setpci -s 0000:00:03.0 BRIDGE_CONTROL=0x10; setpci -s 0000:03:00.1 VENDOR_ID
                echo 1 > /sys/bus/pci/devices/0000:00:03.0/rescan; ls /dev/npu2'
    [ "$output" = "ls: cannot access '/dev/npu2': No such file or directory
1f2a
/dev/npu2" ]
    run bash -c "$NPUSIM events --state $STATE | grep -v '^fw'"
    [ "$output" = "pci remove 0000:03:00.0 npu2
pci write 0000:00:03.0 0x3e=0x0050
pci sbr-assert 0000:00:03.0
pci rescan 0000:00:03.0 found=none
pci rescan all found=none
pci rescan 0000:00:03.0 found=none
pci write 0000:00:03.0 0x3e=0x0010
pci sbr-release 0000:00:03.0 reset=npu2,npu3
pci rescan 0000:00:03.0 found=npu2" ]
}

@test "the PCI files answer as sysfs does" {
    init_host
    clear_events
    run sim_sh 'cd /sys/bus/pci/devices/0000:01:00.0
                echo 0 > remove; echo remove > remove; cat remove; : > /sys/bus/pci/new; mkdir /sys/x
                echo 1 > /sys/bus/pci/rescan; wc -c < config
                exec 3<config; echo 1 > remove; cat <&3' 2>&1
    [ "$output" = "bash: line 2: echo: write error: Invalid argument
cat: remove: Permission denied
bash: line 2: /sys/bus/pci/new: Permission denied
mkdir: cannot create directory '/sys/x': Operation not permitted
256
cat: -: No such device" ]
    run events
    [ "$output" = "pci rescan all found=none
pci remove 0000:01:00.0 npu0" ]
}
