# SPDX-License-Identifier: GPL-2.0-or-later
# Shared by the bats suites that run on the card simulator (tests/e2e and
# tests/sim load it through their own common.bash), and by the fleet test. NPUSIM comes from
# CTest. Each test gets its own simulated host, whose state directory is
# STATE; a suite's fixtures (host descriptions) are in DATA, the data/
# folder beside it.

sim_setup() {
    STATE=$BATS_TEST_TMPDIR/state
    DATA=$BATS_TEST_DIRNAME/data
}

# init_host [DESCRIPTION]: a fresh simulated host, default or from data/.
init_host() { "$NPUSIM" init --state "$STATE" ${1:+--host "$DATA/$1"}; }
sim() { "$NPUSIM" run --state "$STATE" -- "$@"; }
events() { "$NPUSIM" events --state "$STATE"; }
clear_events() { "$NPUSIM" events --state "$STATE" --clear; }

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
