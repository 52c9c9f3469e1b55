"""The real `dorvane server` for black-box tests.

Each server runs with HOME and its working directory in temporary folders
and with /etc/dorvane/server replaced by a temporary folder inside a private
mount namespace, so nothing in the real /etc/dorvane is read or written."""

import contextlib
import hashlib
import io
import json
import os
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tarfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

STRONG_KEY = "Abcdefghijklmnopqrstuvwxyz012345"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_isolate() -> bool:
    return os.geteuid() == 0 and shutil.which("unshare") is not None


def server_command(binary: Path, etc_dir: Path, *args: str,
                   mounts: list[list[str]] | None = None,
                   address_space: int | None = None,
                   open_files: int | None = None) -> list[str]:
    """The server inside a private mount namespace with etc_dir mounted over
    /etc/dorvane/server (the empty directory stays as the mount point).
    `mounts` are further argument lists for mount(8), run in the same
    namespace before the server starts (for example a small tmpfs over the
    storage directory). `address_space` caps the server's virtual memory in
    bytes (prlimit --as), so a regression that grows it fails the test
    instead of hurting the machine; the cap is inherited by the playbooks the
    server starts. `open_files` sets its open file limit, soft and hard
    (prlimit --nofile), so the server cannot raise it."""
    if not can_isolate():
        pytest.skip("isolating /etc/dorvane/server needs root and unshare")
    os.makedirs("/etc/dorvane/server", exist_ok=True)
    extra = "".join(f"mount {shlex.join(m)} && " for m in mounts or [])
    script = 'mount --bind "$1" /etc/dorvane/server && shift && ' + extra + 'exec "$@"'
    caps = ([f"--as={address_space}"] if address_space else []) + \
        ([f"--nofile={open_files}"] if open_files else [])
    limit = ["prlimit", *caps, "--"] if caps else []
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            str(etc_dir), *limit, str(binary), "server", *args]


