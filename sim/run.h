// SPDX-License-Identifier: GPL-2.0-or-later
// Running a command on the simulated host: the namespaces, the process
// tree and the supervisor loop.
#ifndef NPUSIM_RUN_H
#define NPUSIM_RUN_H

#include <string>
#include <vector>

#include "supervisor.h"

namespace npusim {

// Why `command` (run, shell) cannot go on without root, and how to run it.
std::string root_needed(const std::string &command);

// Returns the command's exit status (128 + signal when it was killed), or
// 125 after printing why the simulated host could not be set up.
int run_on_host(const std::string &state_dir, const std::string &host_file, ClockMode mode,
                const std::vector<std::string> &argv);

}  // namespace npusim

#endif
