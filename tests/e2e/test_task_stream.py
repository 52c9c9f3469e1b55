"""The live view of a task: GET /api/v1/tasks/:id/stream (Server-Sent Events),
GET /api/v1/tasks/:id/output, `logs --follow` and the streaming
`deploy --watch`, against the real server and the real ansible-playbook.

One server serves the module (under a virtual memory cap); the tests that
stop a server or flood it start their own."""

import http.client
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tarfile
import threading
import time

import pytest

from api_stub import envelope, task
from real_server import (dorvane_pid, long_lived_server, memory_kib, plugin_archive,
                         plugin_archive_with)

GIB = 1024 ** 3
MIB = 1024 ** 2

needs_ansible = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                   reason="ansible-playbook missing")

# Prints, sleeps, prints: the first line must reach a client while the
# playbook still sleeps.
TWO_LINES = ("- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
             "    - debug: {msg: first-line}\n"
             "    - shell: sleep 2\n"
             "    - debug: {msg: second-line}\n")


def install(s, name: str, playbook: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(plugin_archive(name, "1.0", playbook))


def create(s, name: str) -> str:
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}})
    assert created["code"] == 0, created
    return created["data"]["task_id"]


def run_task(s, name: str) -> str:
    task_id = create(s, name)
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return task_id


class Stream:
    """One stream request; `events()` yields (name, id, data, arrival time)."""

    def __init__(self, s, task_id: str, query: str = "", headers: dict | None = None):
        self.conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        self.conn.request("GET", f"/api/v1/tasks/{task_id}/stream{query}",
                          headers=headers or {})
        self.resp = self.conn.getresponse()

    def events(self):
        name, ident, data = "", "", []
        while True:
            line = self.resp.readline()
            if not line:
                return
            line = line.decode()[:-1]
            if line == "":
                if data:
                    yield name, ident, "\n".join(data), time.monotonic()
                name, ident, data = "", "", []
            elif line.startswith(":"):
                continue
            else:
                field, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                if field == "event":
                    name = value
                elif field == "id":
                    ident = value
                elif field == "data":
                    data.append(value)

    def close(self):
        self.conn.close()


def output_of(events) -> str:
    return "".join(data for name, _, data, _ in events if name == "output")


@pytest.fixture(scope="module")
def shared(dorvane_bin, tmp_path_factory):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("stream"),
                           address_space=2 * GIB) as s:
        install(s, "twolines", TWO_LINES)
        yield s


@pytest.fixture(scope="module")
def watched(shared):
    """A run of TWO_LINES followed over a stream from its start: the task,
    the events with their arrival times, and the step's live output."""
    task_id = run_task(shared, "twolines")
    stream = Stream(shared, task_id)
    headers = {name: stream.resp.getheader(name) for name in ("Content-Type", "Cache-Control")}
    assert stream.resp.status == 200
    events = list(stream.events())
    stream.close()
    live = (shared.storage / "tasks" / task_id / "output" / "0.log").read_text()
    return task_id, headers, events, live


@pytest.fixture(scope="module")
def finished(watched):
    task_id, _, _, live = watched
    return task_id, live


@needs_ansible
def test_lines_arrive_while_the_playbook_runs_and_the_stream_ends(watched):
    _, headers, events, live = watched
    assert headers == {"Content-Type": "text/event-stream", "Cache-Control": "no-cache"}
    names = [name for name, *_ in events]
    assert names[0] == "status" and names[-1] == "end"
    assert names.count("end") == 1
    assert json.loads(events[-1][2])["status"] == "completed"
    first = next(t for name, _, data, t in events if name == "output" and "first-line" in data)
    assert events[-1][3] - first > 1.5, "the first line came only with the end"
    # The output reassembles exactly, and its last id is the file's size.
    assert output_of(events) == live
    last_id = [ident for name, ident, *_ in events if name == "output"][-1]
    assert last_id.split(":")[:2] == ["0", str(len(live.encode()))]


# A callback of the plugin's own, enabled by the workspace's ansible.cfg: it
# writes a file next to itself at the end of the play.
MARKER_CALLBACK = """from ansible.plugins.callback import CallbackBase
import os


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'notification'
    CALLBACK_NAME = 'marker'
    CALLBACK_NEEDS_ENABLED = True

    def v2_playbook_on_stats(self, stats):
        with open(os.path.join(os.path.dirname(__file__), 'ran'), 'w') as f:
            f.write('yes')
"""


