"""`dorvane show`, `rm` and `logs` against a scripted API server."""

import pytest

from api_stub import execution, log_entry, task


def display(name: str, display_name: str, version: str = "1.0.0") -> dict:
    return {"name": name, "displayName": display_name, "plugin_version": version, "kind": "plugin"}


def test_show_lists_running_tasks_unless_all(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [
        task("a" * 32, "running", created_at="2024-01-31T13:05:09+08:00"),
        task("b" * 32, "pending", created_at="0001-01-01T00:00:00Z"),
    ], "total": 2})
    api_stub.ok("GET", f"/api/v1/tasks/{'a' * 32}/display", display("web", "Web"))
    api_stub.ok("GET", f"/api/v1/tasks/{'b' * 32}/display", display("db", "Database", "2.1"))

    running = client.run(api_stub, "show")
    everything = client.run(api_stub, "show", "-a")

    assert running.returncode == 0, running.stderr
    header = "ID                                STATUS   DISPLAYNAME  PLUGIN_VERSION  CREATED            \n"
    assert running.stdout == header + (
        f"{'a' * 32}  running  Web          1.0.0           2024-01-31 13:05:09\n")
    assert everything.stdout == header + (
        f"{'a' * 32}  running  Web          1.0.0           2024-01-31 13:05:09\n"
        f"{'b' * 32}  pending  Database     2.1             N/A                \n")


def test_show_aligns_chinese_display_names_and_cuts_them_to_20_characters(client, api_stub):
    long_name = "大模型推理服务部署插件一二三四五六七八九十甲乙丙丁"  # 25 characters
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [task("t1", "running"), task("t2", "running")]})
    api_stub.ok("GET", "/api/v1/tasks/t1/display", display("llm", long_name))
    api_stub.ok("GET", "/api/v1/tasks/t2/display", display("web", "web"))

    result = client.run(api_stub, "show")

    lines = result.stdout.splitlines()
    shown = long_name[:20]
    assert lines[1] == f"t1  running  {shown}  1.0.0           2024-01-31 13:05:09"
    # 20 wide characters are 40 columns; the next column starts after them and two spaces.
    assert lines[2] == "t2  running  web" + " " * 39 + "1.0.0           2024-01-31 13:05:09"
    assert lines[0].index("PLUGIN_VERSION") == len("t1  running  ") + 40 + 2


def test_show_fallback_names(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [
        task("t1", "running", scenario_id="gone"),
        task("t2", "running", scenario_id="gone"),
        task("t3", "running"),
        task("t4", "running", executions=[execution("nginx", "install", "running", "1.2")]),
    ]})
    api_stub.ok("GET", "/api/v1/tasks/t1/display", display("", ""))
    api_stub.fail("GET", "/api/v1/scenarios/gone", "scenario not found")
    # The empty scenario ID: the real server redirects it to the (unnamed) scenario list.
    api_stub.ok("GET", "/api/v1/scenarios/", {"scenarios": [], "total": 0})

    result = client.run(api_stub, "show")

    assert result.returncode == 0, result.stderr
    names = [line.split()[2] for line in result.stdout.splitlines()[1:]]
    assert names == ["deleted-scenario", "deleted-scenario", "unknown-task", "nginx"]
    assert len(api_stub.calls("GET", "/api/v1/scenarios/gone")) == 1
    assert len(api_stub.calls("GET", "/api/v1/scenarios/")) == 1


def test_show_empty_lists_and_errors(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [task("t1", "completed")], "total": 1})
    assert client.run(api_stub, "show").stdout == "No running tasks found.\n"
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": None, "total": 0})
    assert client.run(api_stub, "show", "--all").stdout == "No tasks found.\n"

    api_stub.fail("GET", "/api/v1/tasks", "boom")
    failed = client.run(api_stub, "show")
    assert failed.returncode == 1
    assert failed.stderr.startswith("Error: failed to list tasks: boom\n")


@pytest.mark.parametrize("answer, deleted", [
    ("y\n", True), ("Yes\n", True), ("no\n", False), ("\n", False), ("", False),
])
def test_rm_asks_before_deleting(client, api_stub, answer, deleted):
    api_stub.ok("GET", "/api/v1/tasks/abc", task("abc", "completed"))
    api_stub.ok("DELETE", "/api/v1/tasks/abc", None)

    result = client.run(api_stub, "rm", "abc", input=answer)

    assert result.returncode == 0, result.stderr
    prompt = "Are you sure you want to delete task abc (status: completed)? (y/N): "
    if deleted:
        assert result.stdout == prompt + "Deleting task abc...\nTask deleted: abc\n"
        assert api_stub.lines()[-1] == "DELETE /api/v1/tasks/abc"
    else:
        assert result.stdout == prompt + "Deletion cancelled.\n"
        assert api_stub.calls("DELETE") == []


