"""The console's deploy, templates and repositories pages in headless
chromium, against the real server, a real repository on 127.0.0.1 and real
ansible-playbook runs.

One browser, one server and one repository serve the module. Each test opens
its page afresh; what the page did is checked through the API as well as on
the page. Text from the repository and from users (names, descriptions) that
looks like HTML must stay text: `window.__pwned` is set by nothing else."""

import json
import os
import re
import shutil
from pathlib import Path

import pytest

from real_server import RepoServer, long_lived_server, plugin_archive_with, repo_conf

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import (NoSuchElementException,  # noqa: E402
                                        StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 10  # seconds for anything the page does on its own
TASK_HASH = re.compile(r"#/tasks/([0-9a-f]{32})")

HOSTILE_NAME = "<img src=x onerror=window.__pwned=1>"
HOSTILE_DESCRIPTION = "<script>window.__pwned=1</script> notes with <b>markup</b>"

PLAY = "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n"
HELLO = PLAY + "    - debug: {msg: '{{ greeting }} {{ who }} {{ count }} {{ tags | join(\"+\") }}'}\n"

# The settings contract the deploy form is built from: one required key, a
# typed text, an untyped number, a list, and a map whose target is typed text.
HELLO_SETTINGS = ("settings:\n  must:\n    - who\n  could:\n"
                  "    - key: greeting\n      type: string\n      default: hello\n"
                  "    - key: count\n      default: 2\n"
                  "    - key: tags\n      type: string[]\n      default: [a]\n"
                  "    - key: title\n      type: string\n      default: none\n"
                  "  map:\n    label: title\n")

needs_tools = pytest.mark.skipif(
    not (shutil.which("ansible-playbook") and Path(CHROMEDRIVER).exists() and shutil.which("chromium")),
    reason="ansible-playbook, chromium or chromedriver missing")
pytestmark = needs_tools


def screenshot_dir() -> Path:
    folder = Path(os.environ.get("DORVANE_UI_SCREENSHOTS", REPO_ROOT / "build" / "ui-screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture(scope="module")
def repo():
    r = RepoServer()
    r.add("main", "plugin", "hello", "1.0",
          plugin_archive_with("hello", "1.0", {"site.yml": HELLO}, extra_meta=HELLO_SETTINGS),
          displayName="Hello Plugin", description="greets someone", updatedAt="2026-12-01")
    r.add("main", "plugin", "notes", "2.0", plugin_archive_with("notes", "2.0", {"site.yml": PLAY}),
          displayName="Notes " + HOSTILE_NAME, description=HOSTILE_DESCRIPTION)
    stack = ("name: stack\nversion: '1.0'\ndisplayName: Stack\ndescription: the stack\n"
             "plugins:\n  - name: hello-1.0\n    action: deploy\n    config:\n      who: stack\n")
    r.add("main", "scenario", "stack", "1.0", stack.encode(), displayName="Stack",
          description="the whole stack")
    yield r
    r.close()


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory, repo):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("ui-pages"),
                           address_space=2 << 30) as s:
        (s.etc / "repo.conf").write_text(repo_conf(("main", repo.url, True)))
        assert s.post("/api/v1/template/update")["code"] == 0
        yield s


@pytest.fixture(scope="module")
def driver():
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,800"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    d.set_page_load_timeout(WAIT)
    set_viewport(d, 1280, 800)
    yield d
    d.quit()


def set_viewport(driver, width: int, height: int) -> None:
    """Sizes the window so that the page itself gets width x height."""
    frame = driver.execute_script(
        "return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight]")
    driver.set_window_size(width + max(frame[0], 0), height + max(frame[1], 0))


def open_page(driver, srv, route: str) -> None:
    """Loads the console afresh on `route` (a new document each time, so no
    state carries over from the previous test)."""
    driver.get("about:blank")
    driver.get(f"{srv.base_url}/ui/{route}")


def wait(driver, condition, timeout: float = WAIT):
    """Waits for `condition`; the page redraws tables, so an element gone
    stale or not there yet is only a reason to look again."""
    return WebDriverWait(driver, timeout, ignored_exceptions=(
        NoSuchElementException, StaleElementReferenceException)).until(condition)


def visible(driver, css: str):
    return wait(driver, EC.visibility_of_element_located((By.CSS_SELECTOR, css)))


def text_of(driver, css: str) -> str:
    return driver.find_element(By.CSS_SELECTOR, css).text


def wait_text(driver, css: str, text: str):
    wait(driver, EC.text_to_be_present_in_element((By.CSS_SELECTOR, css), text))


def fill(driver, css: str, value: str) -> None:
    field = driver.find_element(By.CSS_SELECTOR, css)
    field.clear()
    field.send_keys(value)


def save_screenshot(driver, name: str) -> None:
    """The page from its top, as a reader arriving on it sees it."""
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(str(screenshot_dir() / name))


def assert_clean_browser(driver) -> None:
    """Nothing ran that the page did not mean to run, and the browser logged
    no error and no Content-Security-Policy refusal."""
    assert driver.execute_script("return typeof window.__pwned") == "undefined"
    problems = [entry for entry in driver.get_log("browser")
                if entry["level"] == "SEVERE" or "Content Security Policy" in entry["message"]]
    assert problems == []


def tasks_total(srv) -> int:
    return srv.get("/api/v1/tasks")["data"]["total"]


def installed(srv) -> list[dict]:
    return srv.get("/api/v1/templates/installed")["data"] or []


@pytest.fixture(scope="module")
def hello(srv):
    """The hello plugin installed from the repository, as `template pull` does."""
    assert srv.post("/api/v1/template/pull", {"identifier": "hello-1.0"})["code"] == 0


def open_deploy_form(driver, srv) -> None:
    """#/deploy with the hello plugin chosen and its settings drawn."""
    open_page(driver, srv, "#/deploy")
    Select(visible(driver, "#deploy-plugin")).select_by_value("hello-1.0")
    visible(driver, "#deploy-setting-who")


def test_deploy_form_follows_the_settings_contract_and_starts_the_task(driver, srv, hello):
    open_deploy_form(driver, srv)

    # Required marked in text, types described, defaults filled in.
    labels = {e.get_attribute("for"): e.text for e in driver.find_elements(By.CSS_SELECTOR, ".settings label")}
    assert labels["deploy-setting-who"] == "who (required)"
    assert labels["deploy-setting-count"] == "count"
    values = {key: driver.find_element(By.ID, f"deploy-setting-{key}").get_attribute("value")
              for key in ("who", "greeting", "count", "tags", "title")}
    assert values == {"who": "", "greeting": "hello", "count": "2", "tags": "a", "title": "none"}
    assert "also set by label" in text_of(driver, "#deploy-setting-title-hint")
    assert Select(driver.find_element(By.ID, "deploy-action")).first_selected_option.text == "deploy"
    save_screenshot(driver, "deploy.png")

    fill(driver, "#deploy-setting-who", "world")
    fill(driver, "#deploy-setting-count", "3")
    fill(driver, "#deploy-setting-tags", "x, y")
    fill(driver, "#deploy-targets", "localhost")
    before = tasks_total(srv)
    assert_clean_browser(driver)
    driver.find_element(By.ID, "deploy-submit").click()

    task_id = wait(driver, lambda d: (m := TASK_HASH.fullmatch(d.execute_script("return location.hash")))
                   and m.group(1))
    task = srv.wait_task(task_id, timeout=60)
    assert task["status"] == "completed", task
    assert tasks_total(srv) == before + 1
    step = task["plugin_executions"][0]
    assert (step["name"], step["action"]) == ("hello", "deploy")
    # Typed as the contract says; the untouched defaults are left to the server.
    config = step["config"]
    assert {k: config.get(k) for k in ("who", "count", "tags", "targets", "greeting", "title")} == {
        "who": "world", "count": 3, "tags": ["x", "y"], "targets": "localhost",
        "greeting": None, "title": None}
    logs = json.dumps(srv.get(f"/api/v1/tasks/{task_id}/logs")["data"])
    assert "hello world 3 x+y" in logs
    # The form lands on the task's page, which shows the run's output.
    wait(driver, lambda d: "hello world 3 x+y" in d.find_element(By.ID, "task-output").text)
    assert_clean_browser(driver)


@pytest.mark.parametrize("field, value, message", [
    ("#deploy-setting-who", "", "who is required."),
    ("#deploy-setting-count", "two", "count must be a whole number."),
    ("#deploy-setting-tags", "a,,b", "tags: an item of the list is empty."),
    ("#deploy-targets", "web 1, web2", "Target hosts: give host names separated by commas"),
    ("#deploy-extra", "no equals sign", "Other settings, line 1: expected key=value"),
    ("#deploy-extra", "who=again", "who has its own field: remove it from Other settings."),
])
def test_deploy_form_refuses_bad_values_before_sending(driver, srv, hello, field, value, message):
    open_deploy_form(driver, srv)
    fill(driver, "#deploy-setting-who", "world")
    fill(driver, field, value)
    before = tasks_total(srv)
    driver.find_element(By.ID, "deploy-submit").click()

    alert = visible(driver, ".form-problems [role=alert]")
    assert message in alert.text
    assert driver.execute_script("return location.hash") == "#/deploy"
    assert tasks_total(srv) == before
    assert_clean_browser(driver)


def test_deploy_form_shows_the_servers_refusal(driver, srv, hello):
    # The map copies "label" to "title", which must be text: 5 is read as a
    # number (as --set reads it), which only the server can tell is wrong.
    open_deploy_form(driver, srv)
    fill(driver, "#deploy-setting-who", "world")
    fill(driver, "#deploy-extra", "label=5")
    before = tasks_total(srv)
    driver.find_element(By.ID, "deploy-submit").click()

    alert = visible(driver, ".form-problems .error")
    assert "expected string" in alert.text
    assert driver.execute_script("return location.hash") == "#/deploy"
    assert tasks_total(srv) == before
    assert driver.find_element(By.ID, "deploy-submit").is_enabled()
    assert_clean_browser(driver)


def test_deploy_a_scenario(driver, srv, hello):
    srv.post("/api/v1/scenarios", {
        "name": "ui-stack", "version": "1.0", "description": "one greeting",
        "plugins": [{"name": "hello-1.0", "action": "deploy", "config": {"who": "stack"}}]})
    # The ID the listing names (the page offers what GET /scenarios lists).
    scenario_id = next(s["id"] for s in srv.get("/api/v1/scenarios")["data"]["scenarios"]
                       if s["name"] == "ui-stack")
    open_page(driver, srv, f"#/deploy?scenario={scenario_id}")
    assert visible(driver, "#deploy-scenario").get_attribute("value") == scenario_id
    assert driver.find_element(By.CSS_SELECTOR, "input[type=radio][value=scenario]").is_selected()
    assert not driver.find_element(By.CSS_SELECTOR, "fieldset.settings").is_displayed()
    fill(driver, "#deploy-extra", "count=7")
    driver.find_element(By.ID, "deploy-submit").click()

    task_id = wait(driver, lambda d: (m := TASK_HASH.fullmatch(d.execute_script("return location.hash")))
                   and m.group(1))
    task = srv.wait_task(task_id, timeout=60)
    assert task["status"] == "completed", task
    assert task["scenario_id"] == scenario_id
    assert task["parameters"]["count"] == 7
    assert_clean_browser(driver)


def test_template_search_pull_and_update(driver, srv, repo):
    open_page(driver, srv, "#/templates")
    wait_text(driver, ".page-templates .page-status", "3 templates in the catalogue")
    rows = driver.find_elements(By.CSS_SELECTOR, ".search-results tbody tr")
    assert len(rows) == 3
    save_screenshot(driver, "templates.png")

    fill(driver, "#template-query", "NOTES")
    driver.find_element(By.CSS_SELECTOR, ".search-form button[type=submit]").click()
    wait_text(driver, ".page-templates .page-status", "1 template found")
    cells = [c.text for c in driver.find_elements(By.CSS_SELECTOR, ".search-results tbody td")]
    # The hostile name and description are shown exactly as written.
    assert cells[:6] == [f"Notes {HOSTILE_NAME} (notes-2.0)", "2.0", "plugin", HOSTILE_DESCRIPTION,
                         "main", "not installed"]
    assert driver.find_elements(By.CSS_SELECTOR, ".search-results img, .search-results b") == []
    save_screenshot(driver, "templates-search.png")

    driver.find_element(By.CSS_SELECTOR, "button[aria-label='Pull notes-2.0']").click()
    wait_text(driver, ".pull-status", "Pulled notes-2.0")
    assert any(i["name"] == "notes" and i["pluginversion"] == "2.0" for i in installed(srv))
    wait_text(driver, ".search-results tbody", "installed")
    assert "not installed" not in text_of(driver, ".search-results tbody")
    wait_text(driver, ".installed tbody", HOSTILE_DESCRIPTION)

    no_match = "zzz-nothing"
    fill(driver, "#template-query", no_match)
    driver.find_element(By.CSS_SELECTOR, ".search-form button[type=submit]").click()
    wait_text(driver, ".page-templates .page-status", f"No templates found for “{no_match}”.")
    assert driver.find_elements(By.CSS_SELECTOR, ".search-results tr") == []

    driver.find_element(By.CSS_SELECTOR, ".page-templates .update-catalogue").click()
    wait_text(driver, ".page-templates .update-result", f"Done: main ({repo.url})")
    assert_clean_browser(driver)

    # The pulled plugin's link opens the deploy form with it chosen.
    driver.find_element(By.LINK_TEXT, "Deploy notes-2.0").click()
    wait_text(driver, ".page-deploy .settings", "This plugin declares no settings.")
    assert driver.find_element(By.ID, "deploy-plugin").get_attribute("value") == "notes-2.0"
    assert_clean_browser(driver)


def test_repository_add_disable_enable_remove(driver, srv, repo):
    open_page(driver, srv, "#/repos")
    wait_text(driver, ".repo-list tbody", repo.url)

    # The server refuses a signed source without a key: its message is shown.
    fill(driver, "#repo-id", "extra")
    fill(driver, "#repo-url", "http://127.0.0.1:9/extra")
    driver.find_element(By.ID, "repo-gpgcheck").click()
    driver.find_element(By.ID, "repo-add").click()
    wait_text(driver, ".page-repos .form-problems", "gpgkey is required when gpgcheck is on")
    assert [s["ID"] for s in srv.get("/api/v1/repos")["data"]] == ["main"]

    # A key given as a path is sent as the server's file:// URL.
    fill(driver, "#repo-gpgkey", "/srv/keys/extra.asc")
    fill(driver, "#repo-name", HOSTILE_NAME)
    driver.find_element(By.ID, "repo-url").send_keys(Keys.ENTER)  # the keyboard submits too
    wait_text(driver, ".page-repos .page-status", "Repository extra added")
    stored = {"ID": "extra", "Name": HOSTILE_NAME, "BaseURL": "http://127.0.0.1:9/extra",
              "Enabled": True, "GPGCheck": True, "GPGKey": "file:///srv/keys/extra.asc"}
    assert {s["ID"]: s for s in srv.get("/api/v1/repos")["data"]}["extra"] == stored
    row = "tr[data-repo=extra]"
    wait_text(driver, row, HOSTILE_NAME)
    assert text_of(driver, f"{row} .repo-name") == HOSTILE_NAME
    assert text_of(driver, f"{row} td:nth-child(5)") == "signed"
    save_screenshot(driver, "repos.png")

    for label, enabled, shown in (("Disable", False, "disabled"), ("Enable", True, "enabled")):
        driver.find_element(By.CSS_SELECTOR, f"button[aria-label='{label} repository extra']").click()
        wait(driver, lambda d: text_of(d, f"{row} td:nth-child(4)") == shown)
        # Only the switch changes: name, URL and signature settings stay.
        assert {s["ID"]: s for s in srv.get("/api/v1/repos")["data"]}["extra"] == {
            **stored, "Enabled": enabled}
        # The keyboard stays on the row's switch after the table is drawn again.
        assert driver.switch_to.active_element.get_attribute("class") == "repo-toggle"

    remove = "button[aria-label='Remove repository extra']"
    driver.find_element(By.CSS_SELECTOR, remove).click()
    visible(driver, "dialog.confirm[open]")
    driver.find_element(By.CSS_SELECTOR, "dialog.confirm[open] button:not(.danger)").click()
    assert "extra" in [s["ID"] for s in srv.get("/api/v1/repos")["data"]]
    driver.find_element(By.CSS_SELECTOR, remove).click()
    visible(driver, "dialog.confirm[open] button.danger").click()
    wait_text(driver, ".page-repos .page-status", "Repository extra removed")
    assert [s["ID"] for s in srv.get("/api/v1/repos")["data"]] == ["main"]
    assert driver.find_elements(By.CSS_SELECTOR, row) == []
    assert_clean_browser(driver)


@pytest.mark.parametrize("route, ready", [
    ("#/deploy", "#deploy-setting-who"),
    ("#/templates", ".search-results tbody tr"),
    ("#/repos", ".repo-list tbody tr"),
])
def test_pages_are_labelled_and_fit_a_phone(driver, srv, hello, route, ready):
    set_viewport(driver, 390, 800)
    try:
        open_page(driver, srv, route)
        visible(driver, ready)
        assert driver.execute_script("return window.innerWidth") == 390
        unlabelled = driver.execute_script("""
            return [...document.querySelectorAll('main input, main select, main textarea, main button')]
              .filter((c) => c.offsetParent !== null)
              .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label')
                             && !(c.tagName === 'BUTTON' && c.textContent.trim()))
              .map((c) => c.outerHTML);""")
        assert unlabelled == []
        # Wide tables scroll inside their wrapper: the page itself does not.
        assert driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        save_screenshot(driver, f"{route[2:]}-phone.png")
        assert_clean_browser(driver)
    finally:
        set_viewport(driver, 1280, 800)
