"""A scripted stand-in for the dorvane API server, for black-box tests of the
command-line client.

It answers the routes a test sets up with the server's envelope
({"code", "message", "data"}, HTTP 200), or with any raw answer a real server
never gives (404, non-JSON, a slow answer), and records every request: method,
path, query, headers, body and the client port, so tests can check what the
client sent and over how many connections. It speaks HTTP/1.1 with keep-alive,
over TLS when given a certificate.

    stub = ApiStub()                     # started on 127.0.0.1, free port
    stub.ok("GET", "/api/v1/tasks", {"tasks": [...], "total": 1})
    stub.fail("POST", "/api/v1/tasks", "No such template: web")
    stub.route("GET", "/api/v1/tasks/t1", lambda req, n: envelope(task(...)))
    ... run dorvane with --server stub.url ...
    stub.requests  # [Request(...), ...]
"""

from __future__ import annotations

import json
import ssl
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable
from urllib.parse import parse_qs, urlsplit


@dataclass
class Request:
    method: str
    target: str  # the request target as sent (absolute through a proxy)
    path: str
    query: dict
    headers: dict  # names lower-cased
    body: bytes
    client_port: int

    def json(self):
        return json.loads(self.body)


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json; charset=utf-8"
    delay: float = 0.0  # seconds before answering
    reason: str = ""  # the status line's reason phrase; "" = the usual one (sent as Latin-1)


def envelope(data=None, code: int = 0, message: str = "success") -> Answer:
    """The server's answer: HTTP 200 with the compact envelope."""
    body = json.dumps({"code": code, "message": message, "data": data},
                      separators=(",", ":"), ensure_ascii=False)
    return Answer(body=body.encode())


Handler = Callable[[Request, int], Answer]


@dataclass
class _Route:
    handler: Handler
    calls: int = 0


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the real server
    server_version = "api-stub"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - quiet by design
        pass

    def _handle(self):
        stub: ApiStub = self.server.stub
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        req = Request(
            method=self.command,
            target=self.path,
            path=parts.path,
            query=parse_qs(parts.query, keep_blank_values=True),
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
            client_port=self.client_address[1],
        )
        answer = stub._answer(req)
        if answer.delay:
            time.sleep(answer.delay)
        try:
            self.send_response(answer.status, answer.reason or None)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
            self.end_headers()
            self.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


class ApiStub:
    def __init__(self, certfile: str | None = None, keyfile: str | None = None):
        self._lock = threading.Lock()
        self._routes: dict[tuple[str, str], _Route] = {}
        self.requests: list[Request] = []
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _RequestHandler)
        self._server.daemon_threads = True
        self._server.stub = self
        scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.port = self._server.server_address[1]
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    # Routes ---------------------------------------------------------------

    def route(self, method: str, path: str, handler: Handler):
        """Answers `method path` with handler(request, call_number)."""
        with self._lock:
            self._routes[(method, path)] = _Route(handler)

    def ok(self, method: str, path: str, data=None):
        self.route(method, path, lambda req, n: envelope(data))

    def fail(self, method: str, path: str, message: str):
        self.route(method, path, lambda req, n: envelope(None, 1, message))

    def raw(self, method: str, path: str, status: int = 200, body: bytes = b"",
            content_type: str = "text/plain; charset=utf-8", delay: float = 0.0):
        answer = Answer(status, body, content_type, delay)
        self.route(method, path, lambda req, n: answer)

    def _answer(self, req: Request) -> Answer:
        with self._lock:
            self.requests.append(req)
            route = self._routes.get((req.method, req.path))
            if route is None:
                return Answer(404, b"404 page not found", "text/plain")
            call = route.calls
            route.calls += 1
        return route.handler(req, call)

    # Inspection -----------------------------------------------------------

    def calls(self, method: str | None = None, path: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method)
                    and (path is None or r.path == path)]

    def lines(self) -> list[str]:
        """'METHOD target' of every request, in order."""
        with self._lock:
            return [f"{r.method} {r.target}" for r in self.requests]

    def connections(self) -> int:
        with self._lock:
            return len({r.client_port for r in self.requests})


# Records the way the server writes them ---------------------------------------

def task(task_id: str, status: str, scenario_id: str = "",
         created_at: str = "2024-01-31T13:05:09+08:00", executions: list | None = None) -> dict:
    record = {
        "id": task_id,
        "status": status,
        "created_at": created_at,
        "scenario_id": scenario_id,
        "parameters": None,
    }
    if executions:
        record["plugin_executions"] = executions
    return record


def execution(name: str, action: str, status: str, version: str = "1.0.0",
              error: str | None = None) -> dict:
    record = {
        "name": name,
        "plugin_version": version,
        "action": action,
        "status": status,
        "start_time": "0001-01-01T00:00:00Z",
    }
    if error is not None:
        record["error"] = error
    return record


def log_entry(level: str, message: str, fields: dict | None = None,
              timestamp: str = "2024-01-31T13:05:09.25+08:00") -> dict:
    record = {"timestamp": timestamp, "level": level, "message": message}
    if fields:
        record["fields"] = fields
    return record


def repo_item(name: str, kind: str = "plugin", version: str = "1.0.0", display_name: str = "",
              checksum: str = "", description: str = "", repo: str = "main",
              updated_at: str = "") -> dict:
    record = {"id": name, "name": name, "kind": kind, "checksum": checksum or "c" * 64}
    if display_name:
        record["displayName"] = display_name
    if version:
        record["pluginversion"] = version
    if description:
        record["description"] = description
    if updated_at:
        record["updatedAt"] = updated_at
    if repo:
        record["repo"] = repo
    return record
