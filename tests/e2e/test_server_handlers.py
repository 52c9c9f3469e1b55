"""The task, scenario, plugin, template and repository endpoints of the real
server, with a real template repository served on 127.0.0.1.

One server and one repository serve the whole module; every test builds the
state it looks at (its own tasks, scenarios, plugins and repo.conf) so the
order of the tests does not matter."""

import hashlib
import itertools
import json
import http.client
import shutil
import signal
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

from real_server import (RepoServer, Server, free_port, long_lived_server, plugin_archive_with,
                         repo_conf,
                         sha256)

PLAY = ("- hosts: localhost\n  connection: local\n  gather_facts: false\n"
        "  tasks:\n")
HELLO = PLAY + "    - debug: {msg: 'hello {{ who | default(\"nobody\") }}'}\n"

needs_ansible = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                   reason="ansible-playbook missing")

UNKNOWN_TASK = "0123456789abcdef0123456789abcdef"


@pytest.fixture(scope="module")
def repo():
    r = RepoServer()
    web = plugin_archive_with("web", "1.0", {"site.yml": HELLO})
    r.add("main", "plugin", "web", "1.0", web, displayName="Web Server",
          description="serves pages")
    r.add("main", "plugin", "other", "2.0", plugin_archive_with("other", "2.0", {"site.yml": HELLO}),
          displayName="Other Tool", description="helps the WEB team")
    r.add("main", "plugin", "bad", "1.0", plugin_archive_with("bad", "1.0", {"site.yml": HELLO}),
          checksum="0" * 64, displayName="Broken")
    r.add("main", "plugin", "noversion", "", plugin_archive_with("noversion", "1", {"site.yml": HELLO}),
          displayName="Unversioned")
    stack = ("name: stack\nversion: '1.0'\ndisplayName: Stack Deploy\ndescription: the stack\n"
             "plugins:\n  - name: web-1.0\n    action: deploy\n    config:\n      who: stack\n")
    r.add("main", "scenario", "stack", "1.0", stack.encode(), displayName="Stack Deploy",
          description="the whole stack")
    yield r
    r.close()


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory, repo):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("handlers")) as s:
        yield s


@pytest.fixture
def with_repo(srv, repo):
    """repo.conf naming the module's repository, and a fresh metadata cache."""
    (srv.etc / "repo.conf").write_text(repo_conf(("main", repo.url, True)))
    assert srv.post("/api/v1/template/update")["code"] == 0
    return srv


def raw(s: Server, method: str, path: str, body: bytes | None = None) -> dict:
    return s.request(method, path, body)


def install_plugin(s: Server, name: str, version: str, archive: bytes) -> str:
    """Copies an archive into the plugin directory by hand; returns its ID."""
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-{version}.tar.gz").write_bytes(archive)
    return sha256(archive)[:12]


def scenario_doc(name: str, version: str, *steps: tuple[str, str], note: str = "") -> dict:
    return {"name": name, "version": version, "description": note,
            "plugins": [{"name": p, "action": a} for p, a in steps]}


# Request checks and unknown identifiers --------------------------------------

BAD_REQUESTS = [
    # (method, path, body, exact message, or prefix when it ends in "...")
    ("POST", "/api/v1/tasks", b"", "invalid request: EOF"),
    ("POST", "/api/v1/tasks", b'{"scenario_id":""}', "invalid request: ..."),
    ("POST", "/api/v1/tasks", b"not json", "invalid request: ..."),
    ("POST", "/api/v1/tasks", b'{"scenario_id": 5}', "invalid request: ..."),
    ("POST", "/api/v1/tasks", b'["web"]', "invalid request: ..."),
    ("GET", "/api/v1/tasks/a..b", None, "invalid task ID"),
    ("DELETE", "/api/v1/tasks/a..b", None, "invalid task ID"),
    ("POST", "/api/v1/tasks/a%25b/execute", None, "invalid task ID"),
    ("GET", "/api/v1/tasks/a%20b/logs", None, "invalid task ID"),
    ("GET", "/api/v1/tasks/x..y/display", None, "invalid task ID"),
    ("GET", f"/api/v1/tasks/{UNKNOWN_TASK}", None,
     f"task not found: task {UNKNOWN_TASK} not found"),
    ("POST", f"/api/v1/tasks/{UNKNOWN_TASK}/execute", None,
     f"task not found: task {UNKNOWN_TASK} not found"),
    ("DELETE", f"/api/v1/tasks/{UNKNOWN_TASK}", None,
     f"failed to delete task: task {UNKNOWN_TASK} not found"),
    ("GET", f"/api/v1/tasks/{UNKNOWN_TASK}/logs", None,
     f"failed to get task logs: task {UNKNOWN_TASK} not found"),
    ("POST", "/api/v1/tasks", b'{"scenario_id":"ghost"}', "No such template: ghost"),
    ("POST", "/api/v1/tasks", b'{"scenario_id":"ghost-1.0"}', "No such template: ghost-1.0"),
    ("GET", "/api/v1/scenarios/a..b", None, "invalid scenario ID"),
    ("PUT", "/api/v1/scenarios/a..b", b"{}", "invalid scenario ID"),
    ("DELETE", "/api/v1/scenarios/.", None, "invalid scenario ID"),
    ("POST", "/api/v1/scenarios/a..b/validate", None, "invalid scenario ID"),
    ("GET", "/api/v1/scenarios/nosuch", None, "scenario not found: scenario nosuch not found"),
    ("PUT", "/api/v1/scenarios/nosuch", b"{}", "scenario not found: scenario nosuch not found"),
    ("DELETE", "/api/v1/scenarios/nosuch", None,
     "failed to delete scenario: scenario nosuch not found"),
    ("POST", "/api/v1/scenarios/nosuch/validate", None,
     "scenario validation failed: scenario not found: scenario nosuch not found"),
    ("POST", "/api/v1/scenarios", b"", "invalid scenario: EOF"),
    ("POST", "/api/v1/scenarios", b'{"plugins": "x"}', "invalid scenario: ..."),
    ("POST", "/api/v1/scenarios", b'{"name":"x"}',
     "failed to create scenario: scenario validation failed: scenario version is required"),
    ("POST", "/api/v1/scenarios", b'{"name":"x","version":"1"}',
     "failed to create scenario: scenario validation failed: "
     "scenario must contain at least one plugin"),
    ("POST", "/api/v1/scenarios",
     b'{"name":"x","version":"1","plugins":[{"name":"a-1","action":"go"},{"name":"b-1"}]}',
     "failed to create scenario: scenario validation failed: "
     "plugin action is required for plugin b-1"),
    ("GET", "/api/v1/plugins/abc123x", None, 'invalid plugin name "abc123x"'),
    ("GET", "/api/v1/plugins/abc123", None, "plugin not found: plugin with ID abc123 not found"),
    ("GET", "/api/v1/plugins/ghost-1.0", None,
     "plugin not found: plugin ghost pluginVersion 1.0 not found"),
    ("GET", "/api/v1/plugins/ghost-1.0/status", None,
     "plugin not found: plugin ghost pluginVersion 1.0 not found"),
    ("GET", "/api/v1/plugins/abc123/status", None, 'invalid plugin name "abc123"'),
    ("POST", "/api/v1/plugins/web-1.0/execute", b"", "invalid request: EOF"),
    ("POST", "/api/v1/plugins/web-1.0/execute", b'{"action":""}', "invalid request: ..."),
    ("POST", "/api/v1/plugins/web-1.0/execute", b'{"action":"deploy","config":[1]}',
     "invalid request: ..."),
    ("POST", "/api/v1/plugins/abc123x/execute", b'{"action":"deploy"}',
     'invalid plugin name "abc123x"'),
    ("GET", "/api/v1/plugins/abc123x/actions/deploy/execute", None,
     'invalid plugin name "abc123x"'),
    ("GET", "/api/v1/plugins/ffffff/actions/deploy/execute", None,
     "plugin not found: plugin with ID ffffff not found"),
    ("POST", "/api/v1/template/pull", b"", "invalid request: EOF"),
    ("POST", "/api/v1/template/pull", b'{"identifier":""}', "invalid request: ..."),
    ("POST", "/api/v1/template/pull", b'{"identifier":"nohyphen"}', "template not found"),
    ("POST", "/api/v1/repos", b"", "invalid request: EOF"),
    ("POST", "/api/v1/repos", b'{"id":"x"}', "id and baseurl are required"),
    ("POST", "/api/v1/repos", b'{"baseurl":"http://x"}', "id and baseurl are required"),
    ("POST", "/api/v1/repos", b'{"id":"../x","baseurl":"http://x"}', "invalid repo ID"),
    ("POST", "/api/v1/repos", b'{"id":"a b","baseurl":"http://x"}', "invalid repo ID"),
    ("PUT", "/api/v1/repos/a..b", b'{"Enabled":true}', "invalid repo ID"),
    ("DELETE", "/api/v1/repos/..", None, "invalid repo ID"),
]


