#!/usr/bin/python3
"""Deploying the OCR plugin (examples/plugins/ocr-server) over SSH to 1, 2 and
4 namespace hosts (tests/e2e/netns_hosts.py), two ways, side by side:

  (a) ansible-playbook -i <inventory> workspace/deploy.yml -e '<config>'
      in an unpacked copy of the plugin: the bare tool
  (b) dorvane server, plugin task: POST .../execute, then GET
      /api/v1/tasks/<id> every 5 ms until "completed"; the server's
      playbooks read the same inventory (ANSIBLE_INVENTORY)

Both run the same playbook with the same configuration (the settings'
defaults, service_port 8320, PersistRootDir $HOME/.dorvane). Every timed
deploy starts from the same state: Tesseract installed (by the install
script), the service not deployed; an untimed remove playbook resets the
hosts after each deploy. The rounds alternate which way goes first. Then the
OCR round trip: a rendered sentence POSTed to each host's service, one
request at a time, from this machine.

Run as root. Usage: bench/ocr_bench.py [--bin PATH] [--runs N] [--sizes 1,2,4]
[--requests N] [--json FILE]"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import benchlib  # noqa: E402
import netns_hosts  # noqa: E402

PLUGIN = benchlib.REPO_ROOT / "examples" / "plugins" / "ocr-server"
PORT = 8320
SENTENCE = "Seven quiet robots read the morning paper"
POLL_SECONDS = 0.005


class Server(benchlib.DorvaneServer):
    """The benchmark server, its playbooks pointed at the hosts' inventory."""

    def __init__(self, binary: Path, root: Path, inventory: Path):
        super().__init__(binary, root)
        self.inventory = inventory

    def env(self) -> dict:
        return dict(super().env(), ANSIBLE_INVENTORY=str(self.inventory))


def plugin_archive() -> bytes:
    import io
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        tar.add(PLUGIN, arcname="ocr-server-1.0.0",
                filter=lambda info: None if "__pycache__" in info.name else info)
    return buf.getvalue()


class Ways:
    def __init__(self, root: Path, server: Server, inventory: Path):
        self.server = server
        self.bare = root / "bare"
        shutil.copytree(PLUGIN, self.bare)
        # The configuration the server passes: settings with their defaults.
        self.config = json.dumps({"service_port": PORT, "languages": "eng", "psm": 3,
                                  "target_group": "all", "min_free_mb": 64,
                                  "PersistRootDir": "$HOME/.dorvane"})
        self.env = dict(server.env(), HOME=str(root / "bare-home"))
        (root / "bare-home").mkdir()

    def playbook(self, action: str) -> float:
        start = time.perf_counter()
        # The output is read, as the server reads its playbook's.
        subprocess.run(["ansible-playbook", "-i", str(self.server.inventory),
                        f"workspace/{action}.yml", "-e", self.config],
                       cwd=self.bare, env=self.env, capture_output=True, check=True, timeout=900)
        return time.perf_counter() - start

    def server_task(self, action: str) -> float:
        created = self.server.request("POST", "/api/v1/plugins/ocr-server-1.0.0/execute",
                                      {"action": action, "config": {"service_port": PORT}})
        task_id = created["data"]["task_id"]
        started_at = time.perf_counter()
        assert self.server.request("POST", f"/api/v1/tasks/{task_id}/execute")["code"] == 0
        poller = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            while True:
                poller.request("GET", f"/api/v1/tasks/{task_id}")
                status = json.loads(poller.getresponse().read())["data"]["status"]
                if status in ("completed", "failed", "cancelled"):
                    break
                time.sleep(POLL_SECONDS)
        finally:
            poller.close()
        done = time.perf_counter()
        if status != "completed":
            raise RuntimeError(f"task {task_id} ended {status}")
        return done - started_at


def ocr_round_trips(hosts: netns_hosts.NetnsHosts, requests: int) -> list[float]:
    image = netns_hosts.sentence_png(SENTENCE)
    times = []
    for i in range(requests):
        address = list(hosts.addresses.values())[i % hosts.count]
        connection = http.client.HTTPConnection(address, PORT, timeout=60)
        start = time.perf_counter()
        connection.request("POST", "/v1/ocr", body=image, headers={"Content-Type": "image/png"})
        answer = json.loads(connection.getresponse().read())
        times.append(time.perf_counter() - start)
        connection.close()
        if answer.get("text") != SENTENCE:
            raise RuntimeError(f"{address} read {answer!r}")
    return times


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", help="dorvane binary (default build-bench/dorvane)")
    parser.add_argument("--runs", type=int, default=3, help="timed deploys per way and size")
    parser.add_argument("--sizes", default="1,2,4")
    parser.add_argument("--requests", type=int, default=20, help="OCR requests per size")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    benchlib.need("ansible-playbook", "unshare", "ip", "tesseract")
    binary = benchlib.dorvane_binary(args.bin)
    results = {}
    for size in (int(s) for s in args.sizes.split(",")):
        root = benchlib.scratch("dorvane-ocr-bench-")
        try:
            with netns_hosts.NetnsHosts(size) as hosts:
                server = Server(binary, root / "server", hosts.inventory)
                plugins = server.base / "template" / "plugins"
                plugins.mkdir(parents=True)
                (plugins / "ocr-server-1.0.0.tar.gz").write_bytes(plugin_archive())
                with server:
                    ways = Ways(root, server, hosts.inventory)
                    times = {"bare": [], "dorvane": []}
                    loads = []
                    for i in range(args.runs):
                        order = ["bare", "dorvane"] if i % 2 == 0 else ["dorvane", "bare"]
                        for way in order:
                            took = (ways.playbook("deploy") if way == "bare"
                                    else ways.server_task("deploy"))
                            times[way].append(took)
                            if way == order[-1] and i == args.runs - 1:
                                break  # the last deploy stays for the OCR round trips
                            ways.playbook("remove")
                        loads.append(benchlib.load_average())
                        print(f"{size} host(s), round {i + 1}: bare {times['bare'][-1]:.2f} s, "
                              f"dorvane {times['dorvane'][-1]:.2f} s (load {loads[-1]})",
                              flush=True)
                    ocr_round_trips(hosts, hosts.count)  # warm-up: model loaded, caches
                    trips = ocr_round_trips(hosts, args.requests)
                    ways.playbook("remove")
        finally:
            shutil.rmtree(root, ignore_errors=True)
        bare, ours = benchlib.median(times["bare"]), benchlib.median(times["dorvane"])
        results[size] = {"bare": times["bare"], "dorvane": times["dorvane"], "loads": loads,
                         "ratio": ours / bare, "ocr_ms": [t * 1e3 for t in trips]}
        print(f"{size} host(s): median bare {bare:.2f} s, dorvane {ours:.2f} s, "
              f"ratio {ours / bare:.3f}; OCR round trip median "
              f"{benchlib.median(trips) * 1e3:.0f} ms, p95 {percentile(trips, 95) * 1e3:.0f} ms",
              flush=True)

    print("\nhosts | ansible-playbook (median) | dorvane (median) | ratio | OCR median | OCR p95")
    for size, r in results.items():
        print(f"{size:5d} | {benchlib.median(r['bare']):24.2f} s | "
              f"{benchlib.median(r['dorvane']):14.2f} s | {r['ratio']:5.3f} | "
              f"{benchlib.median(r['ocr_ms']):7.0f} ms | {percentile(r['ocr_ms'], 95):4.0f} ms")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
