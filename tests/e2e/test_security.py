"""The real server against hostile input: requests without the API key, path
IDs that try to leave the storage tree, plugin archives whose entries escape
their workspace, and repository answers that name files outside the template
directories or do not match their checksum.

The route table comes from tests/fixtures/api_routes.txt, which a unit test
(tests/unit/server/routes_test.cpp) checks against the server's own router."""

import hashlib
import http.client
import io
import json
import os
import tarfile
import time
import uuid
from pathlib import Path

import pytest

from api_stub import Answer, ApiStub
from real_server import STRONG_KEY, plugin_archive

ROUTES_FILE = Path(__file__).resolve().parents[1] / "fixtures" / "api_routes.txt"
AUTH = f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n"
AUTH_FAILURE = {"code": 1, "message": "invalid or missing API key", "data": None}


def api_routes() -> list[tuple[str, str]]:
    routes = []
    for line in ROUTES_FILE.read_text().splitlines():
        if line and not line.startswith("#"):
            method, path = line.split()
            routes.append((method, path))
    return routes


def fill(path: str, value: str) -> str:
    return "/".join(value if part.startswith(":") else part for part in path.split("/"))


def raw(port: int, method: str, target: str, body: bytes = b"",
        headers: dict | None = None) -> tuple[int, bytes]:
    """One request with the target sent byte for byte (no client-side
    normalisation of dots or escapes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def snapshot(root: Path, skip: Path | None = None) -> dict[str, tuple]:
    """Every path under root (except below skip, and the server's captured
    output) with its kind, size and mtime."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        if skip is not None and (here == skip or skip in here.parents):
            dirnames[:] = []
            continue
        # The server's captured output, and ansible's own scratch folder.
        dirnames[:] = [d for d in dirnames if d != ".ansible"]
        for name in dirnames + filenames:
            if name in ("stdout.txt", "stderr.txt"):
                continue
            p = here / name
            st = p.lstat()
            # A directory's own times change with its entries, which are listed.
            seen[str(p.relative_to(root))] = (st.st_mode,) if p.is_dir() and not p.is_symlink() \
                else (st.st_mode, st.st_size, st.st_mtime_ns)
    return seen


def wait_terminal(s, task_id: str, timeout: float = 180) -> dict:
    deadline = time.time() + timeout
    while time.time() < deadline:
        task = s.get(f"/api/v1/tasks/{task_id}")["data"]
        if task["status"] in ("completed", "failed"):
            return task
        time.sleep(0.3)
    raise AssertionError(f"task {task_id} did not finish: {task}")


# Authentication ---------------------------------------------------------------

def test_every_api_route_refuses_missing_and_wrong_keys(server):
    s = server(config=AUTH, output_files=True)
    storage = s.home / ".dorvane" / "server"
    (s.etc / "repo.conf").write_text("[main]\nname=Main\nbaseurl=http://127.0.0.1:9\nenabled=1\n")
    before = snapshot(s.home.parent, skip=storage / "logs")
    wrong = STRONG_KEY[:-1] + "6"
    refusals = ({}, {"X-API-Key": wrong}, {"X-API-Key": STRONG_KEY.lower()},
                {"X-API-Key": STRONG_KEY + "x"}, {"x-api-key": ""}, {"X-Api-Key": STRONG_KEY[:-1]})
    # Bodies that would succeed with the key, where one is needed at all.
    body = json.dumps({"scenario_id": "x", "identifier": "x", "action": "deploy",
                       "ID": "second", "BaseURL": "http://127.0.0.1:9", "name": "n"}).encode()
    routes = api_routes()
    assert len(routes) > 20
    for method, pattern in routes:
        target = fill(pattern, "main")
        for headers in refusals:
            status, answer = raw(s.port, method, target, body, headers)
            assert status == 200 and json.loads(answer) == AUTH_FAILURE, \
                (method, target, headers, status, answer)
    # No refused request reached a handler: the repository list, the storage
    # tree and everything else under the test folder are as they were.
    assert snapshot(s.home.parent, skip=storage / "logs") == before
    log = (storage / "logs" / "dorvane.log").read_text()
    assert log.count("Authentication failed: invalid or missing API key") == \
        len(refusals) * len(routes)

    # With the key every route of the table exists: an envelope, never 404.
    for method, pattern in routes:
        target = fill(pattern, "main")
        status, answer = raw(s.port, method, target, body, {"X-API-Key": STRONG_KEY})
        assert status == 200, (method, target, status, answer)
        assert json.loads(answer)["message"] != AUTH_FAILURE["message"], (method, target)


# Path IDs ---------------------------------------------------------------------

