"""examples/publish: the static repository tree it writes, byte-for-byte
reproducible archives, refusals of broken sources, and the real server
syncing and installing from the published tree over HTTP."""

import functools
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import threading
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
PUBLISH = REPO_ROOT / "examples" / "publish"
EPOCH = 1767225600  # the script's default time stamp


def publish(outdir: Path, *args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    environment.update(env or {})
    return subprocess.run([sys.executable, str(PUBLISH), str(outdir), *args],
                          capture_output=True, text=True, timeout=60, env=environment)


def tree(root: Path) -> dict:
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture
def static_repo(tmp_path):
    """The published examples served by a plain static file server."""
    out = tmp_path / "repo"
    result = publish(out)
    assert result.returncode == 0, result.stderr
    class Quiet(SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(out))
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield out, f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def fetch(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as answer:
        assert answer.status == 200
        return answer.read()


def test_served_tree_follows_the_repository_protocol(static_repo):
    _, base = static_repo
    # The metadata URL has no trailing slash; the static server redirects to
    # the folder's index, as the dorvane client follows.
    metadata = json.loads(fetch(f"{base}/api/v1/examples"))
    assert metadata["schemaVersion"] == "1.0" and metadata["repoName"] == "examples"
    items = metadata["items"]
    assert metadata["totalCount"] == len(items) == 5
    assert [(i["kind"], i["name"], i["pluginversion"]) for i in items] == [
        ("plugin", "host-preflight", "1.0.0"), ("plugin", "model-server", "1.0.0"),
        ("plugin", "ocr-server", "1.0.0"),
        ("scenario", "local-model", "1.0.0"), ("scenario", "ocr-hosts", "1.0.0")]
    for item in items:
        data = fetch(f"{base}/api/v1/examples/{item['id']}/{item['pluginversion']}/download")
        assert hashlib.sha256(data).hexdigest() == item["checksum"] == item["id"]
        assert item["description"] and item["updatedAt"] == "2026-01-01T00:00:00Z"
        if item["kind"] == "scenario":
            assert data == (REPO_ROOT / f"examples/scenarios/{item['name']}.yaml").read_bytes()
            continue
        top = f"{item['name']}-{item['pluginversion']}"
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        assert names[0] == top and names == sorted(names, key=str.encode)
        assert f"{top}/meta.yaml" in names and f"{top}/workspace" in names
        for m in members:
            assert (m.uid, m.gid, m.uname, m.gname, m.mtime) == (0, 0, "root", "root", EPOCH)
            assert m.mode in (0o755, 0o644) and (m.isdir() or m.isfile())
            assert m.mode == 0o755 or not m.isdir()
        # gzip header: no file name flag, time stamp 0.
        assert data[3] & 0x08 == 0 and data[4:8] == b"\0\0\0\0"
    model = next(i for i in items if i["name"] == "model-server")
    data = fetch(f"{base}/api/v1/examples/{model['id']}/1.0.0/download")
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        service = tar.getmember("model-server-1.0.0/workspace/files/model_server.py")
        assert service.mode == 0o755


def test_publishing_twice_gives_identical_bytes(tmp_path):
    first, second = tmp_path / "a", tmp_path / "b"
    assert publish(first).returncode == 0
    # A stale item of an earlier run must not survive a republish.
    stale = second / "api/v1/examples/0000/1.0/download"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"old")
    old_umask = os.umask(0o077)
    try:
        assert publish(second).returncode == 0
    finally:
        os.umask(old_umask)
    assert tree(first) == tree(second)

    other = tmp_path / "c"
    assert publish(other, env={"SOURCE_DATE_EPOCH": "0"}).returncode == 0
    assert tree(other) != tree(first)


def write_plugin(root: Path, meta: str, workspace: bool = True) -> Path:
    folder = root / "plugins" / "hello"
    folder.mkdir(parents=True)
    (folder / "meta.yaml").write_text(meta)
    if workspace:
        (folder / "workspace").mkdir()
        (folder / "workspace" / "site.yml").write_text("- hosts: localhost\n")
    (root / "scenarios").mkdir(exist_ok=True)
    return folder


GOOD_META = """\
# comments, quotes, and lists before the keys publishing reads
settings:
  must:
    - name: not-the-plugin-name
baseinfo:
  name: "hello"   # quoted
  pluginVersion: '1.0'
  displayName: It's 'hello'
  description: "Says \\"hello\\""
run:
  actions:
    deploy: {name: deploy, playbook: workspace/site.yml}
"""


def test_metadata_is_read_from_plain_and_quoted_values(tmp_path):
    write_plugin(tmp_path, GOOD_META)
    result = publish(tmp_path / "out", "--plugins", str(tmp_path / "plugins"),
                     "--scenarios", str(tmp_path / "scenarios"), "--source-id", "mine",
                     "--author", "me")
    assert result.returncode == 0, result.stderr
    item, = json.loads((tmp_path / "out/api/v1/mine/index.html").read_text())["items"]
    assert {k: item[k] for k in ("name", "pluginversion", "displayName", "description",
                                 "author")} == {
        "name": "hello", "pluginversion": "1.0", "displayName": "It's 'hello'",
        "description": 'Says "hello"', "author": "me"}


@pytest.mark.parametrize("meta,workspace,message", [
    (GOOD_META.replace('  description: "Says \\"hello\\""\n', ""), True,
     "plugin description is required"),
    (GOOD_META.replace("  pluginVersion: '1.0'", "  pluginVersion: latest"), True,
     "version 'latest' must start with a digit or v"),
    (GOOD_META.replace("run:\n  actions:\n", "run:\n  nothing:\n"), True,
     "plugin must have at least one action"),
    (GOOD_META.replace('  name: "hello"   # quoted', "  name: |\n    hello"), True,
     "baseinfo.name must be a one-line text value"),
    (GOOD_META, False, "no workspace folder"),
], ids=["no-description", "bad-version", "no-actions", "block-name", "no-workspace"])
def test_broken_plugins_are_refused(tmp_path, meta, workspace, message):
    write_plugin(tmp_path, meta, workspace)
    out = tmp_path / "out"
    result = publish(out, "--plugins", str(tmp_path / "plugins"),
                     "--scenarios", str(tmp_path / "scenarios"))
    assert result.returncode == 1
    assert message in result.stderr
    assert not out.exists()


def test_symbolic_links_are_refused(tmp_path):
    folder = write_plugin(tmp_path, GOOD_META)
    (folder / "workspace" / "secret").symlink_to("/etc/hostname")
    result = publish(tmp_path / "out", "--plugins", str(tmp_path / "plugins"),
                     "--scenarios", str(tmp_path / "scenarios"))
    assert result.returncode == 1 and "symbolic links are not published" in result.stderr


def test_real_server_syncs_and_installs_from_the_published_tree(server, static_repo):
    out, base = static_repo
    s = server()
    (s.etc / "repo.conf").write_text(f"[examples]\nname=Examples\nbaseurl={base}/\nenabled=1\n")
    items = json.loads((out / "api/v1/examples/index.html").read_text())["items"]
    checksum = {i["name"]: i["checksum"] for i in items}

    updated = s.post("/api/v1/template/update")
    assert updated["code"] == 0, updated
    assert updated["data"]["updated"] == 5 and updated["data"]["sources"][0]["ok"]
    found = s.get("/api/v1/templates/search?q=model")["data"]
    assert {i["name"] for i in found} == {"host-preflight", "model-server", "local-model",
                                          "ocr-server"}

    pulled = s.post("/api/v1/template/pull", {"identifier": "model-server-1.0.0"})
    assert pulled == {"code": 0, "message": "success",
                      "data": {"sha256": checksum["model-server"]}}
    # A short ID is a prefix of the published checksum.
    by_prefix = s.post("/api/v1/template/pull",
                       {"identifier": checksum["host-preflight"][:8]})
    assert by_prefix["data"] == {"sha256": checksum["host-preflight"]}
    installed = s.home / ".dorvane/server/template/plugins/model-server-1.0.0.tar.gz"
    assert installed.read_bytes() == fetch(
        f"{base}/api/v1/examples/{checksum['model-server']}/1.0.0/download")
    # The server's plugin ID is the first 12 digits of the published checksum.
    for name in ("host-preflight", "model-server"):
        plugin = s.get(f"/api/v1/plugins/{checksum[name][:12]}")
        assert plugin["code"] == 0, plugin
        assert plugin["data"]["baseinfo"]["name"] == name
        assert plugin["data"]["id"] == checksum[name][:12]

    # The scenario is installed on task creation and its steps resolve
    # against the pulled plugins.
    task = s.post("/api/v1/tasks", {"scenario_id": "local-model-1.0.0"})
    assert task["code"] == 0, task
    assert task["data"]["status"] == "pending"
    assert [(e["name"], e["action"]) for e in task["data"]["plugin_executions"]] == [
        ("host-preflight", "check"), ("model-server", "deploy")]
