# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads velmora_fw_updater's cards and results; shared by the role's modules."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import json
import os
import re
import subprocess

CARD_ROW = re.compile(r'^ *([0-9]+) +/dev/([^ ]+) *(.*)$', re.MULTILINE)


def sha256_of(path):
    """The SHA-256 of a file in hexadecimal, or '' when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, 'rb') as f:
            for block in iter(lambda: f.read(1 << 16), b''):
                digest.update(block)
    except OSError:
        return ''
    return digest.hexdigest()


def json_document(text):
    """The JSON object a run printed with --json, or None."""
    try:
        doc = json.loads(text)
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def cards_of(doc):
    """The cards of `-l --json`'s document."""
    return [{'devnum': card['device'], 'node': os.path.basename(card['node'] or ''),
             'version': card['firmware'] or ''} for card in doc.get('cards', [])]


def list_cards(updater):
    """Runs `updater -l --json` (the table of `-l` from an updater without
    --json); returns (rc, output, cards), cards a list of {devnum, node,
    version} sorted by device number, with an empty version for a card
    whose version cannot be read."""
    env = dict(os.environ, LC_ALL='C')
    try:
        proc = subprocess.run([updater, '-l', '--json'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, check=False)
        doc = json_document(proc.stdout.decode('utf-8', errors='replace'))
        if doc is None:
            proc = subprocess.run([updater, '-l'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, check=False)
    except OSError as e:
        return 127, 'cannot run %s: %s' % (updater, e.strerror), []
    if doc is not None:
        cards = cards_of(doc)
        output = proc.stderr.decode('utf-8', errors='replace')
    else:
        output = proc.stdout.decode('utf-8', errors='replace')
        cards = [{'devnum': int(m.group(1)), 'node': m.group(2), 'version': m.group(3).strip()}
                 for m in CARD_ROW.finditer(output)]
    return proc.returncode, output, sorted(cards, key=lambda card: card['devnum'])