@pytest.mark.parametrize("method,path,body,message", BAD_REQUESTS,
                         ids=[f"{m} {p} {b!r}"[:70] for m, p, b, _ in BAD_REQUESTS])
def test_refused_requests(srv, method, path, body, message):
    answer = raw(srv, method, path, body)
    assert answer["code"] == 1 and answer["data"] is None, answer
    if message.endswith("..."):
        assert answer["message"].startswith(message[:-3]), answer
        assert len(answer["message"]) > len(message) - 3, answer
    else:
        assert answer["message"] == message


def test_missing_fields_are_named(srv):
    assert "ScenarioID" in srv.post("/api/v1/tasks", {"scenario_id": ""})["message"]
    for path, body, kind, field in [
            ("/api/v1/tasks", {"scenario_id": ""}, "CreateTaskRequest", "ScenarioID"),
            ("/api/v1/plugins/web-1.0/execute", {"action": ""}, "ExecutePluginRequest", "Action"),
            ("/api/v1/template/pull", {}, "TemplatePullRequest", "Identifier")]:
        assert srv.post(path, body)["message"] == (
            f"invalid request: Key: '{kind}.{field}' Error:Field validation for '{field}' "
            "failed on the 'required' tag")
    assert srv.post("/api/v1/template/pull", [1])["message"] == \
        "invalid request: cannot unmarshal []interface {} into TemplatePullRequest"
    assert "Action" in srv.post("/api/v1/plugins/web-1.0/execute", {"config": {}})["message"]


def log_line(s: Server, *words: str) -> str:
    """The first server log line holding every word, waiting for it a while."""
    deadline = time.time() + 20
    while True:
        for line in s.log_text().splitlines():
            if all(w in line for w in words):
                return line
        assert time.time() < deadline, f"no log line with {words}"
        time.sleep(0.1)


def test_failed_installs_are_logged_and_creation_still_tried(srv):
    assert srv.post("/api/v1/tasks", {"scenario_id": "phantom-2.0"})["message"] == \
        "No such template: phantom-2.0"
    line = log_line(srv, "Failed to ensure scenario exists, will try to proceed anyway",
                    "phantom")
    assert "plugin_version=2.0" in line

    answer = srv.post("/api/v1/plugins/nginx-1.2.0/execute", {"action": "install"})
    assert answer["message"] == ("failed to create task: plugin nginx-1.2.0 not found: "
                                 "plugin nginx pluginVersion 1.2.0 not found")
    line = log_line(srv, "Failed to ensure plugin exists, will try to proceed anyway", "nginx")
    assert "plugin_version=1.2.0" in line
    line = log_line(srv, "Failed to create task for plugin execution", "nginx")
    assert "plugin_name=nginx-1.2.0" in line and "action=install" in line


# Scenarios -------------------------------------------------------------------

def test_scenario_lifecycle(srv):
    doc = scenario_doc("life", "1.0", ("web-1.0", "deploy"), note="first <&>")
    created = srv.post("/api/v1/scenarios", doc)
    assert created["code"] == 0, created
    stored = created["data"]
    sid = stored["id"]
    assert len(sid) == 12 and stored["kind"] == "scenario"
    assert stored["description"] == "first <&>"

    listed = srv.get("/api/v1/scenarios")["data"]
    assert listed["total"] == len(listed["scenarios"])
    assert "life" in [s["name"] for s in listed["scenarios"]]

    # by name, by the listed content ID and by a prefix of the stored file's ID
    by_name = srv.get("/api/v1/scenarios/life")["data"]
    assert by_name["name"] == "life" and by_name["plugins"] == doc["plugins"]
    content_id = next(s["id"] for s in listed["scenarios"] if s["name"] == "life")
    assert srv.get(f"/api/v1/scenarios/{content_id}")["data"]["name"] == "life"
    assert srv.get(f"/api/v1/scenarios/{sid}")["data"]["name"] == "life"

    valid = srv.post(f"/api/v1/scenarios/{sid}/validate")
    assert valid["data"] == {"scenario_id": sid, "valid": True}

    updated = srv.put(f"/api/v1/scenarios/{sid}",
                      dict(scenario_doc("life", "1.1", ("web-1.0", "deploy")), id="ignored"))
    assert updated["code"] == 0, updated
    new_id = updated["data"]["id"]
    assert len(new_id) == 12 and new_id != sid and updated["data"]["version"] == "1.1"
    assert srv.get(f"/api/v1/scenarios/{new_id}")["data"]["version"] == "1.1"
    refused = srv.put(f"/api/v1/scenarios/{sid}", {"name": "life"})
    assert refused["message"] == ("failed to update scenario: scenario validation failed: "
                                  "scenario version is required")

    # the update wrote a new file; the first one goes by its own ID
    assert srv.delete(f"/api/v1/scenarios/{sid}") == {"code": 0, "message": "success",
                                                      "data": None}
    assert srv.get(f"/api/v1/scenarios/{sid}")["message"] == \
        f"scenario not found: scenario {sid} not found"
    assert srv.get(f"/api/v1/scenarios/{new_id}")["code"] == 0
    assert srv.delete(f"/api/v1/scenarios/{new_id}")["code"] == 0


