#!/usr/bin/env bats
# The PCI model, driven by the real sudo, tee and setpci.
load common

@test "writing 1 to remove takes the card's nodes, attributes and PCI entry away" {
    init_host
    run env CI=true "$NPUSIM" run --state "$STATE" -- bash -c '
        echo 1 | sudo tee /sys/bus/pci/devices/0000:01:00.0/remove > /dev/null
        sleep 0.1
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
    run sim_sh 'ls /dev/npu12* /dev/npu13* 2>&1; echo 1 > /sys/bus/pci/rescan; sleep 1; ls /dev/npu12* /dev/npu13* 2>&1'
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
pci rescan all found=npu12
sleep 1s" ]
    run "$NPUSIM" show --state "$STATE"
    [[ "$output" == *"card 13 node=npu13 busname=0000:0e:00.0 bridge=0000:00:0e.0 domain=0000 removed "* ]]
}
