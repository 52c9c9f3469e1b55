"""The console's task pages in headless Chromium against the real server and
the real ansible-playbook: the list and its filter, a run followed live,
cancel and delete from the page, the API-key prompt, hostile output shown as
text, a phone-width screen. The browser's log must stay free of errors
(Content-Security-Policy violations, exceptions) throughout.

One server serves the module (one run at a time, so a second run waits in
the queue), another one with authentication on serves the key prompt."""

import contextlib
import http.client
import shutil
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from browser import module_browser
from real_server import STRONG_KEY, Server, long_lived_server, plugin_archive_with

GIB = 1024 ** 3

browser = module_browser()

pytestmark = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                reason="ansible-playbook missing")

PLAY = "- hosts: all\n  connection: local\n  gather_facts: false\n  tasks:\n"
PLAYBOOKS = {
    # The first line must reach the page while the playbook still sleeps.
    "twolines": PLAY + "    - debug: {msg: first-line}\n    - shell: sleep 3\n"
                       "    - debug: {msg: second-line}\n",
    "sleeper": PLAY + "    - shell: sleep 60\n",
    # More output than the page keeps (1 MiB).
    "loud": PLAY + "    - debug:\n        msg: \"{{ range(80000) | list }}\"\n",
    "hostile": PLAY + "    - debug:\n        msg: '<img src=x onerror=window.__pwned=1>'\n"
                      "    - debug:\n        msg: '<script>window.__pwned=1</script>'\n",
}


# The hostile plugin's display name, shown in the list and on the task page.
HOSTILE_NAME = "<img src=x onerror=window.__pwned=1>"


def install(s, name: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    extra = f"  displayName: '{HOSTILE_NAME}'\n" if name == "hostile" else ""
    archive = plugin_archive_with(name, "1.0", {"site.yml": PLAYBOOKS[name]}, extra_meta=extra)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(archive)


def create(s, name: str, headers: dict | None = None) -> str:
    created = s.post(f"/api/v1/plugins/{name}-1.0/execute",
                     {"action": "deploy", "config": {"targets": "localhost"}},
                     headers=headers or {})
    assert created["code"] == 0, created
    return created["data"]["task_id"]


class Relay:
    """A TCP relay on loopback in front of the server, whose connections the
    test can cut (a network break under a page that follows a stream)."""

    def __init__(self, port: int):
        self.port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.open: list[socket.socket] = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            with self.lock:
                self.open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)

    def cut(self):
        """Breaks every connection open now; new ones go through."""
        with self.lock:
            cut, self.open = self.open, []
        for s in cut:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()
        self.cut()


class WithoutStream:
    """An HTTP proxy on loopback in front of the server that answers 404 for
    the stream route, as a server from before it would."""

    def __init__(self, port: int):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def forward(self):
                if self.path.split("?")[0].endswith("/stream"):
                    self.send_error(404)
                    return
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
                conn.request(self.command, self.path, body=body, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()

            do_GET = do_POST = do_DELETE = forward

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run(s, name: str) -> str:
    task_id = create(s, name)
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return task_id


@pytest.fixture(scope="module")
def shared(dorvane_bin, tmp_path_factory):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("ui"), address_space=2 * GIB,
                           config="  max_running_tasks: 1\n") as s:
        for name in PLAYBOOKS:
            install(s, name)
        yield s


@pytest.fixture(scope="module")
def hostile(shared):
    """A finished run whose output holds markup and script."""
    task_id = run(shared, "hostile")
    assert shared.wait_task(task_id, timeout=60)["status"] == "completed"
    return task_id


@pytest.fixture(scope="module")
def loud(shared):
    """A finished run with more output than the task page keeps."""
    task_id = run(shared, "loud")
    assert shared.wait_task(task_id, timeout=60)["status"] == "completed"
    return task_id


@pytest.fixture(autouse=True)
def clean_console(browser):
    browser.collect()
    yield
    browser.assert_clean()


def row_status(browser, task_id: str) -> str:
    return browser.js(
        "const a = document.querySelector(`#tasks-body a[title='${arguments[0]}']`);"
        "return a ? a.closest('tr').children[1].textContent : ''", task_id)


def row(browser, task_id: str) -> list[str]:
    """The cells of the task's row in the list ([] while it is not shown)."""
    return browser.js(
        "const a = document.querySelector(`#tasks-body a[title='${arguments[0]}']`);"
        "return a ? [...a.closest('tr').children].map(c => c.textContent) : []", task_id)