HOSTILE_IDS = [
    ("dot-dot", ".."),
    ("escaped-dot-dot", "%2e%2e"),
    ("escaped-upper", "%2E%2E"),
    ("dot", "."),
    ("inner-dot-dot", "a..b"),
    ("slash", "a%2Fb"),
    ("climb", "..%2F..%2F..%2Fvictim"),
    ("nul", "a%00b"),
    ("space", "a%20b"),
    ("plus", "a+b"),
    ("backslash", "..%5C..%5Cvictim"),
    ("newline", "a%0Ab"),
    ("long", "a" * 4000),
    ("bad-escape", "%zz"),
    ("utf8-overlong-dot", "%C0%AE%C0%AE"),
]


def test_hostile_path_ids_touch_nothing_outside_storage(server, tmp_path):
    s = server(output_files=True)
    storage = s.home / ".dorvane" / "server"
    # One finished task and one scenario that a traversal must not reach.
    plugins = storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "victim-1.0.tar.gz").write_bytes(plugin_archive("victim", "1.0", "- hosts: all\n"))
    created = s.post("/api/v1/plugins/victim-1.0/execute", {"action": "deploy"})
    assert created["code"] == 0, created
    scenario = s.post("/api/v1/scenarios", {"name": "keep", "version": "1",
                                             "plugins": [{"name": "victim-1.0",
                                                          "action": "deploy"}]})
    assert scenario["code"] == 0, scenario
    # Files next to the storage tree, where "../" from a task, scenario or
    # repository path would land.
    victims = [s.home / ".dorvane" / "victim" / "task.json", s.home / "victim.yaml",
               s.etc / "victim", tmp_path / "victim"]
    for v in victims:
        v.parent.mkdir(parents=True, exist_ok=True)
        v.write_text("keep me")
    (s.etc / "repo.conf").write_text("[main]\nname=Main\nbaseurl=http://127.0.0.1:9\nenabled=0\n")
    outside = snapshot(tmp_path, skip=storage)
    inside = snapshot(storage, skip=storage / "logs")

    id_routes = [(m, p) for m, p in api_routes() if ":" in p]
    for method, pattern in id_routes:
        for label, hostile in HOSTILE_IDS:
            for force in ("", "?force=true"):
                target = fill(pattern, hostile) + force
                body = b'{"name":"x","Enabled":true,"action":"deploy"}'
                status, answer = raw(s.port, method, target, body)
                # The router may refuse the path itself (404, redirect, 400);
                # otherwise the handler answers a failure envelope.
                if status == 200:
                    envelope = json.loads(answer)
                    assert envelope["code"] == 1, (label, method, target, envelope)
                else:
                    assert status in (301, 307, 400, 404, 414, 431), (label, target, status)

    # Identifiers that travel in bodies rather than paths.
    for path, payload in [
        ("/api/v1/tasks", {"scenario_id": "../../../victim"}),
        ("/api/v1/tasks", {"scenario_id": "../../victim.yaml"}),
        ("/api/v1/tasks", {"scenario_id": ".."}),
        ("/api/v1/template/pull", {"identifier": "../../../victim-1.0"}),
        ("/api/v1/template/pull", {"identifier": "..-1.0", "force": True}),
        ("/api/v1/repos", {"ID": "../../victim", "BaseURL": "http://127.0.0.1:9"}),
        ("/api/v1/repos", {"ID": "a/b", "BaseURL": "http://127.0.0.1:9"}),
    ]:
        assert s.post(path, payload)["code"] == 1, (path, payload)
    # The action is looked up only when the task runs.
    odd = s.post("/api/v1/plugins/victim-1.0/execute", {"action": "../../../victim"})
    assert s.post(f"/api/v1/tasks/{odd['data']['task_id']}/execute")["code"] == 0
    assert wait_terminal(s, odd["data"]["task_id"])["status"] == "failed"
    assert s.request("DELETE", f"/api/v1/tasks/{odd['data']['task_id']}")["code"] == 0
    # A scenario's own id never names its file.
    hostile = s.post("/api/v1/scenarios", {"id": "../../../victim", "name": "../x", "version": "1",
                                           "plugins": [{"name": "victim-1.0",
                                                        "action": "deploy"}]})
    assert hostile["code"] == 0, hostile
    assert (storage / "template" / "scenarios" / f"{hostile['data']['id']}.yaml").is_file()
    assert s.request("DELETE", f"/api/v1/scenarios/{hostile['data']['id']}")["code"] == 0

    assert s.get("/health")["code"] == 0
    assert snapshot(tmp_path, skip=storage) == outside
    assert snapshot(storage, skip=storage / "logs") == inside
    for v in victims:
        assert v.read_text() == "keep me"
    assert s.get("/api/v1/tasks")["data"]["total"] == 1
    assert s.get("/api/v1/scenarios")["data"]["total"] == 1


