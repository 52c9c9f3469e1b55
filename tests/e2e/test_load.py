"""The real server under sustained load, and its resources after many tasks.

These tests take minutes and run in `make test-long`, not in `make e2e`
(marker `long`). Latency figures are recorded, never asserted: the first test
asserts zero failed requests, and writes its figures (p50, p90, p99, max,
throughput) to the file named by DORVANE_LOAD_RESULTS (default
build/load-results.json)."""

import http.client
import json
import multiprocessing
import os
import random
import statistics
import threading
import time
from pathlib import Path

import pytest

from real_server import plugin_archive

# Many tasks run at once on localhost here: admission control is off.
UNLIMITED = "  max_running_tasks: 0\n"

pytestmark = pytest.mark.long

REPO_ROOT = Path(__file__).resolve().parents[2]
RESULTS = Path(os.environ.get("DORVANE_LOAD_RESULTS", REPO_ROOT / "build" / "load-results.json"))
SECONDS = float(os.environ.get("DORVANE_LOAD_SECONDS", "60"))
CLIENTS = 200
PROCESSES = 4  # client processes, so the clients are not all behind one GIL
TASKS = 20
CYCLES = int(os.environ.get("DORVANE_LEAK_CYCLES", "1000"))

TICKING = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
           "    - shell: for i in $(seq 1 {n}); do echo tick $i; sleep 1; done\n")


def install(s, name: str, playbook: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive(name, "1.0", playbook))


def create_and_execute(s, name: str, config: dict) -> str:
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute", {"action": "deploy", "config": config})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return task_id


def percentile(sorted_values: list[float], p: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[index]


# 200 pollers ------------------------------------------------------------------

def poll_process(port: int, task_ids: list[str], threads: int, seconds: float, out) -> None:
    """`threads` keep-alive clients, each polling a task's status and logs
    as fast as answers come, for `seconds`. Sends (latencies, failures)."""
    latencies: list[float] = []
    failures: list[str] = []
    lock = threading.Lock()
    start = threading.Barrier(threads)

    def client(n: int) -> None:
        rng = random.Random(n)
        mine, errors = [], []
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        start.wait()
        deadline = time.monotonic() + seconds
        i = 0
        while time.monotonic() < deadline:
            task_id = rng.choice(task_ids)
            path = f"/api/v1/tasks/{task_id}" + ("/logs" if i % 2 else "")
            i += 1
            t0 = time.perf_counter()
            try:
                conn.request("GET", path)
                answer = conn.getresponse()
                body = answer.read()
                elapsed = time.perf_counter() - t0
                envelope = json.loads(body)
                if answer.status != 200 or envelope["code"] != 0:
                    errors.append(f"{path}: {answer.status} {body[:200]!r}")
                else:
                    mine.append(elapsed)
            except Exception as e:  # noqa: BLE001 - every kind counts as a failure
                errors.append(f"{path}: {e!r}")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.close()
        with lock:
            latencies.extend(mine)
            failures.extend(errors)

    workers = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out.put((latencies, failures))


def test_200_pollers_while_20_tasks_run(server):
    s = server(output_files=True, config=UNLIMITED)
    # Each task ticks for longer than the polling window lasts, so all of
    # them are executing (or starting) while the clients poll.
    install(s, "ticker", TICKING.format(n=int(SECONDS) + 20))
    task_ids = [create_and_execute(s, "ticker", {"targets": "localhost", "n": i})
                for i in range(TASKS)]

    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    per_process = CLIENTS // PROCESSES
    procs = [ctx.Process(target=poll_process, args=(s.port, task_ids, per_process, SECONDS, out))
             for _ in range(PROCESSES)]
    idle = resources(s.proc.pid)
    peak = dict(idle)
    sampling = threading.Event()

    def sample() -> None:
        while not sampling.wait(1):
            for key, value in resources(s.proc.pid).items():
                peak[key] = max(peak[key], value)

    sampler = threading.Thread(target=sample)
    began = time.monotonic()
    for p in procs:
        p.start()
    sampler.start()
    latencies, failures = [], []
    for _ in procs:
        got_latencies, got_failures = out.get(timeout=SECONDS + 300)
        latencies += got_latencies
        failures += got_failures
    for p in procs:
        p.join(timeout=60)
    wall = time.monotonic() - began
    sampling.set()
    sampler.join()
    statuses = [s.get(f"/api/v1/tasks/{t}")["data"]["status"] for t in task_ids]

    latencies.sort()
    figures = {
        "clients": CLIENTS,
        "tasks": TASKS,
        "seconds": SECONDS,
        "requests": len(latencies) + len(failures),
        "failed_requests": len(failures),
        "requests_per_second": round(len(latencies) / wall, 1),
        "p50_ms": round(percentile(latencies, 50) * 1000, 2) if latencies else None,
        "p90_ms": round(percentile(latencies, 90) * 1000, 2) if latencies else None,
        "p99_ms": round(percentile(latencies, 99) * 1000, 2) if latencies else None,
        "max_ms": round(latencies[-1] * 1000, 2) if latencies else None,
        "mean_ms": round(statistics.fmean(latencies) * 1000, 2) if latencies else None,
        "task_statuses_at_end": {st: statuses.count(st) for st in sorted(set(statuses))},
        "server_before": idle,
        "server_peak": peak,
        "load_average": os.getloadavg()[0],
    }
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps({"pollers": figures}, indent=2) + "\n")
    print("\nload:", json.dumps(figures))

    assert failures == [], failures[:20]
    assert len(latencies) > CLIENTS
    # One worker per request in flight at most (each client has one), one
    # thread per running task: workers that just finished a request are not
    # replaced by new threads.
    assert peak["threads"] <= idle["threads"] + CLIENTS + TASKS + 20, peak
    # The tasks were really executing while the clients polled.
    assert "running" in statuses or "completed" in statuses, statuses
    for task_id in task_ids:
        assert s.wait_task(task_id, timeout=600)["status"] == "completed", task_id
    assert s.get("/health")["code"] == 0


