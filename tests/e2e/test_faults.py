"""The real server under faults: killed with SIGKILL while tasks execute and
while records are being written, stopped while playbooks run, and running
out of disk space. After each fault every record the server acknowledged must
still be there and readable through the API, and the server must go on
serving and running tasks."""

import hashlib
import io
import json
import os
import signal
import subprocess
import tarfile
import threading
import time
import urllib.error
from pathlib import Path

import pytest

from api_stub import Answer, ApiStub
from real_server import plugin_archive

# Several tasks run at once on localhost here: admission control is off.
UNLIMITED = "  max_running_tasks: 0\n"

INTERRUPTED = "interrupted: the server stopped while the task was running"
QUICK = ("- hosts: all\n  connection: local\n  gather_facts: false\n"
         "  tasks:\n    - debug: {msg: 'quick run'}\n")
SLEEPY = ("- hosts: all\n  connection: local\n  gather_facts: false\n"
          "  tasks:\n    - command: sleep 600\n")
TERMINAL = ("completed", "failed")


def install(s, name: str, playbook: str) -> None:
    plugins = s.home / ".dorvane" / "server" / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive(name, "1.0", playbook))


def create_plugin_task(s, name: str) -> str:
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, created
    return created["data"]["task_id"]


def wait_status(s, task_id: str, wanted: tuple, timeout: float = 180) -> dict:
    deadline = time.time() + timeout
    while True:
        task = s.get(f"/api/v1/tasks/{task_id}")["data"]
        if task["status"] in wanted:
            return task
        assert time.time() < deadline, f"task {task_id} stuck at {task['status']}"
        time.sleep(0.3)


def descendants(pid: int) -> list[int]:
    """Every process below pid (the ansible runs of a server), deepest last."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        for thread in Path(f"/proc/{parent}/task").glob("*"):
            try:
                children = (thread / "children").read_text().split()
            except OSError:
                continue
            for child in map(int, children):
                found.append(child)
                queue.append(child)
    return found


def kill_with_children(s) -> None:
    """SIGKILL the server, then the ansible runs it had started: a killed
    server has no chance to end them (a graceful stop does, see below), and
    they would go on in the background."""
    children = descendants(s.proc.pid)
    s.kill()
    for child in children:
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass


def inside(s, *command: str) -> str:
    """Runs a command in the server's mount namespace, where its tmpfs is."""
    return subprocess.run(["nsenter", "-t", str(s.proc.pid), "-m", *command], check=True,
                          capture_output=True, text=True, timeout=60).stdout


def stored_task_ids(s) -> set[str]:
    tasks = s.home / ".dorvane" / "server" / "tasks"
    return {d.name for d in tasks.iterdir() if (d / "task.json").is_file()}


