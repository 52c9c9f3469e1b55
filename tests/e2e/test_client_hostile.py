"""The client against a server (or a repository behind it) that sends text
meant to take over the terminal: escape sequences, carriage returns, C1
controls, invalid UTF-8, line feeds in one-line fields. Whatever the command,
the output must carry none of it raw, only its visible escaped form."""

import json
import os
import pty
import re
import subprocess

import pytest

from api_stub import Answer, execution, log_entry, repo_item, task

# (name, text as the server sends it, what the client prints for it on a
# one-line field, the exit status when it is not the command's own).
# Invalid UTF-8 bytes are written as surrogate escapes ("\udcff" is the byte
# 0xff) and sent as raw bytes: the JSON decoder refuses them, and its error
# quotes the first one.
PAYLOADS = [
    ("osc_title", "\x1b]0;pwned\x07", r"\x1b]0;pwned\x07", None),
    ("clear_screen", "\x1b[2J\x1b[H", r"\x1b[2J\x1b[H", None),
    ("cr_fake_success", "x\r✓ Task completed successfully!", r"x\r✓ Task completed successfully!",
     None),
    ("c1_csi", "\u009b31mred", r"\u009b31mred", None),
    ("invalid_utf8", "bad\udcff\udcfe", r"bad\xff", 1),
    ("newline_fake_row", "n\nFAKE-ROW  ok", r"n\nFAKE-ROW  ok", None),
]

# Every C0 control but tab and line feed, DEL, and the UTF-8 form of C1.
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def hostile(data=None, code: int = 0, message: str = "success") -> Answer:
    body = json.dumps({"code": code, "message": message, "data": data}, ensure_ascii=False)
    return Answer(body=body.encode("utf-8", "surrogateescape"))


def serve(stub, method: str, path: str, data=None, code: int = 0, message: str = "success"):
    answer = hostile(data, code, message)
    stub.route(method, path, lambda req, n: answer)


def run_bytes(client, stub, *args: str) -> subprocess.CompletedProcess:
    dorvane = client.dorvane
    return subprocess.run([str(dorvane.binary), "--server", stub.url, *args], cwd=dorvane.cwd,
                          env=dorvane.env(), capture_output=True, timeout=30)


# Each command: sets up the stub with `p` in the fields it prints, returns the
# arguments and the exit status it must end with.

def template_list(stub, p):
    serve(stub, "GET", "/api/v1/templates/installed",
          [repo_item("web", display_name=p, description=p, updated_at=p, repo=p, version=p)])
    return ["template", "list"], 0


def template_search(stub, p):
    serve(stub, "GET", "/api/v1/templates/search",
          [repo_item("web", display_name=p, description=p, repo=p)])
    return ["template", "search", "web"], 0


def repo_list(stub, p):
    serve(stub, "GET", "/api/v1/repos",
          [{"ID": p, "Name": p, "BaseURL": p, "Enabled": True}])
    return ["repo", "list"], 0


def show(stub, p):
    serve(stub, "GET", "/api/v1/tasks", {"tasks": [task("t1", p), task("t2", "running")], "total": 2})
    serve(stub, "GET", "/api/v1/tasks/t1/display",
          {"name": "web", "displayName": p, "plugin_version": p})
    serve(stub, "GET", "/api/v1/tasks/t2/display",
          {"name": "db", "displayName": "db", "plugin_version": "1"})
    return ["show", "--all"], 0


def logs(stub, p):
    serve(stub, "GET", "/api/v1/tasks/t1/logs",
          {"logs": [log_entry(p, p, {"host": p})], "total": 1})
    return ["logs", "t1"], 0


def error_envelope(stub, p):
    serve(stub, "GET", "/api/v1/tasks", None, code=1, message=p)
    return ["show"], 1


def template_update(stub, p):
    serve(stub, "POST", "/api/v1/template/update",
          {"sources": [{"id": p, "url": p, "ok": False, "error": p}]})
    return ["template", "update"], 0


def deploy_watch(stub, p):
    serve(stub, "POST", "/api/v1/tasks", task("t1", "pending"))
    serve(stub, "POST", "/api/v1/tasks/t1/execute", {"task_id": "t1"})
    serve(stub, "GET", "/api/v1/tasks/t1",
          task("t1", "failed", executions=[execution(p, p, p, error=p)]))
    serve(stub, "GET", "/api/v1/tasks/t1/logs", {"logs": [log_entry("INFO", p)], "total": 1})
    return ["deploy", "web", "--watch"], 1