@needs_ansible
def test_the_workspace_ansible_cfg_callbacks_run_next_to_the_events(shared):
    # The run's working directory is the plugin's folder: its ansible.cfg is
    # the one Ansible reads, and `cb` is relative to it.
    archive = plugin_archive_with("marked", "1.0", {
        "site.yml": "- hosts: all\n  connection: local\n  gather_facts: false\n"
                    "  tasks:\n    - debug: {msg: hi}\n",
        "cb/marker.py": MARKER_CALLBACK})
    with tarfile.open(fileobj=io.BytesIO(archive)) as old, io.BytesIO() as buf:
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            for member in old.getmembers():
                tar.addfile(member, old.extractfile(member))
            cfg = b"[defaults]\ncallbacks_enabled = marker\ncallback_plugins = workspace/cb\n"
            info = tarfile.TarInfo("marked/ansible.cfg")
            info.size = len(cfg)
            tar.addfile(info, io.BytesIO(cfg))
        archive = buf.getvalue()
    (shared.storage / "template" / "plugins" / "marked-1.0.tar.gz").write_bytes(archive)
    task_id = run_task(shared, "marked")
    events = list(Stream(shared, task_id).events())
    record = json.loads(events[-1][2])
    assert record["status"] == "completed", record
    assert record["plugin_executions"][0]["hosts"]["localhost"]["ok"] == 1, "our events too"
    plugin_dir = shared.storage / "tasks" / task_id / "plugins" / "marked-1.0"
    assert (plugin_dir / "workspace" / "cb" / "ran").read_text() == "yes"


@needs_ansible
def test_a_resumed_stream_has_no_gap_and_no_repeat(shared):
    task_id = run_task(shared, "twolines")
    first = Stream(shared, task_id)
    seen = []
    for event in first.events():
        seen.append(event)
        if event[0] == "output" and "first-line" in event[2]:
            break
    first.close()
    ident = seen[-1][1]
    step, offset, _ = ident.split(":")
    # Both ways back in, while the playbook still runs.
    by_id = Stream(shared, task_id, headers={"Last-Event-ID": ident})
    by_offset = Stream(shared, task_id, query=f"?step={step}&offset={offset}")
    rests = [list(by_id.events()), list(by_offset.events())]
    by_id.close()
    by_offset.close()
    live = (shared.storage / "tasks" / task_id / "output" / "0.log").read_text()
    for rest in rests:
        assert rest[0][0] == "status" and rest[-1][0] == "end"
        assert output_of(seen) + output_of(rest) == live
        assert "second-line" in output_of(rest)


@needs_ansible
def test_output_route_tails_a_step_by_offset(shared, finished):
    task_id, live = finished
    data = live.encode()
    for offset in (0, 10, len(data)):
        conn = http.client.HTTPConnection("127.0.0.1", shared.port, timeout=30)
        conn.request("GET", f"/api/v1/tasks/{task_id}/output?step=0&offset={offset}")
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        assert resp.status == 200
        assert resp.getheader("Content-Type").startswith("text/plain")
        assert body == data[offset:]
        assert resp.getheader("X-Dorvane-Next-Offset") == str(len(data))
        assert resp.getheader("X-Dorvane-Step-Running") == "false"


@needs_ansible
@pytest.mark.parametrize("route", ["stream", "output"])
@pytest.mark.parametrize("path, headers, message", [
    ("/api/v1/tasks/nosuchtask/{route}", {}, "task not found: "),
    ("/api/v1/tasks/a..b/{route}", {}, "invalid task ID"),
    ("/api/v1/tasks/{id}/{route}?offset=-1", {}, "invalid offset: expected a non-negative"),
    ("/api/v1/tasks/{id}/{route}?offset=abc", {}, "invalid offset: expected a non-negative"),
    ("/api/v1/tasks/{id}/{route}?offset=99999999", {}, "invalid offset 99999999: step 0 has "),
    ("/api/v1/tasks/{id}/{route}?step=7", {}, "invalid step 7: the task has 1 steps"),
    ("/api/v1/tasks/{id}/stream", {"Last-Event-ID": "0:x"}, "invalid Last-Event-ID"),
])
def test_bad_ids_and_positions_get_an_error_envelope(shared, finished, route, path, headers,
                                                     message):
    task_id, _ = finished
    if "Last-Event-ID" in headers and route != "stream":
        pytest.skip("the output route takes no event id")
    target = path.format(id=task_id, route=route)
    answer = shared.get(target, headers=headers)
    assert answer["code"] == 1 and answer["data"] is None
    assert answer["message"].startswith(message), answer


@needs_ansible
def test_logs_follow_on_a_finished_task_prints_everything_and_exits(shared, finished, client):
    task_id, live = finished
    result = client.run(shared.base_url, "logs", "--follow", task_id)
    assert result.returncode == 0, result.stderr
    assert result.stdout == live


