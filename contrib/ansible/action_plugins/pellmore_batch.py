"""The action pellmore_batch: runs pellmore-batch on the site host as the
connection's own command, not inside a module.

    pellmore_batch:
      argv: [pellmore-batch, --json, ...]   # the program and its arguments
      stdin: "{{ secret }}"                 # optional: what standard input reads

A module would hold the secret in its arguments, which Ansible writes to a
file on the site host unless it pipelines, and run pellmore-batch under a
Python process that outlives the controller. Here the shell of the
connection execs pellmore-batch: the secret travels on standard input only,
and its standard output and error are the connection's own, so that the end
of the connection reaches it: an ssh session that closes leaves them without
a reader, a local connection's pipes lose theirs with the worker. Its
--stop-with-parent option then starts no further device and lets those in
flight finish. Never with a terminal (no -tt, no become): a terminal would
echo the secret.

Returns rc, stdout and stderr; the exit status is the site's outcome, so the
task does not fail on it. In Ansible's check mode it runs nothing and touches
nothing on the site host: it returns changed, with would_run (the program and
its arguments) and msg saying so; the secret stays out of both."""

import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("argv", "stdin"))
    _supports_check_mode = True

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        argv = self._task.args.get("argv")
        if not isinstance(argv, list) or not argv:
            raise AnsibleActionFail("argv takes a list: the program and its arguments")
        argv = [str(argument) for argument in argv]
        command = " ".join(shlex.quote(argument) for argument in argv)
        if self._play_context.check_mode:
            result.update(changed=True, failed=False, would_run=argv, msg="check mode: would run " + command)
            return result
        stdin = self._task.args.get("stdin")
        data = None
        if stdin is not None:
            text = str(stdin)
            data = to_bytes(text if text.endswith("\n") else text + "\n", errors="surrogate_or_strict")
        # With executable given, no "sleep 0" follows the command, which would
        # keep the shell as pellmore-batch's parent.
        ran = self._low_level_execute_command("exec " + command, sudoable=False, in_data=data,
                                              executable="/bin/sh")
        # pellmore-batch --check sends nothing to any device.
        result.update(rc=ran["rc"], stdout=ran["stdout"], stderr=ran["stderr"], failed=False,
                      changed="--check" not in argv)
        return result