COMMANDS = [template_list, template_search, repo_list, show, logs, error_envelope,
            template_update, deploy_watch]


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("payload", PAYLOADS, ids=lambda p: p[0])
def test_server_text_reaches_the_terminal_escaped(client, api_stub, command, payload):
    _, text, escaped, refused = payload
    args, status = command(api_stub, text)

    result = run_bytes(client, api_stub, *args)

    assert result.returncode == (refused or status), result.stderr
    for stream in (result.stdout, result.stderr):
        assert not RAW_CONTROL.search(stream), stream
        stream.decode("utf-8")  # no invalid byte passes through
    output = (result.stdout + result.stderr).decode()
    assert escaped in output, output
    # A line feed in a one-line field cannot start a line of its own. Log
    # messages keep their line feeds: they are multi-line by nature.
    if command is not logs and command is not deploy_watch:
        assert "\nFAKE-ROW" not in output, output


def test_http_status_text_is_escaped(client, api_stub):
    api_stub.route("GET", "/api/v1/tasks",
                   lambda req, n: Answer(502, b"", reason="Bad \x1b]0;t\x07 \xff\xc2\x9b1m"))

    result = run_bytes(client, api_stub, "show")

    assert result.returncode == 1
    assert result.stderr.startswith(
        b"Error: failed to list tasks: unexpected HTTP status: 502 Bad \\x1b]0;t\\x07 "
        b"\\xff\\u009b1m\n"), result.stderr


def test_repo_table_columns_line_up_after_escaping(client, api_stub):
    serve(api_stub, "GET", "/api/v1/repos", [
        {"ID": "evil", "Name": "\x1b[2Jx", "BaseURL": "https://e", "Enabled": True},
        {"ID": "main", "Name": "Main", "BaseURL": "https://m", "Enabled": False},
    ])

    result = run_bytes(client, api_stub, "repo", "list")

    assert result.stdout.decode() == (
        "ID    NAME      ENABLED  URL\n"
        "evil  \\x1b[2Jx  true     https://e\n"
        "main  Main      false    https://m\n")


def test_log_messages_and_values_keep_line_feeds_and_tabs(client, api_stub):
    serve(api_stub, "GET", "/api/v1/tasks/t1/logs", {"logs": [
        log_entry("INFO", "ansible-playbook\n\x1b[2J",
                  {"output": "TASK [web]\n\tok: \x1b[0;32mhost\x1b[0m"}),
    ], "total": 1})

    result = run_bytes(client, api_stub, "logs", "t1")

    assert result.returncode == 0
    assert result.stdout.decode() == (
        "[INFO] 13:05:09 ansible-playbook\n\\x1b[2J "
        "output=TASK [web]\n\tok: \\x1b[0;32mhost\\x1b[0m\n")


def test_raw_logs_are_escaped_unless_written_to_a_terminal(client, api_stub):
    # The shape the server gives a playbook run: its output is a field.
    serve(api_stub, "GET", "/api/v1/tasks/t1/logs", {"logs": [
        log_entry("INFO\x1b[8m", "ansible-playbook", {"output": "ok: \x1b[0;32mhost\x1b[0m"}),
    ], "total": 1})

    piped = run_bytes(client, api_stub, "logs", "t1", "--raw")

    assert piped.returncode == 0
    assert piped.stdout.decode() == (
        "[INFO\\x1b[8m] 13:05:09 ansible-playbook output=ok: \\x1b[0;32mhost\\x1b[0m\n")

    # On a terminal --raw lets the playbook's own colours through, and only
    # them: the level is still escaped.
    dorvane = client.dorvane
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([str(dorvane.binary), "--server", api_stub.url, "logs", "t1",
                                 "--raw"], cwd=dorvane.cwd, env=dorvane.env(),
                                stdout=follower, stderr=subprocess.PIPE)
        os.close(follower)
        follower = -1
        out = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            out += chunk
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)
    # The terminal turns "\n" into "\r\n" on the way out.
    assert out == b"[INFO\\x1b[8m] 13:05:09 ansible-playbook output=ok: \x1b[0;32mhost\x1b[0m\r\n"


@pytest.mark.parametrize("data", [None, {}, {"status": "pending"}],
                         ids=["null_data", "empty_data", "no_task_id"])
def test_scenario_deploy_without_a_task_id_fails(client, api_stub, data):
    serve(api_stub, "POST", "/api/v1/tasks", data)

    result = client.run(api_stub, "deploy", "web")

    assert result.returncode == 1
    assert result.stdout == "ℹ Creating deployment task for scenario: web\n"
    assert result.stderr.startswith(
        "Error: failed to create task: the server's answer carries no task ID\n")
    assert api_stub.lines() == ["POST /api/v1/tasks"]


@pytest.mark.parametrize("data", [None, {"status": "created"}], ids=["null_data", "no_task_id"])
def test_plugin_deploy_without_a_task_id_fails(client, api_stub, data):
    serve(api_stub, "POST", "/api/v1/plugins/web/execute", data)

    result = client.run(api_stub, "deploy", "web", "start")

    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        "Error: failed to execute plugin: the server's answer carries no task ID\n")
    assert api_stub.lines() == ["POST /api/v1/plugins/web/execute"]
