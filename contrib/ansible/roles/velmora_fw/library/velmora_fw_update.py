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
    begun writing a card finishes even if this module is ended, or if the
    SSH connection it was started over is lost.
  - The module returns when every updater has ended, or when I(timeout)
    seconds have passed; the updaters still running then go on and finish
    their cards.
options:
  devices:
    description: Device numbers of the cards to update.
    type: list
    elements: int
    required: true
  image:
    description: Firmware image on the host; put there from I(image_src) when given.
    type: path
    required: true
  image_src:
    description:
      - Firmware image on the controller, copied over by the action in the
        same task and put at I(image) once its SHA-256 is I(image_sha256).
        In check mode the dry runs read the copy and nothing is put in place.
    type: path
  image_sha256:
    description: SHA-256 the copied image must have; with I(image_src).
    type: str
  staged:
    description: Where the action put the copy of I(image_src); set by the action only.
    type: path
  version:
    description:
      - Version every updated card must report in the listing after the
        update (with I(list_after)); a card that reports another, or is not
        listed, fails the module.
    type: str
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
  timeout:
    description:
      - Seconds to wait for the updaters; 0 waits as long as they run. The
        module fails when they have not all ended by then, leaving them
        running.
    type: int
    default: 0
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
running:
  description: Device numbers whose updaters were still running at I(timeout).
  returned: always
  type: list
  elements: int
staged_removed:
  description: Whether the copy of I(image_src) and its temporary folder were removed.
  returned: with I(image_src)
  type: bool
wrong:
  description: Device numbers updated without error that do not report I(version) after the update.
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
import shutil
import signal
import subprocess
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.velmora_fw import json_document, list_cards, sha256_of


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


class Deadline(Exception):
    """The module's time to wait is up."""


def on_alarm(signum, frame):
    raise Deadline()


def run_all(params):
    """Returns the cards run, in the order of devices, those not started, and
    those still running when the time to wait was up."""
    waiting = list(params['devices'])
    running = {}
    results = {}
    deadline = time.monotonic() + params['timeout'] if params['timeout'] > 0 else None
    signal.signal(signal.SIGALRM, on_alarm)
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
        try:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Deadline()
                signal.setitimer(signal.ITIMER_REAL, left)
            pid, status = os.waitpid(-1, 0)
        except Deadline:
            # Nothing more is started; those running are left to finish.
            waiting = []
            break
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        if pid not in running:
            continue
        devnum, proc, out = running.pop(pid)
        proc.returncode = status  # reaped here; the Popen must not wait again
        results[devnum] = finish(out, status)
    cards = [{'devnum': d, 'rc': results[d][0], 'output': results[d][1], 'result': results[d][2]}
             for d in params['devices'] if d in results]
    still = sorted(devnum for devnum, _, _ in running.values())
    not_started = [d for d in params['devices'] if d not in results and d not in still]
    return cards, not_started, still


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


def put_in_place(staged, path):
    """Copies the staged image to path: written whole under a temporary name
    in path's folder (made when missing), then renamed over path."""
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o750, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix='.%s.' % os.path.basename(path))
    try:
        with os.fdopen(fd, 'wb') as out, open(staged, 'rb') as src:
            shutil.copyfileobj(src, out)
            out.flush()
            os.fchmod(out.fileno(), 0o644)
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def remove_staged(staged):
    """Removes the action's copy of the image and its temporary folder."""
    try:
        os.unlink(staged)
        os.rmdir(os.path.dirname(staged))
    except OSError:
        return False
    return True


def leave(module, params, msg=None, **result):
    """Ends the module, after removing the action's copy of the image."""
    if params['staged']:
        result['staged_removed'] = remove_staged(params['staged'])
    if msg:
        module.fail_json(msg=msg, **result)
    module.exit_json(**result)


def wrong_versions(cards, after, version):
    """The cards updated without error that do not report version in after,
    and a line for each."""
    seen = dict((card['devnum'], card['version']) for card in after)
    wrong = []
    lines = []
    for card in cards:
        devnum = card['devnum']
        if card['rc'] != 0 or seen.get(devnum) == version:
            continue
        wrong.append(devnum)
        if devnum in seen:
            lines.append('card %d: reports %s after the update, not %s' % (devnum, seen[devnum] or 'no version', version))
        else:
            lines.append('card %d: not listed after the update, not %s' % (devnum, version))
    return wrong, '; '.join(lines)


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
            timeout=dict(type='int', default=0),
            image_sha256=dict(type='str'),
            staged=dict(type='path'),
            version=dict(type='str'),
        ),
        supports_check_mode=True,
    )
    params = dict(module.params)
    if params['parallel'] < 1:
        leave(module, params, msg='parallel must be at least 1', cards=[])
    if len(set(params['devices'])) != len(params['devices']):
        leave(module, params, msg='a device is named twice', cards=[])
    # In check mode nothing may change: dry runs only, whatever was asked.
    if module.check_mode:
        params['dry_run'] = True
        params['output_dir'] = None

    if params['staged']:
        # The copy is checked against the controller's file, checked itself
        # before the rollout began.
        if sha256_of(params['staged']) != (params['image_sha256'] or '').lower():
            leave(module, params, msg='the image copied over does not have SHA-256 %s' % params['image_sha256'], cards=[])
        if module.check_mode:
            params['image'] = params['staged']
        else:
            try:
                put_in_place(params['staged'], params['image'])
            except OSError as e:
                leave(module, params, msg='cannot put the image at %s: %s' % (params['image'], e), cards=[])
    if params['output_dir']:
        try:
            os.makedirs(params['output_dir'], mode=0o750, exist_ok=True)
        except OSError as e:
            leave(module, params, msg='cannot make %s: %s' % (params['output_dir'], e), cards=[])
    cards, not_started, running = run_all(params)
    # A staged image is put in place (in check mode: would be).
    changed = bool(params['staged']) or (bool(cards or running) and not params['dry_run'])
    result = dict(cards=cards, not_started=not_started, running=running, wrong=[], changed=changed)
    message = failure_message(cards)
    if running:
        message += '%sstill running after %d s: card %s; their updaters go on and finish them' % (
            '; ' if message else '', params['timeout'], ', '.join(str(d) for d in running))
    if not_started:
        message += '; not started: card %s' % ', '.join(str(d) for d in not_started)
    if params['list_after'] and not params['dry_run'] and not running:
        rc, output, after = list_cards(params['updater'])
        if rc == 0:
            result['after'] = after
            if params['version'] is not None:
                result['wrong'], lines = wrong_versions(cards, after, params['version'])
                if lines:
                    message += '%s%s' % ('; ' if message else '', lines)
        else:
            message += '%s%s -l exited %d: %s' % ('; ' if message else '', params['updater'], rc, output.strip())
    leave(module, params, msg=message, **result)


if __name__ == '__main__':
    main()
