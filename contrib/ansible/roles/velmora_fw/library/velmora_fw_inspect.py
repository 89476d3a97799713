#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Looks at everything a rollout needs to know about a host, changing nothing."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: velmora_fw_inspect
short_description: Look at a host's NPU tools, firmware image, cards and unfinished resets
description:
  - Reports at once what a rollout decides on: the installed version of the
    tools package, whether the image on the host is the one wanted, the reset
    journals that updaters stopped in the middle of a reset left behind, and
    the cards with their firmware versions (when the tools are installed).
  - Changes nothing; runs the same in check mode.
options:
  package:
    description: Name of the tools package.
    type: str
    default: velmora-fw-tools
  workdir:
    description: Folder the rollout keeps its files in on the host.
    type: path
    required: true
  image:
    description: Path of the image on the host.
    type: path
    required: true
  image_sha256:
    description: SHA-256 the image must have.
    type: str
    required: true
  updater:
    description: Path of velmora_fw_updater.
    type: path
    default: /usr/sbin/velmora_fw_updater
  journal_dir:
    description: Folder of the updaters' reset journals (C(npuN.reset)).
    type: path
    default: /run/velmora_fw_updater
'''

RETURN = r'''
package_version:
  description: Installed version of the package; empty when it is not installed.
  returned: always
  type: str
workdir_in_place:
  description: Whether I(workdir) is a folder already.
  returned: always
  type: bool
image_in_place:
  description: Whether the image is on the host with the SHA-256 given.
  returned: always
  type: bool
journals:
  description: Paths of the reset journals found.
  returned: always
  type: list
  elements: str
cards:
  description: The cards listed by C(velmora_fw_updater -l), by device number; empty without the updater.
  returned: always
  type: list
  elements: dict
listed:
  description: Whether the updater was there to list the cards.
  returned: always
  type: bool
'''

import glob
import os
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.velmora_fw import list_cards, sha256_of


def package_version(name):
    try:
        proc = subprocess.run(['dpkg-query', '-W', '-f=${db:Status-Abbrev}\\t${Version}', name],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=False)
    except OSError:
        return ''
    status, _, version = proc.stdout.decode('utf-8', errors='replace').partition('\t')
    return version.strip() if proc.returncode == 0 and status.startswith('ii') else ''


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type='str', default='velmora-fw-tools'),
            workdir=dict(type='path', required=True),
            image=dict(type='path', required=True),
            image_sha256=dict(type='str', required=True),
            updater=dict(type='path', default='/usr/sbin/velmora_fw_updater'),
            journal_dir=dict(type='path', default='/run/velmora_fw_updater'),
        ),
        supports_check_mode=True,
    )
    params = module.params
    listed = os.access(params['updater'], os.X_OK)
    cards = []
    if listed:
        rc, output, cards = list_cards(params['updater'])
        if rc != 0:
            module.fail_json(msg='%s -l exited %d: %s' % (params['updater'], rc, output.strip()))
    module.exit_json(
        changed=False,
        package_version=package_version(params['package']),
        workdir_in_place=os.path.isdir(params['workdir']),
        image_in_place=sha256_of(params['image']) == params['image_sha256'].lower(),
        journals=sorted(glob.glob(os.path.join(params['journal_dir'], 'npu*.reset'))),
        cards=cards,
        listed=listed,
    )


if __name__ == '__main__':
    main()
