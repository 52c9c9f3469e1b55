#!/usr/bin/python3
"""Wall time of one no-op playbook on localhost, run the ways a user could:

  (a) ansible-playbook -i localhost, site.yml          the bare tool
  (b) ansible-runner run DIR -p site.yml               the usual Python wrapper
  (c) dorvane server, plugin task                      POST .../execute, then GET
                                                       /api/v1/tasks/<id> every
                                                       5 ms until "completed"
  (d) dorvane deploy noop-1.0 deploy --watch           the command-line client

The playbook (hosts: all, connection: local, gather_facts: false, no task) is
the same file in every case. The rounds interleave the ways in a rotating
order after one warm-up run of each; medians and their ratios to (a) are
printed. (c) is timed twice: from the execute request (the server's own
orchestration: worker start, plugin lookup, extraction, the run, the task log
entry and the status saves) and from the create request (plus the task's
creation and its durable save). (d) polls every 2 seconds by design, so its
time is rounded up to the watcher's poll.

Run as root (the server is isolated with unshare --mount). Usage:
bench/compare_runners.py [--bin PATH] [--runs N] [--json FILE]"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

POLL_SECONDS = 0.005


def timed(command: list[str], cwd: Path, env: dict) -> float:
    start = time.perf_counter()
    # The output is read, as the server reads its playbook's: every way pays
    # for the same pipe.
    subprocess.run(command, cwd=cwd, env=env, capture_output=True, check=True, timeout=300)
    return time.perf_counter() - start


class Ways:
    def __init__(self, root: Path, server: benchlib.DorvaneServer, binary: Path):
        self.server = server
        self.binary = binary
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": str(root / "home"), "LANG": "C.UTF-8",
                    "ANSIBLE_LOCAL_TEMP": str(root / "ansible-tmp")}
        (root / "home").mkdir()
        self.bare = root / "bare"
        self.bare.mkdir()
        (self.bare / "site.yml").write_text(benchlib.NOOP_PLAYBOOK)
        self.runner = root / "runner"
        (self.runner / "project").mkdir(parents=True)
        (self.runner / "inventory").mkdir()
        (self.runner / "project" / "site.yml").write_text(benchlib.NOOP_PLAYBOOK)
        (self.runner / "inventory" / "hosts").write_text("localhost\n")
        self.cli_home = root / "cli-home"
        self.cli_home.mkdir()

    def bare_playbook(self) -> float:
        return timed(["ansible-playbook", "-i", "localhost,", "site.yml"], self.bare, self.env)

    def ansible_runner(self) -> float:
        return timed(["ansible-runner", "run", str(self.runner), "-p", "site.yml"],
                     self.runner, self.env)

    def server_task(self) -> tuple[float, float]:
        created_at = time.perf_counter()
        created = self.server.request("POST", "/api/v1/plugins/noop-1.0/execute",
                                      {"action": "deploy", "config": {"targets": "localhost"}})
        task_id = created["data"]["task_id"]
        started_at = time.perf_counter()
        started = self.server.request("POST", f"/api/v1/tasks/{task_id}/execute")
        assert started["code"] == 0, started
        deadline = started_at + 300
        # One kept-alive connection for the polls: a new connection per poll
        # would take CPU from the playbook on this two-core machine.
        poller = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            while True:
                poller.request("GET", f"/api/v1/tasks/{task_id}")
                status = json.loads(poller.getresponse().read())["data"]["status"]
                if status in ("completed", "failed"):
                    break
                if time.perf_counter() > deadline:
                    raise RuntimeError(f"task {task_id} still {status}")
                time.sleep(POLL_SECONDS)
        finally:
            poller.close()
        done = time.perf_counter()
        if status != "completed":
            raise RuntimeError(f"task {task_id} failed: "
                               f"{self.server.request('GET', f'/api/v1/tasks/{task_id}')}")
        return done - started_at, done - created_at

    def cli_deploy(self) -> float:
        env = dict(self.env, HOME=str(self.cli_home))
        return timed([str(self.binary), "--server", self.server.url(""), "deploy", "noop-1.0",
                      "deploy", "--set", "targets=localhost", "--watch"], self.cli_home, env)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="dorvane binary (default build-bench/dorvane)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    benchlib.need("ansible-playbook", "ansible-runner", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-compare-")
    try:
        server = benchlib.DorvaneServer(binary, root / "server")
        plugins = server.base / "template" / "plugins"
        plugins.mkdir(parents=True)
        (plugins / "noop-1.0.tar.gz").write_bytes(
            benchlib.plugin_archive("noop", "1.0", benchlib.NOOP_PLAYBOOK))
        with server:
            ways = Ways(root, server, binary)
            names = ["bare", "runner", "server", "cli"]
            calls = {"bare": ways.bare_playbook, "runner": ways.ansible_runner,
                     "server": ways.server_task, "cli": ways.cli_deploy}
            for name in names:  # warm-up: caches, compiled Python, page cache
                calls[name]()
            times: dict[str, list] = {"bare": [], "runner": [], "server_execute": [],
                                      "server_create": [], "cli": []}
            loads = []
            for i in range(args.runs):
                order = names[i % len(names):] + names[:i % len(names)]
                for name in order:
                    t = calls[name]()
                    if name == "server":
                        times["server_execute"].append(t[0])
                        times["server_create"].append(t[1])
                    else:
                        times[name].append(t)
                loads.append(benchlib.load_average())
                print(f"round {i + 1}: " + ", ".join(
                    f"{k} {v[-1] * 1e3:.0f} ms" for k, v in times.items()), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    medians = {k: benchlib.median(v) for k, v in times.items()}
    bare = medians["bare"]
    labels = {"bare": "(a) ansible-playbook", "runner": "(b) ansible-runner run",
              "server_execute": "(c) dorvane server, execute -> completed",
              "server_create": "(c) dorvane server, create -> completed",
              "cli": "(d) dorvane deploy --watch"}
    print(f"\nmedians of {args.runs} runs (load averages {loads[0]} .. {loads[-1]}):")
    for key, label in labels.items():
        print(f"  {label:45s} {medians[key] * 1e3:8.0f} ms  x{medians[key] / bare:.3f}  "
              f"(min {min(times[key]) * 1e3:.0f}, max {max(times[key]) * 1e3:.0f})")
    overhead = (medians["server_execute"] - bare) / bare * 100
    runner_overhead = (medians["runner"] - bare) / bare * 100
    print(f"dorvane server-side overhead: {overhead:+.1f} % of (a); "
          f"ansible-runner: {runner_overhead:+.1f} %")
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"runs": times, "medians": medians, "loads": loads,
             "server_overhead_pct": overhead, "runner_overhead_pct": runner_overhead},
            indent=2))


if __name__ == "__main__":
    main()
