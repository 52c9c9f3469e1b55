"""Headless Chromium for the console's browser tests (Debian's chromium and
chromium-driver through selenium).

A test module binds the `browser` fixture (one browser per module, so the
start-up is paid once):

    from browser import module_browser
    browser = module_browser()

and uses its helpers: `open(server, "/ui/#/tasks")`, `wait_text(...)`,
`wait_for(...)`, `screenshot("tasks-list")`, and `assert_clean()`, which
fails on anything the page logged as an error since the last call (a
Content-Security-Policy violation, an uncaught exception, a failed load).

Screenshots go to $DORVANE_UI_SCREENSHOTS, else <repo>/build/ui-screenshots."""

import importlib.util
import os
import shutil
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_SECONDS = 15


def screenshot_dir() -> Path:
    folder = Path(os.environ.get("DORVANE_UI_SCREENSHOTS", REPO_ROOT / "build" / "ui-screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class Browser:
    """One headless Chromium, driven through chromedriver."""

    def __init__(self, width: int = 1280, height: int = 800):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--window-size={width},{height}", "--lang=en-US"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.resize(width, height)
        self.errors: list[dict] = []

    # Pages -----------------------------------------------------------------

    def open(self, server, path: str = "/ui/") -> None:
        """Loads `path` of `server` (a Server or a base URL) afresh, even when
        only its hash differs from the page on screen (which a plain get
        would treat as a move within the page)."""
        base = server if isinstance(server, str) else server.base_url
        self.driver.get("about:blank")
        self.driver.get(base + path)

    def go(self, hash_route: str) -> None:
        """Moves to another route of the console already loaded (no reload)."""
        self.driver.execute_script("location.hash = arguments[0]", hash_route)

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def find(self, css: str):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css: str) -> list:
        from selenium.webdriver.common.by import By

        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css: str = "body") -> str:
        """The text of the first element matching `css` ("" when none)."""
        return self.js("const n = document.querySelector(arguments[0]);"
                       "return n ? n.textContent : ''", css)

    def wait_for(self, condition, timeout: float = WAIT_SECONDS, message: str = ""):
        """Waits until `condition(driver)` is truthy and returns its value.
        A string is run as JavaScript (`return ...`) instead."""
        from selenium.webdriver.support.ui import WebDriverWait

        if isinstance(condition, str):
            script = condition
            condition = lambda d: d.execute_script(script)  # noqa: E731
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition, message)

    def wait_text(self, text: str, css: str = "body", timeout: float = WAIT_SECONDS) -> None:
        """Waits until the element `css` contains `text`."""
        # Looked for in the page: a long text is not sent back on each try.
        found = ("const n = document.querySelector(arguments[0]);"
                 "return !!n && n.textContent.includes(arguments[1])")
        try:
            self.wait_for(lambda d: d.execute_script(found, css, text), timeout)
        except Exception as error:
            raise AssertionError(f"{text!r} not in {css}: {self.text(css)[-500:]!r}") from error

    def wait_visible(self, css: str, timeout: float = WAIT_SECONDS):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as EC

        return self.wait_for(EC.visibility_of_element_located((By.CSS_SELECTOR, css)), timeout,
                             f"{css} not visible")

    def click(self, css: str) -> None:
        self.wait_visible(css).click()

    def screenshot(self, name: str) -> Path:
        """Saves the viewport as <screenshots>/<name>.png."""
        path = screenshot_dir() / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path

    def resize(self, width: int, height: int) -> None:
        """Sets the viewport (not the window) to width x height."""
        self.driver.set_window_size(width, height)
        inner = self.js("return [window.innerWidth, window.innerHeight]")
        if inner != [width, height]:
            self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])

    # The browser's log -------------------------------------------------------

    def collect(self) -> list[dict]:
        """The error entries logged since the last call (kept in self.errors)."""
        fresh = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.errors.extend(fresh)
        return fresh

    def assert_clean(self) -> None:
        """Fails on any error the browser logged since the last call: a
        Content-Security-Policy violation, a JavaScript exception, an
        unhandled rejection or a resource that failed to load."""
        fresh = self.collect()
        assert not fresh, "the browser logged errors:\n" + "\n".join(e["message"] for e in fresh)

    def quit(self) -> None:
        self.driver.quit()


def have_browser() -> bool:
    return (importlib.util.find_spec("selenium") is not None and os.access(CHROMEDRIVER, os.X_OK)
            and shutil.which("chromium") is not None)


def module_browser():
    """A module-scoped `browser` fixture: one headless Chromium at 1280x800
    for the module's tests. Bind it in the test module as
    `browser = module_browser()`."""

    @pytest.fixture(scope="module", name="browser")
    def fixture():
        if not have_browser():
            pytest.skip("chromium, chromium-driver or python3-selenium missing")
        b = Browser()
        try:
            yield b
        finally:
            b.quit()

    return fixture


browser = module_browser()