def test_scenario_validate_refuses_an_invalid_stored_file(srv):
    folder = srv.storage / "template" / "scenarios"
    (folder / "broken-9.yaml").write_text("name: broken\nversion: '9'\nplugins: []\n")
    answer = srv.post("/api/v1/scenarios/broken-9/validate")
    assert answer == {"code": 1, "data": None, "message":
                      "scenario validation failed: scenario must contain at least one plugin"}


def _colliding(prefix_len: int, make):
    """Two candidates whose SHA-256 share their first prefix_len hex digits."""
    seen = {}
    for n in itertools.count():
        data = make(n)
        key = hashlib.sha256(data).hexdigest()[:prefix_len]
        if key in seen:
            return key, [seen[key], data]
        seen[key] = data


def test_ambiguous_scenario_prefix_names_every_match(srv):
    folder = srv.storage / "template" / "scenarios"
    # every name the server may match an identifier against: stems, content IDs, id fields
    existing = []
    for p in folder.glob("*.yaml"):
        data = p.read_bytes()
        existing += [p.stem, hashlib.sha256(data).hexdigest()[:12]]
        existing += [l[3:].strip().strip("'\"") for l in data.decode().splitlines()
                     if l.startswith("id:")]
    for salt in itertools.count():
        prefix, docs = _colliding(4, lambda n: (
            f"name: amb{n}\nversion: '1'\nplugins:\n  - name: web-1.0\n    action: x\n"
            f"# {salt}\n").encode())
        if not any(name.startswith(prefix) for name in existing):
            break  # four digits shared with nothing else on the server
    names = []
    for i, data in enumerate(docs):
        stem = f"zz-amb-{prefix}-{i}"
        (folder / f"{stem}.yaml").write_bytes(data)
        names.append((stem, data.split(b"\n")[0][6:].decode()))
    expected = (f'ambiguous ID "{prefix}": matches 2 scenarios:\n'
                + "".join(f"  {stem}  {name}  scenario\n" for stem, name in names)
                + "Use more characters to make it unique")
    assert srv.get(f"/api/v1/scenarios/{prefix}")["message"] == expected
    assert srv.delete(f"/api/v1/scenarios/{prefix}")["message"] == expected
    assert all((folder / f"{stem}.yaml").exists() for stem, _ in names)
    # the update handler reports it as a lookup failure
    assert srv.put(f"/api/v1/scenarios/{prefix}", {})["message"] == \
        "scenario not found: " + expected


# Plugins ---------------------------------------------------------------------

def test_plugin_list_get_and_status(srv):
    archive = plugin_archive_with("lister", "3.1", {"site.yml": HELLO},
                                  extra_meta="settings:\n  must: [who]\n")
    pid = install_plugin(srv, "lister", "3.1", archive)
    # the catalogue learns of the archive on the next scan: a lookup by name
    definition = srv.get("/api/v1/plugins/lister-3.1")
    assert definition["code"] == 0, definition
    assert definition["data"]["id"] == pid
    assert definition["data"]["baseinfo"] == {"name": "lister", "pluginVersion": "3.1",
                                              "description": "test plugin lister"}
    assert definition["data"]["settings"] == {"must": ["who"]}
    for ref in (pid, pid[:8]):
        assert srv.get(f"/api/v1/plugins/{ref}")["data"] == definition["data"]
    assert srv.get(f"/api/v1/plugins/{pid.upper()}")["message"] == \
        f"plugin not found: plugin with ID {pid.upper()} not found"

    listed = srv.get("/api/v1/plugins")["data"]
    assert listed["total"] == len(listed["plugins"])
    assert {"id": pid, "baseinfo": definition["data"]["baseinfo"]} in listed["plugins"]

    status = srv.get("/api/v1/plugins/lister-3.1/status")["data"]
    assert list(status) == ["info", "plugin"]
    assert status["info"]["id"] == pid and status["plugin"]["id"] == pid


def test_ambiguous_plugin_prefix(srv):
    prefix, archives = _colliding(
        3, lambda n: plugin_archive_with(f"twin{n}", "1.0", {"site.yml": HELLO}))
    for i, data in enumerate(archives):
        install_plugin(srv, f"twin-amb{i}", "1.0", data)
    answer = srv.get(f"/api/v1/plugins/{prefix}")  # scans the plugin directory first
    listed = {p["id"] for p in srv.get("/api/v1/plugins")["data"]["plugins"]}
    matching = sorted(i for i in listed if i.startswith(prefix))
    assert len(matching) >= 2
    lines = answer["message"].split("\n")
    assert lines[0] == f'ambiguous ID "{prefix}": matches {len(matching)} plugins:'
    assert sorted(l.split("  ")[1] for l in lines[1:-1]) == matching
    assert all(l.endswith("  plugin") for l in lines[1:-1])
    assert lines[-1] == "Use more characters to make it unique"
    # the execute routes pass the same text through, with no repository fallback
    assert srv.post(f"/api/v1/plugins/{prefix}/execute", {"action": "deploy"})["message"] == \
        answer["message"]
    assert srv.get(f"/api/v1/plugins/{prefix}/actions/deploy/execute")["message"] == \
        answer["message"]


def test_precheck_refusal_creates_no_task(srv):
    install_plugin(srv, "strict", "1.0", plugin_archive_with(
        "strict", "1.0", {"site.yml": HELLO}, extra_meta="settings:\n  must: [port]\n"))
    before = srv.get("/api/v1/tasks")["data"]["total"]
    answer = srv.post("/api/v1/plugins/strict-1.0/execute", {"action": "deploy"})
    assert answer["code"] == 1
    assert answer["message"].startswith("failed to create task: plugin strict precheck failed: ")
    assert "port" in answer["message"]
    assert srv.get("/api/v1/tasks")["data"]["total"] == before


# Tasks -----------------------------------------------------------------------

def _pending_plugin_task(s: Server, config: dict | None = None) -> str:
    install_plugin(s, "hello", "1.0", plugin_archive_with("hello", "1.0", {"site.yml": HELLO}))
    created = s.post("/api/v1/plugins/hello-1.0/execute",
                     {"action": "deploy", "config": config or {"who": "world"}})
    assert created["code"] == 0, created
    assert list(created["data"]) == ["status", "task_id"]
    assert created["data"]["status"] == "created"
    return created["data"]["task_id"]


