// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the names the library meets in command output: device paths,
// PCI addresses and register values. Kept apart so tests reach them
// without a card.
#ifndef VELMORA_LIBFW_NAMES_H
#define VELMORA_LIBFW_NAMES_H

// The device number of a discovered path "/dev/npu<digits>" (a leading
// zero allowed), or -1 for any other path.
int devnum_of_path(const char *path);

// Whether a path that "ls /dev/npu<N>*" printed is one of card N's own
// nodes: /dev/npu<N> itself or /dev/npu<N> followed by a non-digit.
// The pattern also matches the nodes of cards N0 to N9, which are not.
bool is_card_node(const char *path, int devnum);

// Whether text is a full PCI address with its domain, dddd:bb:dd.f.
bool is_pci_address(const char *text);

// Reads a register value as setpci prints it: one to four hex digits.
bool parse_control_value(const char *text, unsigned *value);

#endif
