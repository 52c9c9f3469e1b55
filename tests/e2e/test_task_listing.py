"""The task listing at scale: answers served from the listing cache are the
bytes a freshly built listing has, entity tags and 304, every change to the
table (creation, each status change of a run, deletion, bulk deletion) seen
by the next listing, paging and display records, and `show --all` in one
request with its fallback to one request per task on an older server."""

import json
import shutil
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from api_stub import envelope, task
from real_server import plugin_archive_with

# Twelve stored tasks of every kind the listing filters on. Two share a
# creation time (the order among them is by ID); one has no display record.
STORED = [
    # (id, status, scenario_id, created second, display name or None)
    ("a1" + "0" * 30, "completed", "", 1, "Alpha"),
    ("a2" + "0" * 30, "failed", "", 2, "Beta"),
    ("b1" + "0" * 30, "completed", "web", 3, "Web"),
    ("b2" + "0" * 30, "pending", "web", 3, "Web"),
    ("c1" + "0" * 30, "cancelled", "db", 4, None),
    ("c2" + "0" * 30, "completed", "", 5, "大模型 <&> \"quoted\""),
    ("d1" + "0" * 30, "pending", "", 6, "Delta"),
    ("d2" + "0" * 30, "failed", "web", 7, "Web"),
    ("e1" + "0" * 30, "completed", "", 8, "Echo"),
    ("e2" + "0" * 30, "completed", "db", 9, "Db"),
    ("f1" + "0" * 30, "cancelled", "", 10, "Foxtrot"),
    ("f2" + "0" * 30, "completed", "", 11, "Golf"),
]


def store_tasks(storage: Path) -> None:
    """The tasks written as the file storage writes them, before start."""
    for task_id, status, scenario, second, name in STORED:
        created = f"2026-01-02T03:04:{second:02d}.5Z"
        execution = {"name": "noop", "plugin_version": "1.0", "action": "deploy",
                     "executor_type": "ansible", "status": status, "config": {"n": second}}
        record = {"id": task_id, "status": status, "created_at": created,
                  "scenario_id": scenario, "parameters": {"n": second, "html": "<b>&</b>"},
                  "plugin_executions": [execution]}
        folder = storage / "tasks" / task_id
        folder.mkdir(parents=True)
        (folder / "task.json").write_text(json.dumps(record, indent=2))
        if name is not None:
            display = {"name": "noop", "displayName": name, "plugin_version": "1.0",
                       "kind": "plugin"}
            (folder / "display.json").write_text(json.dumps(display, indent=2))