@pytest.fixture
def made(shared):
    """Task IDs that the test adds to; cancelled and deleted afterwards, so
    that a failed test leaves no run holding the server's one slot."""
    ids = []
    yield ids
    for task_id in ids:
        shared.post(f"/api/v1/tasks/{task_id}/cancel")
        shared.delete(f"/api/v1/tasks/{task_id}?force=true")


def test_list_shows_tasks_with_their_status_and_filters_them(browser, shared, hostile, made):
    pending = create(shared, "twolines")
    blocker = run(shared, "sleeper")
    queued = run(shared, "twolines")  # one run at a time: waits behind the sleeper
    made += [queued, blocker, pending]
    # A page of 2 (the list asks the server for one page at a time), then
    # the next page with "More".
    browser.open(shared, "/ui/#/tasks?limit=2")
    browser.wait_text("2 of 4 tasks", "#tasks-summary")
    assert len(browser.find_all("#tasks-body tr")) == 2
    browser.click("#tasks-more")
    browser.wait_text("4 of 4 tasks", "#tasks-summary")
    assert not browser.find("#tasks-more").is_displayed()

    browser.open(shared, "/ui/#/tasks")
    browser.wait_for(lambda d: row_status(browser, blocker) == "running"
                     and row(browser, queued)[1:] and row(browser, queued)[-1] == "1", timeout=30)
    cells = {task_id: row(browser, task_id)[1:5] for task_id in (hostile, pending, queued)}
    assert cells[hostile] == ["completed", HOSTILE_NAME, "1.0", cells[hostile][3]]
    assert cells[pending] == ["pending", "twolines", "1.0", cells[pending][3]]
    assert cells[queued][0] == "pending (queued)"
    assert cells[hostile][3].startswith("20")  # the creation time, as a date
    assert "4 of 4 tasks, newest first" in browser.text("#tasks-summary")
    assert browser.js("return document.querySelectorAll('main img').length") == 0
    browser.screenshot("tasks-list")

    # The filter keeps only the status chosen, and lives in the address.
    from selenium.webdriver.support.ui import Select
    Select(browser.find("#status-filter")).select_by_value("pending")
    browser.wait_for(lambda d: row_status(browser, pending) == "pending"
                     and row_status(browser, hostile) == "")
    assert row_status(browser, blocker) == "" and row_status(browser, queued) == "pending (queued)"
    assert browser.js("return location.hash") == "#/tasks?status=pending"
    browser.go("#/tasks?status=cancelled")
    browser.wait_text("No cancelled tasks.", "#tasks-summary")

    # The list follows the table while on screen: a task created now shows
    # up, a cancelled one changes its status.
    browser.go("#/tasks")
    browser.wait_for(lambda d: row_status(browser, pending) == "pending")
    later = create(shared, "twolines")
    made.append(later)
    for task_id in (queued, blocker):
        shared.post(f"/api/v1/tasks/{task_id}/cancel")
    browser.wait_for(lambda d: row_status(browser, later) == "pending"
                     and row_status(browser, blocker) == "cancelled", timeout=10)
    # While the table stays as it is, a refresh costs a 304 and no body.
    browser.wait_for("return performance.getEntriesByType('resource').some(e =>"
                     " e.name.includes('/api/v1/tasks?') && e.responseStatus === 304)", timeout=10)


def test_task_page_follows_a_run_live_to_its_end(browser, shared):
    task_id = run(shared, "twolines")
    relay = Relay(shared.port)
    try:
        browser.open(relay.url, f"/ui/#/tasks/{task_id}")
        browser.wait_text("first-line", "#task-output", timeout=30)
        # Still running on the server when the first line is on the page.
        running = shared.get(f"/api/v1/tasks/{task_id}")["data"]["status"]
        assert running == "running"
        assert "second-line" not in browser.text("#task-output")
        browser.screenshot("task-live")

        # A broken connection while the playbook sleeps: the page reconnects
        # with the last event's id and goes on without repeating what it had.
        relay.cut()
        broken = []  # the cut stream, which the browser logs
        browser.wait_for(lambda d: broken.extend(browser.collect()) or broken)
        assert all("/stream - Failed to load resource" in e["message"] for e in broken), broken

        browser.wait_text("completed", "#task-status", timeout=30)
    finally:
        relay.close()
    output = browser.text("#task-output")
    assert output.index("first-line") < output.index("second-line")
    assert output.count("first-line") == 1
    hosts = browser.js("return [...document.querySelectorAll('#hosts-table tr')]"
                       ".map(r => [...r.children].map(c => c.textContent))")
    assert hosts[0] == ["Host", "OK", "Changed", "Failed", "Unreachable", "Skipped"]
    assert hosts[1][0] == "localhost" and hosts[1][3:] == ["0", "0", "0"]
    assert int(hosts[1][1]) >= 3
    steps = browser.js("return [...document.querySelectorAll('#steps-body td')].map(c => c.textContent)")
    assert steps[1:5] == ["twolines", "1.0", "deploy", "completed"]
    browser.screenshot("task-done")

    # A finished task's page replays the whole output.
    browser.open(shared, f"/ui/#/tasks/{task_id}")
    browser.wait_text("second-line", "#task-output")
    assert browser.text("#task-output").count("first-line") == 1


