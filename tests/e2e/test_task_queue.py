"""Admission control with the real server and the real ansible-playbook: the
run limit (counted as live playbook processes), FIFO starts, one run per host
(targets and inventories, localhost and 127.0.0.1 as one host), the queue
across a SIGKILL and restart, cancel and forced deletion of queued tasks, the
queue endpoint, `show` and the watch when queued, limit 0 as before, and bad
settings.

Every playbook appends "start <name>" to a shared file, sleeps, then appends
"end <name>", so the order and overlap of the runs can be read back."""

import json
import os
import re
import shutil
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from real_server import plugin_archive_with

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-playbook missing")

# The address space of a server and its playbooks: ansible needs about 1 GiB.
MEMORY = 2 << 30

PLAYBOOK = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
            "    - name: marked step\n      run_once: true\n"
            "      shell: \"echo start {{ who }} >> {{ marks }}/order; sleep {{ pause }};"
            " echo end {{ who }} >> {{ marks }}/order\"\n")

INVENTORY_ACTIONS = ("    deploy:\n      name: deploy\n      playbook: workspace/site.yml\n"
                     "      inventory: workspace/hosts.ini\n")


def install(s, name: str, actions: str | None = None, files: dict | None = None):
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(
        plugin_archive_with(name, "1.0", {"site.yml": PLAYBOOK, **(files or {})},
                            actions=actions))


def submit(s, marks: Path, who: str, targets=None, plugin: str = "q", pause: float = 1,
           execute: bool = True) -> str:
    config = {"marks": str(marks), "who": who, "pause": pause}
    if targets is not None:
        config["targets"] = targets
    created = s.post(f"/api/v1/plugins/{plugin}-1.0/execute",
                     {"action": "deploy", "config": config})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    if execute:
        raw = raw_post(s, f"/api/v1/tasks/{task_id}/execute")
        assert raw == ('{"code":0,"message":"success","data":{"channel":"async",'
                       f'"status":"execution_started","task_id":"{task_id}"}}}}')
    return task_id


def raw_post(s, path: str) -> str:
    req = urllib.request.Request(s.url(path), data=b"", method="POST")
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.read().decode()


def order(marks: Path) -> list[str]:
    try:
        return (marks / "order").read_text().split("\n")[:-1]
    except FileNotFoundError:
        return []


def max_overlap(lines: list[str]) -> int:
    live = peak = 0
    for line in lines:
        live += 1 if line.startswith("start ") else -1
        peak = max(peak, live)
    return peak


def wait_for(predicate, timeout: float = 60, what: str = "condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def playbook_count(root_pid: int) -> int:
    """The ansible-playbook runs below `root_pid` (a run's own forks, which
    carry the same command line, are not counted again)."""
    parents, commands = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                commands[int(entry)] = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])

    def below(pid):
        while pid > 1:
            pid = parents.get(pid, 0)
            if pid == root_pid:
                return True
        return False

    return sum(1 for pid, cmd in commands.items()
               if b"ansible-playbook" in cmd and below(pid)
               and b"ansible-playbook" not in commands.get(parents.get(pid, 0), b""))


class Sampler:
    """Counts the server's live playbook runs every 50 ms and keeps the peak."""

    def __init__(self, root_pid: int):
        self.root, self.peak, self.done = root_pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, playbook_count(self.root))
            time.sleep(0.05)

    def stop(self) -> int:
        self.done.set()
        self.thread.join()
        return self.peak


def started_from_queue(s) -> list[str]:
    """The tasks the server started from its queue, in order, from its log."""
    return re.findall(r"Queued task starts task_id=(\w+)", s.log_text())


def queue(s) -> dict:
    answer = s.get("/api/v1/queue")
    assert answer["code"] == 0, answer
    return answer["data"]


