#!/usr/bin/python3
"""Admission control of the real `dorvane server` with the real
ansible-playbook.

  single     one no-op task alone (median of --single runs): the unit of time
  limited    --tasks no-op tasks executed at once with server.max_running_tasks
             4; the live ansible-playbook runs are sampled every 20 ms (never
             more than 4), the start order is checked FIFO among the tasks that
             share a host (task i targets host h<i mod 20>), and the wall time
             is compared with tasks/4 x single
  admission  the server's CPU time per execute request while every slot is
             taken, so each request only queues its task: an upper bound of the
             cost of admission (the HTTP exchange included; no inventory)
  unlimited  the same tasks with max_running_tasks 0: wall time and the
             machine's peak memory in use (MemTotal - MemAvailable, sampled)

Run as root (the server is isolated with unshare --mount). Usage:
bench/queue_bench.py [--bin PATH] [--tasks 100] [--single 3] [--json FILE]
[--admission-only]"""

import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

PLAYBOOK = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
            "    - shell: \"echo {{ who }} >> {{ marks }}/order\"\n")
SLEEPER = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
           "    - shell: \"sleep 600\"\n")
HOST_GROUPS = 20


def playbook_runs(root_pid: int) -> int:
    """Live ansible-playbook runs below `root_pid` (forks of a run not counted)."""
    parents, commands = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            commands[int(entry)] = Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])

    def below(pid: int) -> bool:
        while pid > 1:
            pid = parents.get(pid, 0)
            if pid == root_pid:
                return True
        return False

    return sum(1 for pid, cmd in commands.items()
               if b"ansible-playbook" in cmd and below(pid)
               and b"ansible-playbook" not in commands.get(parents.get(pid, 0), b""))


def memory_in_use_mib() -> float:
    fields = {}
    for line in Path("/proc/meminfo").read_text().splitlines():
        key, value = line.split(":", 1)
        fields[key] = int(value.split()[0])
    return (fields["MemTotal"] - fields["MemAvailable"]) / 1024


class Sampler:
    def __init__(self, pid: int, interval: float = 0.02):
        self.pid, self.interval = pid, interval
        self.peak_runs, self.peak_mem, self.base_mem = 0, 0.0, memory_in_use_mib()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak_runs = max(self.peak_runs, playbook_runs(self.pid))
            self.peak_mem = max(self.peak_mem, memory_in_use_mib())
            time.sleep(self.interval)

    def stop(self):
        self.done.set()
        self.thread.join()


def create(server, plugin: str, marks: Path, who: str, host: str) -> str:
    answer = server.request("POST", f"/api/v1/plugins/{plugin}-1.0/execute",
                            {"action": "deploy", "config": {"targets": host, "marks": str(marks),
                                                            "who": who}})
    return answer["data"]["task_id"]


def wait_all(server, ids: list[str], timeout: float = 3600) -> None:
    deadline = time.time() + timeout
    for task_id in ids:
        while True:
            status = server.request("GET", f"/api/v1/tasks/{task_id}")["data"]["status"]
            if status in ("completed", "failed", "cancelled"):
                if status != "completed":
                    raise RuntimeError(f"task {task_id} ended {status}")
                break
            if time.time() > deadline:
                raise RuntimeError("tasks did not finish")
            time.sleep(0.1)


def install(server) -> None:
    plugins = server.base / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "noop-1.0.tar.gz").write_bytes(benchlib.plugin_archive("noop", "1.0", PLAYBOOK))
    (plugins / "sleeper-1.0.tar.gz").write_bytes(
        benchlib.plugin_archive("sleeper", "1.0", SLEEPER))