# Pieces of a stream as they may arrive, and the events they make.
PARSER_CASES = [
    # A line, a field name and a value cut between pieces.
    (["event: out", "put\nid: 0:5:0\nda", "ta: ab\ndata: c\n", "\n"],
     [["output", "0:5:0", "ab\nc"]]),
    # CRLF line ends, a comment, a field without the space after the colon.
    ([": keep-alive\r\n\r\nevent:end\r\ndata:{}\r\n\r\n"], [["end", "", "{}"]]),
    # An event without data is passed over; empty data lines are kept.
    (["event: host\n\nevent: output\ndata:\ndata: x\n\n"], [["output", "", "\nx"]]),
    # Nothing is made before the blank line that ends an event.
    (["event: status\ndata: {}\n"], []),
]


@pytest.mark.parametrize("pieces,events", PARSER_CASES)
def test_event_stream_parser(browser, shared, pieces, events):
    if "/ui/" not in browser.driver.current_url:
        browser.open(shared, "/ui/#/tasks")
    got = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "import('./js/task.js').then(({ eventParser }) => {"
        "  const out = []; const feed = eventParser(e => out.push([e.event, e.id, e.data]));"
        "  arguments[0].forEach(feed); done(out); })", pieces)
    assert got == events


def confirm(browser, label: str) -> None:
    browser.wait_visible("dialog.confirm")
    buttons = browser.find_all("dialog.confirm button")
    next(b for b in buttons if b.text == label).click()


def test_cancel_and_delete_from_the_page(browser, shared, made):
    task_id = run(shared, "sleeper")
    made.append(task_id)
    browser.open(shared, f"/ui/#/tasks/{task_id}")
    browser.wait_text("running", "#task-status", timeout=20)
    browser.click("#task-cancel")
    browser.screenshot("task-cancel-confirm")
    confirm(browser, "Cancel run")
    browser.wait_text("cancelled", "#task-status", timeout=30)
    assert browser.find("#task-cancel").get_attribute("hidden") is not None
    # Cancelling again is refused by the server, whose reason is shown.
    assert shared.get(f"/api/v1/tasks/{task_id}")["data"]["status"] == "cancelled"

    browser.click("#task-delete")
    confirm(browser, "Delete task")
    browser.wait_for(lambda d: d.execute_script("return location.hash") == "#/tasks")
    gone = shared.get(f"/api/v1/tasks/{task_id}")
    assert gone["code"] == 1 and "not found" in gone["message"]


def test_a_refused_action_shows_the_servers_reason(browser, shared, hostile):
    # The page still offers Cancel for a task that ends meanwhile; the
    # server's refusal is shown, not swallowed.
    browser.open(shared, f"/ui/#/tasks/{hostile}")
    browser.wait_text("completed", "#task-status")
    browser.js("document.getElementById('task-cancel').hidden = false")
    browser.click("#task-cancel")
    confirm(browser, "Cancel run")
    browser.wait_text("is not running", "#task-problem")


def test_hostile_output_is_shown_as_text(browser, shared, hostile):
    browser.open(shared, f"/ui/#/tasks/{hostile}")
    browser.wait_text("<script>window.__pwned=1</script>", "#task-output")
    assert "<img src=x onerror=window.__pwned=1>" in browser.text("#task-output")
    assert HOSTILE_NAME in browser.text("#task-fields")
    assert browser.js("return document.querySelectorAll('main img, main script').length") == 0
    assert browser.js("return typeof window.__pwned") == "undefined"
    browser.screenshot("task-hostile")


def test_long_output_keeps_its_end(browser, shared, loud):
    browser.open(shared, f"/ui/#/tasks/{loud}")
    browser.wait_text("completed", "#task-status")
    browser.wait_for(lambda d: browser.find("#output-trimmed").is_displayed())
    browser.wait_text("ignored=0", "#task-output")
    # Only the end of the output stays in the page, and the page says so.
    output = browser.text("#task-output")
    assert 1024 * 1024 - 100 <= len(output) <= 1024 * 1024
    assert output.rstrip().endswith("ignored=0")  # the recap, last
    assert "79999" in output and "PLAY [all]" not in output  # the start is gone


