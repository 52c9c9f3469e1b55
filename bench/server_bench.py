#!/usr/bin/python3
"""Throughput and memory of the real `dorvane server` on loopback, against
nginx serving a static JSON file of the same size.

  /health               requests/s, dorvane and nginx (same body size)
  /api/v1/tasks         requests/s and latency percentiles with 1,000
                        stored tasks, against nginx serving the same
                        answer as a file
  /health under idle    requests/s while 1,000 idle keep-alive connections
                        are held open, against the same server without them
  resident memory       idle (no task) and with 10,000 stored tasks, before
                        and after one full task listing

Every wrk run is bounded (-d, default 5 s); the rounds alternate dorvane and
nginx and the medians are printed. Run as root (the server is isolated with
unshare --mount). Usage: bench/server_bench.py [--bin PATH] [--rounds N]
[--seconds S] [--json FILE]"""

import argparse
import json
import resource
import shutil
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402


def hold_idle_connections(port: int, count: int) -> list[socket.socket]:
    """`count` connections that each made one keep-alive request and then
    stay open without sending anything."""
    request = (f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(body) < length:
            body += s.recv(4096)
        held.append(s)
    return held


def compare(label: str, ours: str, our_pids: list[int], theirs: str, their_pids: list[int],
            rounds: int, seconds: int) -> dict:
    runs = {"dorvane": [], "nginx": []}
    for _ in range(rounds):
        runs["dorvane"].append(benchlib.measure_run(ours, our_pids, seconds))
        runs["nginx"].append(benchlib.measure_run(theirs, their_pids, seconds))
    result = {"load": benchlib.load_average()}
    for name, measured in runs.items():
        result[f"{name}_rps"] = benchlib.median([r["rps"] for r in measured])
        result[f"{name}_cpu_us"] = benchlib.median([r["cpu_us"] for r in measured])
        result[f"{name}_runs"] = [r["rps"] for r in measured]
        # Each percentile's median over the rounds.
        result[f"{name}_latency_ms"] = {
            p: benchlib.median([r["latency_ms"][p] for r in measured])
            for p in measured[0]["latency_ms"]}
    result["ratio"] = result["dorvane_rps"] / result["nginx_rps"]
    result["cpu_ratio"] = result["nginx_cpu_us"] / result["dorvane_cpu_us"]

    def latency(name: str) -> str:
        return ", ".join(f"{p} {v:.2f} ms" for p, v in result[f"{name}_latency_ms"].items())

    print(f"{label}: dorvane {result['dorvane_rps']:.0f} req/s, nginx "
          f"{result['nginx_rps']:.0f} req/s, ratio {result['ratio']:.2f} "
          f"(runs {[round(x) for x in result['dorvane_runs']]} / "
          f"{[round(x) for x in result['nginx_runs']]}); "
          f"server CPU per request {result['dorvane_cpu_us']:.1f} us against "
          f"{result['nginx_cpu_us']:.1f} us, ratio {result['cpu_ratio']:.2f}; "
          f"latency dorvane {latency('dorvane')}; nginx {latency('nginx')} "
          f"(load {result['load']})", flush=True)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="dorvane binary (default build-bench/dorvane)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--idle", type=int, default=1000, help="idle connections held")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    benchlib.need("wrk", "nginx", "unshare")
    # The idle connections need descriptors here and in the server, which
    # inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + 1024
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    binary = benchlib.dorvane_binary(args.bin)
    results: dict = {"binary": str(binary)}
    root = benchlib.scratch("dorvane-server-bench-")
    try:
        # An empty server: idle memory, /health, and /health beside idle clients.
        with benchlib.DorvaneServer(binary, root / "empty") as server:
            time.sleep(1)
            rss, peak = benchlib.rss_kib(server.pid)
            anon, mapped, pss = benchlib.rss_parts_kib(server.pid)
            results["rss_idle_kib"] = {"rss": rss, "anon": anon, "file": mapped, "pss": pss}
            print(f"resident memory, idle, no task: {rss / 1024:.1f} MiB = {rss * 1.024:.0f} kB "
                  f"({anon / 1024:.1f} MiB own data, {mapped / 1024:.1f} MiB executable and "
                  f"libraries; proportional {pss / 1024:.1f} MiB; peak {peak / 1024:.1f} MiB, "
                  f"load {benchlib.load_average()})", flush=True)
            docroot = root / "docroot"
            docroot.mkdir()
            (docroot / "health.json").write_bytes(server.raw("/health"))
            with benchlib.Nginx(root / "nginx", docroot) as nginx:
                benchlib.wait_for(nginx.url("/health.json"))
                results["health"] = compare("/health", server.url("/health"), [server.pid],
                                            nginx.url("/health.json"),
                                            benchlib.with_children(nginx.proc.pid),
                                            args.rounds, args.seconds)
            without, with_idle, without_cpu, with_idle_cpu = [], [], [], []
            rss_held = 0
            for _ in range(args.rounds):
                rps, cpu = benchlib.measure(server.url("/health"), [server.pid], args.seconds)
                without.append(rps)
                without_cpu.append(cpu)
                held = hold_idle_connections(server.port, args.idle)
                try:
                    rss_held = max(rss_held, benchlib.rss_kib(server.pid)[0])
                    rps, cpu = benchlib.measure(server.url("/health"), [server.pid],
                                                args.seconds)
                    with_idle.append(rps)
                    with_idle_cpu.append(cpu)
                finally:
                    for s in held:
                        s.close()
                time.sleep(1)
            idle = {"with_idle_rps": benchlib.median(with_idle),
                    "without_rps": benchlib.median(without), "with_idle_runs": with_idle,
                    "without_runs": without, "idle_connections": args.idle,
                    "with_idle_cpu_us": benchlib.median(with_idle_cpu),
                    "without_cpu_us": benchlib.median(without_cpu),
                    "rss_with_idle_kib": rss_held, "load": benchlib.load_average()}
            idle["ratio"] = idle["with_idle_rps"] / idle["without_rps"]
            results["health_idle_connections"] = idle
            print(f"/health with {args.idle} idle keep-alive connections: "
                  f"{idle['with_idle_rps']:.0f} req/s against {idle['without_rps']:.0f} "
                  f"without, ratio {idle['ratio']:.2f}; server CPU per request "
                  f"{idle['with_idle_cpu_us']:.1f} us against {idle['without_cpu_us']:.1f} us; "
                  f"resident memory with them "
                  f"{rss_held / 1024:.1f} MiB (load {idle['load']})", flush=True)
            rss, peak = benchlib.rss_kib(server.pid)
            results["rss_after_load_kib"] = [rss, peak]
            print(f"resident memory after the load: {rss / 1024:.1f} MiB "
                  f"(peak {peak / 1024:.1f} MiB)", flush=True)
        shutil.rmtree(root / "nginx", ignore_errors=True)

        # 1,000 stored tasks: the full listing.
        tasks_root = root / "tasks1k"
        server = benchlib.DorvaneServer(binary, tasks_root)
        benchlib.write_tasks(server.base, 1000)
        with server:
            listing = server.raw("/api/v1/tasks")
            assert json.loads(listing)["data"]["total"] == 1000
            (docroot / "tasks.json").write_bytes(listing)
            results["tasks_body_bytes"] = len(listing)
            with benchlib.Nginx(root / "nginx", docroot) as nginx:
                benchlib.wait_for(nginx.url("/tasks.json"))
                results["tasks"] = compare(f"/api/v1/tasks, 1,000 tasks ({len(listing)} bytes)",
                                           server.url("/api/v1/tasks"), [server.pid],
                                           nginx.url("/tasks.json"),
                                           benchlib.with_children(nginx.proc.pid),
                                           args.rounds, args.seconds)

        # 10,000 stored tasks: memory of the table, and after one listing.
        big = benchlib.DorvaneServer(binary, root / "tasks10k")
        benchlib.write_tasks(big.base, 10000)
        with big:
            time.sleep(1)
            loaded, _ = benchlib.rss_kib(big.pid)
            body = big.raw("/api/v1/tasks")
            assert json.loads(body)["data"]["total"] == 10000
            time.sleep(1)
            listed, peak = benchlib.rss_kib(big.pid)
            results["rss_10k_kib"] = {"loaded": loaded, "after_listing": listed, "peak": peak,
                                      "listing_bytes": len(body)}
            print(f"resident memory, 10,000 tasks: {loaded / 1024:.1f} MiB loaded, "
                  f"{listed / 1024:.1f} MiB after one listing of {len(body)} bytes "
                  f"(peak {peak / 1024:.1f} MiB, load {benchlib.load_average()})", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
