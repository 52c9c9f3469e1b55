# Writes what a playbook run does as JSON Lines, for the dorvane server that
# started the run: one object per event, appended to the file named by
# DORVANE_EVENTS_FILE and written with one write(2) each, so that a reader
# sees whole lines as soon as they exist. Without that variable the plugin
# does nothing. It never prints: the run's human-readable output stays the
# stdout callback's alone, and a failure to write only stops the events.
#
# Lines ("time" is RFC 3339 UTC with microseconds):
#   {"event":"play_start","time":...,"play":NAME}
#   {"event":"task_start","time":...,"play":NAME,"task":NAME}
#   {"event":"host_result","time":...,"host":HOST,"task":NAME,
#    "status":"ok|changed|failed|skipped|unreachable","duration_ms":N,
#    "msg":TEXT (failed and unreachable only),"ignored":true (when ignored)}
#   {"event":"stats","time":...,"hosts":{HOST:{"ok":N,"changed":N,"failed":N,
#    "skipped":N,"unreachable":N,"rescued":N,"ignored":N}}}
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = '''
    name: dorvane_events
    type: notification
    short_description: writes the run's events as JSON Lines for dorvane
    description:
      - Appends one JSON object per play start, task start, host result and
        the final stats to the file named by DORVANE_EVENTS_FILE.
    requirements:
      - enabled in callbacks_enabled
'''

import json
import os
import time
from datetime import datetime, timezone

from ansible.plugins.callback import CallbackBase

# A failure message longer than this is cut: the events are for counting and
# naming, the full text is in the run's output.
MAX_MSG_CHARS = 4096


def _now():
    return datetime.now(timezone.utc).strftime('%Y-%m-%dT%H:%M:%S.%fZ')


def _text(value):
    if value is None:
        return ''
    if not isinstance(value, str):
        value = str(value)
    # Lone surrogates (undecodable bytes) would make the line invalid JSON.
    return value.encode('utf-8', 'replace').decode('utf-8')


def _failure_message(result):
    res = getattr(result, '_result', None) or {}
    msg = res.get('msg') or res.get('stderr') or res.get('reason') or ''
    msg = _text(msg)
    if len(msg) > MAX_MSG_CHARS:
        msg = msg[:MAX_MSG_CHARS] + '...'
    return msg


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'notification'
    CALLBACK_NAME = 'dorvane_events'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, display=None):
        super(CallbackModule, self).__init__(display=display)
        self._fd = None
        self._play = ''
        self._task_started = {}
        self._host_started = {}
        path = os.environ.get('DORVANE_EVENTS_FILE', '')
        if not path:
            self.disabled = True
            return
        try:
            self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except OSError:
            self.disabled = True

    def _emit(self, event, **fields):
        if self._fd is None:
            return
        record = {'event': event, 'time': _now()}
        record.update(fields)
        try:
            data = (json.dumps(record, separators=(',', ':')) + '\n').encode('utf-8')
            while data:
                written = os.write(self._fd, data)
                data = data[written:]
        except Exception:
            # A full disk or a closed file ends the events, never the run.
            try:
                os.close(self._fd)
            except OSError:
                pass
            self._fd = None

    def _duration_ms(self, result):
        host = result._host.get_name()
        task = result._task
        key = (host, task._uuid)
        started = self._host_started.pop(key, None)
        if started is None:
            started = self._task_started.get(task._uuid)
        if started is None:
            return 0
        return int(round((time.monotonic() - started) * 1000))

    def _host_result(self, result, status, msg=None, ignored=False):
        try:
            fields = {
                'host': _text(result._host.get_name()),
                'task': _text(result._task.get_name().strip()),
                'status': status,
                'duration_ms': self._duration_ms(result),
            }
            if msg is not None:
                fields['msg'] = msg
            if ignored:
                fields['ignored'] = True
            self._emit('host_result', **fields)
        except Exception:
            pass

    def _task_start(self, task):
        try:
            self._task_started[task._uuid] = time.monotonic()
            self._emit('task_start', play=self._play, task=_text(task.get_name().strip()))
        except Exception:
            pass

    def v2_playbook_on_play_start(self, play):
        try:
            self._play = _text(play.get_name().strip())
            self._task_started.clear()
            self._host_started.clear()
            self._emit('play_start', play=self._play)
        except Exception:
            pass

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._task_start(task)

    def v2_playbook_on_handler_task_start(self, task):
        self._task_start(task)

    def v2_runner_on_start(self, host, task):
        try:
            self._host_started[(host.get_name(), task._uuid)] = time.monotonic()
        except Exception:
            pass

    def v2_runner_on_ok(self, result):
        changed = bool((getattr(result, '_result', None) or {}).get('changed', False))
        self._host_result(result, 'changed' if changed else 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._host_result(result, 'failed', msg=_failure_message(result), ignored=ignore_errors)

    def v2_runner_on_skipped(self, result):
        self._host_result(result, 'skipped')

    def v2_runner_on_unreachable(self, result):
        ignored = bool(getattr(result._task, 'ignore_unreachable', False))
        self._host_result(result, 'unreachable', msg=_failure_message(result), ignored=ignored)

    def v2_playbook_on_stats(self, stats):
        try:
            hosts = {}
            for host in sorted(stats.processed.keys()):
                s = stats.summarize(host)
                hosts[_text(host)] = {
                    'ok': s.get('ok', 0),
                    'changed': s.get('changed', 0),
                    'failed': s.get('failures', 0),
                    'skipped': s.get('skipped', 0),
                    'unreachable': s.get('unreachable', 0),
                    'rescued': s.get('rescued', 0),
                    'ignored': s.get('ignored', 0),
                }
            self._emit('stats', hosts=hosts)
        except Exception:
            pass
