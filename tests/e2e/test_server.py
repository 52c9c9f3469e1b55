"""The real `dorvane server`: probes, the envelope, start-up failures, the
road of a plugin task through a real ansible-playbook, and shutdown.

Each server runs with HOME and its working directory in temporary folders
and, where the machine allows it, with /etc/dorvane/server replaced by a
temporary folder inside a private mount namespace, so nothing in the real
/etc/dorvane is read or written."""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tarfile
import time
import urllib.request
from pathlib import Path

import pytest

STRONG_KEY = "Abcdefghijklmnopqrstuvwxyz012345"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_isolate() -> bool:
    return os.geteuid() == 0 and shutil.which("unshare") is not None


def server_command(binary: Path, etc_dir: Path, *args: str) -> list[str]:
    """The server inside a private mount namespace with etc_dir mounted over
    /etc/dorvane/server (the empty directory stays as the mount point)."""
    if not can_isolate():
        pytest.skip("isolating /etc/dorvane/server needs root and unshare")
    os.makedirs("/etc/dorvane/server", exist_ok=True)
    script = 'mount --bind "$1" /etc/dorvane/server && shift && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            str(etc_dir), str(binary), "server", *args]


class Server:
    def __init__(self, dorvane_bin: Path, tmp: Path, *args: str, config: str = ""):
        self.home = tmp / "home"
        self.cwd = tmp / "cwd"
        self.etc = tmp / "etc"
        for d in (self.home, self.cwd, self.etc):
            d.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        (self.cwd / "dorvane-server.yaml").write_text(
            f"server:\n  port: {self.port}\n" + config)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
               "LANG": "C.UTF-8"}
        self.proc = subprocess.Popen(server_command(dorvane_bin, self.etc, *args),
                                     cwd=self.cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_ready(self) -> None:
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited: {self.proc.communicate()}")
            try:
                self.get("/health")
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("server did not answer /health")

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict | None = None) -> dict:
        req = urllib.request.Request(self.url(path), data=body, method=method,
                                     headers=headers or {})
        with urllib.request.urlopen(req, timeout=10) as answer:
            assert answer.status == 200
            return json.loads(answer.read())

    def get(self, path: str, **kw) -> dict:
        return self.request("GET", path, **kw)

    def post(self, path: str, payload: dict | None = None, **kw) -> dict:
        body = b"" if payload is None else json.dumps(payload).encode()
        return self.request("POST", path, body, **kw)

    def wait(self) -> tuple[str, str]:
        return self.proc.communicate(timeout=40)

    def stop(self) -> tuple[str, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=40)
        return out, err


@pytest.fixture
def server(dorvane_bin, tmp_path):
    servers = []

    def start(*args: str, config: str = "", ready: bool = True) -> Server:
        s = Server(dorvane_bin, tmp_path / f"s{len(servers)}", *args, config=config)
        servers.append(s)
        if ready:
            s.wait_ready()
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def plugin_archive(name: str, version: str, playbook: str) -> bytes:
    meta = (f"baseinfo:\n  name: {name}\n  pluginVersion: '{version}'\n"
            f"  description: test plugin\nrun:\n  executorType: ansible\n"
            f"  actions:\n    deploy:\n      name: deploy\n      playbook: workspace/site.yml\n")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, text in ((f"{name}/meta.yaml", meta), (f"{name}/workspace/site.yml", playbook)):
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def test_probes_envelope_and_bad_input(server):
    s = server()
    health = s.get("/health")
    assert health["code"] == 0 and health["data"]["status"] == "healthy"
    assert s.get("/ready")["data"]["status"] == "ready"
    assert s.get("/live")["data"]["status"] == "alive"
    assert s.get("/api/v1/tasks") == {"code": 0, "message": "success",
                                      "data": {"tasks": [], "total": 0}}
    assert s.post("/api/v1/tasks")["message"] == "invalid request: EOF"
    assert s.get("/api/v1/tasks/a..b")["message"] == "invalid task ID"
    assert s.post("/api/v1/tasks", {"scenario_id": "ghost"})["message"] == \
        "No such template: ghost"
    out, _ = s.stop()
    assert out.splitlines() == [f"Server started on http://127.0.0.1:{s.port}", "",
                                "Shutting down server...", "Server stopped"]
    assert s.proc.returncode == 0


def test_authentication(server):
    s = server(config=f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n")
    assert s.get("/health")["code"] == 0
    for headers in ({}, {"X-API-Key": STRONG_KEY[:-1] + "6"}):
        assert s.get("/api/v1/tasks", headers=headers) == {
            "code": 1, "message": "invalid or missing API key", "data": None}
    assert s.get("/api/v1/tasks", headers={"X-API-Key": STRONG_KEY})["code"] == 0
    with pytest.raises(urllib.error.HTTPError) as missing:
        s.get("/api/v1/nothing", headers={"X-API-Key": STRONG_KEY})
    assert missing.value.code == 404


@pytest.mark.parametrize("config,args,error", [
    ("  auth:\n    enabled: true\n    api_key: short\n", (),
     "Error: failed to start API server: API key must be at least 32 characters for security; "
     "current length: 5"),
    ("", ("--tls",),
     "Error: failed to start API server: TLS is enabled but cert_file or key_file is not "
     "configured"),
    ("  port: abc\n", (), "Error: failed to load server configuration: failed to load server "
     "configuration: failed to parse "),
])
def test_start_up_failures(server, config, args, error):
    s = server(*args, config=config, ready=False)
    out, err = s.wait()
    assert s.proc.returncode == 1
    assert err.splitlines()[-1].startswith(error) or any(
        line.startswith(error) for line in err.splitlines()), err
    assert "Server started on" not in out


def test_port_in_use_fails_start(server):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        s = server("--port", str(port), ready=False)
        out, err = s.wait()
    assert s.proc.returncode == 1
    assert "Error: failed to start API server: " in err
    assert "Server started on" not in out


@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_plugin_task_road_with_real_ansible(server, tmp_path):
    s = server()
    plugins = s.home / ".dorvane" / "server" / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "hello-1.0.tar.gz").write_bytes(plugin_archive(
        "hello", "1.0",
        "- hosts: all\n  connection: local\n  gather_facts: false\n"
        "  tasks:\n    - debug: {msg: 'hello {{ who }}'}\n"))
    created = s.post("/api/v1/plugins/hello-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost", "who": "world"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    started = s.post(f"/api/v1/tasks/{task_id}/execute")
    assert started["data"] == {"channel": "async", "status": "execution_started",
                               "task_id": task_id}
    deadline = time.time() + 120
    status = ""
    while time.time() < deadline:
        status = s.get(f"/api/v1/tasks/{task_id}")["data"]["status"]
        if status in ("completed", "failed"):
            break
        time.sleep(0.5)
    logs = s.get(f"/api/v1/tasks/{task_id[:8]}/logs")["data"]
    assert status == "completed", logs
    assert logs["total"] == 1
    entry = logs["logs"][0]
    assert entry["message"] == "ansible-playbook"
    assert "hello world" in entry["fields"]["output"]
