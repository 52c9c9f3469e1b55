#!/usr/bin/env python3
"""Live task output: the streaming `deploy --watch` against bare
`ansible-playbook`, the delay from a printed line to the client, the server's
cost of many stream subscribers, and its memory over a run that prints
200 MB. Results in bench/README.md ("Task streams").

The real server runs isolated as in the other server benchmarks
(benchlib.DorvaneServer). The watch comparison uses the real
`ansible-playbook` with a no-op playbook, the runs of both kinds alternating.
The other measurements put a stand-in `ansible-playbook` first on the
server's PATH (a small script that prints what is asked of it), so that they
measure dorvane's path from the output pipe to the client, not Ansible:
  watch-path   the stand-in prints one line and exits; `deploy --watch`
               against it is dorvane's own share of a watch
  latency      the stand-in prints its clock every 20 ms; `dorvane logs -f`
               prints the lines and this script compares each with its own
               clock as it reads it
  subscribers  the stand-in prints 64 KiB/s (a line every 20 ms) for N seconds; the server's CPU
               time (utime + stime) and peak RSS with 1 and with 100 readers
  200 MB       the stand-in prints 200 MiB at once, one reader follows;
               the server's peak RSS above its idle RSS

Standard library only; root (unshare --mount)."""

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

LATENCY_STAND_IN = """#!/usr/bin/env python3
import sys, time
for _ in range({lines}):
    sys.stdout.write("%.6f\\n" % time.time())
    sys.stdout.flush()
    time.sleep(0.02)
"""

RATE_STAND_IN = """#!/usr/bin/env python3
import sys, time
for _ in range({seconds} * 50):
    sys.stdout.write("x" * 1310 + "\\n")
    sys.stdout.flush()
    time.sleep(0.02)
"""