# Resources after 1,000 tasks ----------------------------------------------------------

STUB_ANSIBLE = """#!/bin/sh
# Stands in for ansible-playbook: answers at once, and fails when the task's
# extra variables ask it to.
echo "PLAY [stub] $*"
case "$*" in
  *'"fail":true'*|*'"fail": true'*) echo "stub failure" >&2; exit 2;;
esac
exit 0
"""


def resources(pid: int) -> dict:
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {
        "rss_kib": int(fields["VmRSS"].split()[0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(fields["Threads"]),
    }


def wait_terminal(s, task_id: str, timeout: float = 120) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        task = s.get(f"/api/v1/tasks/{task_id}")["data"]
        if task["status"] in ("completed", "failed"):
            return task
        assert time.monotonic() < deadline, f"task {task_id} stuck at {task['status']}"
        time.sleep(0.05)


def run_cycles(s, count: int, workers: int = 8) -> None:
    """create → execute → wait → delete, `count` times over `workers` threads."""
    errors: list[str] = []
    lock = threading.Lock()

    def worker(first: int) -> None:
        for i in range(first, count, workers):
            try:
                task_id = create_and_execute(s, "stub", {"targets": "localhost",
                                                         "fail": i % 2 == 1, "i": i})
                task = wait_terminal(s, task_id)
                expected = "failed" if i % 2 else "completed"
                assert task["status"] == expected, task
                assert s.request("DELETE", f"/api/v1/tasks/{task_id}")["code"] == 0
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    errors.append(f"cycle {i}: {e!r}")
                return

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [], errors[:10]


def settle(pid: int, baseline: dict, timeout: float = 180) -> dict:
    """Waits until threads and descriptors are back at the baseline (idle
    request workers retire after 60 s) or the timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        now = resources(pid)
        if (now["threads"] <= baseline["threads"] and now["fds"] <= baseline["fds"]) \
                or time.monotonic() > deadline:
            return now
        time.sleep(1)


def test_resources_return_to_baseline_after_1000_tasks(server, tmp_path):
    stub_bin = tmp_path / "stub-bin"
    stub_bin.mkdir()
    (stub_bin / "ansible-playbook").write_text(STUB_ANSIBLE)
    (stub_bin / "ansible-playbook").chmod(0o755)
    s = server(output_files=True, config=UNLIMITED, env={"PATH": f"{stub_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    install(s, "stub", "- hosts: all\n")
    pid = s.proc.pid
    assert Path(f"/proc/{pid}/exe").resolve().name == "dorvane"

    # Descriptors and threads of the idle server; memory after a warm-up in
    # which request workers, allocator arenas and the plugin catalogue reach
    # their working size.
    idle = resources(pid)
    run_cycles(s, 100)
    baseline = {**idle, "rss_kib": resources(pid)["rss_kib"]}
    started = time.monotonic()
    run_cycles(s, CYCLES)
    busy = resources(pid)
    after = settle(pid, baseline)
    figures = {"cycles": CYCLES, "seconds": round(time.monotonic() - started, 1),
               "baseline": baseline, "busy_end": busy, "after": after}
    print("\nresources:", json.dumps(figures))
    previous = json.loads(RESULTS.read_text()) if RESULTS.is_file() else {}
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps({**previous, "resources": figures}, indent=2) + "\n")

    assert s.get("/api/v1/tasks")["data"]["total"] == 0
    assert list((s.storage / "tasks").iterdir()) == []
    # Descriptors and threads come back exactly: every pipe, file and
    # connection of a task is closed, every worker ended or retired.
    assert after["fds"] <= baseline["fds"], figures
    assert after["threads"] <= baseline["threads"], figures
    # Memory: the allocator keeps freed pages, so RSS is not expected back at
    # the baseline to the page; 8 MiB over 1,000 cycles still catches a leak
    # of 8 KiB per task (a task record with its log output is about that).
    assert after["rss_kib"] - baseline["rss_kib"] <= 8 * 1024, figures
