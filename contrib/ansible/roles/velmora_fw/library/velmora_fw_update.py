#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs velmora_fw_updater on several cards of one host at once."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: velmora_fw_update
short_description: Update the firmware of several NPU cards of a host at once
description:
  - Runs one C(velmora_fw_updater) process per card, at most I(parallel) at a
    time, starting the next card as soon as one is done, and waits for all.
  - Once an updater has failed no further card is started; the cards already
    being updated are waited for.
  - The updater's per-card lock and busy test keep each run apart from
    anything else using its card.
  - Each updater runs in a session of its own, so that an updater that has
    begun writing a card finishes even if this module is ended.
options:
  devices:
    description: Device numbers of the cards to update.
    type: list
    elements: int
    required: true
  image:
    description: Firmware image on the host.
    type: path
    required: true
  parallel:
    description: Most updaters running at once.
    type: int
    default: 4
  appfw:
    description: Update the application firmware only (C(-a 1)).
    type: bool
    default: false
  dry_run:
    description: Run the updaters with C(--dry-run), which changes no card.
    type: bool
    default: false
  updater:
    description: Path of velmora_fw_updater.
    type: path
    default: /usr/sbin/velmora_fw_updater
  list_after:
    description:
      - List the cards with C(velmora_fw_updater -l) once every updater has
        ended, and return them as I(after), so that the update is checked
        without another round trip to the host. Not done after dry runs.
    type: bool
    default: false
  output_dir:
    description:
      - Folder for each card's output, C(updater-npuN.out), written as the
        updater runs (its progress; its JSON result is returned as I(result));
        made if missing. Not used in check mode.
    type: path
'''

RETURN = r'''
not_started:
  description: Device numbers not started because an updater had failed.
  returned: always
  type: list
  elements: int
cards:
  description: One entry per card run, in the order of I(devices).
  returned: always
  type: list
  elements: dict
  contains:
    devnum: {description: Device number., type: int}
    rc: {description: Exit status of the updater (128+N when ended by signal N)., type: int}
    output: {description: The updater's progress and messages (its standard error with C(--json))., type: str}
    result:
      description:
        - The updater's JSON result (C(--json)) - operation, firmware before and
          after, each stage with its outcome and duration, exit status, error -
          or null when it printed none.
      type: dict
after:
  description:
    - The cards listed once every updater had ended, by device number, each
      C({devnum, node, version}); with I(list_after) only.
  returned: when listed
  type: list
  elements: dict
'''

import os
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.velmora_fw import json_document, list_cards


def start(params, devnum):
    # The progress goes to the output file, the run's JSON result to a file
    # of its own.
    argv = [params['updater'], '-d', str(devnum), '-f', params['image'], '--json']
    if params['appfw']:
        argv += ['-a', '1']
    if params['dry_run']:
        argv.append('--dry-run')
    if params['output_dir']:
        out = open(os.path.join(params['output_dir'], 'updater-npu%d.out' % devnum), 'w+b')
    else:
        out = tempfile.TemporaryFile()
    result = tempfile.TemporaryFile()
    env = dict(os.environ, LC_ALL='C')
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=result, stderr=out,
                                env=env, close_fds=True, start_new_session=True)
    except OSError as e:
        out.close()
        result.close()
        return None, 'cannot run %s: %s' % (argv[0], e.strerror)
    return proc, (out, result)


def read_back(f):
    f.seek(0)
    text = f.read().decode('utf-8', errors='replace')
    f.close()
    return text


def finish(files, status):
    """The run's status, its progress, and its JSON result (None when it
    printed none)."""
    output = read_back(files[0])
    result = json_document(read_back(files[1]))
    if os.WIFSIGNALED(status):
        rc = 128 + os.WTERMSIG(status)
    else:
        rc = os.WEXITSTATUS(status)
    return rc, output, result


def run_all(params):
    """Returns the cards run, in the order of devices, and those not started."""
    waiting = list(params['devices'])
    running = {}
    results = {}
    while waiting or running:
        # After a failure no further card is started; those running finish.
        while waiting and len(running) < params['parallel'] and all(r[0] == 0 for r in results.values()):
            devnum = waiting.pop(0)
            proc, out = start(params, devnum)
            if proc is None:
                results[devnum] = (127, out, None)
            else:
                running[proc.pid] = (devnum, proc, out)
        if not running:
            break
        pid, status = os.waitpid(-1, 0)
        if pid not in running:
            continue
        devnum, proc, out = running.pop(pid)
        proc.returncode = status  # reaped here; the Popen must not wait again
        results[devnum] = finish(out, status)
    cards = [{'devnum': d, 'rc': results[d][0], 'output': results[d][1], 'result': results[d][2]}
             for d in params['devices'] if d in results]
    return cards, waiting


def failure_message(cards):
    parts = []
    for card in cards:
        if card['rc'] == 0:
            continue
        lines = [line for line in card['output'].splitlines() if line.strip()]
        errors = [line for line in lines if '(E)' in line]
        if not errors and card['result'] and card['result'].get('error'):
            errors = [card['result']['error']]
        errors = errors or lines[-1:]
        text = 'card %d: velmora_fw_updater exited %d' % (card['devnum'], card['rc'])
        if errors:
            text += ': ' + ' / '.join(errors)
        parts.append(text)
    return '; '.join(parts)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            devices=dict(type='list', elements='int', required=True),
            image=dict(type='path', required=True),
            parallel=dict(type='int', default=4),
            appfw=dict(type='bool', default=False),
            dry_run=dict(type='bool', default=False),
            updater=dict(type='path', default='/usr/sbin/velmora_fw_updater'),
            output_dir=dict(type='path'),
            list_after=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    params = dict(module.params)
    if params['parallel'] < 1:
        module.fail_json(msg='parallel must be at least 1', cards=[])
    if len(set(params['devices'])) != len(params['devices']):
        module.fail_json(msg='a device is named twice', cards=[])
    # In check mode nothing may change: dry runs only, whatever was asked.
    if module.check_mode:
        params['dry_run'] = True
        params['output_dir'] = None

    if params['output_dir']:
        try:
            os.makedirs(params['output_dir'], mode=0o750, exist_ok=True)
        except OSError as e:
            module.fail_json(msg='cannot make %s: %s' % (params['output_dir'], e), cards=[])
    cards, not_started = run_all(params)
    changed = bool(cards) and not params['dry_run']
    result = dict(cards=cards, not_started=not_started, changed=changed)
    message = failure_message(cards)
    if not_started:
        message += '; not started: card %s' % ', '.join(str(d) for d in not_started)
    if params['list_after'] and not params['dry_run']:
        rc, output, after = list_cards(params['updater'])
        if rc == 0:
            result['after'] = after
        else:
            message += '%s%s -l exited %d: %s' % ('; ' if message else '', params['updater'], rc, output.strip())
    if message:
        module.fail_json(msg=message, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
