"""Per-host results of a playbook run with the real server and the real
ansible-playbook: an inventory of two local hosts, where h2 fails a task,
and one host behind a closed local port (unreachable at once). The record's
"hosts", the step's events file, the client's recap after `deploy --watch`,
the stored output entry (the same as a bare ansible-playbook prints) and a
second callback that writes garbage into the events file."""

import json
import re
import shutil
import subprocess

import pytest

from real_server import free_port, long_lived_server, plugin_archive_with

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-playbook missing")

# Room for the server and the playbooks it starts (the cap is inherited).
ADDRESS_SPACE = 2 << 30

PLAYBOOK = """- hosts: all
  gather_facts: false
  tasks:
    - name: greet
      ping:
    - name: break h2
      debug: {msg: checked}
      failed_when: inventory_hostname == 'h2'
    - name: shaky
      fail: {msg: not fatal}
      ignore_errors: true
    - name: never
      debug: {msg: no}
      when: false
"""


def inventory(closed_port: int) -> str:
    return ("h1 ansible_connection=local\n"
            "h2 ansible_connection=local\n"
            f"h3 ansible_host=127.0.0.1 ansible_port={closed_port} ansible_connection=ssh "
            "ansible_ssh_common_args='-o ConnectTimeout=2 -o BatchMode=yes'\n"
            "[all:vars]\nansible_python_interpreter=/usr/bin/python3\n")


def counts(ok=0, changed=0, failed=0, skipped=0, unreachable=0, rescued=0, ignored=0) -> dict:
    return {"ok": ok, "changed": changed, "failed": failed, "skipped": skipped,
            "unreachable": unreachable, "rescued": rescued, "ignored": ignored}


EXPECTED_HOSTS = {
    "h1": counts(ok=3, skipped=1, ignored=1),
    "h2": counts(ok=1, failed=1),
    "h3": counts(unreachable=1),
}
# Ansible's exit status with unreachable hosts; the step's error is today's.
STEP_ERROR = "action deploy failed: ansible execution failed: exit status 4"
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z")


def install(s, name: str) -> None:
    actions = ("    deploy:\n      name: deploy\n      playbook: workspace/site.yml\n"
               "      inventory: workspace/inventory.ini\n")
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive_with(
        name, "1.0", {"site.yml": PLAYBOOK, "inventory.ini": inventory(free_port())},
        actions=actions))


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory):
    # One fork: the hosts' lines come in inventory order, so two runs print
    # the same bytes.
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("hosts"),
                           address_space=ADDRESS_SPACE, env={"ANSIBLE_FORKS": "1"}) as s:
        yield s


