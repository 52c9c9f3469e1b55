"""The real server run unattended: finished tasks pruned by age and number,
work refused while the storage's disk is nearly full, /ready failing for
each thing that keeps tasks from running, and /metrics as a Prometheus
scraper reads it."""

import json
import os
import shutil
import subprocess
import time
import urllib.error
import urllib.request
import uuid

import pytest
from prometheus_client.parser import text_string_to_metric_families

from real_server import STRONG_KEY, plugin_archive

QUICK = ("- hosts: all\n  connection: local\n  gather_facts: false\n"
         "  tasks:\n    - debug: {msg: 'quick run'}\n")
# Every test server stays well under this; ansible-playbook runs under it too.
ADDRESS_SPACE = 2 * 1024 ** 3


def fetch(s, path: str, headers: dict | None = None) -> tuple[int, str, str]:
    """Status, content type and body of a GET, whatever the status."""
    req = urllib.request.Request(s.url(path), headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            return answer.status, answer.headers["Content-Type"], answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read().decode()


def ready(s) -> tuple[int, dict]:
    status, _, body = fetch(s, "/ready")
    return status, json.loads(body)


def wait_until(check, timeout: float = 15):
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.time() < deadline, "condition not reached"
        time.sleep(0.2)


def metrics(s, headers: dict | None = None) -> dict:
    """The scrape as {(name, labels as sorted tuple): value}, read by the
    Prometheus client's own parser."""
    status, content_type, body = fetch(s, "/metrics", headers)
    assert status == 200, body
    assert content_type == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for family in text_string_to_metric_families(body):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def install(s, name: str, playbook: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive(name, "1.0", playbook))


def run_quick_task(s) -> dict:
    created = s.post("/api/v1/plugins/quick-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return s.wait_task(task_id, timeout=60)


def stored_task(storage, status: str, created: str, log: bool = False) -> str:
    """A task record written straight into the storage tree, as an earlier
    server left it."""
    task_id = uuid.uuid4().hex
    folder = storage / "tasks" / task_id
    (folder / "logs").mkdir(parents=True)
    (folder / "task.json").write_text(json.dumps({
        "id": task_id, "status": status, "created_at": created, "scenario_id": "",
        "parameters": None}))
    if log:
        (folder / "logs" / f"{created[:10]}.log").write_text(
            f"[{created[:10]} 00:00:00.000] INFO done\n\n")
    return task_id


def test_metrics_count_tasks_steps_requests_and_log_bytes(server):
    s = server(address_space=ADDRESS_SPACE)
    before = metrics(s)
    for status in ("pending", "queued", "running", "completed", "failed", "cancelled"):
        assert before[("dorvane_tasks", (("status", status),))] == 0
    install(s, "quick", QUICK)
    task = run_quick_task(s)
    assert task["status"] == "completed", task
    assert s.post("/api/v1/plugins/quick-1.0/execute",
                  {"action": "deploy", "config": {"targets": "localhost"}})["code"] == 0
    fetch(s, "/api/v1/no/such/route")

    after = metrics(s)
    assert after[("dorvane_tasks", (("status", "completed"),))] == 1
    assert after[("dorvane_tasks", (("status", "pending"),))] == 1
    assert after[("dorvane_tasks_running", ())] == 0
    assert after[("dorvane_tasks_queued", ())] == 0
    assert after[("dorvane_task_duration_seconds_count", ())] == 1
    assert after[("dorvane_step_duration_seconds_count", ())] == 1
    assert after[("dorvane_step_duration_seconds_bucket", (("le", "+Inf"),))] == 1
    assert after[("dorvane_task_log_bytes_written_total", ())] > 0
    assert after[("dorvane_plugins", ())] == 1
    assert after[("dorvane_playbook_spawn_failures_total", ())] == 0

    def requests(method, route, status):
        return after.get(("dorvane_http_requests_total",
                          (("method", method), ("route", route), ("status", str(status)))), 0)
    # Counted by route pattern, never by the concrete path.
    assert requests("GET", "/api/v1/tasks/:id", 200) >= 1
    assert requests("POST", "/api/v1/tasks/:id/execute", 200) == 1
    assert requests("POST", "/api/v1/plugins/:name/execute", 200) == 2
    assert requests("GET", "unmatched", 404) == 1
    assert requests("GET", "/metrics", 200) == 1
    assert not any(task["id"] in str(labels) for _, labels in after)

    # Deleting the finished task takes it out of the counts.
    assert s.delete(f"/api/v1/tasks/{task['id']}")["code"] == 0
    assert metrics(s)[("dorvane_tasks", (("status", "completed"),))] == 0


@pytest.mark.parametrize("public", [False, True])
def test_metrics_behind_the_api_key_unless_public(server, public):
    s = server(config=f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n"
                      f"  metrics:\n    public: {str(public).lower()}\n")
    status, _, body = fetch(s, "/metrics")
    if public:
        assert status == 200 and "# TYPE dorvane_tasks gauge" in body
    else:
        assert json.loads(body)["message"] == "invalid or missing API key"
    assert ("dorvane_tasks_running", ()) in metrics(s, {"X-API-Key": STRONG_KEY})


def test_ready_and_spawn_failures_without_ansible(server, tmp_path):
    # A search path without ansible-playbook: /ready names it, and the run
    # that cannot start it is counted.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # Only what starts the server in its namespace.
    for tool in ("unshare", "sh", "mount", "prlimit"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    s = server(env={"PATH": str(bin_dir)}, address_space=ADDRESS_SPACE)
    status, answer = ready(s)
    assert status == 503
    assert answer["code"] == 1 and answer["message"] == "not ready"
    assert answer["data"]["status"] == "not ready"
    assert answer["data"]["checks"] == [
        {"check": "ansible-playbook", "error": "ansible-playbook not found in $PATH"}]
    assert s.get("/live")["data"]["status"] == "alive"

    install(s, "quick", QUICK)
    assert run_quick_task(s)["status"] == "failed"
    scraped = metrics(s)
    assert scraped[("dorvane_playbook_spawn_failures_total", ())] == 1
    assert scraped[("dorvane_tasks", (("status", "failed"),))] == 1


@pytest.mark.parametrize("script, error", [
    ("#!/nonexistent/python3\n", "the interpreter of ansible-playbook cannot be run"),
    ("#!/usr/bin/env no-such-python\n", "the interpreter of ansible-playbook cannot be run"),
])
def test_ready_fails_when_ansible_cannot_run(server, tmp_path, script, error):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "ansible-playbook"
    program.write_text(script)
    program.chmod(0o755)
    s = server(env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    status, answer = ready(s)
    assert status == 503
    assert answer["data"]["checks"] == [{"check": "ansible-playbook", "error": error}]


def test_ready_fails_on_a_read_only_storage(server, tmp_path):
    prepared = tmp_path / "prepared"
    for sub in ("tasks", "template/scenarios", "template/plugins", "cache", "logs"):
        (prepared / sub).mkdir(parents=True)
    storage = tmp_path / "s0" / "home" / ".dorvane" / "server"
    storage.mkdir(parents=True)
    s = server(config="logging:\n  file_path: ''\n",
               mounts=[["--bind", str(prepared), str(storage)],
                       ["-o", "remount,bind,ro", str(storage)]])
    status, answer = ready(s)
    assert status == 503
    [check] = answer["data"]["checks"]
    assert check["check"] == "storage"
    assert check["error"] == \
        f"storage directory {storage} is not writable: read-only file system"


def test_disk_guard_refuses_work_and_recovers(server, tmp_path):
    storage = tmp_path / "s0" / "home" / ".dorvane" / "server"
    storage.mkdir(parents=True)
    s = server(config="  min_free_mb: 4\n",
               mounts=[["-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", str(storage)]])
    assert ready(s)[0] == 200
    assert s.post("/api/v1/tasks", {"scenario_id": "ghost"})["message"] == \
        "No such template: ghost"

    filler = storage / "filler"
    subprocess.run(["nsenter", "-t", str(s.proc.pid), "-m", "dd", "if=/dev/zero",
                    f"of={filler}", "bs=1M", "count=6"], check=True, capture_output=True,
                   timeout=30)
    refusal = s.post("/api/v1/tasks", {"scenario_id": "ghost"})["message"]
    assert refusal.startswith("insufficient disk space: ") and \
        refusal.endswith(" MiB free, 4 MiB required"), refusal
    free = int(refusal.split()[3])
    assert 0 <= free < 4
    for method, path, payload in [
            ("POST", "/api/v1/tasks/0123abcd/execute", None),
            ("POST", "/api/v1/plugins/quick-1.0/execute", {"action": "deploy"}),
            ("POST", "/api/v1/template/pull", {"identifier": "quick-1.0"})]:
        body = None if payload is None else json.dumps(payload).encode()
        assert s.request(method, path, body)["message"] == refusal, path
    # Nothing was left behind by the refused creations.
    assert s.get("/api/v1/tasks")["data"]["total"] == 0
    status, answer = ready(s)
    assert status == 503
    assert answer["data"]["checks"] == [{"check": "disk_space", "error": refusal}]
    # Reading is never refused.
    assert s.get("/api/v1/scenarios")["code"] == 0

    subprocess.run(["nsenter", "-t", str(s.proc.pid), "-m", "rm", str(filler)], check=True,
                   timeout=30)
    # Readiness comes back on its own, without any request writing.
    wait_until(lambda: ready(s)[0] == 200)
    assert s.post("/api/v1/tasks", {"scenario_id": "ghost"})["message"] == \
        "No such template: ghost"


def test_retention_prunes_old_and_surplus_finished_tasks_only(server, tmp_path):
    storage = tmp_path / "s0" / "home" / ".dorvane" / "server"
    old = "2020-01-01T00:00:00Z"
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    ancient_pending = stored_task(storage, "pending", "2019-01-01T00:00:00Z")
    too_old = stored_task(storage, "failed", old, log=True)
    recent = [stored_task(storage, status, now, log=True)
              for status in ("completed", "failed", "cancelled", "completed")]
    newest = stored_task(storage, "completed", "2099-01-01T00:00:00Z")

    # Three finished tasks at most, none older than 30 days: the old one
    # goes for its age, then the two oldest of the recent ones for the
    # number (equal times by ID), never the pending one.
    s = server(config="  retention:\n    max_tasks: 3\n    max_age: 720h\n", output_files=True)
    by_id = sorted(recent)
    kept = {ancient_pending, newest, *by_id[2:]}
    wait_until(lambda: {t["id"] for t in s.get("/api/v1/tasks")["data"]["tasks"]} == kept)
    assert {d.name for d in (storage / "tasks").iterdir()} == kept
    wait_until(lambda: "Pruned finished tasks" in s.log_text())
    lines = [l for l in s.log_text().splitlines() if "Pruned finished tasks" in l]
    assert len(lines) == 1 and "count=3" in lines[0], lines

    # After a restart the survivors are still within the limits.
    s.stop()
    s.restart()
    assert {t["id"] for t in s.get("/api/v1/tasks")["data"]["tasks"]} == kept


@pytest.mark.parametrize("config, key", [
    ("  retention:\n    max_age: soon\n", "server.retention.max_age"),
    ("  retention:\n    max_age: -1h\n", "server.retention.max_age"),
    ("  retention:\n    max_tasks: -1\n", "server.retention.max_tasks"),
    ("  retention:\n    max_tasks: many\n", "server.retention.max_tasks"),
    ("  min_free_mb: -5\n", "server.min_free_mb"),
    ("  min_free_mb: 1.5\n", "server.min_free_mb"),
    ("  metrics:\n    public: maybe\n", "server.metrics.public"),
])
def test_invalid_settings_fail_start_naming_the_key(server, config, key):
    s = server(config=config, ready=False)
    out, err = s.wait()
    assert s.proc.returncode == 1
    [error] = [line for line in err.splitlines() if line.startswith("Error: ")]
    assert key in error, err
    assert "Server started on" not in out
