#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""The documentation of the velmora_fw_report action, which runs on the
controller (action_plugins/velmora_fw_report.py): this file is never run on a
host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: velmora_fw_report
short_description: Write a host's reports into a folder on the controller
description:
  - Runs on the controller, inside ansible-playbook, without reaching the
    host and without starting a module.
  - Makes I(dest) (mode 0750) when missing and writes each file (mode 0640)
    whole under a temporary name before renaming it into place.
  - Changes nothing on the host, and writes in check mode too.
options:
  dest:
    description: Folder on the controller.
    type: path
    required: true
  files:
    description: File names in I(dest) and the text each holds.
    type: dict
    default: {}
  json:
    description: File names in I(dest) and the data each holds, written as indented JSON.
    type: dict
    default: {}
'''

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(dest=dict(type='path', required=True),
                                              files=dict(type='dict', default={}),
                                              json=dict(type='dict', default={})))
    module.fail_json(msg='velmora_fw_report runs on the controller, as an action of the velmora_fw role')


if __name__ == '__main__':
    main()
