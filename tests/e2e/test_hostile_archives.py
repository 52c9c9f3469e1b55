"""Plugin archives built to hurt the server: unpacking bombs, archives that
share one plugin ID, archives whose meta.yaml does not match the repository
item, broken archives. Each is refused with a clear error, nothing large
reaches the disk, and the server keeps serving the other plugins.

One server with small archive limits (so the bombs stay small) serves the
module, under an address-space cap so that reading a huge file whole would
fail the test rather than the machine."""

import hashlib
import io
import os
import tarfile
import time
from pathlib import Path

import pytest

from real_server import RepoServer, Server, long_lived_server, repo_conf, sha256

MiB = 1 << 20
LIMITS = ("  limits:\n    archive_entry_size: 2MiB\n    archive_total_size: 4MiB\n"
          "    archive_entries: 50\n")
PLAY = ("- hosts: localhost\n  connection: local\n  gather_facts: false\n"
        "  tasks:\n    - debug: {msg: hi}\n")


def meta(name: str, version: str = "1.0") -> bytes:
    return (f"baseinfo:\n  name: {name}\n  pluginVersion: '{version}'\n  description: d\n"
            f"settings:\n  map:\n    who: greeting\n"
            f"run:\n  executorType: ansible\n  actions:\n    deploy:\n      name: deploy\n"
            f"      playbook: workspace/site.yml\n").encode()


def member(name: str, data: bytes = b"", **pax) -> tuple[tarfile.TarInfo, bytes]:
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.pax_headers = pax
    return info, data


def sparse(name: str, length: int, data: bytes) -> tuple[tarfile.TarInfo, bytes]:
    """A PAX sparse file (format 1.0) of `length` bytes: `data` at offset 0,
    then a hole. Its stored data is the map block and `data`."""
    block = f"1\n0\n{len(data)}\n".encode().ljust(512, b"\0")
    info, body = member(name, block + data, **{
        "GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": name,
        "GNU.sparse.realsize": str(length)})
    return info, body