def test_task_list_filters_and_order(srv):
    ids = [_pending_plugin_task(srv) for _ in range(3)]
    everything = srv.get("/api/v1/tasks")["data"]
    assert everything["total"] == len(everything["tasks"])
    listed = [t["id"] for t in everything["tasks"] if t["id"] in ids]
    assert listed == ids[::-1]  # newest first by default

    def ids_of(query):
        answer = srv.get("/api/v1/tasks?" + query)
        assert answer["code"] == 0, answer
        return [t["id"] for t in answer["data"]["tasks"] if t["id"] in ids]

    assert ids_of("order_desc=false&order_by=created_at") == ids
    assert ids_of("order_desc=TRUE&order_by=created_at") == ids
    assert ids_of("order_desc=false") == ids  # order_by defaults to created_at
    assert ids_of("order_by=&order_desc=false") == ids[::-1]  # given empty: newest first
    assert ids_of("limit=1") == [ids[-1]]  # the newest page of one
    assert ids_of("limit=1&offset=1") == [ids[1]]
    assert ids_of("limit=abc&offset=xyz") == ids[::-1]
    assert ids_of(f"id={ids[1][5:20]}") == [ids[1]]
    assert ids_of("status=running&status=pending") == ids[::-1]
    assert ids_of("status=completed") == []
    assert ids_of("scenario_id=") == ids[::-1]
    assert ids_of("scenario_id=web") == []

    task = srv.get(f"/api/v1/tasks/{ids[0]}")["data"]
    assert task["status"] == "pending" and task["scenario_id"] == ""
    execution = task["plugin_executions"][0]
    assert execution["start_time"] == "0001-01-01T00:00:00Z"
    assert "end_time" not in execution and "error" not in execution
    display = srv.get(f"/api/v1/tasks/{ids[0]}/display")["data"]
    assert display == {"name": "hello", "plugin_version": "1.0", "kind": "plugin",
                       "description": "Direct plugin execution: hello-1.0 with action deploy"}


def test_pending_task_delete_rules_and_ambiguous_logs(srv):
    ids = []
    while True:  # two tasks sharing a first digit make a one-digit prefix ambiguous
        ids.append(_pending_plugin_task(srv))
        firsts = [i[0] for i in ids]
        shared = next((c for c in firsts if firsts.count(c) > 1), None)
        if shared:
            break
    matching = sorted(t["id"] for t in srv.get("/api/v1/tasks")["data"]["tasks"]
                      if t["id"].startswith(shared))
    expected = (f'failed to get task logs: ambiguous ID "{shared}": matches {len(matching)} '
                "tasks:\n" + "".join(f"  {i}    task\n" for i in matching)
                + "Use more characters to make it unique")
    assert srv.get(f"/api/v1/tasks/{shared}/logs")["message"] == expected
    unique = ids[-1]
    assert srv.get(f"/api/v1/tasks/{unique}/logs")["data"] == {"logs": [], "total": 0}

    refused = srv.delete(f"/api/v1/tasks/{unique}")
    assert refused["message"] == ("failed to delete task: cannot delete task with status "
                                  "pending, only completed/failed/cancelled tasks can be deleted")
    assert srv.delete(f"/api/v1/tasks/{unique}?force=TRUE")["code"] == 1
    assert srv.delete(f"/api/v1/tasks/{unique}?force=true") == {"code": 0, "message": "success",
                                                                "data": None}
    assert srv.get(f"/api/v1/tasks/{unique}")["code"] == 1
    assert not (srv.storage / "tasks" / unique).exists()


@needs_ansible
def test_plugin_task_runs_and_logs(srv):
    task_id = _pending_plugin_task(srv, {"who": "world"})
    started = srv.post(f"/api/v1/tasks/{task_id}/execute")
    assert started == {"code": 0, "message": "success",
                       "data": {"channel": "async", "status": "execution_started",
                                "task_id": task_id}}
    task = srv.wait_task(task_id)
    logs = srv.get(f"/api/v1/tasks/{task_id}/logs")["data"]
    assert task["status"] == "completed", logs
    assert task["plugin_executions"][0]["status"] == "completed"
    assert "end_time" in task["plugin_executions"][0]
    assert logs["total"] == 1 and logs["logs"][0]["message"] == "ansible-playbook"
    assert "hello world" in logs["logs"][0]["fields"]["output"]
    # a finished task can go; the answer carries no data
    assert srv.delete(f"/api/v1/tasks/{task_id}")["code"] == 0


@needs_ansible
def test_running_task_cannot_be_deleted(srv):
    slow = PLAY + "    - wait_for: {path: '{{ gate }}', timeout: 120}\n"
    install_plugin(srv, "slow", "1.0", plugin_archive_with("slow", "1.0", {"site.yml": slow}))
    gate = srv.cwd / "slow-gate"
    created = srv.post("/api/v1/plugins/slow-1.0/execute",
                       {"action": "deploy", "config": {"gate": str(gate)}})
    task_id = created["data"]["task_id"]
    srv.post(f"/api/v1/tasks/{task_id}/execute")
    try:
        deadline = time.time() + 60
        while srv.get(f"/api/v1/tasks/{task_id}")["data"]["status"] != "running":
            assert time.time() < deadline
            time.sleep(0.2)
        answer = srv.delete(f"/api/v1/tasks/{task_id}")
        assert answer["message"] == ("failed to delete task: cannot delete task with status "
                                     "running, only completed/failed/cancelled tasks can be "
                                     "deleted")
        running = srv.get("/api/v1/tasks?status=running")["data"]["tasks"]
        assert task_id in [t["id"] for t in running]
        # one run of a task at a time
        assert srv.post(f"/api/v1/tasks/{task_id}/execute")["message"] == \
            f"failed to execute task: task {task_id} is already running"
    finally:
        gate.write_text("go")
    assert srv.wait_task(task_id)["status"] == "completed"


@needs_ansible
def test_failing_plugin_fails_the_task_and_delete_all_keeps_pending(srv):
    install_plugin(srv, "boom", "1.0", plugin_archive_with(
        "boom", "1.0", {"site.yml": PLAY + "    - fail: {msg: kaboom}\n"}))
    task_id = srv.post("/api/v1/plugins/boom-1.0/execute", {"action": "deploy"})["data"]["task_id"]
    srv.post(f"/api/v1/tasks/{task_id}/execute")
    task = srv.wait_task(task_id)
    assert task["status"] == "failed"
    assert task["plugin_executions"][0]["error"] == \
        "action deploy failed: ansible execution failed: exit status 2"
    output = srv.get(f"/api/v1/tasks/{task_id}/logs")["data"]["logs"][0]["fields"]
    assert "kaboom" in output["output"] and output["error"].startswith("exit status ")

    pending = _pending_plugin_task(srv)
    tasks = srv.get("/api/v1/tasks")["data"]["tasks"]
    terminal = [t for t in tasks if t["status"] in ("completed", "failed", "cancelled")]
    deleted = srv.delete("/api/v1/tasks")
    assert deleted == {"code": 0, "message": "success",
                       "data": {"deleted_count": len(terminal)}}
    left = {t["id"] for t in srv.get("/api/v1/tasks")["data"]["tasks"]}
    assert pending in left and task_id not in left