def test_rm_of_a_running_task_needs_force(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks/abc", task("abc", "running"))
    api_stub.ok("DELETE", "/api/v1/tasks/abc", None)

    refused = client.run(api_stub, "rm", "abc")
    assert refused.returncode == 1
    assert refused.stderr.startswith(
        "Error: cannot delete task with status running, only completed/failed/cancelled tasks "
        "can be deleted (use --force to override)\n")

    forced = client.run(api_stub, "rm", "abc", "--force", "--yes")
    assert forced.returncode == 0, forced.stderr
    assert forced.stdout == "Deleting task abc...\nTask deleted: abc\n"
    assert api_stub.lines()[-1] == "DELETE /api/v1/tasks/abc?force=true"


def test_rm_without_confirmation_configured(client, api_stub):
    client.config("client:\n  output:\n    confirm: false\n    color: false\n")
    api_stub.ok("GET", "/api/v1/tasks/abc", task("abc", "failed"))
    api_stub.ok("DELETE", "/api/v1/tasks/abc", None)
    result = client.run(api_stub, "rm", "abc", input="n\n")
    assert result.stdout == "Deleting task abc...\nTask deleted: abc\n"


def test_rm_errors(client, api_stub):
    no_id = client.run(api_stub, "rm")
    assert no_id.stderr.startswith("Error: task ID required or use --all to delete all tasks\n")

    api_stub.fail("GET", "/api/v1/tasks/zzz", "task not found")
    missing = client.run(api_stub, "rm", "zzz")
    assert missing.stderr.startswith("Error: failed to get task: task not found\n")

    api_stub.ok("GET", "/api/v1/tasks/abc", task("abc", "failed"))
    api_stub.fail("DELETE", "/api/v1/tasks/abc", "permission denied")
    refused = client.run(api_stub, "rm", "abc", "-y")
    assert refused.returncode == 1
    assert refused.stderr.startswith("Error: failed to delete task: permission denied\n")

    too_many = client.run(api_stub, "rm", "a", "b")
    assert too_many.stderr.startswith("Error: accepts at most 1 arg(s), received 2\n")


def five_tasks():
    return {"tasks": [task("1", "completed"), task("2", "failed"), task("3", "cancelled"),
                      task("4", "running"), task("5", "pending")], "total": 5}


@pytest.mark.parametrize("force, question, query", [
    (False, "Are you sure you want to delete 3 tasks in terminal states? (y/N): ", ""),
    (True, "Are you sure you want to delete ALL 5 tasks (including non-terminal states)? (y/N): ",
     "?force=true"),
])
def test_rm_all_counts_and_asks(client, api_stub, force, question, query):
    api_stub.ok("GET", "/api/v1/tasks", five_tasks())
    api_stub.ok("DELETE", "/api/v1/tasks", {"deleted_count": 3})
    args = ["rm", "--all", "ignored-id"] + (["--force"] if force else [])

    result = client.run(api_stub, *args, input="y\n")

    assert result.returncode == 0, result.stderr
    non_terminal = ("(will be deleted with --force)" if force else "(use --force to delete)")
    assert result.stdout == (
        "Found 5 total tasks:\n"
        "  - 3 tasks in terminal states (can be deleted)\n"
        f"  - 2 tasks in non-terminal states {non_terminal}\n"
        f"{question}"
        "Deleting tasks...\n"
        "Successfully deleted 3 tasks.\n")
    assert api_stub.lines() == ["GET /api/v1/tasks", f"DELETE /api/v1/tasks{query}"]


def test_rm_all_with_nothing_to_delete(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [], "total": 0})
    result = client.run(api_stub, "rm", "-a")
    assert result.stdout == "No tasks found to delete.\n"
    assert api_stub.calls("DELETE") == []


def test_rm_all_declined_and_refused(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", five_tasks())
    declined = client.run(api_stub, "rm", "-a", input="")
    assert declined.returncode == 0
    assert declined.stdout.endswith("(y/N): Deletion cancelled.\n")

    api_stub.fail("DELETE", "/api/v1/tasks", "storage unavailable")
    refused = client.run(api_stub, "rm", "-a", "-y")
    assert refused.returncode == 1
    assert refused.stderr.startswith("Error: failed to delete tasks: storage unavailable\n")


def test_logs_prints_every_entry_with_the_level_filter(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks/abc/logs", {"logs": [
        log_entry("INFO", "started", {"task_id": "abc", "step": 2, "ratio": 1000000}),
        log_entry("DEBUG", "hidden"),
        log_entry("ERROR", "failed", {"ok": False}, timestamp="2024-01-31T23:59:59.999-05:00"),
    ], "total": 3})

    result = client.run(api_stub, "logs", "abc")

    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "[INFO] 13:05:09 started ratio=1e+06 step=2\n"
        "[ERROR] 23:59:59 failed ok=false\n")

    client.config("client:\n  output:\n    log_level: trace\n")
    coloured = client.run(api_stub, "logs", "abc")
    assert "\x1b[36m[DEBUG]\x1b[0m 13:05:09 hidden\n" in coloured.stdout


def test_logs_empty_and_failing(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks/abc/logs", {"logs": [], "total": 0})
    assert client.run(api_stub, "logs", "abc").stdout == "No logs found for task abc\n"

    api_stub.fail("GET", "/api/v1/tasks/abc/logs", "ambiguous task ID \"abc\"")
    failed = client.run(api_stub, "logs", "abc")
    assert failed.returncode == 1
    assert failed.stderr.startswith('Error: ambiguous task ID "abc"\n')
