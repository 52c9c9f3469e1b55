"""The real server against hostile clients: more idle connections than it
allows, a flood while it is short of file descriptors, and request bodies
that are too large or cost far more to parse than their size. Each time the
server must refuse what is too much and go on answering everyone else.

Every socket has a timeout, so a server that stops answering fails the test
instead of hanging it."""

import json
import os
import socket
import subprocess
import time

import pytest

from real_server import Server

HEALTH = b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"
ACCEPT_FAILED = "Failed to accept connection"


def connect(port: int, timeout: float = 5) -> socket.socket:
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    c.settimeout(timeout)
    return c


def read_answer(c: socket.socket) -> tuple[bytes, bytes]:
    """The head and body of one answer (the body by its Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return head, body


def health(c: socket.socket) -> bytes:
    c.sendall(HEALTH)
    return read_answer(c)[0]


def closed_by_server(c: socket.socket) -> bool:
    try:
        return c.recv(1) == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def fresh_health(port: int, within: float = 10) -> bytes:
    """/health on a new connection, retried until `within` seconds pass."""
    deadline = time.monotonic() + within
    while True:
        try:
            with connect(port) as c:
                return health(c)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def log_lines(s: Server, text: str) -> list[str]:
    """The server's log lines holding `text`, waiting a while for the first."""
    deadline = time.monotonic() + 10
    while True:
        lines = [line for line in s.log_text().splitlines() if text in line]
        if lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.1)


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_descriptors_below(pid: int, count: int) -> None:
    deadline = time.monotonic() + 10
    while open_descriptors(pid) >= count:
        assert time.monotonic() < deadline, f"server still holds {open_descriptors(pid)} files"
        time.sleep(0.1)


@pytest.fixture
def start(dorvane_bin, tmp_path):
    servers = []

    def run(**kw) -> Server:
        s = Server(dorvane_bin, tmp_path / f"s{len(servers)}", output_files=True, **kw)
        servers.append(s)
        s.wait_ready()
        return s

    yield run
    for s in servers:
        s.stop()


def test_at_the_connection_cap_the_longest_idle_connections_make_room(start):
    s = start(config="  limits:\n    max_connections: 50\n")
    idle = []
    try:
        for i in range(60):
            idle.append(connect(s.port))
            assert health(idle[-1]).startswith(b"HTTP/1.1 200"), i
        # A fresh client is served at once, at the cost of one more idle connection.
        assert fresh_health(s.port, within=0).startswith(b"HTTP/1.1 200")
        for c in idle:
            c.settimeout(2)
        assert [i for i, c in enumerate(idle[:11]) if not closed_by_server(c)] == []
        assert health(idle[-1]).startswith(b"HTTP/1.1 200")
        assert health(idle[11]).startswith(b"HTTP/1.1 200")
    finally:
        for c in idle:
            c.close()


def test_short_of_file_descriptors_the_server_keeps_serving(start):
    s = start(open_files=256)
    pid = s.proc.pid
    # 256 files leave room for 192 connections (64 kept for the work of tasks).
    lowered = log_lines(s, "Connection limit lowered")
    assert len(lowered) == 1 and "max_connections=192" in lowered[0], lowered

    # More clients than that: the cap holds, so accept never runs out.
    flood = [connect(s.port) for _ in range(250)]
    assert fresh_health(s.port, within=0).startswith(b"HTTP/1.1 200")
    for c in flood:
        c.close()
    assert ACCEPT_FAILED not in s.log_text()

    # Something else takes the descriptors: the limit drops to a few more
    # than the server holds, and a flood makes accept fail again and again.
    wait_descriptors_below(pid, 60)
    limit = open_descriptors(pid) + 8
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:{limit}"], check=True)
    flood = [connect(s.port) for _ in range(100)]
    time.sleep(2)
    for c in flood:
        c.close()
    assert fresh_health(s.port).startswith(b"HTTP/1.1 200")
    failures = log_lines(s, ACCEPT_FAILED)
    assert 1 <= len(failures) <= 2, failures
    assert "too many open files" in failures[0]


def post(port: int, path: str, body: bytes) -> tuple[bytes, dict]:
    with connect(port, timeout=30) as c:
        c.sendall(f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {len(body)}\r\n"
                  "\r\n".encode() + body)
        head, answer = read_answer(c)
        return head, json.loads(answer)


@pytest.fixture
def bounded_server(start):
    """A server that takes bodies up to 32 MiB in a 1 GiB address space: a
    body of 30 MB of small values parsed without bounds needs more."""
    return start(config="  limits:\n    max_body_size: 32MiB\n", address_space=1 << 30)


def test_a_body_over_the_limit_is_refused_with_413_before_it_is_sent(bounded_server):
    s = bounded_server
    with connect(s.port) as c:
        c.sendall(b"POST /api/v1/tasks HTTP/1.1\r\nHost: t\r\n"
                  b"Content-Length: 33554433\r\n\r\n")
        head, body = read_answer(c)
        assert head.startswith(b"HTTP/1.1 413 ")
        assert b"Content-Type: application/json; charset=utf-8" in head
        assert json.loads(body) == {
            "code": 1, "message": "request body too large: the limit is 33554432 bytes",
            "data": None}
        c.settimeout(2)
        assert closed_by_server(c)
    assert fresh_health(s.port, within=0).startswith(b"HTTP/1.1 200")


COSTLY_BODIES = [
    ("/api/v1/tasks", b"[" * 5000 + b"]" * 5000,
     "invalid request: JSON nested deeper than 64 levels"),
    ("/api/v1/scenarios", b'{"name":' + b"[" * 65 + b"]" * 65 + b"}",
     "invalid scenario: JSON nested deeper than 64 levels"),
    # 30 MB of empty arrays: some 10 million values.
    ("/api/v1/tasks", b"[" + b"[]," * 10_000_000 + b"[]]",
     "invalid request: JSON holds more than 100000 values"),
    ("/api/v1/plugins/web-1.0/execute",
     b'{"action":"deploy","config":{"list":[' + b"0," * 200_000 + b"0]}}",
     "invalid request: JSON holds more than 100000 values"),
]


@pytest.mark.parametrize("path,body,message", COSTLY_BODIES,
                         ids=["deep", "deep-scenario", "many-arrays", "many-numbers"])
def test_bodies_that_cost_too_much_to_parse_are_refused(bounded_server, path, body, message):
    head, answer = post(bounded_server.port, path, body)
    assert head.startswith(b"HTTP/1.1 200")
    assert answer == {"code": 1, "message": message, "data": None}
    assert fresh_health(bounded_server.port, within=0).startswith(b"HTTP/1.1 200")