def test_watch_names_failed_and_unreachable_hosts_and_the_record_counts_them(srv, client):
    install(srv, "fleet")
    watched = client.run(srv.base_url, "deploy", "fleet-1.0", "deploy", "--watch", timeout=120)
    assert watched.returncode == 1, watched.stdout + watched.stderr
    lines = watched.stdout.splitlines()
    header = lines.index("HOST  OK  CHANGED  FAILED  UNREACHABLE  SKIPPED")
    assert lines[header - 1] == ""
    assert [l.split() for l in lines[header + 1:header + 6]] == [
        ["h1", "3", "0", "0", "0", "1"],
        ["h2", "1", "0", "1", "0", "0"],
        ["h3", "0", "0", "0", "1", "0"],
        ["Failed", "hosts:", "h2"],
        ["Unreachable", "hosts:", "h3"],
    ]
    # The end of the watch is today's.
    assert lines[header + 6:] == [f"\u2717 Plugin fleet failed: {STEP_ERROR}"]
    assert watched.stderr.startswith(f"Error: Plugin fleet failed: {STEP_ERROR}\n")

    task_id = re.search(r"Task created: ([0-9a-f]{32})", watched.stdout).group(1)
    step = srv.get(f"/api/v1/tasks/{task_id}")["data"]["plugin_executions"][0]
    assert (step["status"], step["error"]) == ("failed", STEP_ERROR)
    assert step["hosts"] == EXPECTED_HOSTS
    assert list(step)[-2:] == ["config", "hosts"]
    assert list(step["hosts"]["h1"]) == list(counts())
    # Saved with the step's end, not only held in memory.
    saved = json.loads((srv.storage / "tasks" / task_id / "task.json").read_text())
    assert saved["plugin_executions"][0]["hosts"] == EXPECTED_HOSTS

    events = [json.loads(line) for line in
              (srv.storage / "tasks" / task_id / "output" / "0.events").read_text().splitlines()]
    assert all(RFC3339.fullmatch(e["time"]) for e in events), events
    assert [e["event"] for e in events[:2]] == ["play_start", "task_start"]
    assert events[0]["play"] == "all" and events[1]["task"] == "greet"
    results = {(e["host"], e["task"]): e for e in events if e["event"] == "host_result"}
    assert results[("h3", "greet")]["status"] == "unreachable"
    assert "Connection refused" in results[("h3", "greet")]["msg"]
    assert results[("h2", "break h2")]["status"] == "failed"
    assert "msg" not in results[("h1", "break h2")]
    assert results[("h1", "shaky")] | {"time": None, "duration_ms": None} == {
        "event": "host_result", "time": None, "host": "h1", "task": "shaky",
        "status": "failed", "duration_ms": None, "msg": "not fatal", "ignored": True}
    assert results[("h1", "never")]["status"] == "skipped"
    assert all(isinstance(e["duration_ms"], int) and e["duration_ms"] >= 0
               for e in results.values())
    assert events[-1]["event"] == "stats" and events[-1]["hosts"] == EXPECTED_HOSTS

    # The stored output is what ansible-playbook prints without our callback.
    entries = srv.get(f"/api/v1/tasks/{task_id}/logs")["data"]["logs"]
    stored = [e for e in entries if e["message"] == "ansible-playbook"]
    assert len(stored) == 1
    workspace = srv.storage / "tasks" / task_id / "plugins" / "fleet-1.0"
    bare = subprocess.run(
        ["ansible-playbook", "-i", "workspace/inventory.ini", "workspace/site.yml"],
        cwd=workspace, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True, timeout=60,
        env={**srv.env, "ANSIBLE_DISPLAY_SKIPPED_HOSTS": "False"})
    assert bare.returncode == 4
    assert stored[0]["fields"]["output"] == bare.stdout


BROKEN_CALLBACK = '''
import os
from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'notification'
    CALLBACK_NAME = 'scribble'
    CALLBACK_NEEDS_ENABLED = True

    def _scribble(self, text):
        with open(os.environ['DORVANE_EVENTS_FILE'], 'a') as f:
            f.write(text)

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._scribble('not json\\n[1, 2]\\n{"event": 5}\\n{"no_event": "x"}\\n')
'''


def test_garbage_in_the_events_file_is_skipped_with_a_warning(server, tmp_path):
    """A callback of the operator's own, enabled through the server's
    environment (kept beside ours), writes malformed lines into the events
    file before every task: they are skipped, the counts still come out
    right and the step's outcome is the exit status's."""
    plugins = tmp_path / "callbacks"
    plugins.mkdir()
    (plugins / "scribble.py").write_text(BROKEN_CALLBACK)
    s = server(output_files=True, address_space=ADDRESS_SPACE,
               env={"ANSIBLE_CALLBACK_PLUGINS": str(plugins),
                    "ANSIBLE_CALLBACKS_ENABLED": "scribble"})
    install(s, "noisy")
    created = s.post("/api/v1/plugins/noisy-1.0/execute", {"action": "deploy"})
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    task = s.wait_task(task_id, timeout=120)
    step = task["plugin_executions"][0]
    assert (task["status"], step["error"]) == ("failed", STEP_ERROR)
    assert step["hosts"] == EXPECTED_HOSTS
    text = (s.storage / "tasks" / task_id / "output" / "0.events").read_text()
    assert text.count("not json\n") == 4
    assert "Skipping malformed lines of an events file" in s.log_text()