# Plugin archives ----------------------------------------------------------------

META = ("baseinfo:\n  name: evil\n  pluginVersion: '1.0'\n  description: escapes\n"
        "run:\n  executorType: ansible\n  actions:\n    deploy:\n      name: deploy\n"
        "      playbook: workspace/site.yml\n")
PLAYBOOK = ("- hosts: all\n  connection: local\n  gather_facts: false\n"
            "  tasks:\n    - debug: {msg: ok}\n")


def evil_archive(extra: list[tarfile.TarInfo | tuple[str, bytes]]) -> bytes:
    """The plugin evil-1.0 under the top directory evil/, followed by `extra`:
    TarInfo records (links, directories) or (name, bytes) regular files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        entries = [("evil/meta.yaml", META.encode()), ("evil/workspace/site.yml", PLAYBOOK.encode())]
        for entry in entries + extra:
            if isinstance(entry, tarfile.TarInfo):
                tar.addfile(entry)
                continue
            name, data = entry
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def link(name: str, target: str, kind=tarfile.SYMTYPE) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


def archive_cases(tmp_path: Path) -> dict[str, tuple[list, bool]]:
    """label: (extra entries, refused). Refused archives must fail the task
    with the traversal error; the others may run but must write nothing
    outside their workspace."""
    victim = tmp_path / "victim.txt"
    outside_dir = tmp_path / "outside"
    deep = "../" * 40
    return {
        "dot-dot": ([("evil/" + "../" * 7 + "escaped-dotdot", b"x")], True),
        "dot-dot-to-root": ([("evil/" + deep + str(tmp_path / "escaped-root")[1:], b"x")], True),
        "inner-dot-dot": ([("evil/workspace/../../../escaped-inner", b"x")], True),
        "dot-dot-directory": ([link("evil/" + deep + str(tmp_path / "escaped-dir")[1:],
                                    "", tarfile.DIRTYPE)], True),
        "dot-dot-symlink": ([link("evil/../../escaped-link", str(victim))], True),
        # A leading "/" names a path below the workspace, not the host's root.
        "absolute": ([("/" + str(tmp_path / "escaped-absolute")[1:], b"x")], False),
        "symlink-then-file": ([link("evil/sl", str(victim)), ("evil/sl", b"pwned")], False),
        "symlink-dir-then-file": ([link("evil/sd", str(outside_dir)),
                                   ("evil/sd/escaped-through-link", b"pwned")], False),
        "relative-symlink-dir": ([link("evil/up", "../../../../../../.."),
                                  ("evil/up/escaped-relative", b"pwned")], False),
        "hardlink-then-file": ([link("evil/hl", str(victim), tarfile.LNKTYPE),
                                ("evil/hl", b"pwned")], False),
    }


def wait_action_end(s, execution_id: str, scratch: Path, timeout: float = 180) -> None:
    """Waits for the background action's last log line (debug level), then for
    its temporary folder to be removed."""
    ends = ("Action completed", "Action execution failed",
            "Failed to extract plugin for async execution")
    deadline = time.time() + timeout
    log = s.storage / "logs" / "dorvane.log"
    while not any(end in line and execution_id in line
                  for line in log.read_text().splitlines() for end in ends):
        assert time.time() < deadline, f"action {execution_id} did not end"
        time.sleep(0.3)
    while any(scratch.iterdir()):
        assert time.time() < deadline, f"{scratch} still holds {list(scratch.iterdir())}"
        time.sleep(0.3)


@pytest.mark.parametrize("label", list(archive_cases(Path("/x"))))
def test_escaping_plugin_archive_writes_nothing_outside(server, tmp_path, label):
    extra, refused = archive_cases(tmp_path)[label]
    (tmp_path / "outside").mkdir()
    (tmp_path / "victim.txt").write_text("keep me")
    # The direct action route extracts below the temporary folder; give the
    # server one of its own so the test sees it empty again when the run ends.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    s = server(config="logging:\n  level: debug\n", env={"TMPDIR": str(scratch)},
               output_files=True)
    storage = s.home / ".dorvane" / "server"
    plugins = storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "evil-1.0.tar.gz").write_bytes(evil_archive(extra))
    outside = snapshot(tmp_path, skip=storage)

    created = s.post("/api/v1/plugins/evil-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, (label, created)
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    task = wait_terminal(s, task_id)
    direct = s.get("/api/v1/plugins/evil-1.0/actions/deploy/execute?targets=localhost")
    assert direct["code"] == 0, direct
    if refused:
        assert task["status"] == "failed", (label, task)
        assert "path traversal detected" in task["plugin_executions"][0]["error"], task
    wait_action_end(s, direct["data"]["execution_id"], scratch)

    assert (tmp_path / "victim.txt").read_text() == "keep me", label
    assert list((tmp_path / "outside").iterdir()) == [], label
    assert snapshot(tmp_path, skip=storage) == outside, label
    assert list(Path("/").glob("escaped-*")) == [], label
    links = [p for p in storage.rglob("*") if p.is_symlink()]
    assert links == [], label
    assert s.get("/health")["code"] == 0


# Repository answers ---------------------------------------------------------------

def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def repo():
    stub = ApiStub()
    yield stub
    stub.close()


def serve_items(repo: ApiStub, items: list[tuple[dict, bytes]]) -> None:
    repo.route("GET", "/api/v1/main", lambda req, n: Answer(body=json.dumps(
        {"schemaVersion": "1", "items": [item for item, _ in items]}).encode()))
    for item, data in items:
        version = item.get("pluginversion") or "latest"
        repo.route("GET", f"/api/v1/main/{item['id']}/{version}/download",
                   lambda req, n, data=data: Answer(body=data,
                                                    content_type="application/octet-stream"))


def test_repository_answers_that_escape_or_mismatch_are_refused(server, repo, tmp_path):
    items = []

    def item(name, version, kind, checksum=None):
        # Every item gets bytes of its own, so a checksum prefix names one item.
        item_id = uuid.uuid4().hex[:8]
        if kind == "plugin":
            data = plugin_archive("good", "2.0", PLAYBOOK + f"# {item_id}\n")
        else:
            data = f"name: stack\nversion: '1'\ndescription: {item_id}\nplugins: []\n".encode()
        record = {"id": item_id, "name": name, "kind": kind, "checksum": checksum or sha(data)}
        if version:
            record["pluginversion"] = version
        items.append((record, data))
        return record

    escapes = [
        item("../../../../escaped-name", "1.0", "plugin"),
        item("good", "../../../../escaped-version", "plugin"),
        item("..", "1.0", "plugin"),
        item("a/b", "1.0", "plugin"),
        item("nul\u0000x", "1.0", "plugin"),
        item("/tmp/escaped-absolute", "1.0", "plugin"),
        item("../../../../escaped-scenario", "1", "scenario"),
        item("stack", "1/../../../../escapedsv", "scenario"),
    ]
    mismatched = item("mismatch", "1.0", "plugin", checksum=sha(b"other bytes"))
    upper = item("upper", "1.0", "plugin")
    upper["checksum"] = upper["checksum"].upper()
    fine = item("good", "2.0", "plugin")
    serve_items(repo, items)

    s = server(output_files=True)
    storage = s.home / ".dorvane" / "server"
    (s.etc / "repo.conf").write_text(f"[main]\nname=Main\nbaseurl={repo.url}\nenabled=1\n")
    updated = s.post("/api/v1/template/update")
    assert updated["code"] == 0, updated
    outside = snapshot(tmp_path, skip=storage)
    templates_before = snapshot(storage / "template")

    for record in escapes + [mismatched, upper]:
        # By checksum prefix (the identifier form that reaches any item) and,
        # for scenarios, through task creation, which installs on demand.
        if record["kind"] == "plugin":
            pulled = s.post("/api/v1/template/pull",
                            {"identifier": record["checksum"][:12], "force": True})
            assert pulled["code"] == 1, (record, pulled)
        else:
            name = record["name"]
            version = record.get("pluginversion", "")
            created = s.post("/api/v1/tasks", {"scenario_id": f"{name}-{version}",
                                               "force_update": True})
            assert created["code"] == 1, (record, created)

    pulled = s.post("/api/v1/template/pull", {"identifier": "mismatch-1.0"})
    assert pulled["message"].startswith("failed to pull template: checksum mismatch for mismatch"), \
        pulled
    assert snapshot(tmp_path, skip=storage) == outside
    assert snapshot(storage / "template") == templates_before
    assert list(Path("/").glob("escaped-*")) == []
    assert s.get("/api/v1/templates/installed")["data"] == []

    # A sound item still installs, and only under its own name.
    assert s.post("/api/v1/template/pull", {"identifier": fine["checksum"][:12]})["code"] == 0
    installed = sorted(p.name for p in (storage / "template" / "plugins").iterdir())
    assert installed == ["good-2.0.tar.gz"]
    assert snapshot(tmp_path, skip=storage) == outside
