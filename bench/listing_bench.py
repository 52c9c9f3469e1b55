#!/usr/bin/python3
"""The task listing at dashboard scale, against the real server on loopback:
  /api/v1/tasks, 1,000 tasks, unchanged table
                         requests/s, server CPU per request and latency
                         percentiles (wrk), side by side with nginx serving
                         the same bytes from a file
  /api/v1/tasks, 1,000 tasks, a change between every two listings
                         one client in a loop: create a task (or cancel the
                         one created before), then list twice; the latency of
                         the first listing (built afresh) and of the second
                         (from the cache), and the server CPU per listing
  dorvane show --all     over 1,000 tasks (hyperfine): one request per page
                         of 500 tasks with their display records
  100,000 stored tasks   start-up (process start until /health answers)
                         with the task index and without it (the first
                         start), resident memory after start, the full listing and a
                         page of 500 with display records (time, bytes,
                         resident memory after them)
Run as root (the server is isolated with unshare --mount). Usage:
bench/listing_bench.py [--bin PATH] [--rounds N] [--seconds S] [--json FILE]"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402
import server_bench  # noqa: E402


def timed_get(url: str) -> tuple[float, bytes]:
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=120) as answer:
        body = answer.read()
    return time.perf_counter() - start, body


def changing_table(server: benchlib.DorvaneServer, loops: int) -> dict:
    """Alternates a change with two listings; the change is a new task
    (pending) or the cancel of the task created in the loop before."""
    fresh, cached, cpu_fresh = [], [], []
    created = None
    url = server.url("/api/v1/tasks")
    for i in range(loops):
        if created is None:
            answer = server.request("POST", "/api/v1/plugins/noop-1.0/execute",
                                    {"action": "deploy", "config": {"targets": "localhost"}})
            created = answer["data"]["task_id"]
        else:
            server.request("POST", f"/api/v1/tasks/{created}/cancel")
            created = None
        before = benchlib.cpu_seconds([server.pid])
        seconds, body = timed_get(url)
        cpu_fresh.append(benchlib.cpu_seconds([server.pid]) - before)
        fresh.append(seconds)
        cached.append(timed_get(url)[0])
    return {"loops": loops, "fresh_ms": statistics.median(fresh) * 1e3,
            "cached_ms": statistics.median(cached) * 1e3,
            "fresh_cpu_ms": statistics.mean(cpu_fresh) * 1e3,
            "listing_bytes": len(body), "load": benchlib.load_average()}


def show_all(binary: Path, server: benchlib.DorvaneServer, root: Path, runs: int,
             words: tuple = ("show", "--all")) -> dict:
    """hyperfine on one client command: wall time, and the client's own CPU
    time (user + system, mean), which holds up better on a busy machine."""
    client = root / "client"
    client.mkdir(exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(client),
           "LANG": "C.UTF-8"}
    command = [str(binary), "--server", server.url(""), *words]
    out = root / "hyperfine.json"
    subprocess.run(["hyperfine", "--runs", str(runs), "--warmup", "2", "--shell=none",
                    "--style", "none", "--export-json", str(out), " ".join(command)],
                   cwd=client, env=env, check=True, timeout=1800, stdout=subprocess.DEVNULL)
    result = json.loads(out.read_text())["results"][0]
    return {"median_ms": result["median"] * 1e3, "min_ms": result["min"] * 1e3,
            "max_ms": result["max"] * 1e3, "cpu_ms": (result["user"] + result["system"]) * 1e3,
            "runs": runs, "load": benchlib.load_average()}


def print_show(label: str, r: dict) -> None:
    print(f"{label}: median {r['median_ms']:.0f} ms (min {r['min_ms']:.0f}, max "
          f"{r['max_ms']:.0f}; client CPU {r['cpu_ms']:.0f} ms; {r['runs']} runs, "
          f"load {r['load']})", flush=True)


def large_table(binary: Path, root: Path, count: int) -> dict:
    server = benchlib.DorvaneServer(binary, root / "large")
    benchlib.write_tasks(server.base, count)
    # The stored files are read from the page cache, as on a server that
    # restarts.
    for d in (server.base / "tasks").iterdir():
        (d / "task.json").read_bytes()
    # The first start finds no task index: it reads every record and writes
    # the index, which the timed start below reads.
    start = time.perf_counter()
    server.start(wait_seconds=300)
    rebuilt = time.perf_counter() - start
    rebuilt_cpu = benchlib.cpu_seconds([server.pid])
    rebuilt_rss, _ = benchlib.rss_kib(server.pid)
    server.stop()
    assert (server.base / "task-index").is_file()
    start = time.perf_counter()
    server.start(wait_seconds=300)
    started = time.perf_counter() - start
    start_cpu = benchlib.cpu_seconds([server.pid])
    try:
        time.sleep(1)
        rss, peak = benchlib.rss_kib(server.pid)
        seconds, body = timed_get(server.url("/api/v1/tasks"))
        assert json.loads(body)["data"]["total"] == count
        again, _ = timed_get(server.url("/api/v1/tasks"))
        page_s, page = timed_get(server.url("/api/v1/tasks?include=display&limit=500"))
        time.sleep(1)
        after, peak_after = benchlib.rss_kib(server.pid)
    finally:
        server.stop()
    return {"tasks": count, "start_s": started, "start_cpu_s": start_cpu, "rss_after_start_kib": rss,
            "peak_at_start_kib": peak, "start_without_index_s": rebuilt,
            "start_without_index_cpu_s": rebuilt_cpu, "rss_after_rebuild_kib": rebuilt_rss,
            "listing_s": seconds, "listing_again_s": again,
            "listing_bytes": len(body), "page_500_display_s": page_s,
            "page_bytes": len(page), "rss_after_listing_kib": after,
            "peak_kib": peak_after, "load": benchlib.load_average()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="dorvane binary (default build-bench/dorvane)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--loops", type=int, default=200)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--large", type=int, default=100000)
    parser.add_argument("--baseline-bin", help="an older client to time show --all with too")
    parser.add_argument("--parts", default="unchanged,show,changing,large",
                        help="comma-separated: unchanged, show, changing, large")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    benchlib.need("wrk", "nginx", "hyperfine", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-listing-bench-")
    results = {}
    try:
        server = benchlib.DorvaneServer(binary, root / "tasks1k")
        benchlib.write_tasks(server.base, 1000)
        plugins = server.base / "template" / "plugins"
        plugins.mkdir(parents=True)
        (plugins / "noop-1.0.tar.gz").write_bytes(
            benchlib.plugin_archive("noop", "1.0", benchlib.NOOP_PLAYBOOK))
        docroot = root / "docroot"
        docroot.mkdir()
        with server:
            listing = server.raw("/api/v1/tasks")
            assert json.loads(listing)["data"]["total"] == 1000
            (docroot / "tasks.json").write_bytes(listing)
            with benchlib.Nginx(root / "nginx", docroot) as nginx:
                benchlib.wait_for(nginx.url("/tasks.json"))
                if "unchanged" in parts:
                    results["unchanged"] = server_bench.compare(
                        f"/api/v1/tasks, 1,000 tasks ({len(listing)} bytes), unchanged table",
                        server.url("/api/v1/tasks"), [server.pid], nginx.url("/tasks.json"),
                        benchlib.with_children(nginx.proc.pid), args.rounds, args.seconds)
            if "show" in parts:
                results["show_all"] = r = show_all(binary, server, root, args.runs)
                print_show("dorvane show --all, 1,000 tasks", r)
                # The floor on this machine: starting the client and nothing else.
                results["version"] = r = show_all(binary, server, root, args.runs, ("version",))
                print_show("dorvane version (process start only)", r)
                if args.baseline_bin:
                    # A client without paged listings: one request per task.
                    results["show_all_baseline"] = r = show_all(
                        Path(args.baseline_bin).resolve(), server, root, args.runs)
                    print_show("dorvane show --all, 1,000 tasks, baseline client", r)
            if "changing" not in parts:
                args.loops = 0
            results["changing"] = r = changing_table(server, args.loops) if args.loops else {}
            if r:
                print(f"/api/v1/tasks with a change between every two listings: built afresh "
                      f"{r['fresh_ms']:.1f} ms ({r['fresh_cpu_ms']:.1f} ms server CPU), from "
                      f"the cache {r['cached_ms']:.2f} ms (medians of {r['loops']}, "
                      f"{r['listing_bytes']} bytes, load {r['load']})", flush=True)
        if "large" in parts:
            results["large"] = r = large_table(binary, root, args.large)
            print(f"{r['tasks']} stored tasks: start {r['start_s']:.2f} s "
                  f"({r['start_cpu_s']:.2f} s CPU), resident "
                  f"{r['rss_after_start_kib'] / 1024:.1f} MiB after start (peak "
                  f"{r['peak_at_start_kib'] / 1024:.1f}); without the task index "
                  f"{r['start_without_index_s']:.2f} s ({r['start_without_index_cpu_s']:.2f} s "
                  f"CPU, {r['rss_after_rebuild_kib'] / 1024:.1f} MiB); full listing {r['listing_s']:.2f} s "
                  f"then {r['listing_again_s']:.2f} s ({r['listing_bytes']} bytes); page of 500 "
                  f"with display records {r['page_500_display_s'] * 1e3:.0f} ms "
                  f"({r['page_bytes']} bytes); resident {r['rss_after_listing_kib'] / 1024:.1f} "
                  f"MiB after (peak {r['peak_kib'] / 1024:.1f}, load {r['load']})", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