# Templates and the repository --------------------------------------------------

def test_template_routes_without_repo_conf(srv):
    (srv.etc / "repo.conf").unlink(missing_ok=True)
    assert srv.post("/api/v1/template/update")["message"] == (
        "repo config not found: /etc/dorvane/server/repo.conf \u2014 please create it or "
        "install the default from release/server/repo.conf")
    listed = srv.get("/api/v1/repos")["message"]
    assert listed.startswith("failed to parse repo config: failed to open repo config: ")
    assert srv.get("/api/v1/templates/search?q=web")["message"].startswith(
        "failed to search templates: failed to parse repo config: ")
    assert srv.post("/api/v1/template/pull", {"identifier": "web-1.0"})["message"].startswith(
        "failed to pull template: ")


def test_template_update_search_and_installed(with_repo, repo):
    s = with_repo
    result = s.post("/api/v1/template/update")["data"]
    assert result["added"] == 0 and result["skipped"] == 0 and result["failed"] == 0
    names = [i["name"] for i in repo.sources["main"]]
    assert result["updated"] == len(names)
    assert result["details"] == [{"name": i["name"], "kind": i["kind"], "action": "updated"}
                                 for i in repo.sources["main"]]
    assert result["sources"] == [{"id": "main", "name": "main", "url": repo.url, "ok": True}]
    assert "warnings" not in result
    cache = json.loads((s.storage / "repo-cache" / "main.json").read_text())
    assert cache["repoName"] == "main" and cache["items"] == repo.sources["main"]

    every = s.get("/api/v1/templates/search")["data"]
    assert [i["name"] for i in every] == names
    assert all(i["repo"] == "main" for i in every)
    found = s.get("/api/v1/templates/search?q=WEB")["data"]
    assert [i["name"] for i in found] == ["web", "other"]  # display name before description
    assert s.get("/api/v1/templates/search?q=stack%20deploy")["data"][0]["name"] == "stack"
    assert s.get("/api/v1/templates/search?q=nomatch")["data"] == []
    assert s.get("/api/v1/templates/search?q=noversion")["data"] == []  # names are not searched


def test_template_update_reports_a_failing_source(with_repo, repo):
    s = with_repo
    repo.failing.add("down")
    (s.etc / "repo.conf").write_text(repo_conf(("down", repo.url, True), ("main", repo.url, True),
                                               ("off", "http://127.0.0.1:9", False)))
    result = s.post("/api/v1/template/update")["data"]
    assert [(x["id"], x["ok"]) for x in result["sources"]] == [("down", False), ("main", True)]
    assert result["sources"][0]["error"].startswith(f"unexpected status code 404 from {repo.url}")
    assert result["warnings"] == [f"[down] {repo.url}: {result['sources'][0]['error']}"]
    assert not (s.storage / "repo-cache" / "down.json").exists()


def test_template_pull(with_repo, repo):
    s = with_repo
    web = next(i for i in repo.sources["main"] if i["name"] == "web")
    pulled = s.post("/api/v1/template/pull", {"identifier": "web-1.0"})
    assert pulled == {"code": 0, "message": "success", "data": {"sha256": web["checksum"]}}
    archive = s.storage / "template" / "plugins" / "web-1.0.tar.gz"
    assert sha256(archive.read_bytes()) == web["checksum"]
    assert oct(archive.stat().st_mode & 0o777) == "0o444"

    installed = s.get("/api/v1/templates/installed")["data"]
    entry = next(i for i in installed if i["name"] == "web")
    assert entry["id"] == entry["checksum"] == web["checksum"]
    assert entry["kind"] == "plugin" and entry["repo"] == "main" and entry["updatedAt"]

    # by checksum prefix: lower case only, exactly as published
    other = next(i for i in repo.sources["main"] if i["name"] == "other")
    assert s.post("/api/v1/template/pull", {"identifier": other["checksum"][:8]})["data"] == \
        {"sha256": other["checksum"]}
    upper = other["checksum"][:8].upper()
    if upper != other["checksum"][:8]:
        assert s.post("/api/v1/template/pull", {"identifier": upper})["message"] == \
            f"template not found: {upper}"

    # an item without a version is fetched as latest
    assert s.post("/api/v1/template/pull", {"identifier": "noversion-latest"})["message"] == \
        "template not found"  # "latest" is no version, so this is no name-version reference
    nov = next(i for i in repo.sources["main"] if i["name"] == "noversion")
    assert s.post("/api/v1/template/pull", {"identifier": nov["checksum"][:12]})["code"] == 0
    assert repo.downloads[-1].endswith("/noversion-id/latest/download")
    assert (s.storage / "template" / "plugins" / "noversion-latest.tar.gz").exists()

    missing = s.post("/api/v1/template/pull", {"identifier": "ghost-1.0"})
    assert missing["message"] == (
        "failed to pull template: plugin 'ghost' pluginVersion '1.0' not found in any enabled "
        "remote repository cache. Try running 'template update' first.")


def test_template_pull_refuses_a_wrong_checksum(with_repo, repo):
    s = with_repo
    bad = next(i for i in repo.sources["main"] if i["name"] == "bad")
    data = repo.payloads[("main", bad["id"], "1.0")]
    answer = s.post("/api/v1/template/pull", {"identifier": "bad-1.0"})
    assert answer["message"] == (f"failed to pull template: checksum mismatch for bad: "
                                 f"expected {'0' * 64}, got {sha256(data)}")
    assert not (s.storage / "template" / "plugins" / "bad-1.0.tar.gz").exists()


def test_template_routes_with_every_source_disabled(srv, repo):
    (srv.etc / "repo.conf").write_text(repo_conf(("main", repo.url, False)))
    assert srv.post("/api/v1/template/update")["message"] == \
        "no enabled repo source found, please configure repo.conf"
    assert srv.get("/api/v1/templates/search?q=web") == {"code": 0, "message": "success",
                                                         "data": []}


