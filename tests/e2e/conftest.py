"""Shared fixtures of the black-box suite: the dorvane binary under test and a
runner that starts it in a private home and working directory."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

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
