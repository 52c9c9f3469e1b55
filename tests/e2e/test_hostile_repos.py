"""Hostile input around the repository list and hostile repositories.

The repository list (repo.conf) is edited through the API and the client:
text that would add lines to the file, or lines too long to read back, is
refused before anything is written, and a hand-edited file with such a line
still serves every endpoint. Repositories are other people's servers: their
error bodies are quoted by a short excerpt, their metadata and downloads are
held to small configured limits, and a download is verified before anything
is installed.

One server (under an address-space cap) serves the module; the hostile
repository is a small HTTP server of this file on 127.0.0.1 that generates
its large bodies on the fly."""

import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from real_server import Server, long_lived_server, plugin_archive, sha256

METADATA_LIMIT = 64 * 1024
DOWNLOAD_LIMIT = 256 * 1024
LIMITS = (f"  limits:\n    repo_metadata_size: {METADATA_LIMIT}\n"
          f"    repo_download_size: {DOWNLOAD_LIMIT}\n")
EXCERPT = 512
MARKER = "... (truncated)"

GOOD = plugin_archive("good", "1.0", "- hosts: localhost\n  tasks: []\n")
MISMATCHED = b"not what the checksum says" * 4000  # ~100 KiB, under the limit
# A unique start of the huge error body, to count its quotes in the log.
LOUD = f"loud-{uuid.uuid4().hex}-"


class HostileRepo:
    """Answers, by the first path segment (the base URL a source is given):
    /loud/...      500 with a 30 MB body (declared)
    /bloated/...   200 metadata that never ends (800 MB, no length declared)
    /shop/...      a normal repository whose downloads misbehave:
                   "good" is a real archive, "big" never ends, "mismatched"
                   does not match its published checksum."""

    def __init__(self):
        items = [
            {"id": "good-id", "name": "good", "kind": "plugin", "pluginversion": "1.0",
             "checksum": sha256(GOOD)},
            {"id": "big-id", "name": "big", "kind": "plugin", "pluginversion": "1.0",
             "checksum": "0" * 64},
            {"id": "mismatched-id", "name": "mismatched", "kind": "plugin",
             "pluginversion": "1.0", "checksum": "1" * 64},
        ]
        metadata = json.dumps({"schemaVersion": "1.0", "repoName": "shop",
                               "totalCount": len(items), "items": items}).encode()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def stream(self, status, first: bytes, filler: bytes, total: int, declare: bool):
                self.send_response(status)
                if declare:
                    self.send_header("Content-Length", str(total))
                self.end_headers()
                sent = 0
                try:
                    self.wfile.write(first)
                    sent = len(first)
                    while sent < total:
                        self.wfile.write(filler)
                        sent += len(filler)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading: the point of the test

            def do_GET(self):
                parts = self.path.split("/")
                chunk = 64 * 1024
                if parts[1] == "loud":
                    return self.stream(500, LOUD.encode(), b"E" * chunk, 30 << 20, True)
                if parts[1] == "bloated":
                    return self.stream(200, b'{"items":[', b" " * chunk, 800 << 20, False)
                if parts[1] == "shop" and len(parts) == 5:
                    return self.stream(200, metadata, b"", len(metadata), True)
                if parts[1] == "shop" and parts[-1] == "download":
                    if parts[5] == "good-id":
                        return self.stream(200, GOOD, b"", len(GOOD), True)
                    if parts[5] == "mismatched-id":
                        return self.stream(200, MISMATCHED, b"", len(MISMATCHED), True)
                    return self.stream(200, b"", b"\x00" * chunk, 800 << 20, False)
                self.stream(404, b"not found", b"", 9, True)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="module")
def hostile():
    repo = HostileRepo()
    yield repo
    repo.close()


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("hostile"), config=LIMITS,
                           address_space=2 << 30) as s:
        yield s


def write_conf(s: Server, *sources: tuple[str, str]) -> str:
    text = "\n".join(f"[{sid}]\nname={sid}\nbaseurl={url}\nenabled=1\n" for sid, url in sources)
    (s.etc / "repo.conf").write_text(text)
    return text