@needs_ansible
def test_scenario_task_installs_the_scenario_and_runs(with_repo):
    s = with_repo
    assert s.post("/api/v1/template/pull", {"identifier": "web-1.0"})["code"] == 0
    created = s.post("/api/v1/tasks", {"scenario_id": "stack-1.0",
                                       "parameters": {"who": "ignored"}})
    assert created["code"] == 0, created
    task = created["data"]
    assert task["status"] == "pending" and task["scenario_id"] == "stack-1.0"
    assert task["parameters"] == {"who": "ignored"}
    assert (s.storage / "template" / "scenarios" / "stack-1.0.yaml").exists()
    display = s.get(f"/api/v1/tasks/{task['id']}/display")["data"]
    assert display == {"name": "stack", "displayName": "Stack Deploy", "plugin_version": "1.0",
                       "kind": "scenario", "description": "the stack"}
    s.post(f"/api/v1/tasks/{task['id']}/execute")
    done = s.wait_task(task["id"])
    logs = s.get(f"/api/v1/tasks/{task['id']}/logs")["data"]["logs"]
    assert done["status"] == "completed", logs
    assert "hello stack" in logs[0]["fields"]["output"]  # the step's config wins


def test_plugin_task_fetches_a_missing_plugin_by_checksum_prefix(with_repo, repo):
    s = with_repo
    other = next(i for i in repo.sources["main"] if i["name"] == "other")
    archive = s.storage / "template" / "plugins" / "other-2.0.tar.gz"
    if archive.exists():
        archive.chmod(0o644)
        archive.unlink()
    created = s.post(f"/api/v1/plugins/{other['checksum'][:10]}/execute", {"action": "deploy"})
    assert created["code"] == 0, created
    assert archive.exists()
    task = s.get(f"/api/v1/tasks/{created['data']['task_id']}")["data"]
    assert task["plugin_executions"][0]["name"] == "other"
    assert task["plugin_executions"][0]["plugin_version"] == "2.0"


@needs_ansible
def test_single_action_passes_the_query_as_text(with_repo, tmp_path):
    s = with_repo
    out = tmp_path / "action.json"
    play = PLAY + f"    - copy: {{dest: '{out}', content: '{{{{ {{\"port\": port, \"force\": force_update}} | to_json }}}}'}}\n"
    pid = install_plugin(s, "act", "1.0", plugin_archive_with("act", "1.0", {"site.yml": play}))
    answer = s.get("/api/v1/plugins/act-1.0/actions/deploy/execute?port=8080&port=9&force_update=true")
    assert answer["code"] == 0, answer
    assert list(answer["data"]) == ["execution_id", "status"]
    assert answer["data"]["status"] == "started"
    deadline = time.time() + 120
    while not out.exists() and time.time() < deadline:
        time.sleep(0.3)
    assert json.loads(out.read_text()) == {"port": "8080", "force": "true"}
    assert s.get(f"/api/v1/plugins/{pid}/actions/deploy/execute")["code"] == 0


# Repository list ---------------------------------------------------------------

def test_repo_handlers(srv):
    conf = srv.etc / "repo.conf"
    conf.unlink(missing_ok=True)
    added = srv.post("/api/v1/repos", {"id": "main", "baseurl": "http://a.example/"})
    assert added == {"code": 0, "message": "success",
                     "data": {"ID": "main", "Name": "", "BaseURL": "http://a.example/",
                              "Enabled": False}}
    # stored as received; reading drops the trailing slash
    assert conf.read_text() == "[main]\nname=\nbaseurl=http://a.example/\nenabled=0\n"
    assert oct(conf.stat().st_mode & 0o777) == "0o644"
    again = srv.post("/api/v1/repos", {"ID": "main", "BaseURL": "http://b.example"})
    assert again["message"] == "repo with this id already exists"

    assert srv.post("/api/v1/repos", {"ID": "extra", "Name": "Extra", "BaseURL": "http://x",
                                      "Enabled": True})["code"] == 0
    listed = srv.get("/api/v1/repos")["data"]
    assert listed == [
        {"ID": "main", "Name": "", "BaseURL": "http://a.example", "Enabled": False},
        {"ID": "extra", "Name": "Extra", "BaseURL": "http://x", "Enabled": True}]

    enabled = srv.put("/api/v1/repos/main", {"Enabled": True})
    assert enabled["data"] == {"ID": "main", "Name": "", "BaseURL": "http://a.example",
                               "Enabled": True}
    renamed = srv.put("/api/v1/repos/main", {"id": "other", "name": "Main", "enabled": True})
    assert renamed["data"] == {"ID": "main", "Name": "Main", "BaseURL": "http://a.example",
                               "Enabled": True}
    disabled = srv.put("/api/v1/repos/main", {})  # no Enabled reads as false
    assert disabled["data"]["Enabled"] is False
    assert srv.put("/api/v1/repos/none", {"Enabled": True})["message"] == "repo not found"
    assert srv.put("/api/v1/repos/main", None)["message"] == "invalid request: EOF"

    before = conf.read_bytes()
    assert srv.delete("/api/v1/repos/none")["message"] == "repo not found"
    assert conf.read_bytes() == before
    assert srv.delete("/api/v1/repos/main") == {"code": 0, "message": "success", "data": None}
    assert [r["ID"] for r in srv.get("/api/v1/repos")["data"]] == ["extra"]

    # a hand-edited file keeps being read: comments, spacing, duplicates
    conf.write_text("; comment\n# another\nname=orphan\n[ one ]\n name = One = 1 \n"
                    "baseurl = http://one/ \nenabled = yes\n[one]\nenabled=1\n")
    assert srv.get("/api/v1/repos")["data"] == [
        {"ID": "one", "Name": "One = 1", "BaseURL": "http://one", "Enabled": False},
        {"ID": "one", "Name": "", "BaseURL": "", "Enabled": True}]
    assert srv.delete("/api/v1/repos/one")["code"] == 0
    assert conf.read_text() == ""
    assert srv.get("/api/v1/repos")["data"] == []


