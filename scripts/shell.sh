#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# An interactive shell on a simulated host (npusim shell) in which the
# programs of a build (build/ by default, or BUILD) are found by name, as an
# administrator runs them:
#   scripts/shell.sh [--state DIR] [--host FILE] [--clock virtual|real]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/as_root.sh"
build=${BUILD:-$top/build}
[ -x "$build/sim/npusim" ] || { echo "shell: no simulator in $build: run scripts/build.sh first" >&2; exit 1; }
PATH=$build/fw_updater:$build/fw_logger:$build/sim:$PATH
export PATH
exec npusim shell "$@"
