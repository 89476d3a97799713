// Library internals shared between its sources.
#ifndef VELMORA_LIBFW_INTERNAL_H
#define VELMORA_LIBFW_INTERNAL_H

#include "libfw.h"
#include "names.h"

// find_device_list with a filter: only the paths for which keep(path, ctx)
// hold take an entry, so the list's 16 entries go to the paths the caller
// wants, however many others the command prints. An overload, so that its
// messages name find_device_list.
typedef bool (*path_filter)(const char *path, const void *ctx);
int find_device_list(const char *cmd, dev_path_list list, path_filter keep, const void *ctx);

// Whether the three channel nodes of card N exist.
bool npu_device_nodes_present(int devnum);

// Takes the card's lock for the rest of the run: 0, or a negative errno
// after reporting; a second updater on the card meets the lock held.
int lock_device(int devnum);

#endif