FLOOD_STAND_IN = "#!/bin/sh\nhead -c 200M /dev/zero | tr '\\0' x\necho\n"


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_ns(pid: int) -> dict:
    """Each thread's time on a CPU so far, in nanoseconds (schedstat): finer
    than the 10 ms ticks of /proc/<pid>/stat."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return times


def install(server, name: str, playbook: str = benchlib.NOOP_PLAYBOOK) -> None:
    plugins = server.base / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(benchlib.plugin_archive(name, "1.0", playbook))


def create(server, name: str) -> str:
    created = server.request("POST", f"/api/v1/plugins/{name}-1.0/execute",
                             {"action": "deploy", "config": {"targets": "localhost"}})
    return created["data"]["task_id"]


def wait_task(server, task_id: str) -> str:
    while True:
        status = server.request("GET", f"/api/v1/tasks/{task_id}")["data"]["status"]
        if status in ("completed", "failed", "cancelled"):
            return status
        time.sleep(0.05)


def start_readers(port: int, task_id: str, count: int) -> list:
    """`count` stream readers: curl processes writing to /dev/null, so that the
    readers keep up and the measurement is the server's, not Python's."""
    return [subprocess.Popen(["curl", "-sN", "-o", "/dev/null", "-w", "%{size_download}",
                              f"http://127.0.0.1:{port}/api/v1/tasks/{task_id}/stream"],
                             stdout=subprocess.PIPE, text=True) for _ in range(count)]


def finish_readers(readers: list) -> list:
    return [int(r.communicate(timeout=120)[0] or 0) for r in readers]


def stand_in_server(binary: Path, root: Path, script: str) -> benchlib.DorvaneServer:
    bin_dir = root / "bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    (bin_dir / "ansible-playbook").write_text(script)
    (bin_dir / "ansible-playbook").chmod(0o755)
    server = benchlib.DorvaneServer(binary, root)
    base_env = server.env

    def env():
        e = base_env()
        e["PATH"] = f"{bin_dir}:{e['PATH']}"
        return e

    server.env = env
    server.start()
    install(server, "standin", "- hosts: all\n")
    return server


def watch_vs_bare(binary: Path, root: Path, runs: int, baseline: Path | None = None) -> dict:
    """`deploy --watch` of a no-op plugin, and bare ansible-playbook on the
    same playbook, after one warm-up run of each. With a baseline binary, its
    own server and client take part too. The ways run in rounds whose order
    rotates through every permutation, so that none always follows another.

    Ansible's own time varies from run to run by more than the 10 % the ratio
    is judged by, and this machine's speed drifts over minutes; so each watch
    is also compared with the bare run of its round, which shares the
    machine's state of the moment."""
    playbook = root / "noop.yml"
    playbook.write_text(benchlib.NOOP_PLAYBOOK)
    inventory = root / "inventory"
    inventory.write_text("localhost ansible_connection=local\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root), "LANG": "C.UTF-8"}
    binaries = {"watch": binary}
    if baseline:
        binaries["baseline"] = baseline
    servers = {}
    try:
        commands = {"bare": ["ansible-playbook", "-i", str(inventory), str(playbook)]}
        for name, path in binaries.items():
            servers[name] = benchlib.DorvaneServer(path, root / name).start()
            install(servers[name], "noop")
            commands[name] = [str(path), "--server", servers[name].url(""), "deploy", "noop-1.0",
                              "deploy", "--set", "targets=localhost", "--watch"]

        def timed(command: list) -> float:
            began = time.perf_counter()
            subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
            return time.perf_counter() - began

        for command in commands.values():
            timed(command)  # warm-up: the first run of each fills caches
        orders = list(itertools.permutations(commands))
        times = {name: [] for name in commands}
        for i in range(runs):
            for name in orders[i % len(orders)]:
                times[name].append(timed(commands[name]))
    finally:
        for server in servers.values():
            server.stop()
    bare = times["bare"]
    result = {"runs": runs, "bare_median_s": round(statistics.median(bare), 3)}
    for name in binaries:
        way = times[name]
        key = "" if name == "watch" else name + "_"
        result.update({
            f"{key}watch_median_s": round(statistics.median(way), 3),
            f"{key}ratio": round(statistics.median(way) / statistics.median(bare), 3),
            f"{key}pair_ratio_median": round(
                statistics.median(w / b for w, b in zip(way, bare)), 3),
            f"{key}pair_overhead_median_ms": round(
                statistics.median(w - b for w, b in zip(way, bare)) * 1000, 1)})
    return result


def watch_path(binary: Path, root: Path, runs: int) -> dict:
    """`deploy --watch` with a stand-in `ansible-playbook` that prints one
    line and exits: dorvane's own share of a watch (client start, create and
    execute requests, the run's set-up and records, the end reaching the
    client), without Ansible's start-up and its noise; and the client's start
    alone (`dorvane version`)."""
    server = stand_in_server(binary, root / "watch-path", "#!/bin/sh\necho ok\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root), "LANG": "C.UTF-8"}
    watch, start = [], []
    try:
        for _ in range(runs):
            began = time.perf_counter()
            subprocess.run([str(binary), "--server", server.url(""), "deploy", "standin-1.0",
                            "deploy", "--set", "targets=localhost", "--watch"], env=env,
                           check=True, stdout=subprocess.DEVNULL)
            watch.append(time.perf_counter() - began)
            began = time.perf_counter()
            subprocess.run([str(binary), "version"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            start.append(time.perf_counter() - began)
    finally:
        server.stop()
    return {"runs": runs, "watch_median_ms": round(statistics.median(watch) * 1000, 1),
            "client_start_median_ms": round(statistics.median(start) * 1000, 1)}


def latency(binary: Path, root: Path, lines: int, others: int = 0) -> dict:
    """The delay of each line to `dorvane logs -f`, alone or while `others`
    readers (`curl -N`) follow the same task."""
    server = stand_in_server(binary, root / f"latency-{others}",
                             LATENCY_STAND_IN.format(lines=lines))
    readers = []
    try:
        task_id = create(server, "standin")
        readers = start_readers(server.port, task_id, others) if others else []
        follow = subprocess.Popen([str(binary), "--server", server.url(""), "logs", "-f",
                                   task_id], stdout=subprocess.PIPE, text=True,
                                  env={"PATH": os.environ["PATH"], "HOME": str(root)})
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
        delays = []
        for line in follow.stdout:
            now = time.time()
            try:
                delays.append((now - float(line)) * 1000)
            except ValueError:
                pass
        follow.wait()
        finish_readers(readers)
    finally:
        server.stop()
    delays.sort()
    return {"others": others, "lines": len(delays), "median_ms": round(statistics.median(delays), 1),
            "p99_ms": round(delays[min(len(delays) - 1, int(len(delays) * 0.99))], 1),
            "max_ms": round(delays[-1], 1)}


def subscribers(binary: Path, root: Path, readers: int, seconds: int,
                profile: str | None = None) -> dict:
    server = stand_in_server(binary, root / f"subs-{readers}",
                             RATE_STAND_IN.format(seconds=seconds))
    try:
        task_id = create(server, "standin")
        procs = start_readers(server.port, task_id, readers)
        time.sleep(1)
        rss_before, _ = benchlib.rss_kib(server.pid)
        cpu_before = cpu_seconds(server.pid)
        recorder = None
        if profile:
            recorder = subprocess.Popen(["perf", "record", "-g", "-o", profile, "-p",
                                         str(server.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
        # While the output flows (from its second second to a second before
        # its end), the threads' own times give the fan-out's cost in
        # nanoseconds; a thread must be there at both ends to count, and the
        # ones that do the work (I/O, stream poller, the run) are.
        time.sleep(1)
        window_start, window_began = thread_cpu_ns(server.pid), time.perf_counter()
        time.sleep(max(seconds - 2, 1))
        window_end, window_ended = thread_cpu_ns(server.pid), time.perf_counter()
        status = wait_task(server, task_id)
        if recorder:
            recorder.send_signal(2)
            recorder.wait()
        counts = finish_readers(procs)
        cpu = cpu_seconds(server.pid) - cpu_before
        _, peak = benchlib.rss_kib(server.pid)
    finally:
        server.stop()
    return {"readers": readers, "status": status, "seconds_of_output": seconds,
            "cpu_s_per_output_s": round(cpu / seconds, 4),
            "cpu_s_per_s_while_flowing": round(
                sum(window_end[t] - ns for t, ns in window_start.items() if t in window_end)
                / 1e9 / (window_ended - window_began), 4),
            "rss_growth_mib": round((peak - rss_before) / 1024, 1),
            "bytes_each_min": min(counts), "bytes_each_max": max(counts)}


def flood(binary: Path, root: Path) -> dict:
    server = stand_in_server(binary, root / "flood", FLOOD_STAND_IN)
    try:
        task_id = create(server, "standin")
        procs = start_readers(server.port, task_id, 1)
        time.sleep(1)
        idle, _ = benchlib.rss_kib(server.pid)
        began = time.perf_counter()
        server.request("POST", f"/api/v1/tasks/{task_id}/execute")
        status = wait_task(server, task_id)
        counts = finish_readers(procs)
        elapsed = time.perf_counter() - began
        _, peak = benchlib.rss_kib(server.pid)
    finally:
        server.stop()
    return {"status": status, "streamed_mib": round(counts[0] / 2**20, 1),
            "seconds": round(elapsed, 1), "peak_above_idle_mib": round((peak - idle) / 1024, 1)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--lines", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--json")
    parser.add_argument("--only", default="watch,watch-path,latency,subscribers,flood",
                        help="comma-separated parts to run")
    parser.add_argument("--readers", type=int, default=100)
    parser.add_argument("--baseline-bin", help="an older binary whose watch runs side by side "
                        "with this one's in the `watch` part")
    parser.add_argument("--perf", help="record the server with `perf record -g` into this "
                        "file during the run with the most readers")
    args = parser.parse_args()
    benchlib.need("ansible-playbook", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-stream-bench-")
    results = {"load_before": benchlib.load_average()}
    parts = set(args.only.split(","))
    if "watch" in parts:
        baseline = Path(args.baseline_bin).resolve() if args.baseline_bin else None
        results["watch_vs_bare"] = watch_vs_bare(binary, root, args.runs, baseline)
        print("watch", results["watch_vs_bare"], flush=True)
    if "watch-path" in parts:
        results["watch_path"] = watch_path(binary, root, max(args.runs, 10))
        print("watch-path", results["watch_path"], flush=True)
    if "latency" in parts:
        results["latency"] = [latency(binary, root, args.lines),
                              latency(binary, root, args.lines, args.readers)]
        print("latency", results["latency"], flush=True)
    if "subscribers" in parts:
        results["subscribers"] = [
            subscribers(binary, root, n, args.seconds, args.perf if n > 1 else None)
            for n in (1, args.readers)]
        print("subscribers", results["subscribers"], flush=True)
    if "flood" in parts:
        results["flood"] = flood(binary, root)
        print("flood", results["flood"], flush=True)
    results["load_after"] = benchlib.load_average()
    print(json.dumps(results, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
