#!/usr/bin/python3
"""What the operations features cost the real `dorvane server`:

  scrape    server CPU per GET /metrics with --tasks stored tasks (user +
            system time of the server process over --scrapes scrapes, from
            /proc/<pid>/stat), next to the same figure for GET /health
  pruning   latency of GET /api/v1/tasks?id=no-such-task while the server prunes
            --tasks finished tasks at start (server.retention.max_tasks keeps
            the other half), against the same request on an idle server
            holding the same number of tasks before pruning (retention off)
            and after it

Run as root (the server is isolated with unshare --mount). Usage:
bench/ops_bench.py [--bin PATH] [--tasks N] [--scrapes N] [--json FILE]"""

import argparse
import json
import os
import shutil
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

# A listing whose filter matches nothing: it walks the whole task table under
# the task manager's read lock, the lock a pruning must not hold for long,
# without the cost of encoding thousands of tasks.
LIST = "/api/v1/tasks?id=no-such-task"


def cpu_seconds(pid: int) -> float:
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(server: benchlib.DorvaneServer, path: str) -> float:
    began = time.perf_counter()
    with urllib.request.urlopen(server.url(path), timeout=30) as answer:
        answer.read()
    return time.perf_counter() - began


def p99(times: list[float]) -> float:
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def summary(times: list[float]) -> dict:
    return {"requests": len(times), "median_ms": round(benchlib.median(times) * 1000, 2),
            "p99_ms": round(p99(times) * 1000, 2), "max_ms": round(max(times) * 1000, 2)}


def cpu_per_request(server: benchlib.DorvaneServer, path: str, count: int) -> float:
    for _ in range(20):  # warm up connections and caches
        timed_get(server, path)
    before = cpu_seconds(server.pid)
    for _ in range(count):
        timed_get(server, path)
    return (cpu_seconds(server.pid) - before) / count


def idle_latencies(server: benchlib.DorvaneServer, count: int) -> list[float]:
    for _ in range(20):
        timed_get(server, LIST)
    return [timed_get(server, LIST) for _ in range(count)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--tasks", type=int, default=10_000)
    parser.add_argument("--scrapes", type=int, default=500)
    parser.add_argument("--json")
    args = parser.parse_args()
    benchlib.need("unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-ops-bench-")
    results = {"load_before": benchlib.load_average(), "tasks": args.tasks}

    # One stored tree of twice the tasks, copied for each server.
    template = root / "template-base"
    benchlib.write_tasks(template, 2 * args.tasks)

    def server_on(name: str, count: int, config: str = "") -> benchlib.DorvaneServer:
        server = benchlib.DorvaneServer(binary, root / name, config)
        server.base.mkdir(parents=True, exist_ok=True)
        if count == 2 * args.tasks:
            shutil.copytree(template / "tasks", server.base / "tasks")
        else:
            benchlib.write_tasks(server.base, count)
        return server

    # Scrape cost with --tasks stored tasks.
    with server_on("scrape", args.tasks) as server:
        scrape = cpu_per_request(server, "/metrics", args.scrapes)
        health = cpu_per_request(server, "/health", args.scrapes)
        body = server.raw("/metrics")
    results["scrape"] = {"scrapes": args.scrapes, "cpu_ms_per_scrape": round(scrape * 1000, 3),
                         "cpu_ms_per_health": round(health * 1000, 3),
                         "scrape_bytes": len(body)}
    print("scrape", results["scrape"], flush=True)

    # Listing latency on an idle server holding the tasks before pruning.
    with server_on("idle", 2 * args.tasks) as server:
        results["idle_before"] = summary(idle_latencies(server, 1000))
    print("idle before pruning", results["idle_before"], flush=True)

    # The same requests while the server prunes half of them at start.
    config = f"  retention:\n    max_tasks: {args.tasks}\n"
    with server_on("pruning", 2 * args.tasks, config) as server:
        log = server.base / "logs" / "dorvane.log"
        times = []
        began = time.perf_counter()
        with open(log) as lines:
            seen = ""
            while "Pruned finished tasks" not in seen:
                times.append(timed_get(server, LIST))
                seen = seen[-200:] + lines.read()
        pruning_seconds = time.perf_counter() - began
        left = server.request("GET", "/api/v1/tasks?limit=1")["data"]["total"]
        results["during_pruning"] = {**summary(times), "pruning_s": round(pruning_seconds, 2),
                                     "tasks_left": left}
        print("during pruning", results["during_pruning"], flush=True)
        results["idle_after"] = summary(idle_latencies(server, 1000))
        print("idle after pruning", results["idle_after"], flush=True)

    results["p99_ratio_to_idle_before"] = round(
        results["during_pruning"]["p99_ms"] / results["idle_before"]["p99_ms"], 2)
    results["load_after"] = benchlib.load_average()
    print(json.dumps(results, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
