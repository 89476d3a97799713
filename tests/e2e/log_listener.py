#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A stand-in for the system logger: binds the datagram socket PATH (the
simulated host's /dev/log), writes every message it receives to OUT, one
per line, and ends at the message STOP.

    log_listener.py PATH OUT
"""
import os
import socket
import sys

path, out = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path + ".new")
os.chmod(path + ".new", 0o666)
# Appears under its name only once it is bound: a waiter that sees the
# name can send.
os.rename(path + ".new", path)
with open(out, "wb") as f:
    while True:
        msg = sock.recv(65536)
        if msg == b"STOP":
            break
        f.write(msg.rstrip(b"\n") + b"\n")
        f.flush()
os.unlink(path)
