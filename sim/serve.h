// SPDX-License-Identifier: GPL-2.0-or-later
// `npusim serve`: the card model behind the kernel tier's test driver. Run
// inside a guest whose kernel has the driver loaded, it answers the requests
// the driver hands over /dev/npu_link from a state directory that `npusim
// init` made, with the same firmware and driver model as the simulated host,
// and resets a card's firmware when the kernel binds it again after a removal.
#ifndef NPUSIM_SERVE_H
#define NPUSIM_SERVE_H

#include <string>

#include "state.h"

namespace npusim {

// Serves the simulated host of `st` (locked and loaded) until SIGTERM or
// SIGINT; returns the exit status.
int serve_kernel(State &st, const std::string &link_path);

}  // namespace npusim

#endif