def fetch(s, path: str, headers: dict | None = None) -> tuple[int, dict, bytes]:
    req = urllib.request.Request(s.url(path), headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def tasks_of(body: bytes) -> list[dict]:
    return json.loads(body)["data"]["tasks"]


@pytest.fixture(scope="module")
def servers(dorvane_bin, tmp_path_factory):
    """Two servers over the same stored tasks: the listing cache on, and off
    through its diagnostic switch."""
    from real_server import long_lived_server
    import contextlib

    with contextlib.ExitStack() as stack:
        started = []
        for name, env in (("cached", {}), ("uncached", {"DORVANE_LISTING_CACHE": "off"})):
            tmp = tmp_path_factory.mktemp(name)
            store_tasks(tmp / "home" / ".dorvane" / "server")
            started.append(stack.enter_context(
                long_lived_server(dorvane_bin, tmp, env=env, address_space=2 << 30)))
        yield started


# Every form of the listing a client may ask for. The first group is what
# clients asked before paging and display records existed; the cache-off
# server answers those with the encoder the listing always had.
QUERIES = [
    "",
    "?status=completed",
    "?status=failed&status=pending",
    "?status=nonesuch",
    "?scenario_id=web",
    "?scenario_id=web&status=pending",
    "?id=e",
    "?id=00000000",
    "?order_desc=false",
    "?order_desc=true&order_by=created_at",
    "?order_by=",
    "?limit=abc",
    "?limit=0&offset=0",
    "?status=completed&order_desc=false",
    # Paging and display records.
    "?limit=3",
    "?limit=3&offset=2",
    "?offset=10",
    "?offset=99",
    "?limit=-1",
    "?include=display",
    "?include=display&status=completed&order_desc=false",
    "?include=other,display&limit=2&offset=1",
    "?include=other",
]


@pytest.mark.parametrize("query", QUERIES)
def test_cached_listing_has_the_bytes_of_a_fresh_one(servers, query):
    cached, uncached = servers
    expected = fetch(uncached, "/api/v1/tasks" + query)
    first = fetch(cached, "/api/v1/tasks" + query)
    again = fetch(cached, "/api/v1/tasks" + query)  # from the cache
    assert expected[0] == first[0] == again[0] == 200
    assert first[2] == again[2] == expected[2]
    assert first[1]["Content-Type"] == expected[1]["Content-Type"]


def test_paging_and_display_records(servers):
    s = servers[0]
    everything = json.loads(fetch(s, "/api/v1/tasks")[2])["data"]
    assert everything["total"] == len(STORED) == len(everything["tasks"])
    ids = [t["id"] for t in everything["tasks"]]
    # Newest first; equal creation times in ascending ID order.
    assert ids[:3] == ["f2" + "0" * 30, "f1" + "0" * 30, "e2" + "0" * 30]
    assert ids.index("b1" + "0" * 30) == ids.index("b2" + "0" * 30) - 1

    page = json.loads(fetch(s, "/api/v1/tasks?limit=4&offset=3")[2])["data"]
    assert page["total"] == len(STORED)
    assert page["tasks"] == everything["tasks"][3:7]

    with_display = tasks_of(fetch(s, "/api/v1/tasks?include=display")[2])
    displays = {t["id"]: t.pop("display") for t in with_display}
    assert with_display == everything["tasks"]
    for task_id, shown in displays.items():
        assert shown == s.get(f"/api/v1/tasks/{task_id}/display")["data"]
    assert displays["c1" + "0" * 30] is None


def test_real_client_shows_all_and_the_newest(servers, client):
    s = servers[0]
    everything = client.run(s.base_url, "show", "--all")
    assert everything.returncode == 0, everything.stderr
    rows = everything.stdout.splitlines()[1:]
    assert [r.split()[0] for r in rows] == [t[0] for t in
                                             sorted(STORED, key=lambda t: (-t[3], t[0]))]
    assert "大模型 <&> \"quoted\"" in everything.stdout
    # The task without a display record is named after its first step.
    assert next(r for r in rows if r.startswith("c1")).split()[2] == "noop"

    newest = client.run(s.base_url, "show", "--all", "--limit", "2")
    assert [r.split() for r in newest.stdout.splitlines()[1:]] == [r.split() for r in rows[:2]]


@pytest.mark.parametrize("header, matches", [
    ("{tag}", True),
    ("W/{tag}", True),
    ('"other", {tag}', True),
    ("*", True),
    ('"other"', False),
    ("{tag}x", False),
    ("", False),
])
def test_if_none_match_gives_304_without_body(servers, header, matches):
    s = servers[0]
    for path in ("/api/v1/tasks?status=completed", f"/api/v1/tasks/{STORED[0][0]}"):
        status, headers, body = fetch(s, path)
        assert status == 200
        tag = headers["ETag"]
        assert tag.startswith('"') and tag.endswith('"')
        asked = header.format(tag=tag)
        status, headers, body = fetch(s, path, {"If-None-Match": asked} if asked else {})
        if matches:
            assert (status, body, headers["ETag"]) == (304, b"", tag)
            assert "Content-Length" not in headers
        else:
            assert status == 200 and json.loads(body)["code"] == 0


def test_tags_differ_after_a_restart(dorvane_bin, tmp_path):
    """Versions count from the start again in a new process: its tags must
    not match the old ones."""
    from real_server import Server

    s = Server(dorvane_bin, tmp_path, address_space=2 << 30)
    try:
        s.wait_ready()
        before = fetch(s, "/api/v1/tasks")[1]["ETag"]
        s.stop()
        s.restart()
        status, _, _ = fetch(s, "/api/v1/tasks", {"If-None-Match": before})
        assert status == 200
    finally:
        s.stop()


# Changes to the table ------------------------------------------------------

PLAYBOOK = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
            "    - name: wait\n      shell: sleep 1.5\n")


