"""Task lifecycle with the real server and the real ansible-playbook: cancel
(running, pending, terminal, racing, from the client), forced deletion of a
running task, time limits from each source, a SIGTERM-ignoring playbook with
helpers in and outside its process group, and a SIGKILL of the server in the
middle of a run.

Every playbook writes a "started" marker, sleeps, then writes a "done"
marker; a run stopped in time never writes the second one. Grace periods
are one second to keep the suite short."""

import json
import os
import shutil
import signal
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from real_server import plugin_archive_with

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-playbook missing")

GRACE = "  cancel_grace: 1s\n"  # under the "server:" key the helper writes
# The playbooks sleep this long before their "done" marker: long enough that
# a cancel or a restart comes first, short enough that a test waiting past
# it stays quick.
SLEEP = 4


def playbook(shell: str) -> str:
    return ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
            "    - name: long step\n"
            f"      shell: {json.dumps(shell)}\n")


SLOW = playbook(f"echo $$ > {{{{ marks }}}}/started; sleep {SLEEP}; touch {{{{ marks }}}}/done")


def install(s, name: str, text: str = SLOW, actions: str | None = None):
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(
        plugin_archive_with(name, "1.0", {"site.yml": text}, actions=actions))


def create(s, name: str, marks: Path) -> str:
    marks.mkdir(parents=True, exist_ok=True)
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost",
                                                     "marks": str(marks)}})
    assert created["code"] == 0, created
    return created["data"]["task_id"]