def api(s: Server, method: str, path: str, payload) -> dict:
    body = None if payload is None else json.dumps(payload).encode()
    return s.request(method, path, body)


# ---- the repository list ----------------------------------------------------

HOSTILE_INPUTS = [
    ("POST", {"id": "x", "name": "x\n[evil]\nbaseurl=http://evil", "baseurl": "http://a"},
     "invalid repo name: control characters are not allowed"),
    ("POST", {"id": "x", "name": "x\r\nenabled=0", "baseurl": "http://a"},
     "invalid repo name: control characters are not allowed"),
    ("POST", {"id": "x", "name": "x", "baseurl": "http://a\nenabled=0"},
     "invalid repo baseurl: control characters are not allowed"),
    ("POST", {"id": "x", "name": "x", "baseurl": "http://a\r"},
     "invalid repo baseurl: control characters are not allowed"),
    ("POST", {"id": "x", "name": "a\u0000b", "baseurl": "http://a"},
     "invalid repo name: control characters are not allowed"),
    ("POST", {"id": "x", "name": "a\u001bb\u007f", "baseurl": "http://a"},
     "invalid repo name: control characters are not allowed"),
    ("POST", {"id": "x\n[y]", "name": "x", "baseurl": "http://a"}, "invalid repo ID"),
    ("POST", {"id": "x", "name": "n" * 70000, "baseurl": "http://a"},
     "invalid repo name: longer than 128 characters"),
    ("POST", {"id": "x", "name": "x", "baseurl": "http://a/" + "u" * 2048},
     "invalid repo baseurl: longer than 2048 bytes"),
    ("POST", {"id": "i" * 129, "name": "x", "baseurl": "http://a"},
     "invalid repo ID: longer than 128 bytes"),
    ("PUT", {"name": "x\n[evil]", "enabled": True},
     "invalid repo name: control characters are not allowed"),
    ("PUT", {"baseurl": "http://a\r\nbaseurl=http://evil", "enabled": True},
     "invalid repo baseurl: control characters are not allowed"),
    ("PUT", {"name": "n" * 70000, "enabled": True},
     "invalid repo name: longer than 128 characters"),
]


@pytest.mark.parametrize("method,payload,message", HOSTILE_INPUTS,
                         ids=[f"{m}-{json.dumps(p)[:40]}" for m, p, _ in HOSTILE_INPUTS])
def test_hostile_repo_text_is_refused_and_the_file_kept(srv, method, payload, message):
    before = write_conf(srv, ("main", "http://127.0.0.1:9"))
    path = "/api/v1/repos" if method == "POST" else "/api/v1/repos/main"
    answer = api(srv, method, path, payload)
    assert (answer["code"], answer["message"], answer["data"]) == (1, message, None)
    assert (srv.etc / "repo.conf").read_text() == before


def test_a_too_long_line_in_repo_conf_breaks_nothing(srv, hostile):
    """A hand-edited line longer than the reader takes is skipped; every
    endpoint answers and DELETE removes the damaged source."""
    good = write_conf(srv, ("main", hostile.url("shop")))
    (srv.etc / "repo.conf").write_text(
        good + "\n[bad]\nname=" + "n" * 70000 + "\nbaseurl=http://127.0.0.1:9\nenabled=0\n")

    listed = srv.get("/api/v1/repos")
    assert listed["code"] == 0
    assert [(r["ID"], r["Name"]) for r in listed["data"]] == [("main", "main"), ("bad", "")]
    update = srv.post("/api/v1/template/update")
    assert update["code"] == 0, update
    assert srv.get("/api/v1/templates/search?q=good")["code"] == 0
    assert srv.put("/api/v1/repos/main", {"name": "Main", "enabled": True})["code"] == 0

    assert srv.delete("/api/v1/repos/bad")["code"] == 0
    text = (srv.etc / "repo.conf").read_text()
    assert max(len(line) for line in text.splitlines()) < 100
    assert [r["ID"] for r in srv.get("/api/v1/repos")["data"]] == ["main"]


