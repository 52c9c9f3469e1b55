#!/usr/bin/python3
"""The web console: its size, and how fast the task list paints with 1,000
stored tasks. Results in bench/README.md ("Web console").

  size          every file under src/ui/assets, uncompressed and gzipped
                (gzip -9 per file, for reference: the server sends them as
                they are)
  task list     the isolated server with 1,000 tasks written straight into
                the storage layout (benchlib.write_tasks), the console opened
                afresh in headless Chromium on #/tasks (the first page of 100
                rows) and on #/tasks?limit=1000 (every row); per load: the
                first contentful paint (Performance API) and the time from
                navigation start until the list's last row is in the page
                and the frame after it has been drawn. Medians over the loads.

Run as root (unshare --mount), with Debian's chromium, chromium-driver and
python3-selenium. Usage:
bench/ui_bench.py [--bin PATH] [--tasks N] [--loads N] [--json FILE]"""

import argparse
import gzip
import json
import shutil
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
ASSETS = REPO / "src" / "ui" / "assets"

# Injected before any page script (DevTools, so the page's CSP does not
# apply): notes when the list's body first holds `want` rows, and when the
# frame after that has been drawn.
WATCH_ROWS = """
(() => {
  const want = Number(new URLSearchParams(location.hash.split('?')[1] || '').get('limit')) || 100;
  const seen = () => {
    const body = document.getElementById('tasks-body');
    if (body && body.children.length >= Math.min(want, %d) && window.__rowsAt === undefined) {
      window.__rowsAt = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__paintedAt = performance.now(); }, 0));
    }
  };
  new MutationObserver(seen).observe(document, {childList: true, subtree: true});
})();
"""


def sizes() -> dict:
    files = sorted(p for p in ASSETS.rglob("*") if p.is_file())
    raw = sum(p.stat().st_size for p in files)
    packed = sum(len(gzip.compress(p.read_bytes(), 9)) for p in files)
    return {"files": len(files), "bytes": raw, "gzip_bytes": packed,
            "per_file": {str(p.relative_to(ASSETS)): p.stat().st_size for p in files}}


def browser(tasks: int):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_ROWS % tasks})
    return driver


def load(driver, url: str, timeout: float = 60) -> dict:
    driver.get("about:blank")
    driver.get(url)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = driver.execute_script(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return {fcp: p ? p.startTime : null, rows: window.__rowsAt ?? null,"
            " painted: window.__paintedAt ?? null,"
            " count: document.querySelectorAll('#tasks-body tr').length}")
        if got["painted"] is not None and got["fcp"] is not None:
            return got
        time.sleep(0.05)
    raise RuntimeError(f"the list did not render: {got}")


def task_list(binary: Path, root: Path, tasks: int, loads: int) -> dict:
    server = benchlib.DorvaneServer(binary, root / "server")
    benchlib.write_tasks(server.base, tasks)
    server.start(wait_seconds=120)
    driver = browser(tasks)
    result = {"tasks": tasks, "loads": loads}
    try:
        for label, route in (("page_100", "#/tasks"), ("all", f"#/tasks?limit={tasks}")):
            url = server.url("/ui/" + route)
            load(driver, url)  # the first load fills the caches; not counted
            runs = [load(driver, url) for _ in range(loads)]
            result[label] = {
                "rows": runs[-1]["count"],
                "fcp_ms": statistics.median(r["fcp"] for r in runs),
                "rows_ms": statistics.median(r["rows"] for r in runs),
                "painted_ms": statistics.median(r["painted"] for r in runs),
                "painted_max_ms": max(r["painted"] for r in runs),
            }
        for label, query in (("page_100", "limit=100"), ("all", f"limit={tasks}")):
            body = server.raw(f"/api/v1/tasks?include=display&offset=0&{query}")
            result[label]["listing_bytes"] = len(body)
    finally:
        driver.quit()
        server.stop()
    result["load"] = benchlib.load_average()
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", help="the dorvane binary (default: build-bench/dorvane, else build/dorvane)")
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--loads", type=int, default=7)
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args()
    binary = benchlib.dorvane_binary(args.bin)
    benchlib.need("chromium", "chromedriver", "unshare")

    result = {"size": sizes(), "load_before": benchlib.load_average()}
    s = result["size"]
    print(f"console: {s['files']} files, {s['bytes']} bytes ({s['gzip_bytes']} gzipped)", flush=True)
    root = benchlib.scratch("ui-bench-")
    try:
        result["task_list"] = task_list(binary, root, args.tasks, args.loads)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    t = result["task_list"]
    for label in ("page_100", "all"):
        r = t[label]
        print(f"{t['tasks']} tasks, {label} ({r['rows']} rows, listing {r['listing_bytes']} bytes): "
              f"first contentful paint {r['fcp_ms']:.0f} ms, last row in the page "
              f"{r['rows_ms']:.0f} ms, drawn {r['painted_ms']:.0f} ms (max {r['painted_max_ms']:.0f}); "
              f"median of {t['loads']}, load {t['load']}", flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
