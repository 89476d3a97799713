// SPDX-License-Identifier: GPL-2.0-or-later
// The update history: one JSON line per operation that changed a card, in
// a file only root writes, read back by --history and --metrics.
#ifndef VELMORA_FW_UPDATER_HISTORY_H
#define VELMORA_FW_UPDATER_HISTORY_H

// Appends one line (a JSON object, without its line end) and syncs it: 0,
// or a negative errno after reporting why the history cannot take it.
int history_append(const char *line);

// Calls each(line, ctx) for every line of the history that is one JSON
// object, in the order written; a line that is not is skipped with a
// warning on standard error. 0 (also without a history yet), or a
// negative errno after reporting.
int history_read(void (*each)(const char *line, void *ctx), void *ctx);

// --history: the lines as a table, or with json as one JSON array. An exit
// status.
int print_history(bool json);

// --metrics: the cards and their last operations in the node exporter's
// text format. An exit status.
int print_metrics();

#endif