def test_without_the_stream_route_the_page_shows_the_task_log(browser, shared, hostile):
    proxy = WithoutStream(shared.port)
    try:
        browser.open(proxy.url, f"/ui/#/tasks/{hostile}")
        browser.wait_text("<script>window.__pwned=1</script>", "#task-output")
        assert "Log entries" in browser.text("#output-state")
        assert browser.text("#task-status") == "completed"
        assert browser.js("return typeof window.__pwned") == "undefined"
        missing = browser.collect()  # the browser logs the stream's 404
        assert all("/stream - Failed to load resource" in e["message"] for e in missing), missing
    finally:
        proxy.close()


# Controls on screen without an accessible name: no label, aria-label or text.
UNLABELLED = """
return [...document.querySelectorAll('a, button, input, select, textarea, pre[tabindex]')]
  .filter(n => n.offsetParent !== null)
  .filter(n => !(n.labels && n.labels.length) && !n.getAttribute('aria-label')
               && !n.textContent.trim())
  .map(n => n.outerHTML.slice(0, 80))
"""


def test_controls_are_labelled_and_reachable_by_keyboard(browser, shared, hostile):
    from selenium.webdriver.common.keys import Keys

    browser.open(shared, "/ui/#/tasks")
    browser.wait_for(lambda d: row_status(browser, hostile) == "completed")
    assert browser.js(UNLABELLED) == []
    # Tab walks the header, then the page: the filter, then the tasks.
    order = []
    for _ in range(8):
        browser.driver.switch_to.active_element.send_keys(Keys.TAB)
        order.append(browser.js("const n = document.activeElement;"
                                "return n.id || n.getAttribute('href') || n.textContent"))
    assert order[:7] == ["#/tasks", "#/tasks", "#/deploy", "#/templates", "#/repos",
                         "key-button", "status-filter"]
    assert order[7].startswith("#/tasks/")  # the newest task's link

    browser.open(shared, f"/ui/#/tasks/{hostile}")
    browser.wait_text("completed", "#task-status")
    assert browser.js(UNLABELLED) == []


def test_phone_width(browser, shared, hostile):
    browser.resize(390, 844)
    try:
        for name, route, ready in (("list", "#/tasks", "#tasks-table"),
                                   ("task", f"#/tasks/{hostile}", "#hosts-table")):
            browser.open(shared, "/ui/" + route)
            browser.wait_visible(ready)
            browser.wait_visible("nav a[href='#/repos']")
            # Wide tables scroll inside their wrapper, not the page.
            assert browser.js("return document.documentElement.scrollWidth "
                              "<= document.documentElement.clientWidth")
            browser.screenshot("phone-" + name)
    finally:
        browser.resize(1280, 800)


def test_api_key_prompt(browser, dorvane_bin, tmp_path):
    s = Server(dorvane_bin, tmp_path / "auth", output_files=True, address_space=2 * GIB,
               config=f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n")
    try:
        s.wait_ready()
        install(s, "twolines")
        task_id = create(s, "twolines", headers={"X-API-Key": STRONG_KEY})

        browser.open(s, "/ui/#/tasks")
        browser.wait_visible("#key-dialog")
        browser.wait_text("invalid or missing API key", "#key-hint")
        browser.screenshot("api-key-dialog")

        for key, shown in (("wrong-key", "#key-hint"), (STRONG_KEY, "#tasks-body")):
            browser.find("#key-input").send_keys(key)
            browser.find("#key-form button[type=submit]").click()
            if key != STRONG_KEY:
                # The page reloads and the server's hint comes back.
                browser.wait_for(lambda d: browser.text("#key-hint") and
                                 browser.js("return sessionStorage.getItem('dorvane.apiKey')") == key)
                browser.wait_text("invalid or missing API key", "#key-hint")
                browser.wait_visible("#key-dialog")
        browser.wait_for(lambda d: row_status(browser, task_id) == "pending")
        assert not browser.find("#key-dialog").is_displayed()
        assert browser.js("return sessionStorage.getItem('dorvane.apiKey')") == STRONG_KEY
        assert browser.js("return document.cookie") == ""
        assert STRONG_KEY not in browser.js("return JSON.stringify(localStorage)")
    finally:
        s.stop()
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