def test_concurrent_repo_changes_all_land(srv):
    (srv.etc / "repo.conf").write_text("")
    ids = [f"r{n:02d}" for n in range(24)]
    answers = {}

    def add(rid):
        answers[rid] = srv.post("/api/v1/repos", {"ID": rid, "BaseURL": f"http://{rid}",
                                                  "Enabled": True})

    threads = [threading.Thread(target=add, args=(rid,)) for rid in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(a["code"] == 0 for a in answers.values()), answers
    assert sorted(r["ID"] for r in srv.get("/api/v1/repos")["data"]) == ids

    def toggle(rid):
        answers[rid] = srv.put(f"/api/v1/repos/{rid}", {"Enabled": False})

    threads = [threading.Thread(target=toggle, args=(rid,)) for rid in ids[::2]]
    threads += [threading.Thread(target=lambda r=rid: answers.__setitem__(
        r, srv.delete(f"/api/v1/repos/{r}"))) for rid in ids[1::2]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(a["code"] == 0 for a in answers.values()), answers
    assert sorted(srv.get("/api/v1/repos")["data"], key=lambda r: r["ID"]) == [
        {"ID": rid, "Name": "", "BaseURL": f"http://{rid}", "Enabled": False}
        for rid in ids[::2]]


# The frame around the handlers --------------------------------------------------

def test_envelope_bytes_redirects_and_unmatched_routes(srv):
    doc = scenario_doc("frame", "1.0", ("web-1.0", "deploy"), note="a<b>&c")
    req = urllib.request.Request(srv.url("/api/v1/scenarios"), method="POST",
                                 data=json.dumps(doc).encode())
    with urllib.request.urlopen(req, timeout=30) as answer:
        assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
        body = answer.read()
    assert body.startswith(b'{"code":0,"message":"success","data":{"id":"')
    assert b'"description":"a\\u003cb\\u003e\\u0026c"' in body
    assert b"\n" not in body

    # a trailing slash is redirected to the route without it
    listed = srv.get("/api/v1/scenarios/")
    assert listed["code"] == 0 and "scenarios" in listed["data"]

    # a definition holding a number JSON cannot write: an empty answer, and on
    install_plugin(srv, "inf", "1.0", plugin_archive_with(
        "inf", "1.0", {"site.yml": HELLO},
        extra_meta="settings:\n  could:\n    - {key: x, type: int, default: .inf}\n"))
    with urllib.request.urlopen(srv.url("/api/v1/plugins/inf-1.0"), timeout=30) as answer:
        assert (answer.status, answer.read()) == (200, b"")
    assert srv.get("/health")["code"] == 0

    for method, path in (("GET", "/api/v1/nothing"), ("PATCH", "/api/v1/tasks"),
                         ("GET", "/api/v1/tasks/x/y/z")):
        with pytest.raises(urllib.error.HTTPError) as missing:
            srv.request(method, path)
        assert missing.value.code == 404


# Graceful shutdown ---------------------------------------------------------------

@pytest.mark.parametrize("signals", [(signal.SIGTERM,), (signal.SIGINT, signal.SIGINT)],
                         ids=["term", "int-twice"])
def test_shutdown_lets_the_request_in_flight_finish(server, signals):
    repo = RepoServer()
    try:
        item = repo.add("main", "plugin", "slowp", "1.0",
                        plugin_archive_with("slowp", "1.0", {"site.yml": HELLO}))
        s = server()
        (s.etc / "repo.conf").write_text(repo_conf(("main", repo.url, True)))
        assert s.post("/api/v1/template/update")["code"] == 0

        # idle connections: one that never sent a request, one kept alive after one
        silent = socket.create_connection(("127.0.0.1", s.port), timeout=30)
        kept = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        kept.request("GET", "/health")
        assert kept.getresponse().read()

        repo.gate.clear()
        result = {}
        pull = threading.Thread(target=lambda: result.update(
            s.post("/api/v1/template/pull", {"identifier": "slowp-1.0"})))
        pull.start()
        assert repo.download_seen.wait(30)
        assert s.get("/health")["code"] == 0  # a blocked handler holds up no one else
        for sig in signals:
            s.proc.send_signal(sig)
            time.sleep(0.2)

        refused = False
        deadline = time.time() + 7  # the repository client gives up after 10 seconds
        while time.time() < deadline and not refused:
            try:
                socket.create_connection(("127.0.0.1", s.port), timeout=5).close()
                time.sleep(0.1)
            except ConnectionRefusedError:
                refused = True
        repo.gate.set()
        pull.join(30)
        assert refused, "the listener kept accepting during shutdown"
        assert result == {"code": 0, "message": "success", "data": {"sha256": item["checksum"]}}

        out, err = s.wait()
        silent.close()
        kept.close()
        assert s.proc.returncode == 0, err
        assert out.splitlines() == [f"Server started on http://127.0.0.1:{s.port}", "",
                                    "Shutting down server...", "Server stopped"]
    finally:
        repo.close()


def test_transport_limits_leave_the_server_serving(srv):
    def exchange(data: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as c:
            c.sendall(data)
            answer = b""
            while chunk := c.recv(65536):
                answer += chunk
            return answer

    big = exchange(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n")
    assert big.startswith(b"HTTP/1.1 431 ")
    fits = exchange(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (900 << 10)
                    + b"\r\nConnection: close\r\n\r\n")
    assert fits.startswith(b"HTTP/1.1 200 ")
    assert exchange(b"NONSENSE\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    chunked = exchange(b"POST /api/v1/tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                       b"Connection: close\r\n\r\n14\r\n{\"scenario_id\":\"zz\"}\r\n0\r\n\r\n")
    assert chunked.endswith(b'{"code":1,"message":"No such template: zz","data":null}')

    # several requests over one kept-alive connection
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        for path in ("/health", "/api/v1/tasks", "/live"):
            conn.request("GET", path)
            answer = conn.getresponse()
            assert answer.status == 200 and json.loads(answer.read())["code"] == 0
    finally:
        conn.close()
    assert srv.get("/api/v1/tasks/%E4%B8%AD%E6%96%871")["message"] == \
        "task not found: task \u4e2d\u65871 not found"


# A restart ----------------------------------------------------------------------

@needs_ansible
def test_restart_keeps_tasks_scenarios_and_repos_and_fails_interrupted_tasks(dorvane_bin, tmp_path):
    folder = tmp_path / "restart"
    first = Server(dorvane_bin, folder, output_files=True)
    gate = folder / "gate"
    try:
        first.wait_ready()
        install_plugin(first, "slow", "1.0", plugin_archive_with("slow", "1.0", {"site.yml": (
            PLAY + "    - wait_for: {path: '{{ gate }}', timeout: 120}\n")}))
        pending = first.post("/api/v1/plugins/slow-1.0/execute",
                             {"action": "deploy", "config": {"gate": str(gate)}})["data"]["task_id"]
        running = first.post("/api/v1/plugins/slow-1.0/execute",
                             {"action": "deploy", "config": {"gate": str(gate)}})["data"]["task_id"]
        scenario = first.post("/api/v1/scenarios", scenario_doc("kept", "1", ("slow-1.0", "deploy")))
        assert first.post("/api/v1/repos", {"ID": "kept", "BaseURL": "http://k"})["code"] == 0
        first.post(f"/api/v1/tasks/{running}/execute")
        deadline = time.time() + 60
        while first.get(f"/api/v1/tasks/{running}")["data"]["status"] != "running":
            assert time.time() < deadline
            time.sleep(0.2)
        first.proc.kill()  # no chance to tidy up
        first.proc.wait()

        second = Server(dorvane_bin, folder, output_files=True)
        try:
            second.wait_ready()
            tasks = {t["id"]: t for t in second.get("/api/v1/tasks")["data"]["tasks"]}
            assert set(tasks) == {pending, running}
            assert tasks[pending]["status"] == "pending"
            # nothing will ever finish the task the killed server was running
            assert tasks[running]["status"] == "failed"
            assert second.delete(f"/api/v1/tasks/{running}")["code"] == 0
            assert second.get("/api/v1/scenarios/kept")["data"]["name"] == "kept"
            assert scenario["code"] == 0
            assert [r["ID"] for r in second.get("/api/v1/repos")["data"]] == ["kept"]
            assert second.get("/api/v1/plugins/slow-1.0")["code"] == 0
        finally:
            second.stop()
    finally:
        gate.write_text("go")
        if first.proc.poll() is None:
            first.proc.kill()
            first.proc.wait()


def test_republished_plugin_is_fetched_again(srv, repo):
    v1, v2, v3 = (plugin_archive_with("mover", "1.0", {"site.yml": HELLO + f"# {n}\n"})
                  for n in range(3))
    item = repo.add("alt", "plugin", "mover", "1.0", v1)
    (srv.etc / "repo.conf").write_text(repo_conf(("alt", repo.url, True)))
    archive = srv.storage / "template" / "plugins" / "mover-1.0.tar.gz"

    def pull():
        return srv.post("/api/v1/template/pull", {"identifier": "mover-1.0"})

    def publish(data: bytes, checksum: str):
        item["checksum"] = checksum
        repo.payloads[("alt", item["id"], "1.0")] = data

    def installed_checksum():
        return next(i["checksum"] for i in srv.get("/api/v1/templates/installed")["data"]
                    if i["name"] == "mover")

    assert srv.post("/api/v1/template/update")["code"] == 0
    assert pull()["data"] == {"sha256": sha256(v1)}
    assert srv.get("/api/v1/plugins/mover-1.0")["data"]["id"] == sha256(v1)[:12]

    publish(v2, sha256(v2))
    downloads = len(repo.downloads)
    assert pull()["data"] == {"sha256": sha256(v1)}  # the cache still lists v1
    assert len(repo.downloads) == downloads

    assert srv.post("/api/v1/template/update")["code"] == 0
    assert pull()["data"] == {"sha256": sha256(v2)}
    assert archive.read_bytes() == v2 and installed_checksum() == sha256(v2)
    assert srv.get("/api/v1/plugins/mover-1.0")["data"]["id"] == sha256(v2)[:12]
    line = log_line(srv, "Plugin archive exists locally but checksum validation failed or "
                         "cache missing, will re-download", "mover")
    assert f"checksum mismatch: local={sha256(v1)}, remote={sha256(v2)}" in line

    publish(v3, "f" * 64)  # bytes that do not match what is published
    assert srv.post("/api/v1/template/update")["code"] == 0
    assert pull()["message"] == (f"failed to pull template: checksum mismatch for mover: "
                                 f"expected {'f' * 64}, got {sha256(v3)}")
    assert archive.read_bytes() == v2 and installed_checksum() == sha256(v2)


def test_concurrent_pulls_of_one_template_all_succeed(srv, repo):
    big = plugin_archive_with("crowd", "1.0", {"site.yml": HELLO, "pad.txt": "x" * 300_000})
    item = repo.add("crowd", "plugin", "crowd", "1.0", big)
    (srv.etc / "repo.conf").write_text(repo_conf(("crowd", repo.url, True)))
    assert srv.post("/api/v1/template/update")["code"] == 0
    answers = []

    def pull():
        for _ in range(4):
            answers.append(srv.post("/api/v1/template/pull",
                                    {"identifier": "crowd-1.0", "force": True}))

    threads = [threading.Thread(target=pull) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert [a for a in answers if a["code"] != 0] == []
    assert len(answers) == 24
    plugins = srv.storage / "template" / "plugins"
    assert sha256((plugins / "crowd-1.0.tar.gz").read_bytes()) == item["checksum"]
    assert not [p.name for p in plugins.iterdir() if ".tmp" in p.name]
    assert srv.get("/api/v1/plugins/crowd-1.0")["data"]["id"] == item["checksum"][:12]


@needs_ansible
def test_settings_reach_the_playbook(srv, tmp_path):
    out = tmp_path / "vars.json"
    play = PLAY + (f"    - copy:\n        dest: '{out}'\n        content: '{{{{ {{\"tags\": tags, "
                   "\"target\": target, \"greeting\": greeting, \"who\": who, "
                   "\"root\": PersistRootDir} | to_json }}'\n")
    settings = ("settings:\n  must: [who]\n  could:\n"
                "    - {key: tags, type: 'string[]', default: 'd'}\n"
                "    - {key: greeting, type: string, default: hi}\n"
                "  map: {who: target}\n")
    install_plugin(srv, "knobs", "1.0", plugin_archive_with("knobs", "1.0", {"site.yml": play},
                                                            extra_meta=settings))
    created = srv.post("/api/v1/plugins/knobs-1.0/execute",
                       {"action": "deploy", "config": {"who": "world", "tags": " x, y ,x"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    srv.post(f"/api/v1/tasks/{task_id}/execute")
    task = srv.wait_task(task_id)
    assert task["status"] == "completed", srv.get(f"/api/v1/tasks/{task_id}/logs")
    assert json.loads(out.read_text()) == {"tags": ["x", "y"], "target": "world",
                                           "greeting": "hi", "who": "world",
                                           "root": "$HOME/.dorvane"}

    refused = srv.post("/api/v1/plugins/knobs-1.0/execute",
                       {"action": "deploy", "config": {"who": "w", "tags": 5}})
    assert refused["message"] == ("failed to create task: plugin knobs config injection failed: "
                                  "Invalid value for field \"tags\": expected string or "
                                  "[]string, got float64")


# Start-up settings ----------------------------------------------------------------

@pytest.mark.parametrize("layers", ["missing-file", "file", "file-and-flag"])
def test_flags_lie_over_the_server_config_file(server, tmp_path, layers):
    extra, flag = free_port(), free_port()
    override = tmp_path / "override.yaml"
    override.write_text(f"server:\n  port: {extra}\n  mode: debug\n")
    args = {"missing-file": ("--port", "0", "--server-config", str(tmp_path / "none.yaml")),
            "file": ("--server-config", str(override)),
            "file-and-flag": ("--server-config", str(override), "--port", str(flag))}[layers]
    s = server(*args, ready=False)
    s.port = {"missing-file": s.port, "file": extra, "file-and-flag": flag}[layers]
    s.wait_ready()
    assert s.get("/api/v1/tasks")["code"] == 0
    out, _ = s.stop()
    assert out.splitlines()[0] == f"Server started on http://127.0.0.1:{s.port}"
    # debug mode lists the routes in the log; release mode (the default) does not
    assert ("/api/v1/tasks/:id/execute" in s.log_text()) == (layers != "missing-file")
