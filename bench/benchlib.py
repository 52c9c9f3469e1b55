"""Shared pieces of the server and comparison benchmarks: the real
`dorvane server` in a private mount namespace, stored tasks written as the
file storage writes them, nginx on loopback, wrk, and small statistics.

The server runs with HOME and its working directory in a temporary folder,
and with /etc/dorvane/server replaced by a temporary folder through
`unshare --mount` and a bind mount, so the real /etc/dorvane is never read
or written. Everything listens on 127.0.0.1 only. Standard library only."""

import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]

NOOP_PLAYBOOK = ("- hosts: all\n"
                 "  connection: local\n"
                 "  gather_facts: false\n"
                 "  tasks: []\n")


def dorvane_binary(given: str | None) -> Path:
    """The binary to measure: the given path, else the Release build."""
    for candidate in ([given] if given else []) + [REPO_ROOT / "build-bench" / "dorvane",
                                                  REPO_ROOT / "build" / "dorvane"]:
        if candidate and os.access(candidate, os.X_OK):
            return Path(candidate).resolve()
    sys.exit("dorvane binary not found: run `make bench` or pass --bin")


def need(*programs: str) -> None:
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        sys.exit("missing programs: " + " ".join(missing))
    if os.geteuid() != 0:
        sys.exit("isolating /etc/dorvane/server needs root (unshare --mount)")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_average() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(values) -> float:
    return statistics.median(values)


def rss_kib(pid: int) -> tuple[int, int]:
    """Resident memory now and at its peak (VmRSS, VmHWM) in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def rss_parts_kib(pid: int) -> tuple[int, int, int]:
    """Resident memory of the process's own data (RssAnon), of mapped files,
    the executable and shared libraries included (RssFile), and the
    proportional set size (shared pages divided among their users), in KiB."""
    parts = {}
    for name in ("status", "smaps_rollup"):
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("RssAnon", "RssFile", "Pss"):
                    parts[key] = int(value.split()[0])
    return parts["RssAnon"], parts["RssFile"], parts["Pss"]


def wait_for(url: str, seconds: float = 30, proc: subprocess.Popen | None = None) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                answer.read()
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{url} did not answer in {seconds} s")


# Stored tasks ----------------------------------------------------------------

def _time_text(seconds: float) -> str:
    whole = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    return f"{whole}.{int((seconds % 1) * 1e9):09d}Z"


def write_tasks(base: Path, count: int) -> None:
    """`count` finished single-plugin tasks, each with its display record,
    written the way the file storage writes them (indented JSON, no final
    line feed, 0700 directories and 0600 files)."""
    tasks = base / "tasks"
    tasks.mkdir(parents=True, exist_ok=True, mode=0o700)
    start = time.time() - count
    for i in range(count):
        task_id = hashlib.sha256(f"task {i}".encode()).hexdigest()[:32]
        created = _time_text(start + i)
        status = "failed" if i % 10 == 0 else "completed"
        config = {"PersistRootDir": "$HOME/.dorvane", "model": "llama-3-8b", "replicas": 2,
                  "targets": "localhost"}
        execution = {"name": "vllm", "plugin_version": "1.2.0", "action": "deploy",
                     "executor_type": "ansible", "status": status, "start_time": created,
                     "end_time": created}
        if status == "failed":
            execution["error"] = "action deploy failed: ansible execution failed: exit status 2"
        execution["config"] = config
        task = {"id": task_id, "status": status, "created_at": created, "scenario_id": "",
                "parameters": config, "plugin_executions": [execution]}
        display = {"name": "vllm", "displayName": "vLLM inference server",
                   "plugin_version": "1.2.0", "kind": "plugin",
                   "description": "Direct plugin execution: vllm-1.2.0 with action deploy"}
        d = tasks / task_id
        d.mkdir(mode=0o700)
        for name, record in (("task.json", task), ("display.json", display)):
            fd = os.open(d / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(json.dumps(record, indent=2))


def plugin_archive(name: str, version: str, playbook: str) -> bytes:
    meta = (f"baseinfo:\n  name: {name}\n  pluginVersion: '{version}'\n"
            f"  description: does nothing\nrun:\n  executorType: ansible\n"
            f"  actions:\n    deploy:\n      name: deploy\n      playbook: workspace/site.yml\n")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, text in ((f"{name}/meta.yaml", meta),
                           (f"{name}/workspace/site.yml", playbook)):
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# The real server -------------------------------------------------------------

class DorvaneServer:
    """`dorvane server` with its own HOME, working directory and
    /etc/dorvane/server. Tasks and plugins may be put in place before start."""

    def __init__(self, binary: Path, root: Path, config: str = ""):
        self.binary = binary
        self.root = root
        self.home = root / "home"
        self.cwd = root / "cwd"
        self.etc = root / "etc"
        for d in (self.home, self.cwd, self.etc):
            d.mkdir(parents=True, exist_ok=True)
        self.base = self.home / ".dorvane" / "server"
        self.port = free_port()
        (self.cwd / "dorvane-server.yaml").write_text(
            f"server:\n  host: 127.0.0.1\n  port: {self.port}\n" + config)
        self.proc: subprocess.Popen | None = None

    def env(self) -> dict:
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                "LANG": "C.UTF-8", "ANSIBLE_LOCAL_TEMP": str(self.root / "ansible-tmp")}

    def start(self, wait_seconds: float = 30) -> "DorvaneServer":
        os.makedirs("/etc/dorvane/server", exist_ok=True)
        script = 'mount --bind "$1" /etc/dorvane/server && shift && exec "$@"'
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                   str(self.etc), str(self.binary), "server"]
        # Output to files: a pipe nobody reads would stall the server.
        self.stdout = open(self.root / "server.out", "w")
        self.stderr = open(self.root / "server.err", "w")
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=self.env(),
                                     stdout=self.stdout, stderr=self.stderr)
        wait_for(self.url("/health"), seconds=wait_seconds, proc=self.proc)
        # unshare and sh exec in turn, so the process is the server itself.
        exe = os.readlink(f"/proc/{self.proc.pid}/exe")
        if Path(exe).resolve() != self.binary.resolve():
            raise RuntimeError(f"unexpected process {exe}")
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method: str, path: str, payload: dict | None = None) -> dict:
        body = None if payload is None else json.dumps(payload).encode()
        if method == "POST" and body is None:
            body = b""
        req = urllib.request.Request(self.url(path), data=body, method=method)
        with urllib.request.urlopen(req, timeout=30) as answer:
            return json.loads(answer.read())

    def raw(self, path: str) -> bytes:
        with urllib.request.urlopen(self.url(path), timeout=30) as answer:
            return answer.read()

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# nginx -----------------------------------------------------------------------

class Nginx:
    """nginx serving the files of `docroot` as application/json on loopback,
    with its default access log (to a file) and keep-alive kept open as long
    as the client wants, so that neither side is cut short."""

    def __init__(self, root: Path, docroot: Path):
        self.root = root
        self.port = free_port()
        root.mkdir(parents=True, exist_ok=True)
        conf = root / "nginx.conf"
        conf.write_text(f"""
