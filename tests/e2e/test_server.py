"""The real `dorvane server`: probes, the envelope, start-up failures, the
road of a plugin task through a real ansible-playbook, and shutdown.

Each server runs with HOME and its working directory in temporary folders
and, where the machine allows it, with /etc/dorvane/server replaced by a
temporary folder inside a private mount namespace, so nothing in the real
/etc/dorvane is read or written."""

import concurrent.futures
import http.client
import re
import shutil
import socket
import time
import urllib.request

import pytest

from real_server import STRONG_KEY, plugin_archive


def test_probes_envelope_and_bad_input(server):
    s = server()
    health = s.get("/health")
    assert health["code"] == 0 and health["data"]["status"] == "healthy"
    assert s.get("/ready")["data"]["status"] == "ready"
    assert s.get("/live")["data"]["status"] == "alive"
    assert s.get("/api/v1/tasks") == {"code": 0, "message": "success",
                                      "data": {"tasks": [], "total": 0}}
    assert s.post("/api/v1/tasks")["message"] == "invalid request: EOF"
    assert s.get("/api/v1/tasks/a..b")["message"] == "invalid task ID"
    assert s.post("/api/v1/tasks", {"scenario_id": "ghost"})["message"] == \
        "No such template: ghost"
    out, _ = s.stop()
    assert out.splitlines() == [f"Server started on http://127.0.0.1:{s.port}", "",
                                "Shutting down server...", "Server stopped"]
    assert s.proc.returncode == 0


def test_every_request_gets_one_whole_access_line(server):
    """Probes are answered on the I/O thread, whose access lines go out in
    batches; the API routes run on workers and write theirs at once. Under a
    concurrent burst over kept-alive connections, each request still has
    exactly one complete line, on the console and in the log file."""
    s = server(output_files=True)
    threads, per_thread = 8, 150

    def burst(n):
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        for i in range(per_thread):
            path = "/api/v1/tasks" if i % 10 == 0 else f"/health?t={n}-{i}"
            conn.request("GET", path)
            assert conn.getresponse().read().startswith(b'{"code":0')
        conn.close()

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(burst, range(threads)))
    _, err = s.stop()
    expected = sorted(f"/health?t={n}-{i}" for n in range(threads) for i in range(per_thread)
                      if i % 10)
    line = re.compile(r'^\[HTTP\] \d{4}/\d\d/\d\d - [\d:]{8} \| 200 \| +\S+ \| +127\.0\.0\.1 \| '
                      r'GET +"(/health(\?t=\d+-\d+)?|/api/v1/tasks)"$')
    for text in (s.log_text(), err):
        access = [x for x in text.splitlines() if "[HTTP]" in x]
        assert all(line.match(x) for x in access), [x for x in access if not line.match(x)][:3]
        probes = sorted(x.rsplit('"', 2)[1] for x in access if "/health?t=" in x)
        assert probes == expected
        assert sum("/api/v1/tasks" in x for x in access) == threads * per_thread // 10


def test_authentication(server):
    s = server(config=f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n")
    assert s.get("/health")["code"] == 0
    for headers in ({}, {"X-API-Key": STRONG_KEY[:-1] + "6"}):
        assert s.get("/api/v1/tasks", headers=headers) == {
            "code": 1, "message": "invalid or missing API key", "data": None}
    assert s.get("/api/v1/tasks", headers={"X-API-Key": STRONG_KEY})["code"] == 0
    with pytest.raises(urllib.error.HTTPError) as missing:
        s.get("/api/v1/nothing", headers={"X-API-Key": STRONG_KEY})
    assert missing.value.code == 404


@pytest.mark.parametrize("config,args,error", [
    ("  auth:\n    enabled: true\n    api_key: short\n", (),
     "Error: failed to start API server: API key must be at least 32 characters for security; "
     "current length: 5"),
    ("", ("--tls",),
     "Error: failed to start API server: TLS is enabled but cert_file or key_file is not "
     "configured"),
    ("  port: abc\n", (), "Error: failed to load server configuration: failed to load server "
     "configuration: failed to parse "),
])
def test_start_up_failures(server, config, args, error):
    s = server(*args, config=config, ready=False)
    out, err = s.wait()
    assert s.proc.returncode == 1
    assert err.splitlines()[-1].startswith(error) or any(
        line.startswith(error) for line in err.splitlines()), err
    assert "Server started on" not in out


def test_port_in_use_fails_start(server):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        s = server("--port", str(port), ready=False)
        out, err = s.wait()
    assert s.proc.returncode == 1
    assert "Error: failed to start API server: " in err
    assert "Server started on" not in out


@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_plugin_task_road_with_real_ansible(server, tmp_path):
    s = server()
    plugins = s.home / ".dorvane" / "server" / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / "hello-1.0.tar.gz").write_bytes(plugin_archive(
        "hello", "1.0",
        "- hosts: all\n  connection: local\n  gather_facts: false\n"
        "  tasks:\n    - debug: {msg: 'hello {{ who }}'}\n"))
    created = s.post("/api/v1/plugins/hello-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost", "who": "world"}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    started = s.post(f"/api/v1/tasks/{task_id}/execute")
    assert started["data"] == {"channel": "async", "status": "execution_started",
                               "task_id": task_id}
    deadline = time.time() + 120
    status = ""
    while time.time() < deadline:
        status = s.get(f"/api/v1/tasks/{task_id}")["data"]["status"]
        if status in ("completed", "failed"):
            break
        time.sleep(0.5)
    logs = s.get(f"/api/v1/tasks/{task_id[:8]}/logs")["data"]
    assert status == "completed", logs
    assert logs["total"] == 1
    entry = logs["logs"][0]
    assert entry["message"] == "ansible-playbook"
    assert "hello world" in entry["fields"]["output"]