class Server:
    """One server process. `scheme` and `ssl_context` serve a TLS server;
    `output_files` sends its standard output and error to files instead of
    pipes, so a long-lived server never blocks on a full pipe."""

    def __init__(self, dorvane_bin: Path, tmp: Path, *args: str, config: str = "",
                 scheme: str = "http", ssl_context: ssl.SSLContext | None = None,
                 output_files: bool = False, env: dict | None = None,
                 mounts: list[list[str]] | None = None, address_space: int | None = None,
                 open_files: int | None = None):
        """`env` adds variables to the server's environment; `mounts`,
        `address_space` and `open_files` go to server_command (for example a
        tmpfs over the storage directory, a virtual memory cap, a low open
        file limit)."""
        self.binary, self.args, self.mounts = dorvane_bin, args, mounts
        self.address_space, self.open_files = address_space, open_files
        self.home = tmp / "home"
        self.cwd = tmp / "cwd"
        self.etc = tmp / "etc"
        for d in (self.home, self.cwd, self.etc):
            d.mkdir(parents=True, exist_ok=True)
        self.scheme = scheme
        self.ssl_context = ssl_context
        self.port = free_port()
        (self.cwd / "dorvane-server.yaml").write_text(
            f"server:\n  port: {self.port}\n" + config)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                    "LANG": "C.UTF-8", **(env or {})}
        self.output_files = (tmp / "stdout.txt", tmp / "stderr.txt") if output_files else None
        if self.output_files:
            out, err = (open(f, "w") for f in self.output_files)
        else:
            out, err = subprocess.PIPE, subprocess.PIPE
        self.proc = subprocess.Popen(server_command(dorvane_bin, self.etc, *args, mounts=mounts,
                                                    address_space=address_space,
                                                    open_files=open_files),
                                     cwd=self.cwd, env=self.env, stdout=out, stderr=err, text=True)
        if self.output_files:
            out.close()
            err.close()

    def kill(self) -> None:
        """SIGKILL: the process ends without any shutdown step."""
        self.proc.kill()
        self.proc.wait(timeout=40)

    def restart(self) -> None:
        """Starts the server again on the same HOME, configuration and port
        once the previous process has ended. The private mounts are made
        anew; output files are appended to."""
        assert self.proc.poll() is None or self.proc.returncode is not None
        self.proc.wait(timeout=40)
        if self.output_files:
            out, err = (open(f, "a") for f in self.output_files)
        else:
            out, err = subprocess.PIPE, subprocess.PIPE
        self.proc = subprocess.Popen(
            server_command(self.binary, self.etc, *self.args, mounts=self.mounts,
                           address_space=self.address_space, open_files=self.open_files),
            cwd=self.cwd, env=self.env, stdout=out, stderr=err, text=True)
        if self.output_files:
            out.close()
            err.close()
        self.wait_ready()

    @property
    def base_url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    @property
    def storage(self) -> Path:
        """The default storage tree of the server."""
        return self.home / ".dorvane" / "server"

    def log_text(self) -> str:
        """The server's log file so far."""
        try:
            return (self.storage / "logs" / "dorvane.log").read_text()
        except FileNotFoundError:
            return ""

    def url(self, path: str) -> str:
        return f"{self.base_url}{path}"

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
        with urllib.request.urlopen(req, timeout=30, context=self.ssl_context) as answer:
            assert answer.status == 200
            return json.loads(answer.read())

    def get(self, path: str, **kw) -> dict:
        return self.request("GET", path, **kw)

    def post(self, path: str, payload: dict | None = None, **kw) -> dict:
        body = b"" if payload is None else json.dumps(payload).encode()
        return self.request("POST", path, body, **kw)

    def put(self, path: str, payload: dict | None = None, **kw) -> dict:
        body = b"" if payload is None else json.dumps(payload).encode()
        return self.request("PUT", path, body, **kw)

    def delete(self, path: str, **kw) -> dict:
        return self.request("DELETE", path, **kw)

    def wait_task(self, task_id: str, timeout: float = 180) -> dict:
        """Polls the task until it reaches a terminal status."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            task = self.get(f"/api/v1/tasks/{task_id}")["data"]
            if task["status"] in ("completed", "failed", "cancelled"):
                return task
            time.sleep(0.3)
        raise AssertionError(f"task {task_id} did not finish: {task}")

    def wait(self) -> tuple[str, str]:
        out, err = self.proc.communicate(timeout=40)
        return self._output(out, err)

    def stop(self, sig: int = signal.SIGINT) -> tuple[str, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=40)
        return self._output(out, err)

    def _output(self, out, err) -> tuple[str, str]:
        if self.output_files:
            return tuple(f.read_text() for f in self.output_files)
        return out, err


@contextlib.contextmanager
def long_lived_server(dorvane_bin: Path, tmp: Path, **options):
    """A ready server shared by the tests of a module, stopped (or killed,
    if it does not stop) at the end. Its output goes to files, since nobody
    reads a pipe for that long. `options` go to Server (config, limits)."""
    s = Server(dorvane_bin, tmp, output_files=True, **options)
    try:
        s.wait_ready()
        yield s
    finally:
        s.stop()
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


def plugin_archive_with(name: str, version: str, files: dict[str, str],
                        actions: str | None = None, extra_meta: str = "") -> bytes:
    """A plugin archive with the given workspace files (paths under
    workspace/) and actions block (default: deploy running site.yml)."""
    if actions is None:
        actions = "    deploy:\n      name: deploy\n      playbook: workspace/site.yml\n"
    meta = (f"baseinfo:\n  name: {name}\n  pluginVersion: '{version}'\n"
            f"  description: test plugin {name}\n{extra_meta}run:\n  executorType: ansible\n"
            f"  actions:\n{actions}")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        members = {f"{name}/meta.yaml": meta}
        members.update({f"{name}/workspace/{path}": text for path, text in files.items()})
        for path, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def repo_conf(*sources: tuple[str, str, bool]) -> str:
    """repo.conf text for (id, base URL, enabled) sources."""
    return "\n".join(f"[{sid}]\nname={sid}\nbaseurl={url}\nenabled={1 if on else 0}\n"
                     for sid, url, on in sources)


class RepoServer:
    """A template repository on 127.0.0.1 answering the metadata and download
    requests. Downloads wait while `gate` is clear (for slow-request tests)
    and set `download_seen` when they arrive. `signatures[source]`, when
    set, is served as the source's detached signature (<metadata>.asc)."""

    def __init__(self):
        self.sources: dict[str, list[dict]] = {}
        self.payloads: dict[tuple[str, str, str], bytes] = {}
        self.failing: set[str] = set()
        self.gate = threading.Event()
        self.gate.set()
        self.download_seen = threading.Event()
        self.downloads: list[str] = []
        self.signatures: dict[str, bytes] = {}
        repo = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                parts = self.path.split("/")
                if len(parts) == 4 and parts[1:3] == ["api", "v1"]:
                    source = parts[3]
                    if source.endswith(".asc") and source[:-4] in repo.signatures:
                        return self.answer(200, repo.signatures[source[:-4]])
                    if source in repo.failing or source not in repo.sources:
                        return self.answer(404, b"no such repository")
                    return self.answer(200, repo.metadata(source))
                if len(parts) == 7 and parts[1:3] == ["api", "v1"] and parts[6] == "download":
                    key = (parts[3], parts[4], parts[5])
                    repo.downloads.append(self.path)
                    repo.download_seen.set()
                    repo.gate.wait(60)
                    if key in repo.payloads:
                        return self.answer(200, repo.payloads[key])
                return self.answer(404, b"not found")

            def answer(self, status: int, body: bytes):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def metadata(self, source: str) -> bytes:
        """The metadata document of `source`, as served."""
        items = self.sources[source]
        return json.dumps({"schemaVersion": "1.0", "repoName": source,
                           "totalCount": len(items), "items": items}).encode()

    def add(self, source: str, kind: str, name: str, version: str, data: bytes,
            checksum: str | None = None, **extra) -> dict:
        """Publishes an item; `checksum` overrides the true SHA-256 of `data`."""
        item = {"id": f"{name}-id", "name": name, "kind": kind,
                "checksum": checksum or sha256(data), **extra}
        if version:
            item["pluginversion"] = version
        self.sources.setdefault(source, []).append(item)
        self.payloads[(source, item["id"], version or "latest")] = data
        return item

    def close(self):
        self.gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def dorvane_pid(s) -> int:
    """The server process itself: the test Server starts it through unshare,
    sh and prlimit, which exec or fork on the way."""
    queue = [s.proc.pid]
    while queue:
        pid = queue.pop()
        if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(s.binary):
            return pid
        for thread in Path(f"/proc/{pid}/task").glob("*"):
            queue += [int(c) for c in (thread / "children").read_text().split()]
    raise AssertionError("no dorvane process below the test server")


def memory_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"{field} missing for {pid}")
