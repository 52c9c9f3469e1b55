"""The task index: a start over an index that is missing, damaged or behind
the stored records (tasks added, deleted or changed by an older server, a
crash before the index was written) answers every listing with the bytes a
start that rebuilds the index from the records gives; records read on first
use answer as the records the server held since their creation did."""

import json
import os
import shutil
import signal
import time
from pathlib import Path

import pytest

from real_server import plugin_archive_with
from test_task_listing import QUERIES, STORED, fetch, store_tasks, tasks_of

MEMORY = 2 << 30


def index_file(s) -> Path:
    return s.storage / "task-index"


def listings(s) -> dict[str, bytes]:
    """The body of every form of the listing (tags differ between starts)."""
    answers = {}
    for query in QUERIES:
        status, _, body = fetch(s, "/api/v1/tasks" + query)
        assert status == 200, query
        answers[query] = body
    return answers


def restart(s) -> None:
    s.stop()
    s.restart()


def restatus(storage: Path, task_id: str, status: str, replace: bool) -> None:
    """The task's status changed in its record as an older server changes it,
    through a temporary file and a rename (`replace`), or edited in place."""
    path = storage / "tasks" / task_id / "task.json"
    record = json.loads(path.read_text())
    text = path.read_text().replace(f'"status": "{record["status"]}"', f'"status": "{status}"', 1)
    if replace:
        path.with_suffix(".tmp").write_text(text)
        os.rename(path.with_suffix(".tmp"), path)
    else:
        path.write_text(text)


def damage(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def add_task(storage: Path, task_id: str) -> None:
    folder = storage / "tasks" / task_id
    folder.mkdir()
    (folder / "task.json").write_text(json.dumps(
        {"id": task_id, "status": "completed", "created_at": "2026-01-02T03:05:00Z",
         "scenario_id": "", "parameters": None}, indent=2))


A1, C2, E1 = "a1" + "0" * 30, "c2" + "0" * 30, "e1" + "0" * 30
NEW = "ff" + "0" * 30

# What happens to the stored tree while the server is stopped, and the
# statuses by task ID the next start must show (None: no such task).
DRIFTS = {
    "index missing": (lambda st: (st / "task-index").unlink(), {}),
    "index damaged": (lambda st: damage(st / "task-index"), {}),
    "task added and task deleted": (
        lambda st: (add_task(st, NEW), shutil.rmtree(st / "tasks" / E1)),
        {NEW: "completed", E1: None}),
    "record edited in place": (lambda st: restatus(st, A1, "failed", False), {A1: "failed"}),
    # "completed" and "cancelled" have the same length: only the file's
    # identity and time tell.
    "record replaced, same size": (
        lambda st: restatus(st, C2, "cancelled", True), {C2: "cancelled"}),
}


@pytest.mark.parametrize("drift", list(DRIFTS))
def test_a_start_over_a_stale_index_lists_what_a_rebuild_lists(server, tmp_path, drift):
    change, expected = DRIFTS[drift]
    store_tasks(tmp_path / "s0" / "home" / ".dorvane" / "server")  # the first server's tree
    s = server(address_space=MEMORY, output_files=True)
    restart(s)  # the first start wrote the index, this one reads it
    assert index_file(s).is_file()
    s.stop()

    change(s.storage)
    s.restart()
    settled = listings(s)
    statuses = {t["id"]: t["status"] for t in tasks_of(settled[""])}
    ids = {t[0] for t in STORED} | {i for i, status in expected.items() if status}
    assert set(statuses) == ids - {i for i, status in expected.items() if status is None}
    for task_id, status in expected.items():
        assert statuses.get(task_id) == status, task_id

    # The same tree read whole, with no index at all.
    s.stop()
    index_file(s).unlink()
    s.restart()
    assert listings(s) == settled
    s.stop()


QUICK = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
         "    - name: say\n      debug: {msg: hello}\n")


def quick_server(server):
    s = server(ready=False, address_space=MEMORY, output_files=True)
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "quick-1.0.tar.gz").write_bytes(
        plugin_archive_with("quick", "1.0", {"site.yml": QUICK}))
    s.wait_ready()
    return s


def create(s) -> str:
    created = s.post("/api/v1/plugins/quick-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, created
    return created["data"]["task_id"]


def test_a_restart_after_sigkill_loses_nothing(server):
    s = quick_server(server)
    kept = [create(s) for _ in range(3)]
    restart(s)  # an index holding those three
    # Changes the index has not caught up with when the process dies.
    kept += [create(s) for _ in range(12)]
    for task_id in kept[:4]:
        assert s.delete(f"/api/v1/tasks/{task_id}?force=true")["code"] == 0
    kept = kept[4:]
    s.proc.send_signal(signal.SIGKILL)
    s.proc.wait(timeout=40)

    s.restart()
    settled = listings(s)
    assert sorted(t["id"] for t in tasks_of(settled[""])) == sorted(kept)
    s.stop()
    index_file(s).unlink()
    s.restart()
    assert listings(s) == settled
    s.stop()


@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_records_read_on_first_use_answer_as_held_ones(server):
    s = quick_server(server)
    ran = create(s)
    assert s.post(f"/api/v1/tasks/{ran}/execute")["code"] == 0
    assert s.wait_task(ran, timeout=120)["status"] == "completed"
    waiting = create(s)

    def answers() -> dict:
        out = listings(s)
        for task_id in (ran, waiting):
            for route in ("", "/display", "/logs"):
                status, _, body = fetch(s, f"/api/v1/tasks/{task_id}{route}")
                assert status == 200, route
                out[task_id + route] = body
        return out

    held = answers()  # records the server made and changed itself
    assert b"hello" in held[ran + "/logs"]
    restart(s)
    assert answers() == held  # the same records, read from storage on first use
    s.stop()
