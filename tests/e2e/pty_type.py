#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# pty_type.py WHEN FIFO CMD [ARGS...]: runs CMD on a new pseudo-terminal,
# its controlling terminal, as a person at a keyboard would. Once the file
# WHEN exists, types Ctrl-C there, lets a moment pass for the terminal to
# deliver it, and writes a line into FIFO (what the command waits on).
# Copies what CMD prints to standard output; exits with CMD's status.
import os
import pty
import select
import sys

when, fifo, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, master = pty.fork()
if pid == 0:
    os.execvp(cmd[0], cmd)

typed = False
while True:
    ready, _, _ = select.select([master], [], [], 0.05)
    if ready:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    if not typed and os.path.exists(when):
        os.write(master, b"\x03")
        typed = True
        # select, not sleep: the wait must be real time under any clock.
        select.select([], [], [], 0.5)
        with open(fifo, "w") as f:
            f.write("\n")
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