def test_limit_fifo_positions_cancel_and_show(server, client, tmp_path):
    s = server(config="  max_running_tasks: 2\n  host_exclusive: false\n",
               address_space=MEMORY)
    install(s, "q")
    marks = tmp_path / "marks"
    marks.mkdir()
    sampler = Sampler(s.proc.pid)
    ids = [submit(s, marks, f"t{i}", targets="localhost", pause=2) for i in range(6)]

    # Two run, four wait in order; the places are the same in every answer.
    state = queue(s)
    assert {e["task_id"] for e in state["running"]} == set(ids[:2])
    assert [(e["task_id"], e["position"]) for e in state["queued"]] == \
        [(ids[i], i - 1) for i in range(2, 6)]
    assert state["max_running_tasks"] == 2 and state["host_exclusive"] is False
    task = s.get(f"/api/v1/tasks/{ids[3]}")["data"]
    assert (task["status"], task["queue_position"]) == ("pending", 2)
    listed = {t["id"]: t for t in s.get("/api/v1/tasks")["data"]["tasks"]}
    assert listed[ids[5]]["queue_position"] == 4
    assert "queue_position" not in listed[ids[0]]

    shown = client.run(s.base_url, "show")
    assert shown.returncode == 0, shown.stderr
    header, *rows = shown.stdout.splitlines()
    assert header.split() == ["ID", "STATUS", "DISPLAYNAME", "PLUGIN_VERSION", "CREATED", "QUEUE"]
    queued_rows = [r.split() for r in rows if r.split()[-1].isdigit()]
    assert sorted((r[-1], r[0], r[1]) for r in queued_rows) == \
        [(str(i - 1), ids[i], "pending") for i in range(2, 6)]

    # A cancelled queued task ends "cancelled" at once, a force-deleted one is
    # gone; the places behind them move up and neither ever runs.
    cancelled = s.post(f"/api/v1/tasks/{ids[2]}/cancel")
    assert cancelled["data"] == {"status": "cancelled", "task_id": ids[2]}
    assert s.delete(f"/api/v1/tasks/{ids[4]}?force=true")["code"] == 0
    assert s.get(f"/api/v1/tasks/{ids[3]}")["data"]["queue_position"] == 1
    assert "queue_seq" not in s.get(f"/api/v1/tasks/{ids[2]}")["data"]

    for task_id in (ids[0], ids[1], ids[3], ids[5]):
        assert s.wait_task(task_id, timeout=90)["status"] == "completed"
    peak = sampler.stop()
    lines = order(marks)
    assert sorted(l for l in lines if l.startswith("start")) == \
        ["start t0", "start t1", "start t3", "start t5"]
    assert max_overlap(lines) <= 2
    # The server starts queued tasks in the order of their execute requests
    # (the playbooks' own start-up may swap their first lines).
    assert started_from_queue(s) == [ids[3], ids[5]]
    assert 1 <= peak <= 2
    assert queue(s)["queued"] == [] and queue(s)["running"] == []
    assert s.get(f"/api/v1/tasks/{ids[2]}")["data"]["status"] == "cancelled"


def test_host_exclusion_by_targets_and_inventory(server, tmp_path):
    s = server(config="  max_running_tasks: 6\n", address_space=MEMORY)
    install(s, "q")
    install(s, "inv", actions=INVENTORY_ACTIONS,
            files={"hosts.ini": "[web]\nInvHost ansible_connection=local\n"})
    marks = tmp_path / "marks"
    marks.mkdir()
    # The inventory is listed first: its first listing is the slow part.
    e = submit(s, marks, "e", plugin="inv", pause=3)           # holds invhost
    f = submit(s, marks, "f", targets="invhost")               # overlaps e
    a = submit(s, marks, "a", targets="localhost", pause=3)
    b = submit(s, marks, "b", targets="db1, 127.0.0.1,")      # overlaps a
    c = submit(s, marks, "c", targets="db1")                   # overlaps b, which waits
    d = submit(s, marks, "d", targets="Elsewhere")             # disjoint: passes them
    g = submit(s, marks, "g", targets={"not": "hosts"})        # wrong kind: no host key

    state = queue(s)
    running = {r["task_id"]: r["hosts"] for r in state["running"]}
    assert running == {a: ["localhost"], d: ["elsewhere"], e: ["invhost"], g: []}
    assert [(q["task_id"], q["position"], q["hosts"], q["waiting_for"])
            for q in state["queued"]] == [
        (f, 1, ["invhost"], ["invhost"]),
        (b, 2, ["db1", "localhost"], ["localhost"]),
        (c, 3, ["db1"], ["db1"]),
    ]
    for task_id in (a, b, c, d, e, f, g):
        assert s.wait_task(task_id, timeout=90)["status"] == "completed"
    lines = order(marks)
    pos = {l: i for i, l in enumerate(lines)}
    assert pos["end a"] < pos["start b"] < pos["end b"] < pos["start c"]
    assert pos["end e"] < pos["start f"]
    assert pos["start d"] < pos["end a"]
    assert "Targets of a step are neither a text nor a list of texts" in s.log_text()


def test_queue_survives_a_restart_in_order(server, tmp_path):
    s = server(config="  max_running_tasks: 1\n  cancel_grace: 1s\n", address_space=MEMORY)
    install(s, "q")
    marks = tmp_path / "marks"
    marks.mkdir()
    first = submit(s, marks, "first", targets="localhost", pause=30)
    later = [submit(s, marks, f"w{i}", targets=f"h{i}", pause=0) for i in range(2)]
    wait_for(lambda: order(marks) == ["start first"], what="the first run")
    stored = [json.loads((s.storage / "tasks" / t / "task.json").read_text()) for t in later]
    assert [t["queue_seq"] for t in stored] == sorted(t["queue_seq"] for t in stored)
    assert all("queue_position" not in t for t in stored)

    s.kill()
    s.restart()
    assert s.wait_task(first)["status"] == "failed"
    for task_id in later:
        assert s.wait_task(task_id, timeout=60)["status"] == "completed"
    starts = [l for l in order(marks) if l.startswith("start")]
    assert starts == ["start first", "start w0", "start w1"]
    assert all("queue_seq" not in s.get(f"/api/v1/tasks/{t}")["data"] for t in later)


