"""`dorvane deploy` and the task watcher against a scripted API server."""

import signal
import subprocess
import time

import pytest

from api_stub import envelope, execution, log_entry, task

DASHES = "-" * 70
BANNER = "-------------------------------[Task logs]-----------------------------"


def serve_task(stub, task_id: str, states: list[dict], logs: list[list[dict]] | None = None):
    """Answers the task and its log with the n-th scripted state (the last one repeats)."""
    stub.route("GET", f"/api/v1/tasks/{task_id}",
               lambda req, n: envelope(states[min(n, len(states) - 1)]))
    logs = logs or [[]]
    stub.route("GET", f"/api/v1/tasks/{task_id}/logs",
               lambda req, n: envelope({"logs": logs[min(n, len(logs) - 1)],
                                        "total": len(logs[min(n, len(logs) - 1)])}))
    stub.ok("POST", f"/api/v1/tasks/{task_id}/execute",
            {"channel": "async", "status": "execution_started", "task_id": task_id})


def test_scenario_deploy_starts_in_the_background(client, api_stub):
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending", scenario_id="web"))
    serve_task(api_stub, "t1", [task("t1", "running")])

    result = client.run(api_stub, "deploy", "web", "--set", "k=v")

    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "ℹ Creating deployment task for scenario: web\n"
        "✓ Task created: t1\n"
        "ℹ Starting deployment...\n"
        "✓ Deployment started in background. Use 'dorvane show' to check status.\n")
    create = api_stub.calls("POST", "/api/v1/tasks")[0]
    # --set is for plugins: a scenario gets an empty parameter map.
    assert create.body == b'{"force_update":false,"parameters":{},"scenario_id":"web"}'
    assert api_stub.lines() == ["POST /api/v1/tasks", "POST /api/v1/tasks/t1/execute"]


def test_plugin_deploy_sends_typed_configuration(client, api_stub):
    api_stub.ok("POST", "/api/v1/plugins/web/execute", {"status": "created", "task_id": "t9"})
    serve_task(api_stub, "t9", [task("t9", "running")])

    result = client.run(api_stub, "deploy", "web", "start", "--force-update",
                        "--set", "a=1", "--set", "b=true", "--set", "c=x=y", "--set", "d",
                        "--set", "a=2", "--set", "e=", "--set", "n=007", "--set", "f=1.5",
                        "--set", "g=TRUE", "--set", "list=a,b")

    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "✓ Task created: t9\n"
        "✓ Execution started in background. Use 'dorvane show' to check status.\n")
    body = api_stub.calls("POST", "/api/v1/plugins/web/execute")[0].body.decode()
    assert body == ('{"action":"start","config":{"a":2,"b":true,"c":"x=y","e":"","f":"1.5",'
                    '"g":"TRUE","list":"a,b","n":7},"force_update":true}')


@pytest.mark.parametrize("args, error", [
    (["web", "--kind", "plugin"], "action parameter required for plugin deployment"),
    (["web", "start", "--kind", "scenario"],
     "action parameter not allowed for scenario deployment"),
    (["web", "--kind", "Plugin"], "invalid kind: Plugin (must be 'scenario' or 'plugin')"),
    ([], "accepts between 1 and 2 arg(s), received 0"),
    (["a", "b", "c"], "accepts between 1 and 2 arg(s), received 3"),
])
def test_deploy_argument_errors_make_no_request(client, api_stub, args, error):
    result = client.run(api_stub, "deploy", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"Error: {error}\nUsage:\n  dorvane deploy TARGET [ACTION]")
    assert api_stub.requests == []


def test_refused_task_creation_prints_the_servers_message(client, api_stub):
    api_stub.fail("POST", "/api/v1/tasks", "No such template: web")
    result = client.run(api_stub, "deploy", "web")
    assert result.returncode == 1
    assert result.stdout == "ℹ Creating deployment task for scenario: web\n"
    assert result.stderr.startswith("Error: No such template: web\n")


