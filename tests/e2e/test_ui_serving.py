"""The web console's files as the server hands them out, without a browser:
reachable without the API key while the API itself still needs it, under a
policy that allows no inline code, and gone when the console is turned off."""

import urllib.error
import urllib.request

import pytest

from real_server import STRONG_KEY

AUTH = f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(s, path: str) -> tuple[int, dict, bytes]:
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(s.url(path), timeout=30) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_console_served_without_key_while_api_needs_it(server):
    s = server(config=AUTH)
    status, headers, _ = fetch(s, "/")
    assert (status, headers["Location"]) == (302, "/ui/")
    status, headers, body = fetch(s, "/ui/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert "unsafe-inline" not in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert b'<script type="module" src="js/app.js">' in body
    status, headers, _ = fetch(s, "/ui/js/app.js")
    assert (status, headers["Content-Type"]) == (200, "text/javascript; charset=utf-8")
    # The API behind the console still refuses a request without the key.
    _, _, body = fetch(s, "/api/v1/tasks")
    assert b"invalid or missing API key" in body


@pytest.mark.parametrize("path", ["/", "/ui/", "/ui/js/app.js"])
def test_console_turned_off(server, path):
    s = server(config="  ui:\n    enabled: false\n")
    status, _, body = fetch(s, path)
    assert (status, body) == (404, b"404 page not found")