def wait_for(predicate, timeout: float = 60, what: str = "condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def start(s, name: str, marks: Path, body: dict | None = None) -> tuple[str, int]:
    """Creates and executes a task of `name`; returns its ID and the process
    group of its run once the playbook's step has started."""
    task_id = create(s, name, marks)
    started = s.post(f"/api/v1/tasks/{task_id}/execute", body)
    assert started["code"] == 0, started
    wait_for(lambda: (marks / "started").exists(), what="the playbook's step")
    run = json.loads((s.storage / "tasks" / task_id / "run.json").read_text())
    return task_id, run["pgid"]


def group_members(pgid: int) -> list[int]:
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def processes_running(tag: str) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ")
            state = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if tag.encode() in cmdline and state != "Z" and b"sh -c" not in cmdline:
            found.append(int(entry))
    return found


def cancel(s, task_id: str, body: bytes | None = None) -> dict:
    return s.request("POST", f"/api/v1/tasks/{task_id}/cancel", body)


def test_cancel_running_task_stops_its_group_and_keeps_partial_output(server, tmp_path):
    s = server(config=GRACE, address_space=2 << 30)
    install(s, "slow")
    marks = tmp_path / "marks"
    task_id, pgid = start(s, "slow", marks)
    assert group_members(pgid)

    # Two cancels at once: one terminal status, both answers say so.
    answers = []
    racers = [threading.Thread(target=lambda: answers.append(cancel(s, task_id[:8])))
              for _ in range(2)]
    for t in racers:
        t.start()
    for t in racers:
        t.join()
    for answer in answers:
        if answer["code"] == 0:
            assert answer["data"] == {"task_id": task_id, "status": "cancelled"}
        else:
            assert answer["message"].endswith(f"task {task_id} is not running (status: cancelled)")
    assert any(a["code"] == 0 for a in answers)

    assert group_members(pgid) == []
    assert not (s.storage / "tasks" / task_id / "run.json").exists()
    task = s.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["status"] == "cancelled"
    step = task["plugin_executions"][0]
    assert (step["status"], step["error"]) == ("cancelled", "cancelled by request")
    assert step["end_time"]
    # The stored record says the same after a restart.
    stored = json.loads((s.storage / "tasks" / task_id / "task.json").read_text())
    assert stored["status"] == "cancelled"

    # What the playbook wrote before it was stopped (ansible's output is
    # block-buffered into the pipe, so it is at least the play's header).
    logs = s.get(f"/api/v1/tasks/{task_id}/logs")["data"]["logs"]
    assert len(logs) == 1
    assert "PLAY [all]" in logs[0]["fields"]["output"]
    assert logs[0]["fields"]["error"] == "signal: terminated"

    time.sleep(SLEEP)
    assert not (marks / "done").exists()


def test_cancel_pending_terminal_and_bad_requests(server, tmp_path):
    s = server(config=GRACE)
    install(s, "slow")
    unused = tmp_path / "unused"
    task_id = create(s, "slow", unused)
    assert cancel(s, task_id)["data"] == {"task_id": task_id, "status": "cancelled"}
    task = s.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["status"] == "cancelled"
    assert task["plugin_executions"][0]["status"] == "pending"

    again = cancel(s, task_id)
    assert again["code"] != 0
    assert again["message"] == f"task {task_id} is not running (status: cancelled)"

    # Tasks until two share a first character: that prefix is ambiguous.
    ids = [task_id]
    while len({i[0] for i in ids}) == len(ids):
        ids.append(create(s, "slow", unused))
    shared = next(i[0] for i in ids if sum(j[0] == i[0] for j in ids) > 1)
    deleted = create(s, "slow", unused)
    assert s.delete(f"/api/v1/tasks/{deleted}?force=true")["code"] == 0
    pending = ids[-1]

    cases = [
        ("no-such-task", None, "task not found: task no-such-task not found"),
        (deleted, None, f"task not found: task {deleted} not found"),
        ("a..b", None, "invalid task ID"),
        (pending, b'{"force": true}', 'invalid request: unknown field "force"'),
        (pending, b"[1]", "invalid request: cannot unmarshal []interface {} into CancelTaskRequest"),
    ]
    for target, body, message in cases:
        answer = cancel(s, target, body)
        assert (answer["code"] != 0, answer["message"]) == (True, message), target
    ambiguous = cancel(s, shared)
    assert ambiguous["code"] != 0 and "ambiguous" in ambiguous["message"]
    assert s.get(f"/api/v1/tasks/{pending}")["data"]["status"] == "pending"

    refused = s.post(f"/api/v1/tasks/{pending}/execute", {"timeout": "soon"})
    assert refused["code"] != 0 and refused["message"].startswith('invalid request: invalid timeout "soon"')
    refused = s.post(f"/api/v1/tasks/{pending}/execute", {"timeout": "-5s"})
    assert refused["message"] == 'invalid request: invalid timeout "-5s": must be a positive duration'
    assert s.get(f"/api/v1/tasks/{pending}")["data"]["status"] == "pending"


def test_sigterm_ignoring_playbook_and_its_helpers(server, tmp_path):
    """The step ignores SIGTERM and leaves a helper in its group and a daemon
    that left it with setsid: the whole group goes (at the latest after the
    grace period), the daemon stays."""
    tag = f"{os.getpid()}{time.time_ns() % 100000}"
    helper, daemon = f"sleep 7{tag}", f"sleep 8{tag}"
    text = playbook(f"trap '' TERM; ({helper} >/dev/null 2>&1 &); "
                    f"setsid {daemon} >/dev/null 2>&1 < /dev/null & "
                    f"echo $$ > {{{{ marks }}}}/started; sleep {SLEEP}; touch {{{{ marks }}}}/done")
    s = server(config=GRACE)
    install(s, "stubborn", text)
    marks = tmp_path / "marks"
    try:
        task_id, pgid = start(s, "stubborn", marks)
        wait_for(lambda: processes_running(helper), what="the helper")
        began = time.monotonic()
        assert cancel(s, task_id)["data"]["status"] == "cancelled"
        # Not a speed check: the cancel did not wait for the step's own end.
        assert time.monotonic() - began < SLEEP
        assert group_members(pgid) == []
        assert processes_running(helper) == []
        assert processes_running(daemon), "a setsid daemon is the deployment's, not the run's"
    finally:
        for pid in processes_running(daemon) + processes_running(helper):
            os.kill(pid, signal.SIGKILL)


def test_client_cancel(server, client, tmp_path):
    s = server(config=GRACE)
    install(s, "slow")
    task_id, pgid = start(s, "slow", tmp_path / "marks")

    watched = client.run(s.base_url, "cancel", task_id[:8], "--watch")
    assert watched.returncode == 0, watched.stderr
    assert "Task was cancelled" in watched.stdout
    assert group_members(pgid) == []

    again = client.run(s.base_url, "cancel", task_id)
    assert again.returncode == 0, again.stderr
    assert "already cancelled" in again.stdout

    unknown = client.run(s.base_url, "cancel", "no-such-task")
    assert unknown.returncode == 1
    assert unknown.stderr.startswith("Error: failed to cancel task: ")


def test_force_delete_running_task_leaves_no_directory(server, tmp_path):
    s = server(config=GRACE)
    install(s, "slow")
    marks = tmp_path / "marks"
    task_id, pgid = start(s, "slow", marks)
    assert s.delete(f"/api/v1/tasks/{task_id}?force=true")["code"] == 0
    assert group_members(pgid) == []
    time.sleep(SLEEP + 0.5)  # past the moment the playbook would have ended
    assert not (s.storage / "tasks" / task_id).exists()
    assert not (marks / "done").exists()


def run_processes(marks: Path) -> list[int]:
    """Live processes of a run: every one names its marks directory on its
    command line (ansible-playbook in its extra variables, the step's shell
    in its script)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            state = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if str(marks).encode() in cmdline and state != "Z":
            found.append(int(entry))
    return found


def test_time_limit_from_each_source(server, tmp_path):
    """Three runs at once on one server whose default limit is 1s: a plain
    action gets the server's limit, an action with its own `timeout` gets
    that, and a request's `timeout` wins over both. The limits may expire
    before the playbook reaches its step; the run ends the same way."""
    s = server(config=GRACE + "  task_timeout: 1s\n")
    install(s, "slow")
    install(s, "limited", actions=("    deploy:\n      name: deploy\n"
                                   "      playbook: workspace/site.yml\n      timeout: 1500ms\n"))
    runs = {}
    for source, name, body in (("server", "slow", None), ("action", "limited", None),
                               ("request", "limited", {"timeout": "2s"})):
        marks = tmp_path / source
        task_id = create(s, name, marks)
        assert s.post(f"/api/v1/tasks/{task_id}/execute", body)["code"] == 0
        runs[source] = (task_id, marks)
    expected = {"server": "1s", "action": "1.5s", "request": "2s"}
    for source, (task_id, marks) in runs.items():
        task = s.wait_task(task_id, timeout=60)
        step = task["plugin_executions"][0]
        assert (task["status"], step["status"], step["error"]) == \
            ("failed", "failed", f"timed out after {expected[source]}"), source
        assert run_processes(marks) == [], source
    time.sleep(SLEEP)
    assert [m for _, m in runs.values() if (m / "done").exists()] == []


def test_server_killed_mid_run_leaves_no_playbook(server, tmp_path):
    s = server(config=GRACE)
    install(s, "slow")
    marks = tmp_path / "marks"
    task_id, pgid = start(s, "slow", marks)
    s.kill()
    wait_for(lambda: not group_members(pgid), timeout=10, what="the run's group to go")
    s.restart()
    task = s.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["status"] == "failed"
    assert task["plugin_executions"][0]["error"].startswith("interrupted")
    assert not (s.storage / "tasks" / task_id / "run.json").exists()
    time.sleep(SLEEP + 0.5)
    assert not (marks / "done").exists()