@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_every_change_reaches_the_next_listing(server):
    s = server(address_space=2 << 30, output_files=True)
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "slow-1.0.tar.gz").write_bytes(
        plugin_archive_with("slow", "1.0", {"site.yml": PLAYBOOK}))

    def listing() -> tuple[str, dict]:
        status, headers, body = fetch(s, "/api/v1/tasks?include=display")
        assert status == 200
        return headers["ETag"], {t.pop("id"): t for t in tasks_of(body)}

    def create() -> str:
        created = s.post("/api/v1/plugins/slow-1.0/execute",
                         {"action": "deploy", "config": {"targets": "localhost"}})
        assert created["code"] == 0, created
        return created["data"]["task_id"]

    tag, tasks = listing()
    assert tasks == {}
    first = create()
    tag2, tasks = listing()
    assert tag2 != tag and tasks[first]["status"] == "pending"
    assert tasks[first]["display"]["name"] == "slow"

    # Each state of the run, as the task route shows it, is what the listing
    # read right after shows, the steps included.
    seen = set()
    assert s.post(f"/api/v1/tasks/{first}/execute")["code"] == 0
    deadline = time.time() + 60
    while time.time() < deadline and "completed" not in seen:
        before = s.get(f"/api/v1/tasks/{first}")["data"]
        _, tasks = listing()
        after = s.get(f"/api/v1/tasks/{first}")["data"]
        if before == after:
            entry = dict(tasks[first], id=first)
            entry.pop("display")
            assert entry == before
            seen.add(before["status"])
        time.sleep(0.05)
    assert {"running", "completed"} <= seen

    second = create()
    tag, tasks = listing()
    assert set(tasks) == {first, second}
    assert s.delete(f"/api/v1/tasks/{second}?force=true")["code"] == 0
    tag2, tasks = listing()
    assert tag2 != tag and set(tasks) == {first}

    third = create()
    tag, tasks = listing()
    assert set(tasks) == {first, third}
    assert s.delete("/api/v1/tasks?force=true")["data"]["deleted_count"] == 2
    tag2, tasks = listing()
    assert tag2 != tag and tasks == {}


# The client against a scripted server --------------------------------------

def display(name: str) -> dict:
    return {"name": name.lower(), "displayName": name, "plugin_version": "2.0", "kind": "plugin"}


def paging_server(api_stub, records: list[dict], with_display: bool):
    """/api/v1/tasks pages `records` as the server does; entries carry their
    display record only when `with_display` (an older server ignores it)."""

    def answer(req, n):
        limit = int(req.query.get("limit", ["0"])[0])
        offset = int(req.query.get("offset", ["0"])[0])
        chosen = records[offset:offset + limit] if limit else records[offset:]
        entries = [dict(r, display=display(r["id"].upper())) if with_display else r
                   for r in chosen]
        return envelope({"tasks": entries, "total": len(records)})

    api_stub.route("GET", "/api/v1/tasks", answer)


def test_show_all_reads_pages_with_display_records(client, api_stub):
    records = [task(f"t{i:04d}", "completed") for i in range(1100)]
    paging_server(api_stub, records, with_display=True)

    result = client.run(api_stub, "show", "--all")

    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[1:]
    assert [r.split()[0] for r in rows] == [r["id"] for r in records]
    assert rows[5].split()[2:4] == ["T0005", "2.0"]
    assert [(r.query["limit"], r.query.get("offset"), r.query["include"])
            for r in api_stub.calls("GET", "/api/v1/tasks")] == [
        (["250"], None, ["display"])] + [
        (["250"], [str(offset)], ["display"]) for offset in (250, 500, 750, 1000)]
    assert len(api_stub.requests) == 5


def test_show_limit_asks_for_the_newest_only(client, api_stub):
    records = [task(f"t{i}", "completed") for i in range(5)]
    paging_server(api_stub, records, with_display=True)

    result = client.run(api_stub, "show", "--all", "--limit", "2")

    assert [r.split()[0] for r in result.stdout.splitlines()[1:]] == ["t0", "t1"]
    assert api_stub.lines() == ["GET /api/v1/tasks?include=display&limit=2"]


@pytest.mark.parametrize("limit", [None, "2"])
def test_show_all_falls_back_on_an_older_server(client, api_stub, limit):
    """A server that knows neither display records in the listing nor paging
    answers every task each time: the client asks once, then for each shown
    task's display record."""
    records = [task(f"t{i}", "completed") for i in range(3)]
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": records, "total": len(records)})
    for r in records:
        api_stub.ok("GET", f"/api/v1/tasks/{r['id']}/display", display(r["id"].upper()))

    result = client.run(api_stub, "show", "--all", *(["--limit", limit] if limit else []))

    assert result.returncode == 0, result.stderr
    shown = records[:int(limit)] if limit else records
    assert [r.split()[2] for r in result.stdout.splitlines()[1:]] == \
        [r["id"].upper() for r in shown]
    assert len(api_stub.calls("GET", "/api/v1/tasks")) == 1
    assert len(api_stub.requests) == 1 + len(shown)
