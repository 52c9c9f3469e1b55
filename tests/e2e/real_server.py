"""The real `dorvane server` for black-box tests.

Each server runs with HOME and its working directory in temporary folders
and with /etc/dorvane/server replaced by a temporary folder inside a private
mount namespace, so nothing in the real /etc/dorvane is read or written."""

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