user root;
worker_processes auto;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log {root}/access.log;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    default_type application/json;
    server {{
        listen 127.0.0.1:{self.port};
        root {docroot};
    }}
}}
""")
        self.conf = conf
        self.proc: subprocess.Popen | None = None

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self.proc = subprocess.Popen(["nginx", "-c", str(self.conf), "-p", str(self.root)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# wrk -------------------------------------------------------------------------

_UNITS_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def wrk_run(url: str, seconds: int = 5, connections: int = 32, threads: int = 2) -> dict:
    """One bounded wrk run: requests per second, number of requests, and the
    latency percentiles wrk reports (50, 75, 90, 99) in milliseconds."""
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          "--timeout", "10s", "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60, check=True).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"wrk saw {errors.group(1)} failed answers from {url}")
    latency = {f"p{p}": float(v) * _UNITS_MS[unit] for p, v, unit in
               re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)}
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "requests": int(re.search(r"(\d+) requests in", out).group(1)),
            "latency_ms": latency}


def wrk(url: str, seconds: int = 5, connections: int = 32, threads: int = 2) -> tuple[float, int]:
    """Requests per second and number of requests of one bounded wrk run."""
    run = wrk_run(url, seconds, connections, threads)
    return run["rps"], run["requests"]


def cpu_seconds(pids: list[int]) -> float:
    """User and system time of the processes (all their threads) so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def with_children(pid: int) -> list[int]:
    """The process and its direct children (nginx's master and workers)."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [pid] + [int(p) for p in f.read().split()]


def measure(url: str, pids: list[int], seconds: int) -> tuple[float, float]:
    """Requests per second, and the server's CPU time per request in
    microseconds, of one wrk run. The CPU figure holds up on a busy machine,
    where requests per second mostly show how much of the cores was left."""
    run = measure_run(url, pids, seconds)
    return run["rps"], run["cpu_us"]


def measure_run(url: str, pids: list[int], seconds: int) -> dict:
    """wrk_run's figures plus the server's CPU time per request (cpu_us)."""
    before = cpu_seconds(pids)
    run = wrk_run(url, seconds)
    run["cpu_us"] = (cpu_seconds(pids) - before) / run["requests"] * 1e6
    return run


def scratch(prefix: str) -> Path:
    return Path(tempfile.mkdtemp(prefix=prefix))
