# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes reports of a host into a folder on the controller.

Runs inside ansible-playbook on the controller: no module is started and
the host is not reached, so a report costs no round trip. Each file is
written whole under a temporary name and then renamed into place, so a
reader never sees half a report.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_native
from ansible.module_utils.common.json import AnsibleJSONEncoder
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=dict(
            dest=dict(type='path', required=True),
            files=dict(type='dict', default={}),
            json=dict(type='dict', default={}),
        ))
        # Text as given; data (for `json`) as JSON, indented like to_nice_json.
        # Data is kept apart from text: a text that looks like JSON would be
        # turned into data by the templating on its way here.
        files = dict((name, '' if text is None else text) for name, text in args['files'].items())
        for name, data in args['json'].items():
            if name in files:
                raise AnsibleActionFail('%s given twice' % name)
            files[name] = json.dumps(data, cls=AnsibleJSONEncoder, indent=4, sort_keys=True,
                                     separators=(',', ': '), ensure_ascii=False) + '\n'

        dest = args['dest']
        written = []
        try:
            os.makedirs(dest, mode=0o750, exist_ok=True)
            for name, content in sorted(files.items()):
                if not name or name in ('.', '..') or '/' in name:
                    raise AnsibleActionFail('not a file name: %r' % name)
                path = os.path.join(dest, name)
                fd, temp = tempfile.mkstemp(dir=dest, prefix='.%s.' % name)
                try:
                    with os.fdopen(fd, 'wb') as f:
                        f.write(to_bytes(content, errors='surrogate_or_strict'))
                    os.chmod(temp, 0o640)
                    os.replace(temp, path)
                except BaseException:
                    os.unlink(temp)
                    raise
                written.append(path)
        except OSError as e:
            raise AnsibleActionFail('cannot write the report in %s: %s' % (dest, to_native(e)))
        result.update(changed=False, files=written)
        return result