def archive(name: str, *members: tuple[tarfile.TarInfo, bytes], version: str = "1.0") -> bytes:
    """meta.yaml first (so the catalogue lists the plugin), then `members`."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for info, data in [member(f"{name}/meta.yaml", meta(name, version)),
                           member(f"{name}/workspace/site.yml", PLAY.encode()), *members]:
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def disk_usage(root: Path) -> tuple[int, int]:
    """The largest file length and the blocks in use below `root`, in bytes."""
    largest = used = 0
    for path in root.rglob("*"):
        st = path.lstat()
        if path.is_file() and not path.is_symlink():
            largest = max(largest, st.st_size)
        used += st.st_blocks * 512
    return largest, used


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("hostile"), config=LIMITS,
                           address_space=2 << 30) as s:
        yield s


@pytest.fixture(scope="module")
def repo(srv):
    r = RepoServer()
    (srv.etc / "repo.conf").write_text(repo_conf(("main", r.url, True)))
    yield r
    r.close()


def plant(s: Server, file: str, data: bytes, age: float = 0) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / file).write_bytes(data)
    if age:
        then = time.time() - age
        os.utime(plugins / file, (then, then))


def run(s: Server, plugin: str) -> dict:
    created = s.post(f"/api/v1/plugins/{plugin}/execute",
                     {"action": "deploy", "config": {"targets": "localhost", "who": "world"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return s.wait_task(task_id, timeout=120)


def zeros(name: str, size: int) -> tuple[tarfile.TarInfo, bytes]:
    return member(name, bytes(size))


BOMBS = [
    # (label, extra members, the error's tail)
    ("sparse-64GiB", lambda n: [sparse(f"{n}/workspace/huge", 64 << 30, b"data")],
     f'is {64 << 30} bytes, more than the {2 * MiB} bytes one entry may hold '
     "(server.limits.archive_entry_size)"),
    ("entry-over", lambda n: [zeros(f"{n}/workspace/big", 3 * MiB)],
     f"is {3 * MiB} bytes, more than the {2 * MiB} bytes one entry may hold "
     "(server.limits.archive_entry_size)"),
    # Two files of 2 MiB and meta.yaml and site.yml: over 4 MiB at the second.
    ("zeros-over-total", lambda n: [zeros(f"{n}/workspace/z{i}", 2 * MiB) for i in range(3)],
     f'archive unpacks to more than {4 * MiB} bytes at entry "bomb-zeros-over-total/workspace/z1" '
     "(server.limits.archive_total_size)"),
    ("too-many-entries", lambda n: [member(f"{n}/workspace/f{i}") for i in range(60)],
     "archive holds more than 50 entries (server.limits.archive_entries)"),
]


@pytest.mark.parametrize("label,members,error", BOMBS, ids=[b[0] for b in BOMBS])
def test_unpacking_bombs_are_refused_at_run_time(srv, label, members, error):
    name = f"bomb-{label}"
    data = archive(name, *members(name))
    assert len(data) < 64 * 1024
    plant(srv, f"{name}-1.0.tar.gz", data)

    task = run(srv, f"{name}-1.0")
    assert task["status"] == "failed", task
    message = task["plugin_executions"][0]["error"]
    assert message.startswith("failed to extract plugin to task workspace: "), message
    assert message.endswith(error), message
    largest, used = disk_usage(srv.storage)
    assert largest <= 2 * MiB and used < 64 * MiB, (largest, used)
    assert srv.get("/health")["code"] == 0


def test_large_and_binary_files_are_streamed_and_placeholders_still_filled(srv):
    # 1.5 MiB of binary noise (repeated so the archive stays small), a text
    # file larger than one read with a placeholder across the 1 MiB mark, and
    # a small text file.
    noise = hashlib.sha256(b"seed").digest() * 512
    binary = (noise + b"\0{{\xff}}") * 96
    edge = MiB - 4
    large = b"a" * edge + b"{{ who }}" + b"b" * 1000 + b"\n{{who}}\n"
    name = "streamed"
    plant(srv, f"{name}-1.0.tar.gz", archive(
        name, member(f"{name}/workspace/blob.bin", binary),
        member(f"{name}/workspace/large.txt", large),
        member(f"{name}/workspace/vars.yml", b"greeting: '{{ who }}'\nother: '{{ nobody }}'\n")))

    task = run(srv, f"{name}-1.0")
    assert task["status"] in ("completed", "failed"), task
    workspaces = {p.name: p for p in (srv.storage / "tasks" / task["id"]).rglob("*")
                  if p.is_file()}
    assert workspaces["blob.bin"].read_bytes() == binary
    assert workspaces["large.txt"].read_bytes() == (b"a" * edge + b"world" + b"b" * 1000 +
                                                    b"\nworld\n")
    assert workspaces["vars.yml"].read_text() == "greeting: 'world'\nother: '{{ nobody }}'\n"
    assert not [p for p in workspaces if p.startswith(".substitution-")]
    assert srv.get("/health")["code"] == 0


def test_a_second_item_with_the_same_bytes_is_refused(srv, repo):
    data = archive("twin", member("twin/workspace/x.txt", b"twin"))
    repo.add("main", "plugin", "twin", "1.0", data)
    repo.add("main", "plugin", "twincopy", "1.0", data)
    assert srv.post("/api/v1/template/update")["code"] == 0

    assert srv.post("/api/v1/template/pull", {"identifier": "twin-1.0"})["code"] == 0
    second = srv.post("/api/v1/template/pull", {"identifier": "twincopy-1.0"})
    assert second["code"] == 1
    assert second["message"] == (f"failed to pull template: plugin ID collision: "
                                 f"{sha256(data)[:12]} is already used by twin-1.0.tar.gz")
    plugins = srv.storage / "template" / "plugins"
    assert not (plugins / "twincopy-1.0.tar.gz").exists()
    assert srv.get("/api/v1/plugins/twin-1.0")["data"]["id"] == sha256(data)[:12]

    # A restart finds a directory it can load.
    srv.stop()
    srv.restart()
    assert srv.get(f"/api/v1/plugins/{sha256(data)[:12]}")["code"] == 0


MISMATCHES = [
    ("name", "liar", "1.0", archive("honest"), 'names plugin "honest" version "1.0"'),
    ("version", "older", "2.0", archive("older"), 'names plugin "older" version "1.0"'),
]


@pytest.mark.parametrize("label,name,version,data,error", MISMATCHES,
                         ids=[m[0] for m in MISMATCHES])
def test_meta_yaml_must_match_the_item(srv, repo, label, name, version, data, error):
    repo.add("main", "plugin", name, version, data)
    assert srv.post("/api/v1/template/update")["code"] == 0
    pulled = srv.post("/api/v1/template/pull", {"identifier": f"{name}-{version}"})
    assert pulled["code"] == 1
    assert pulled["message"] == (f"failed to pull template: refusing plugin archive "
                                 f"{name}-{version}: its meta.yaml {error}")
    assert not (srv.storage / "template" / "plugins" / f"{name}-{version}.tar.gz").exists()


def test_a_planted_collision_only_disables_the_colliding_plugin(srv):
    copied = archive("dup")
    plant(srv, "dup-a.tar.gz", copied)
    plant(srv, "dup-b.tar.gz", copied)
    plant(srv, "solo-1.0.tar.gz", archive("solo"))

    assert srv.get("/api/v1/plugins/solo-1.0")["code"] == 0  # a miss rescans the directory
    listed = {p["baseinfo"]["name"] for p in srv.get("/api/v1/plugins")["data"]["plugins"]}
    assert "solo" in listed and "dup" not in listed
    reason = (f"plugin ID collision: {sha256(copied)[:12]} is used by both dup-a.tar.gz "
              f"and dup-b.tar.gz")
    for ref in ("dup-1.0", sha256(copied)[:8]):
        answer = srv.get(f"/api/v1/plugins/{ref}")
        assert answer["code"] == 1 and answer["message"].endswith(reason), answer
    assert reason.split(": ", 1)[1] in srv.log_text()


def test_a_broken_archive_is_read_once(srv):
    # No meta.yaml, a megabyte to inflate in search of it; written well in
    # the past, so that the catalogue may trust its time stamp.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info, data = zeros("broken/pad", MiB)
        tar.addfile(info, io.BytesIO(data))
    plant(srv, "broken-1.0.tar.gz", buf.getvalue(), age=3600)

    for _ in range(5):
        assert srv.get("/api/v1/plugins/ghost-9.9")["code"] == 1
    lines = [line for line in srv.log_text().splitlines()
             if "Failed to load plugin from archive" in line and "broken-1.0.tar.gz" in line]
    assert len(lines) == 1, lines
    assert "meta.yaml not found in archive" in lines[0]