def test_sigkill_during_execution_and_writes_loses_nothing_acknowledged(server):
    s = server(output_files=True, config=UNLIMITED)
    install(s, "quick", QUICK)
    install(s, "sleepy", SLEEPY)
    scenario = s.post("/api/v1/scenarios", {
        "name": "stack", "version": "1", "description": "before the crash",
        "plugins": [{"name": "quick-1.0", "action": "deploy",
                     "config": {"targets": "localhost"}}]})
    assert scenario["code"] == 0, scenario

    # One finished task with a log entry, one waiting, three executing.
    done = create_plugin_task(s, "quick")
    assert s.post(f"/api/v1/tasks/{done}/execute")["code"] == 0
    assert wait_status(s, done, TERMINAL)["status"] == "completed"
    pending = create_plugin_task(s, "quick")
    running = [create_plugin_task(s, "sleepy") for _ in range(3)]
    for task_id in running:
        assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    for task_id in running:
        wait_status(s, task_id, ("running",))

    # Writers creating tasks (record, configuration, display record) and
    # scenarios as fast as they can; the kill lands in the middle of them.
    acknowledged_tasks, acknowledged_scenarios, deleted = [], [], []
    lock = threading.Lock()
    stop = threading.Event()

    def writer(n: int) -> None:
        i = 0
        while not stop.is_set():
            i += 1
            try:
                if i % 5 == 0:
                    with lock:
                        victim = acknowledged_tasks.pop() if acknowledged_tasks else None
                    if victim is None:
                        continue
                    answer = s.request("DELETE", f"/api/v1/tasks/{victim}?force=true")
                    if answer["code"] == 0:
                        with lock:
                            deleted.append(victim)
                    continue
                if i % 3:
                    answer = s.post("/api/v1/plugins/quick-1.0/execute",
                                    {"action": "deploy", "config": {"writer": n, "i": i}})
                    target, key = acknowledged_tasks, "task_id"
                else:
                    answer = s.post("/api/v1/scenarios", {
                        "name": f"w{n}", "version": str(i),
                        "plugins": [{"name": "quick-1.0", "action": "deploy"}]})
                    target, key = acknowledged_scenarios, "id"
            except (OSError, urllib.error.URLError, json.JSONDecodeError):
                return  # the server is gone
            if answer["code"] == 0:
                with lock:
                    target.append(answer["data"][key])

    writers = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
    for w in writers:
        w.start()
    deadline = time.time() + 60
    while len(acknowledged_tasks) < 30 and time.time() < deadline:
        time.sleep(0.05)
    kill_with_children(s)
    stop.set()
    for w in writers:
        w.join(timeout=60)
    assert len(acknowledged_tasks) >= 20 and deleted

    on_disk = stored_task_ids(s)
    s.restart()

    listed = s.get("/api/v1/tasks")["data"]
    ids = {t["id"] for t in listed["tasks"]}
    # Every acknowledged task survived, every acknowledged deletion held, and
    # every record on disk loads. (A task whose deletion was cut short by the
    # kill may be either way, so it was taken out of the acknowledged list.)
    assert set(acknowledged_tasks) <= ids
    assert not set(deleted) & ids
    assert ids == on_disk
    for task_id in ids:
        for suffix in ("", "/display", "/logs"):
            answer = s.get(f"/api/v1/tasks/{task_id}{suffix}")
            assert answer["code"] == 0, (task_id, suffix, answer)

    by_id = {t["id"]: t for t in listed["tasks"]}
    assert by_id[done]["status"] == "completed"
    logs = s.get(f"/api/v1/tasks/{done}/logs")["data"]
    assert logs["total"] == 1 and "quick run" in logs["logs"][0]["fields"]["output"]
    assert s.get(f"/api/v1/tasks/{done}/display")["data"]["name"] == "quick"
    assert by_id[pending]["status"] == "pending"
    for task_id in running:
        task = by_id[task_id]
        assert task["status"] == "failed", task
        assert [e["error"] for e in task["plugin_executions"]] == [INTERRUPTED], task
        # The stored copy says the same, so a second restart does too.
        stored = json.loads((s.home / ".dorvane" / "server" / "tasks" / task_id /
                             "task.json").read_text())
        assert stored["status"] == "failed"

    scenarios = s.get("/api/v1/scenarios")["data"]["scenarios"]
    names = {(sc["name"], sc["version"]) for sc in scenarios}
    assert ("stack", "1") in names
    assert len(scenarios) >= len(set(acknowledged_scenarios)) + 1
    for scenario_id in acknowledged_scenarios:
        assert s.get(f"/api/v1/scenarios/{scenario_id}")["code"] == 0, scenario_id

    # The restarted server runs new tasks, and interrupted ones again.
    fresh = create_plugin_task(s, "quick")
    scenario_task = s.post("/api/v1/tasks", {"scenario_id": "stack"})
    assert scenario_task["code"] == 0, scenario_task
    for task_id in (fresh, scenario_task["data"]["id"], pending):
        assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
        assert wait_status(s, task_id, TERMINAL)["status"] == "completed", task_id
    # Interrupted tasks are terminal: they can be deleted without force.
    assert s.request("DELETE", f"/api/v1/tasks/{running[0]}")["code"] == 0


# Disk full ------------------------------------------------------------------------

