#!/usr/bin/python3
"""The command-line client against the real server on loopback, timed with
hyperfine:

  dorvane show --all     over 1,000 stored tasks: one listing request and one
                         display-record request per task, then the table
  dorvane show           the same listing, no running task: no further request
  dorvane deploy noop-1.0 deploy --set targets=localhost --watch
                         a no-op plugin task created, started and watched to
                         its end (the watcher polls every 2 seconds)

Run as root (the server is isolated with unshare --mount). Usage:
bench/cli_bench.py [--bin PATH] [--runs N] [--json FILE]"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402


def hyperfine(command: list[str], runs: int, warmup: int, cwd: Path, env: dict,
              out: Path) -> dict:
    shell_line = " ".join(command)
    subprocess.run(["hyperfine", "--runs", str(runs), "--warmup", str(warmup), "--shell=none",
                    "--style", "none", "--export-json", str(out), shell_line],
                   cwd=cwd, env=env, check=True, timeout=1800, stdout=subprocess.DEVNULL)
    result = json.loads(out.read_text())["results"][0]
    return {"median_s": result["median"], "mean_s": result["mean"], "min_s": result["min"],
            "max_s": result["max"], "runs": runs, "load": benchlib.load_average()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="dorvane binary (default build-bench/dorvane)")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--deploy-runs", type=int, default=5)
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    benchlib.need("hyperfine", "ansible-playbook", "unshare")
    binary = benchlib.dorvane_binary(args.bin)
    root = benchlib.scratch("dorvane-cli-bench-")
    results = {}
    try:
        server = benchlib.DorvaneServer(binary, root / "server")
        benchlib.write_tasks(server.base, 1000)
        plugins = server.base / "template" / "plugins"
        plugins.mkdir(parents=True)
        (plugins / "noop-1.0.tar.gz").write_bytes(
            benchlib.plugin_archive("noop", "1.0", benchlib.NOOP_PLAYBOOK))
        client = root / "client"
        client.mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(client),
               "LANG": "C.UTF-8"}
        with server:
            base = [str(binary), "--server", server.url("")]
            rows = subprocess.run(base + ["show", "--all"], env=env, cwd=client, check=True,
                                  capture_output=True, text=True).stdout.count("\n") - 1
            assert rows == 1000, rows
            cases = [("show --all", ["show", "--all"], args.runs, 2),
                     ("show", ["show"], args.runs, 2),
                     ("deploy --watch", ["deploy", "noop-1.0", "deploy", "--set",
                                         "targets=localhost", "--watch"], args.deploy_runs, 1)]
            for label, words, runs, warmup in cases:
                r = hyperfine(base + words, runs, warmup, client, env, root / "hyperfine.json")
                results[label] = r
                print(f"dorvane {label}: median {r['median_s'] * 1e3:.0f} ms, mean "
                      f"{r['mean_s'] * 1e3:.0f} ms (min {r['min_s'] * 1e3:.0f}, max "
                      f"{r['max_s'] * 1e3:.0f}; {runs} runs, load {r['load']})", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
