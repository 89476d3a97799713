# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs the velmora_fw_update module, first copying the firmware image from
the controller when the host lacks it (image_src).

The image goes to the connection's temporary folder on the host and the
module, in the same round trip as the update, checks its SHA-256 and puts it
in place: no separate look at the host's file and no separate copy task. The
module removes the copy and its temporary folder when done.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # the connection's temporary folder is used instead
        args = dict(self._task.args)
        src = args.pop('image_src', None)
        if 'staged' in args:
            raise AnsibleActionFail('staged is set by the action itself; give image_src')
        if src and not args.get('image_sha256'):
            raise AnsibleActionFail('image_src needs image_sha256')
        try:
            if src:
                self._make_tmp_path()
                staged = self._connection._shell.join_path(self._connection._shell.tmpdir, 'image')
                self._transfer_file(src, staged)
                self._fixup_perms2((self._connection._shell.tmpdir, staged))
                args['staged'] = staged
            result.update(self._execute_module(module_name='velmora_fw_update', module_args=args,
                                               task_vars=task_vars))
        except AnsibleConnectionFailure:
            # Nothing more can be done on a host lost during the copy or the
            # update; the task is reported unreachable, not failed by an
            # attempt to clean up.
            self._connection._shell.tmpdir = None
            raise
        if result.get('staged_removed'):
            # The module removed the copy and its folder: no further round trip.
            self._connection._shell.tmpdir = None
        return result
