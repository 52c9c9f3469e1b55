"""Playbooks that print too much: the stored log entry keeps a bounded head
and tail, the output itself only streams through the server to disk, and
reading the logs back does not load them into the server's memory."""

import os
import shutil
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from real_server import dorvane_pid, memory_kib, plugin_archive

GIB = 1024 ** 3
MIB = 1024 ** 2


def marker(omitted: int) -> str:
    return f"[\u2026 {omitted} bytes omitted \u2026]\n"


def install(s, name: str, playbook: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive(name, "1.0", playbook))


def run_task(s, name: str) -> str:
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return task_id


@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_output_over_the_cap_keeps_head_marker_and_tail(server):
    s = server(config="  limits:\n    max_log_size: 64KiB\n")
    install(s, "loud", "- hosts: all\n  connection: local\n  gather_facts: false\n"
                       "  tasks:\n    - debug: {msg: \"{{ 'x' * 100000 }}\"}\n")
    task_id = run_task(s, "loud")
    task = s.wait_task(task_id, timeout=120)
    logs = s.get(f"/api/v1/tasks/{task_id}/logs")["data"]
    assert task["status"] == "completed", logs
    assert logs["total"] == 1
    entry = logs["logs"][0]
    assert entry["message"] == "ansible-playbook"
    assert set(entry["fields"]) == {"exec_id", "output"}

    # The run's whole output stays in the step's live file; the entry keeps
    # 32 KiB from each end (plain ASCII: no cut moves) around the marker.
    live = (s.storage / "tasks" / task_id / "output" / "0.log").read_text()
    assert len(live) > 100000
    half = 32 * 1024
    head, tail = live[:half], live[-half:]
    omitted = len(live) - 2 * half
    expected = head + ("" if head.endswith("\n") else "\n") + marker(omitted) + tail
    assert entry["fields"]["output"] == expected
    assert "PLAY RECAP" in entry["fields"]["output"]


STAND_IN = "#!/bin/sh\nhead -c 300M /dev/zero | tr '\\0' x\necho\necho last line\n"


def test_huge_output_leaves_the_server_small_and_serving(server, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ansible-playbook").write_text(STAND_IN)
    (bin_dir / "ansible-playbook").chmod(0o755)
    s = server(env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"},
               address_space=2 * GIB, output_files=True)
    install(s, "flood", "- hosts: all\n")
    pid = dorvane_pid(s)
    idle = memory_kib(pid, "VmRSS")

    task_id = run_task(s, "flood")
    # Other requests are answered while the output streams through.
    answered = 0
    deadline = time.time() + 60
    while True:
        task = s.get(f"/api/v1/tasks/{task_id}")["data"]
        answered += s.get("/health") is not None
        if task["status"] in ("completed", "failed"):
            break
        assert time.time() < deadline, "the flooding task did not end"
        time.sleep(0.2)
    assert task["status"] == "completed", task
    assert answered > 0
    peak_run = memory_kib(pid, "VmHWM")
    assert peak_run - idle < 64 * 1024, (idle, peak_run)

    # The stored entry is capped at the default 64 MiB around the exact count.
    size = 300 * MIB + len("\nlast line\n")
    omitted = size - 64 * MIB
    before = memory_kib(pid, "VmHWM")
    with urllib.request.urlopen(s.url(f"/api/v1/tasks/{task_id}/logs"), timeout=60) as answer:
        body = answer.read()
    after = memory_kib(pid, "VmHWM")
    assert len(body) > 64 * MIB
    # The answer went out of a file: the server's peak grew by far less
    # than the answer's size.
    assert after - before < 16 * 1024, (before, after)
    assert body.startswith(b'{"code":0,"message":"success","data":{"logs":[{"timestamp":"')
    assert body.endswith(b'last line\\n"}}],"total":1}}')
    text = body.decode()
    assert text.count(marker(omitted).replace("\n", "\\n")) == 1
    assert (s.storage / "tasks" / task_id / "output" / "0.log").stat().st_size == size
    assert s.proc.poll() is None
