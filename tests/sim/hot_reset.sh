# SPDX-License-Identifier: GPL-2.0-or-later
# The device library's hot reset of card $1, command for command.
n=$1
bdf=$(cat /sys/class/npu_mgmt/npu${n}_mgmt/busname)
bridge=$(basename $(dirname $(readlink /sys/bus/pci/devices/$bdf)))
echo 1 | sudo tee /sys/bus/pci/devices/$bdf/remove > /dev/null
sleep 0.1
ctl=$(setpci -s $bridge BRIDGE_CONTROL)
sudo setpci -s $bridge BRIDGE_CONTROL=0x$(printf %04x $((0x$ctl | 0x40)))
sleep 0.05
sudo setpci -s $bridge BRIDGE_CONTROL=0x$(printf %04x $((0x$ctl)))
sleep 3
echo 1 | sudo tee /sys/bus/pci/devices/$bridge/rescan > /dev/null
