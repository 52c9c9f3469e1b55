"""Shared fixtures of the black-box suite: the dorvane binary under test and a
runner that starts it in a private home and working directory."""

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from real_server import Server

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def dorvane_bin() -> Path:
    """The binary named by DORVANE_BIN (set by `make e2e`), else build/dorvane."""
    path = Path(os.environ.get("DORVANE_BIN", REPO_ROOT / "build" / "dorvane"))
    if not path.is_file() or not os.access(path, os.X_OK):
        pytest.skip(f"dorvane binary not found at {path}; build it or set DORVANE_BIN")
    return path


@dataclass
class Dorvane:
    """Runs the binary with HOME and the working directory in fresh temp folders."""

    binary: Path
    home: Path
    cwd: Path

    def env(self, extra: dict | None = None) -> dict:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
        }
        env.update(extra or {})
        return env

    def run(self, *args: str, env: dict | None = None, input: str | None = None,
            cwd: Path | None = None, timeout: float = 30) -> subprocess.CompletedProcess:
        return subprocess.run(
            [str(self.binary), *args],
            cwd=cwd or self.cwd,
            env=self.env(env),
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    def write_client_config(self, text: str, where: str = "home") -> Path:
        """Writes a client configuration file to ~/.dorvane/client.yaml ("home")
        or ./.dorvane/client.yaml ("cwd")."""
        base = self.home if where == "home" else self.cwd
        path = base / ".dorvane" / "client.yaml"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path


@pytest.fixture
def dorvane(dorvane_bin: Path, tmp_path: Path) -> Dorvane:
    home = tmp_path / "home"
    cwd = tmp_path / "work"
    home.mkdir()
    cwd.mkdir()
    return Dorvane(binary=dorvane_bin, home=home, cwd=cwd)


# The client against a scripted API server ------------------------------------

@pytest.fixture
def api_stub():
    """A scripted API server on 127.0.0.1 (tests/e2e/api_stub.py)."""
    from api_stub import ApiStub

    stub = ApiStub()
    yield stub
    stub.close()


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and localhost, and its key."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl not found")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True,
    )
    return cert, key


@pytest.fixture
def tls_stub(tls_cert):
    """The scripted API server over HTTPS with the self-signed certificate."""
    from api_stub import ApiStub

    cert, key = tls_cert
    stub = ApiStub(certfile=str(cert), keyfile=str(key))
    yield stub
    stub.close()


@pytest.fixture
def client(dorvane: Dorvane):
    """The dorvane binary as an API client: plain output (no colours), and a
    runner that points it at a server with --server."""

    dorvane.write_client_config("client:\n  output:\n    color: false\n")

    class Client:
        def __init__(self):
            self.dorvane = dorvane

        def run(self, server, *args, **kwargs) -> subprocess.CompletedProcess:
            url = server if isinstance(server, str) else server.url
            return dorvane.run("--server", url, *args, **kwargs)

        def config(self, text: str) -> None:
            dorvane.write_client_config(text)

    return Client()


@pytest.fixture
def server(dorvane_bin, tmp_path):
    servers = []

    def start(*args: str, config: str = "", ready: bool = True, **options) -> Server:
        """`options` go to Server (output_files, env, mounts, ...)."""
        s = Server(dorvane_bin, tmp_path / f"s{len(servers)}", *args, config=config, **options)
        servers.append(s)
        if ready:
            s.wait_ready()
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