def big_plugin(name: str, size: int) -> bytes:
    """A valid plugin archive carrying `size` incompressible bytes."""
    meta = (f"baseinfo:\n  name: {name}\n  pluginVersion: '1.0'\n  description: filler\n"
            "run:\n  executorType: ansible\n  actions:\n    deploy:\n      name: deploy\n"
            "      playbook: workspace/site.yml\n")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, data in ((f"{name}/meta.yaml", meta.encode()),
                           (f"{name}/workspace/site.yml", QUICK.encode()),
                           (f"{name}/workspace/blob", os.urandom(size))):
            info = tarfile.TarInfo(path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.fixture
def repo():
    stub = ApiStub()
    yield stub
    stub.close()


def publish(repo: ApiStub, plugins: dict[str, bytes]) -> None:
    items = [{"id": name, "name": name, "kind": "plugin", "pluginversion": "1.0",
              "checksum": hashlib.sha256(data).hexdigest()} for name, data in plugins.items()]
    body = json.dumps({"schemaVersion": "1", "items": items}).encode()
    repo.route("GET", "/api/v1/main", lambda req, n: Answer(body=body))
    for name, data in plugins.items():
        repo.route("GET", f"/api/v1/main/{name}/1.0/download",
                   lambda req, n, data=data: Answer(body=data,
                                                    content_type="application/octet-stream"))


def test_full_disk_fails_writes_with_errors_and_keeps_earlier_records(server, repo, tmp_path):
    plugins = {"quick": plugin_archive("quick", "1.0", QUICK)}
    plugins.update({f"filler{i}": big_plugin(f"filler{i}", 400_000) for i in range(8)})
    publish(repo, plugins)
    storage = tmp_path / "s0" / "home" / ".dorvane" / "server"
    storage.mkdir(parents=True)
    # The whole storage tree, the server's own log file included, on 2 MiB.
    # No disk guard: this test is about the writes that fail once space runs out.
    s = server(output_files=True, config="  min_free_mb: 0\n",
               mounts=[["-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", str(storage)]])
    (s.etc / "repo.conf").write_text(f"[main]\nname=Main\nbaseurl={repo.url}\nenabled=1\n")
    assert s.post("/api/v1/template/update")["code"] == 0
    assert s.post("/api/v1/template/pull", {"identifier": "quick-1.0"})["code"] == 0

    # Records made while there is room.
    scenario = s.post("/api/v1/scenarios", {
        "name": "stack", "version": "1",
        "plugins": [{"name": "quick-1.0", "action": "deploy",
                     "config": {"targets": "localhost"}}]})
    assert scenario["code"] == 0, scenario
    done = create_plugin_task(s, "quick")
    assert s.post(f"/api/v1/tasks/{done}/execute")["code"] == 0
    assert wait_status(s, done, TERMINAL)["status"] == "completed"
    before = s.get(f"/api/v1/tasks/{done}")["data"]
    before_logs = s.get(f"/api/v1/tasks/{done}/logs")["data"]
    assert before_logs["total"] == 1

    # Fill the disk with plugin pulls; the one that does not fit fails.
    pulled, refused = [], []
    for i in range(8):
        answer = s.post("/api/v1/template/pull", {"identifier": f"filler{i}-1.0"})
        (pulled if answer["code"] == 0 else refused).append((i, answer["message"]))
    assert refused, pulled
    assert all("no space left on device" in m.lower() for _, m in refused), refused

    # Then with tasks until one does not fit either.
    created, failures = [], []
    for i in range(3000):
        answer = s.post("/api/v1/plugins/quick-1.0/execute",
                        {"action": "deploy", "config": {"targets": "localhost", "pad": "x" * 2000}})
        if answer["code"] == 0:
            created.append(answer["data"]["task_id"])
        else:
            failures.append(answer["message"])
            if len(failures) >= 5:
                break
    assert failures, "the disk never filled"
    assert all(m.startswith("failed to create task: ") for m in failures), failures
    # A failed creation leaves no task behind, neither in the API nor on disk
    # where the next start would find it.
    listed = s.get("/api/v1/tasks")["data"]
    assert {t["id"] for t in listed["tasks"]} == set(created) | {done}
    on_disk = set(inside(s, "ls", "-1", str(storage / "tasks")).split())
    assert on_disk == set(created) | {done}

    # Executing on a full disk ends in a terminal status, never stuck, and a
    # scenario that cannot be written is an error.
    assert s.post(f"/api/v1/tasks/{created[-1]}/execute")["code"] == 0
    wait_status(s, created[-1], TERMINAL)
    assert s.post("/api/v1/scenarios", {
        "name": "late", "version": "1", "description": "y" * 50_000,
        "plugins": [{"name": "quick-1.0", "action": "deploy"}]})["code"] == 1

    # Still serving, and everything written before is intact.
    assert s.get("/health")["code"] == 0
    assert s.get(f"/api/v1/tasks/{done}")["data"] == before
    assert s.get(f"/api/v1/tasks/{done}/logs")["data"] == before_logs
    assert s.get(f"/api/v1/scenarios/{scenario['data']['id']}")["code"] == 0
    for task_id in created:
        assert s.get(f"/api/v1/tasks/{task_id}")["code"] == 0, task_id
    names = {p["baseinfo"]["name"] for p in s.get("/api/v1/plugins")["data"]["plugins"]}
    assert {"quick"} | {f"filler{i}" for i, _ in pulled} <= names

    # Deleting works on a full disk; once the operator frees space the
    # server writes and runs tasks again.
    for task_id in created:
        assert s.request("DELETE", f"/api/v1/tasks/{task_id}?force=true")["code"] == 0
    assert s.get("/api/v1/tasks")["data"]["total"] == 1
    inside(s, "rm", "-f", str(storage / "template" / "plugins" / "filler0-1.0.tar.gz"))
    again = create_plugin_task(s, "quick")
    assert s.post(f"/api/v1/tasks/{again}/execute")["code"] == 0
    assert wait_status(s, again, TERMINAL)["status"] == "completed"


# Graceful stop ----------------------------------------------------------------------

def alive(pids: list[int]) -> list[int]:
    def running(pid: int) -> bool:
        try:
            return "\nState:\tZ" not in Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return False
    return [pid for pid in pids if running(pid)]


def test_graceful_stop_ends_playbooks_and_records_the_interruption(server):
    s = server(output_files=True)
    install(s, "sleepy", SLEEPY)
    task_id = create_plugin_task(s, "sleepy")
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    # And one action run directly, outside any task.
    direct = s.get("/api/v1/plugins/sleepy-1.0/actions/deploy/execute?targets=localhost")
    assert direct["code"] == 0, direct

    def sleeping(pids: list[int]) -> int:
        count = 0
        for pid in alive(pids):
            try:
                count += "sleep\x00600" in Path(f"/proc/{pid}/cmdline").read_text(errors="replace")
            except OSError:
                pass  # ended meanwhile
        return count

    deadline = time.time() + 180
    children: list[int] = []
    while sleeping(children) < 2:
        assert time.time() < deadline, "the playbook never reached its sleep"
        time.sleep(0.3)
        children = descendants(s.proc.pid)
    try:
        out, _ = s.stop(signal.SIGTERM)
        assert s.proc.returncode == 0
        assert out.splitlines()[-1] == "Server stopped"
        # The playbooks ended with the server instead of deploying on unwatched.
        deadline = time.time() + 60
        while alive(children) and time.time() < deadline:
            time.sleep(0.3)
        assert alive(children) == []
    finally:
        for child in alive(children):
            os.kill(child, signal.SIGKILL)

    stored = json.loads((s.home / ".dorvane" / "server" / "tasks" / task_id /
                         "task.json").read_text())
    assert stored["status"] == "failed"
    assert stored["plugin_executions"][0]["error"] == INTERRUPTED
    s.restart()
    task = s.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["status"] == "failed"
    assert task["plugin_executions"][0]["error"] == INTERRUPTED
