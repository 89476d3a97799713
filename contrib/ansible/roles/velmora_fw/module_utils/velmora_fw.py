# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads velmora_fw_updater's card table; shared by the role's modules."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re
import subprocess

CARD_ROW = re.compile(r'^ *([0-9]+) +/dev/([^ ]+) *(.*)$', re.MULTILINE)


def list_cards(updater):
    """Runs `updater -l`; returns (rc, output, cards), cards a list of
    {devnum, node, version} sorted by device number, with an empty version
    for a card whose version cannot be read."""
    env = dict(os.environ, LC_ALL='C')
    try:
        proc = subprocess.run([updater, '-l'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env, check=False)
    except OSError as e:
        return 127, 'cannot run %s: %s' % (updater, e.strerror), []
    output = proc.stdout.decode('utf-8', errors='replace')
    cards = [{'devnum': int(m.group(1)), 'node': m.group(2), 'version': m.group(3).strip()}
             for m in CARD_ROW.finditer(output)]
    return proc.returncode, output, sorted(cards, key=lambda card: card['devnum'])
