#!/usr/bin/python3
"""Cancel latency of the real `dorvane server` with the real ansible-playbook:
from sending POST /api/v1/tasks/:id/cancel to its answer, which comes once the
run has ended, the record "cancelled" is saved and the process group is gone
(the script checks that too).

  cooperative   the playbook's step is a plain `sleep`: SIGTERM ends it
  stubborn      the step ignores SIGTERM (`trap '' TERM`): the group is
                killed after server.cancel_grace

Each run: create a task, execute it, wait until its step has started, cancel.
Medians and p99 over --runs runs (default 20) per kind. Run as root (the
server is isolated with unshare --mount). Usage: bench/cancel_bench.py
[--bin PATH] [--runs N] [--grace 1s] [--json FILE]"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402


def playbook(shell: str) -> str:
    return ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
            f"    - shell: {json.dumps(shell)}\n")


KINDS = {
    "cooperative": playbook("touch {{ marks }}/started; sleep 60"),
    "stubborn": playbook("trap '' TERM; touch {{ marks }}/started; sleep 60; sleep 60"),
}


def group_alive(pgid: int) -> bool:
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if int(fields[2]) == pgid and fields[0] != "Z":
                return True
    return False


def one_run(server: benchlib.DorvaneServer, name: str, marks: Path) -> float:
    marks.mkdir(parents=True, exist_ok=True)
    created = server.request("POST", f"/api/v1/plugins/{name}-1.0/execute",
                             {"action": "deploy",
                              "config": {"targets": "localhost", "marks": str(marks)}})
    task_id = created["data"]["task_id"]
    server.request("POST", f"/api/v1/tasks/{task_id}/execute")
    deadline = time.time() + 120
    while not (marks / "started").exists():
        if time.time() > deadline:
            raise RuntimeError("the playbook's step never started")
        time.sleep(0.01)
    pgid = json.loads((server.base / "tasks" / task_id / "run.json").read_text())["pgid"]
    began = time.perf_counter()
    answer = server.request("POST", f"/api/v1/tasks/{task_id}/cancel")
    elapsed = time.perf_counter() - began
    if answer.get("data", {}).get("status") != "cancelled" or group_alive(pgid):
        raise RuntimeError(f"cancel did not stop the run: {answer}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--grace", default="1s")
    parser.add_argument("--json")
    args = parser.parse_args()
    benchlib.need("ansible-playbook", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-cancel-bench-")
    results = {"load_before": benchlib.load_average(), "grace": args.grace}
    with benchlib.DorvaneServer(binary, root, f"  cancel_grace: {args.grace}\n") as server:
        plugins = server.base / "template" / "plugins"
        plugins.mkdir(parents=True, exist_ok=True)
        for name, text in KINDS.items():
            (plugins / f"{name}-1.0.tar.gz").write_bytes(
                benchlib.plugin_archive(name, "1.0", text))
        for name in KINDS:
            times = [one_run(server, name, root / "marks" / f"{name}-{i}")
                     for i in range(args.runs)]
            times.sort()
            results[name] = {
                "runs": len(times),
                "median_ms": round(statistics.median(times) * 1000, 1),
                "p99_ms": round(times[min(len(times) - 1, int(len(times) * 0.99))] * 1000, 1),
                "max_ms": round(times[-1] * 1000, 1),
            }
            print(name, results[name], flush=True)
    results["load_after"] = benchlib.load_average()
    print(json.dumps(results, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