def test_watch_to_completion(client, api_stub):
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending"))
    states = [
        task("t1", "running", executions=[execution("web", "start", "running")]),
        task("t1", "completed", executions=[execution("web", "start", "completed")]),
    ]
    logs = [
        [log_entry("INFO", "started", {"task_id": "t1", "step": 2})],
        [log_entry("INFO", "started", {"task_id": "t1", "step": 2}),
         log_entry("DEBUG", "hidden by the default level"),
         log_entry("WARN", "slow disk", timestamp="2024-01-31T05:00:01Z")],
    ]
    serve_task(api_stub, "t1", states, logs)

    started = time.monotonic()
    result = client.run(api_stub, "deploy", "web", "--watch")

    assert result.returncode == 0, result.stderr
    assert 1.5 < time.monotonic() - started < 10
    assert result.stdout == (
        "ℹ Creating deployment task for scenario: web\n"
        "✓ Task created: t1\n"
        "ℹ Starting deployment...\n"
        "ℹ Watching deployment progress...\n"
        "ℹ Press Ctrl+C to stop watching (task will continue running in background)\n"
        "ℹ Status: running\n"
        "ℹ template web (action: start): running\n"
        f"\n{BANNER}\n"
        "[INFO] 13:05:09 started step=2\n"
        "ℹ Status: completed\n"
        "[WARN] 05:00:01 slow disk\n"
        f"{DASHES}\n\n"
        "✓ Task completed successfully!\n")
    # The stream route first (404 from this server), then one status and one
    # log request per poll, all over one connection.
    assert api_stub.lines()[2:] == ["GET /api/v1/tasks/t1/stream"] + [
        "GET /api/v1/tasks/t1", "GET /api/v1/tasks/t1/logs"] * 2
    assert api_stub.connections() == 1


def test_watch_of_a_failed_plugin_exits_1_with_its_message(client, api_stub):
    api_stub.ok("POST", "/api/v1/plugins/web/execute", {"status": "created", "task_id": "t1"})
    serve_task(api_stub, "t1", [task("t1", "failed", executions=[
        execution("web", "start", "failed", error="exit status 2: 100% broken")])])

    result = client.run(api_stub, "deploy", "web", "start", "--watch")

    assert result.returncode == 1
    assert result.stdout.endswith(
        "ℹ template web (action: start): failed\n"
        "✗   Error: exit status 2: 100% broken\n"
        "✗ Plugin web failed: exit status 2: 100% broken\n")
    assert "Watching deployment progress" not in result.stdout
    assert result.stderr.startswith("Error: Plugin web failed: exit status 2: 100% broken\n")


def test_watch_of_a_cancelled_task(client, api_stub):
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending"))
    serve_task(api_stub, "t1", [task("t1", "cancelled")])
    result = client.run(api_stub, "deploy", "web", "-w")
    assert result.returncode == 1
    assert result.stdout.endswith("ℹ Status: cancelled\n⚠ Task was cancelled\n")
    assert result.stderr.startswith("Error: task execution was cancelled\n")


def test_watch_ends_when_the_task_cannot_be_read(client, api_stub):
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending"))
    serve_task(api_stub, "t1", [task("t1", "running")])
    api_stub.route("GET", "/api/v1/tasks/t1",
                   lambda req, n: envelope(task("t1", "running")) if n == 0
                   else envelope(None, 1, "task not found"))
    result = client.run(api_stub, "deploy", "web", "-w")
    assert result.returncode == 1
    assert result.stdout.endswith(
        "✗ Failed to get task status: task not found\n"
        "ℹ Task is still running in background. Use 'dorvane show --all' to check status later.\n")
    assert result.stderr.startswith("Error: failed to get task status: task not found\n")


def test_watch_log_level_and_colours_follow_the_configuration(client, api_stub):
    client.config("client:\n  output:\n    log_level: ERROR\n    color: true\n")
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending"))
    serve_task(api_stub, "t1", [task("t1", "completed")], [[
        log_entry("INFO", "info line"),
        log_entry("ERROR", "error line"),
        log_entry("NOTICE", "outside the table"),
    ]])
    result = client.run(api_stub, "deploy", "web", "-w")
    assert result.returncode == 0, result.stderr
    assert "info line" not in result.stdout
    assert "\x1b[31m[ERROR]\x1b[0m 13:05:09 error line\n" in result.stdout
    assert "\x1b[37m[NOTICE]\x1b[0m 13:05:09 outside the table\n" in result.stdout
    assert result.stdout.endswith("\x1b[32m✓\x1b[0m Task completed successfully!\n")


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_stops_watching_and_leaves_the_task_running(client, api_stub, signo):
    api_stub.ok("POST", "/api/v1/tasks", task("t1", "pending"))
    serve_task(api_stub, "t1", [task("t1", "running")])
    dorvane = client.dorvane
    proc = subprocess.Popen(
        [str(dorvane.binary), "--server", api_stub.url, "deploy", "web", "--watch"],
        cwd=dorvane.cwd, env=dorvane.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        seen = ""
        while "Status: running" not in seen:
            line = proc.stdout.readline()
            assert line, "the watch ended early: " + seen + proc.stderr.read()
            seen += line
        sent = time.monotonic()
        proc.send_signal(signo)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert time.monotonic() - sent < 3.5
    assert out.endswith(
        "ℹ Stopping watch (task continues in background)...\n"
        "ℹ Task ID: t1\n"
        "ℹ Use 'dorvane show --all' to check status later.\n")
    assert err == ""
    assert all(r.method != "DELETE" for r in api_stub.requests)