def test_watch_says_where_a_task_waits(server, client, tmp_path):
    s = server(config="  max_running_tasks: 1\n", address_space=MEMORY)
    install(s, "q")
    marks = tmp_path / "marks"
    marks.mkdir()
    first = submit(s, marks, "first", targets="localhost")
    watched = client.run(s.base_url, "deploy", "q-1.0", "deploy", "--watch",
                         "--set", f"marks={marks}", "--set", "who=second",
                         "--set", "pause=0", "--set", "targets=127.0.0.1", timeout=90)
    assert watched.returncode == 0, watched.stdout + watched.stderr
    lines = watched.stdout.splitlines()
    notice = lines.index("ℹ Queued at position 1 (waiting for: localhost)")
    assert lines[notice - 1].startswith("ℹ Press Ctrl+C")
    assert lines[notice + 1] == "ℹ Status: pending"
    assert lines[-1] == "✓ Task completed successfully!"
    assert s.wait_task(first)["status"] == "completed"


def test_limit_zero_runs_everything_at_once_as_before(server, tmp_path):
    s = server(config="  max_running_tasks: 0\n", address_space=MEMORY)
    install(s, "q")
    marks = tmp_path / "marks"
    marks.mkdir()
    sampler = Sampler(s.proc.pid)
    ids = [submit(s, marks, f"t{i}", targets="localhost", pause=3) for i in range(3)]
    assert queue(s) == {"host_exclusive": False, "max_running_tasks": 0,
                        "queued": [], "running": []}
    for task_id in ids:
        task = s.wait_task(task_id)
        assert task["status"] == "completed"
        assert not {"queue_position", "queue_seq"} & task.keys()
    # All three playbooks were alive at once, on one host.
    assert sampler.stop() == 3
    assert started_from_queue(s) == []


@pytest.mark.parametrize("config, args, message", [
    ("  max_running_tasks: -1\n", (), "invalid server.max_running_tasks -1: must not be negative"),
    ("  max_running_tasks: many\n", (), "server.max_running_tasks: cannot unmarshal !!str `many`"),
    ("", ("--max-running-tasks=-2",), "invalid server.max_running_tasks -2"),
    ("", ("--max-running-tasks", "two"), 'invalid argument "two" for "--max-running-tasks"'),
    ("  host_exclusive: sometimes\n", (), "server.host_exclusive: cannot unmarshal"),
])
def test_bad_settings_stop_the_start(server, config, args, message):
    s = server(*args, config=config, ready=False)
    out, err = s.wait()
    assert s.proc.returncode != 0
    assert message in out + err


def test_watch_of_a_queued_task_against_a_scripted_server(client, api_stub):
    from api_stub import envelope, task as task_record
    queued = {**task_record("t1", "pending"), "queue_position": 2}
    states = [queued, task_record("t1", "completed")]
    api_stub.ok("POST", "/api/v1/tasks", task_record("t1", "pending"))
    api_stub.ok("POST", "/api/v1/tasks/t1/execute",
                {"channel": "async", "status": "execution_started", "task_id": "t1"})
    api_stub.route("GET", "/api/v1/tasks/t1",
                   lambda req, n: envelope(states[min(n, len(states) - 1)]))
    api_stub.ok("GET", "/api/v1/tasks/t1/logs", {"logs": [], "total": 0})
    api_stub.ok("GET", "/api/v1/queue", {
        "host_exclusive": True, "max_running_tasks": 1,
        "running": [{"task_id": "t0", "hosts": ["db1"]}],
        "queued": [{"task_id": "t9", "position": 1, "hosts": [], "waiting_for": []},
                   {"task_id": "t1", "position": 2, "hosts": ["db1", "web1"],
                    "waiting_for": ["db1", "web1"]}]})
    result = client.run(api_stub, "deploy", "web", "--watch")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "ℹ Creating deployment task for scenario: web\n"
        "✓ Task created: t1\n"
        "ℹ Starting deployment...\n"
        "ℹ Watching deployment progress...\n"
        "ℹ Press Ctrl+C to stop watching (task will continue running in background)\n"
        "ℹ Queued at position 2 (waiting for: db1, web1)\n"
        "ℹ Status: pending\n"
        "ℹ Status: completed\n")
    # The queue is asked for once, only because the task was queued.
    assert api_stub.lines().count("GET /api/v1/queue") == 1