def batch(server, marks: Path, count: int) -> dict:
    """Creates `count` tasks, executes them all at once and waits for them."""
    marks.mkdir(parents=True, exist_ok=True)
    ids = [create(server, "noop", marks, f"t{i}", f"h{i % HOST_GROUPS}") for i in range(count)]
    sampler = Sampler(server.pid)
    began = time.perf_counter()
    for task_id in ids:
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
    wait_all(server, ids)
    wall = time.perf_counter() - began
    sampler.stop()
    order = [int(line[1:]) for line in (marks / "order").read_text().split()]
    fifo = all([i for i in order if i % HOST_GROUPS == g] ==
               sorted(i for i in order if i % HOST_GROUPS == g) for g in range(HOST_GROUPS))
    return {"tasks": count, "wall_s": round(wall, 2), "peak_playbooks": sampler.peak_runs,
            "fifo_among_shared_hosts": fifo and sorted(order) == list(range(count)),
            "peak_memory_in_use_mib": round(sampler.peak_mem),
            "memory_in_use_before_mib": round(sampler.base_mem)}


def single(server, marks: Path, runs: int) -> float:
    marks.mkdir(parents=True, exist_ok=True)
    times = []
    for i in range(runs):
        task_id = create(server, "noop", marks, f"t{i}", "solo")
        began = time.perf_counter()
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
        wait_all(server, [task_id])
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def admission_cost(server, marks: Path, count: int) -> dict:
    """CPU time of the server per execute request that only queues its task."""
    marks.mkdir(parents=True, exist_ok=True)
    sleepers = [create(server, "sleeper", marks, f"s{i}", f"busy{i}") for i in range(4)]
    for task_id in sleepers:
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
    ids = [create(server, "noop", marks, f"t{i}", f"h{i % HOST_GROUPS}") for i in range(count)]
    # The same number of plain reads of the same records: what the HTTP
    # exchange and a record lookup cost without any admission.
    before = benchlib.cpu_seconds([server.pid])
    for task_id in ids:
        server.request("GET", f"/api/v1/tasks/{task_id}")
    reads = benchlib.cpu_seconds([server.pid]) - before
    before = benchlib.cpu_seconds([server.pid])
    began = time.perf_counter()
    for task_id in ids:
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
    elapsed = time.perf_counter() - began
    cpu = benchlib.cpu_seconds([server.pid]) - before
    queued = len(server.request("GET", "/api/v1/queue")["data"]["queued"])
    for task_id in ids + sleepers:
        server.request("POST", f"/api/v1/tasks/{task_id}/cancel")
    return {"requests": count, "queued": queued, "cpu_ms_per_request": round(cpu * 1000 / count, 3),
            "cpu_ms_per_read": round(reads * 1000 / count, 3),
            "cpu_ms_admission": round((cpu - reads) * 1000 / count, 3),
            "wall_ms_per_request": round(elapsed * 1000 / count, 2)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--tasks", type=int, default=100)
    parser.add_argument("--single", type=int, default=3)
    parser.add_argument("--json")
    parser.add_argument("--admission-only", action="store_true")
    args = parser.parse_args()
    benchlib.need("ansible-playbook", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-queue-bench-")
    results = {"load_before": benchlib.load_average()}
    with benchlib.DorvaneServer(binary, root / "limited",
                                "  max_running_tasks: 4\n  cancel_grace: 1s\n") as server:
        install(server)
        if args.admission_only:
            results["admission"] = admission_cost(server, root / "marks-admission", args.tasks)
            print(json.dumps(results, indent=2))
            return
        results["single_s"] = round(single(server, root / "marks-single", args.single), 2)
        print("single", results["single_s"], flush=True)
        results["admission"] = admission_cost(server, root / "marks-admission", args.tasks)
        print("admission", results["admission"], flush=True)
        results["limited"] = batch(server, root / "marks-limited", args.tasks)
        results["limited"]["ideal_s"] = round(args.tasks / 4 * results["single_s"], 2)
        results["limited"]["ratio_to_ideal"] = round(
            results["limited"]["wall_s"] / results["limited"]["ideal_s"], 3)
        print("limited", results["limited"], flush=True)
    with benchlib.DorvaneServer(binary, root / "unlimited", "  max_running_tasks: 0\n") as server:
        install(server)
        results["unlimited"] = batch(server, root / "marks-unlimited", args.tasks)
        print("unlimited", results["unlimited"], flush=True)
    results["load_after"] = benchlib.load_average()
    print(json.dumps(results, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