@needs_ansible
def test_deploy_watch_prints_the_output_as_it_comes(shared, client):
    proc = subprocess.Popen(
        [str(client.dorvane.binary), "--server", shared.base_url, "deploy", "twolines-1.0",
         "deploy", "--set", "targets=localhost", "--watch"],
        cwd=client.dorvane.cwd, env=client.dorvane.env(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in proc.stdout:
            lines.append((line, time.monotonic()))
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    out = "".join(line for line, _ in lines)
    assert proc.returncode == 0, out + proc.stderr.read()
    assert "-[Task logs]-" in out and "PLAY RECAP" in out
    assert out.endswith("-" * 70 + "\n\n✓ Task completed successfully!\n")
    first = next(t for line, t in lines if "first-line" in line)
    second = next(t for line, t in lines if "second-line" in line)
    assert second - first > 1.5, "the output came in one piece"


@needs_ansible
def test_interrupting_a_streamed_watch_leaves_the_task_running(shared, client):
    proc = subprocess.Popen(
        [str(client.dorvane.binary), "--server", shared.base_url, "deploy", "twolines-1.0",
         "deploy", "--set", "targets=localhost", "--watch"],
        cwd=client.dorvane.cwd, env=client.dorvane.env(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        seen = ""
        while "first-line" not in seen:
            line = proc.stdout.readline()
            assert line, "the watch ended early: " + seen + proc.stderr.read()
            seen += line
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert time.monotonic() - sent < 3.5
    assert out.endswith("ℹ Stopping watch (task continues in background)...\n"
                        f"ℹ Task ID: {seen.split('Task created: ')[1].split()[0]}\n"
                        "ℹ Use 'dorvane show --all' to check status later.\n")
    assert "second-line" not in out


def test_logs_follow_falls_back_to_polling_without_the_route(client, api_stub):
    states = [task("t1", "running"), task("t1", "completed")]
    api_stub.route("GET", "/api/v1/tasks/t1",
                   lambda req, n: envelope(states[min(n, len(states) - 1)]))
    api_stub.ok("GET", "/api/v1/tasks/t1/logs", {"logs": [
        {"timestamp": "2024-01-31T13:05:09.25+08:00", "level": "INFO", "message": "done"}],
        "total": 1})
    result = client.run(api_stub, "logs", "-f", "t1")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[INFO] 13:05:09 done\n"
    assert api_stub.lines() == ["GET /api/v1/tasks/t1/stream", "GET /api/v1/tasks/t1",
                                "GET /api/v1/tasks/t1", "GET /api/v1/tasks/t1/logs"]


# Prints 40 MiB at once: far more than the socket buffers and the backlog
# bound of a stream together.
FLOOD = "#!/bin/sh\nhead -c 40M /dev/zero | tr '\\0' x\necho\necho last line\n"


def flooding_server(server, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ansible-playbook").write_text(FLOOD)
    (bin_dir / "ansible-playbook").chmod(0o755)
    s = server(env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"},
               address_space=2 * GIB, output_files=True)
    install(s, "flood", "- hosts: all\n")
    return s


def test_a_client_that_never_reads_costs_a_bounded_backlog(server, tmp_path):
    s = flooding_server(server, tmp_path)
    task_id = create(s, "flood")
    pid = dorvane_pid(s)
    before = memory_kib(pid, "VmHWM")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", s.port))
    sock.sendall(f"GET /api/v1/tasks/{task_id}/stream HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    assert s.wait_task(task_id, timeout=60)["status"] == "completed"
    # The server went on serving and held no more than a bounded backlog for
    # the client: it is either dropped (past the bound while up to date) or
    # held back, the rest read from the file as it reads.
    assert s.get("/health") is not None
    assert memory_kib(pid, "VmHWM") - before < 32 * 1024
    received = b""
    sock.settimeout(10)
    while chunk := sock.recv(1 << 20):
        received += chunk
        if len(received) > 2 * MIB:
            break
    sock.close()
    assert received.startswith(b"HTTP/1.1 200 ")
    assert s.proc.poll() is None


@needs_ansible
def test_streams_end_when_the_server_stops(server):
    s = server(config="  cancel_grace: 1s\n")
    install(s, "sleeper", "- hosts: all\n  connection: local\n  gather_facts: false\n"
                          "  tasks:\n    - shell: sleep 30\n")
    task_id = run_task(s, "sleeper")
    stream = Stream(s, task_id)
    events = stream.events()
    assert next(events)[0] == "status"
    ended = threading.Event()
    threading.Thread(target=lambda: (list(events), ended.set()), daemon=True).start()
    sent = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    assert ended.wait(20), "the stream outlived the server's stop"
    assert time.monotonic() - sent < 15
    stream.close()
    s.proc.wait(timeout=40)