@pytest.mark.parametrize("args,message", [
    (["x", "--url", "http://a\nenabled=0"],
     "invalid repo baseurl: control characters are not allowed"),
    (["x", "--url", "http://a", "--name", "x\r\n[evil]"],
     "invalid repo name: control characters are not allowed"),
    (["x", "--url", "http://a", "--name", "n" * 70000],
     "invalid repo name: longer than 128 characters"),
    (["x", "--url", "http://a/" + "u" * 2048], "invalid repo baseurl: longer than 2048 bytes"),
    (["x\n[evil]", "--url", "http://a"], "invalid repo ID"),
], ids=["lf_url", "crlf_name", "long_name", "long_url", "lf_id"])
def test_repo_add_refuses_hostile_text_before_sending(client, api_stub, args, message):
    api_stub.ok("POST", "/api/v1/repos", None)
    result = client.run(api_stub, "repo", "add", *args)
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: failed to add repo: {message}\n")
    assert api_stub.requests == []


# ---- hostile repositories ---------------------------------------------------

def test_a_huge_error_body_is_quoted_by_a_short_excerpt(srv, hostile):
    url = hostile.url("loud")
    write_conf(srv, ("loud", url))
    log_before = len(srv.log_text())
    answer = srv.post("/api/v1/template/update")
    assert answer["code"] == 0, answer
    excerpt = LOUD + "E" * (EXCERPT - len(LOUD)) + MARKER
    error = f"unexpected status code 500 from {url}: {excerpt}"
    assert answer["data"]["sources"][0]["error"] == error
    assert answer["data"]["warnings"] == [f"[loud] {url}: {error}"]
    assert len(json.dumps(answer)) < 4 * EXCERPT

    # The log quotes the excerpt once, however large the body.
    deadline = time.time() + 5
    while LOUD not in srv.log_text()[log_before:] and time.time() < deadline:
        time.sleep(0.1)
    logged = srv.log_text()[log_before:]
    assert logged.count(LOUD) == 1, logged
    assert len(logged) < 16 * EXCERPT


def test_metadata_above_the_limit_is_refused(srv, hostile):
    url = hostile.url("bloated")
    write_conf(srv, ("bloated", url), ("shop", hostile.url("shop")))
    answer = srv.post("/api/v1/template/update")
    assert answer["code"] == 0, answer
    bloated, shop = answer["data"]["sources"]
    assert bloated["error"] == (f"failed to fetch repo metadata from {url}: response body "
                                f"exceeds {METADATA_LIMIT} bytes "
                                "(server.limits.repo_metadata_size)")
    assert shop["ok"]
    assert not (srv.storage / "repo-cache" / "bloated.json").exists()
    assert srv.get("/health")  # alive, memory held to the limit under the cap


def template_files(s: Server) -> list[str]:
    root = s.storage / "template"
    if not root.exists():
        return []
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_downloads_are_bounded_and_verified_before_install(srv, hostile):
    url = hostile.url("shop")
    write_conf(srv, ("shop", url))
    assert srv.post("/api/v1/template/update")["code"] == 0
    before = template_files(srv)

    big = srv.post("/api/v1/template/pull", {"identifier": "big-1.0"})
    assert (big["code"], big["message"]) == (
        1, f"failed to pull template: failed to download big-id from {url}: response body "
           f"exceeds {DOWNLOAD_LIMIT} bytes (server.limits.repo_download_size)")

    bad = srv.post("/api/v1/template/pull", {"identifier": "mismatched-1.0"})
    assert (bad["code"], bad["message"]) == (
        1, f"failed to pull template: checksum mismatch for mismatched: expected {'1' * 64}, "
           f"got {sha256(MISMATCHED)}")
    # Nothing installed, recorded or left behind by either.
    assert template_files(srv) == before
    assert not any(p.name.startswith(".download") for p in srv.storage.rglob("*"))

    # A well-behaved item of the same repository still installs.
    good = srv.post("/api/v1/template/pull", {"identifier": "good-1.0"})
    assert good["code"] == 0, good
    assert "plugins/good-1.0.tar.gz" in template_files(srv)
