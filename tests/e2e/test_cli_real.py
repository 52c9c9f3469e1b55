"""The real command-line client against the real server: deployments watched
through a real ansible-playbook, the task commands, the template commands
against a real repository, the repository commands and API keys.

One server and one repository serve the module; each test makes the tasks it
looks at."""

import contextlib
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from real_server import (STRONG_KEY, RepoServer, Server, long_lived_server, plugin_archive_with,
                         repo_conf,
                         sha256)

PLAY = "- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n"
HELLO = PLAY + "    - debug: {msg: 'hello {{ who | default(\"nobody\") }}'}\n"
BANNER = "-------------------------------[Task logs]-----------------------------"
TASK_ID = re.compile(r"[0-9a-f]{32}")

needs_ansible = pytest.mark.skipif(shutil.which("ansible-playbook") is None,
                                   reason="ansible-playbook missing")


@pytest.fixture(scope="module")
def repo():
    r = RepoServer()
    r.add("main", "plugin", "web", "1.0", plugin_archive_with("web", "1.0", {"site.yml": HELLO}),
          displayName="Web Server", description="serves pages", updatedAt="2024-03-05T10:00:00Z")
    r.add("main", "plugin", "other", "2.0",
          plugin_archive_with("other", "2.0", {"site.yml": HELLO}),
          displayName="Other Tool", description="helps the web team", updatedAt="unknown")
    stack = ("name: stack\nversion: '1.0'\ndisplayName: Stack Deploy\ndescription: the stack\n"
             "plugins:\n  - name: web-1.0\n    action: deploy\n    config:\n      who: stack\n")
    r.add("main", "scenario", "stack", "1.0", stack.encode(), displayName="Stack Deploy",
          description="the whole stack", updatedAt="2024-01-31")
    yield r
    r.close()


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory, repo):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("cli-real")) as s:
        yield s


@pytest.fixture
def cli(srv, repo, client):
    """The client pointed at the module's server, whose repo.conf names the
    module's repository and whose metadata cache is filled."""
    (srv.etc / "repo.conf").write_text(repo_conf(("main", repo.url, True)))
    assert srv.post("/api/v1/template/update")["code"] == 0

    def run(*args, **kw):
        return client.run(srv.base_url, *args, **kw)

    return run


def install_plugin(s: Server, name: str, playbook: str) -> None:
    plugins = s.storage / "template" / "plugins"
    plugins.mkdir(parents=True, exist_ok=True)
    (plugins / f"{name}-1.0.tar.gz").write_bytes(
        plugin_archive_with(name, "1.0", {"site.yml": playbook}))


def created_id(stdout: str) -> str:
    return re.search(r"Task created: ([0-9a-f]{32})", stdout).group(1)


@needs_ansible
def test_deploy_plugin_watch_show_logs_rm(cli, srv):
    done = cli("deploy", "web-1.0", "deploy", "--set", "who=world", "--set", "n=007",
               "--set", "flag=true", "--set", "skipped", "--watch", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    task_id = created_id(done.stdout)
    assert lines[0] == f"\u2713 Task created: {task_id}"
    assert lines[1] == ("\u2139 Press Ctrl+C to stop watching (task will continue running in "
                        "background)")
    assert lines[2].startswith("\u2139 Status: ")
    assert "\u2139 Status: completed" in lines
    assert sum(l.startswith("\u2139 template web (action: deploy): ") for l in lines) == 1
    assert lines.count(BANNER) == 1 and lines[lines.index(BANNER) - 1] == ""
    # the playbook's own output follows the banner live, as Ansible prints it
    output = lines[lines.index(BANNER) + 1:]
    assert any(l.startswith("PLAY [") for l in output), output
    assert any(l.startswith("PLAY RECAP") for l in output), output
    assert "hello world" in done.stdout
    assert lines[-3:] == ["-" * 70, "", "\u2713 Task completed successfully!"]

    # the plugin came from the repository on demand; the values kept their types
    assert (srv.storage / "template" / "plugins" / "web-1.0.tar.gz").exists()
    task = srv.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["parameters"]["who"] == "world"
    assert task["parameters"]["n"] == 7 and task["parameters"]["flag"] is True
    assert "skipped" not in task["parameters"]

    logs = cli("logs", task_id)
    assert logs.returncode == 0
    assert logs.stdout.startswith("[INFO] ") and "hello world" in logs.stdout
    assert BANNER not in logs.stdout

    shown = cli("show", "--all")
    header, *rows = shown.stdout.splitlines()
    assert header.split() == ["ID", "STATUS", "DISPLAYNAME", "PLUGIN_VERSION", "CREATED"]
    row = next(r for r in rows if r.startswith(task_id))
    assert row.split()[:4] == [task_id, "completed", "web", "1.0"]
    assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\s*$", row)
    assert header.index("STATUS") == row.index("completed")
    assert task_id not in cli("show").stdout

    removed = cli("rm", task_id, "--yes")
    assert (removed.returncode, removed.stdout) == (
        0, f"Deleting task {task_id}...\nTask deleted: {task_id}\n")
    gone = cli("logs", task_id)
    assert gone.returncode == 1
    assert f"task {task_id} not found" in gone.stderr


@needs_ansible
def test_deploy_failing_playbook(cli, srv):
    install_plugin(srv, "boom", PLAY + "    - fail: {msg: kaboom}\n")
    failed = cli("deploy", "boom-1.0", "deploy", "--watch", timeout=300)
    message = ("Plugin boom failed: action deploy failed: ansible execution failed: "
               "exit status 2")
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert f"\u2717 {message}" in failed.stdout.splitlines()
    assert "\u2139 Status: failed" in failed.stdout.splitlines()
    assert "kaboom" in failed.stdout
    assert "Task completed successfully!" not in failed.stdout
    assert failed.stderr.startswith(f"Error: {message}\n")


@needs_ansible
def test_running_task_show_and_rm_rules(cli, srv):
    gate = srv.cwd / "cli-gate"
    install_plugin(srv, "slow", PLAY + "    - wait_for: {path: '{{ gate }}', timeout: 120}\n")
    started = cli("deploy", "slow-1.0", "deploy", "--set", f"gate={gate}")
    assert started.returncode == 0, started.stderr
    task_id = created_id(started.stdout)
    assert started.stdout.splitlines()[-1] == (
        "\u2713 Execution started in background. Use 'dorvane show' to check status.")
    pending = srv.post("/api/v1/plugins/slow-1.0/execute",
                       {"action": "deploy", "config": {"gate": str(gate)}})["data"]["task_id"]
    try:
        deadline = time.time() + 60
        while srv.get(f"/api/v1/tasks/{task_id}")["data"]["status"] != "running":
            assert time.time() < deadline
            time.sleep(0.2)
        shown = cli("show").stdout
        assert task_id in shown and pending not in shown
        assert pending in cli("show", "--all").stdout

        refused = cli("rm", task_id)
        assert refused.returncode == 1
        assert refused.stderr.startswith(
            "Error: cannot delete task with status running, only completed/failed/cancelled "
            "tasks can be deleted (use --force to override)\n")
        declined = cli("rm", pending, "--force", input="n\n")
        assert (declined.returncode, declined.stdout) == (
            0, f"Are you sure you want to delete task {pending} (status: pending)? (y/N): "
               "Deletion cancelled.\n")
        forced = cli("rm", pending, "--force", input="Yes\n")
        assert forced.returncode == 0 and forced.stdout.endswith(f"Task deleted: {pending}\n")
        assert srv.get(f"/api/v1/tasks/{pending}")["code"] == 1
    finally:
        gate.write_text("go")
    assert srv.wait_task(task_id)["status"] == "completed"


@needs_ansible
def test_deploy_scenario_from_the_repository(cli, srv):
    assert cli("template", "pull", "web-1.0").returncode == 0
    done = cli("deploy", "stack-1.0", "--set", "ignored=1", "--watch", timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    task_id = created_id(done.stdout)
    assert lines[:5] == ["\u2139 Creating deployment task for scenario: stack-1.0",
                         f"\u2713 Task created: {task_id}",
                         "\u2139 Starting deployment...",
                         "\u2139 Watching deployment progress...",
                         "\u2139 Press Ctrl+C to stop watching (task will continue running in "
                         "background)"]
    assert "hello stack" in done.stdout
    assert lines[-1] == "\u2713 Task completed successfully!"
    task = srv.get(f"/api/v1/tasks/{task_id}")["data"]
    assert task["scenario_id"] == "stack-1.0" and not task["parameters"]  # --set is dropped
    row = next(r for r in cli("show", "--all").stdout.splitlines() if r.startswith(task_id))
    assert row.split()[:4] == [task_id, "completed", "Stack", "Deploy"]


def test_deploy_refusals(cli):
    unknown = cli("deploy", "ghost-1.0")
    assert unknown.returncode == 1
    assert unknown.stderr.startswith("Error: No such template: ghost-1.0\n")
    missing = cli("deploy", "ghost-1.0", "deploy")
    assert missing.stderr.startswith(
        "Error: failed to create task: plugin ghost-1.0 not found: "
        "plugin ghost pluginVersion 1.0 not found\n")
    badname = cli("deploy", "ghost", "deploy")
    assert badname.stderr.startswith('Error: invalid plugin name "ghost"\n')


def test_template_commands(cli, repo):
    updated = cli("template", "update")
    assert (updated.returncode, updated.stdout) == (
        0, f"\u6b63\u5728\u540c\u6b65\u6a21\u677f\u8d44\u6e90...\n\n"
           f"  [\u5b8c\u6210] main ({repo.url})\n\nMetadata cache created.\n")

    found = cli("template", "search", "web")
    header, *rows = found.stdout.splitlines()
    assert header.split() == ["ID", "REPO", "DISPLAYNAME", "PLUGIN_VERSION", "UPDATED",
                              "DESCRIPTION"]
    items = {i["name"]: i for i in repo.sources["main"]}
    assert [r.split()[0] for r in rows] == [items["web"]["checksum"][:12],
                                            items["other"]["checksum"][:12]]
    assert rows[0].split() == [items["web"]["checksum"][:12], "main", "Web", "Server", "1.0",
                               "2024-03-05", "serves", "pages"]
    assert "unknown" in rows[1]
    assert cli("template", "search", "nomatch").stdout == "No templates found.\n"
    # blanks and & travel escaped in the query and arrive whole
    spaced = cli("template", "search", "STACK deploy").stdout.splitlines()
    assert [r.split()[0] for r in spaced[1:]] == [items["stack"]["checksum"][:12]]
    assert cli("template", "search", "deploy&x").stdout == "No templates found.\n"
    full = cli("template", "search", "stack", "--no-trunc").stdout
    assert items["stack"]["checksum"] in full and "2024-01-31" in full

    every = cli("template", "list", "--all", "--kind", "scenario").stdout.splitlines()
    assert len(every) == 2 and every[1].split()[0] == items["stack"]["checksum"][:12]

    pulled = cli("template", "pull", "other-2.0", "--force")
    assert (pulled.returncode, pulled.stdout) == (0, f"\u2713 Pulled {items['other']['checksum']}\n")
    by_prefix = cli("template", "pull", items["other"]["checksum"][:7])
    assert by_prefix.stdout == f"\u2713 Pulled {items['other']['checksum']}\n"
    installed = cli("template", "list", "--kind", "plugin").stdout
    assert items["other"]["checksum"][:12] in installed
    assert items["stack"]["checksum"][:12] not in installed

    failed = cli("template", "pull", "ghost-1.0")
    assert failed.returncode == 1
    assert failed.stderr.startswith(
        "Error: pull failed: failed to pull template: plugin 'ghost' pluginVersion '1.0' not "
        "found in any enabled remote repository cache. Try running 'template update' first.\n")
    badkind = cli("template", "list", "--kind", "Plugin")
    assert badkind.stderr.startswith(
        "Error: invalid template kind \"Plugin\", must be 'scenario' or 'plugin'\n")


def test_template_update_without_repo_conf(cli, srv):
    (srv.etc / "repo.conf").unlink()
    failed = cli("template", "update")
    assert failed.returncode == 1
    assert failed.stderr.startswith(
        "Error: template update failed: repo config not found: /etc/dorvane/server/repo.conf "
        "\u2014 please create it or install the default from release/server/repo.conf\n")
    listed = cli("repo", "list")
    assert listed.stderr.startswith(
        "Error: failed to list repos: failed to parse repo config: failed to open repo config: ")


def test_repo_commands(cli, srv, repo):
    added = cli("repo", "add", "extra", "--url", "http://extra.example/", "--name", "Extra One")
    assert (added.returncode, added.stdout) == (0, 'Repository "extra" added successfully.\n')
    plain = cli("repo", "add", "bare", "--url", "http://bare.example")
    assert plain.returncode == 0
    listed = cli("repo", "list")
    assert listed.stdout == (
        "ID     NAME       ENABLED  URL\n"
        f"main   main       true     {repo.url}\n"
        "extra  Extra One  true     http://extra.example\n"
        "bare   bare       true     http://bare.example\n")

    for verb, enabled in (("disable", "false"), ("enable", "true")):
        changed = cli("repo", verb, "extra")
        assert changed.stdout == f'Repository "extra" {verb}d successfully.\n'
        row = next(l for l in cli("repo", "list").stdout.splitlines() if l.startswith("extra"))
        assert row.split()[-2:] == [enabled, "http://extra.example"]
        assert "Extra One" in row

    duplicate = cli("repo", "add", "extra", "--url", "http://x")
    assert duplicate.stderr.startswith(
        "Error: failed to add repo: repo with this id already exists\n")
    for rid in ("extra", "bare"):
        assert cli("repo", "rm", rid).stdout == f'Repository "{rid}" removed successfully.\n'
    again = cli("repo", "rm", "extra")
    assert again.returncode == 1
    assert again.stderr.startswith("Error: failed to remove repo: repo not found\n")
    assert cli("repo", "enable", "a..b").stderr.startswith(
        "Error: failed to enable repo: invalid repo ID\n")
    assert (srv.etc / "repo.conf").read_text() == (
        f"[main]\nname=main\nbaseurl={repo.url}\nenabled=1\n")


def test_api_key_on_both_sides(dorvane_bin, tmp_path, client):
    s = Server(dorvane_bin, tmp_path / "auth",
               config=f"  auth:\n    enabled: true\n    api_key: {STRONG_KEY}\n",
               output_files=True)
    try:
        s.wait_ready()
        key = {"X-API-Key": STRONG_KEY}
        install_plugin(s, "hello", HELLO)
        for _ in range(2):
            assert s.post("/api/v1/plugins/hello-1.0/execute", {"action": "deploy"},
                          headers=key)["code"] == 0

        with_flag = client.run(s.base_url, "--api-key", STRONG_KEY, "show", "--all")
        assert with_flag.returncode == 0 and with_flag.stdout.count("pending") == 2
        client.config(f"client:\n  output:\n    color: false\n  api_key: {STRONG_KEY}\n")
        assert "pending" in client.run(s.base_url, "show", "--all").stdout

        hint = ("invalid or missing API key (hint: use --api-key flag or set 'server.api_key' "
                "in config file)")
        wrong = client.run(s.base_url, "--api-key", STRONG_KEY[:-1] + "6", "show", "--all")
        assert wrong.returncode == 1
        assert wrong.stderr.startswith(f"Error: failed to list tasks: {hint}\n")
        client.config("client:\n  output:\n    color: false\n")
        for args in (("deploy", "hello-1.0", "deploy"), ("logs", "abc"),
                     ("template", "update")):
            refused = client.run(s.base_url, *args)
            assert refused.returncode == 1
            assert hint in refused.stderr.splitlines()[0], (args, refused.stderr)

        # rm --all: with pending tasks only, nothing goes without --force
        kept = client.run(s.base_url, "--api-key", STRONG_KEY, "rm", "--all", "--yes")
        assert kept.stdout == ("Found 2 total tasks:\n"
                               "  - 0 tasks in terminal states (can be deleted)\n"
                               "  - 2 tasks in non-terminal states (use --force to delete)\n"
                               "Deleting tasks...\nSuccessfully deleted 0 tasks.\n")
        forced = client.run(s.base_url, "--api-key", STRONG_KEY, "rm", "--all", "--force",
                            input="y\n")
        assert forced.stdout == (
            "Found 2 total tasks:\n"
            "  - 0 tasks in terminal states (can be deleted)\n"
            "  - 2 tasks in non-terminal states (will be deleted with --force)\n"
            "Are you sure you want to delete ALL 2 tasks (including non-terminal states)? "
            "(y/N): Deleting tasks...\nSuccessfully deleted 2 tasks.\n")
        empty = client.run(s.base_url, "--api-key", STRONG_KEY, "rm", "--all")
        assert empty.stdout == "No tasks found to delete.\n"
        assert "Authentication failed: invalid or missing API key" in s.log_text()
    finally:
        s.stop()


@contextlib.contextmanager
def watching_a_held_task(s: Server, client):
    """`deploy --watch` of a plugin whose playbook waits for a gate file,
    once the watcher has printed that the task runs. Yields the process and
    the lines it printed so far (still growing); at the end the gate opens
    and the watcher is killed if it is still there."""
    gate = s.cwd / "watch-gate"
    install_plugin(s, "slow", PLAY + "    - wait_for: {path: '{{ gate }}', timeout: 120}\n")
    d = client.dorvane
    proc = subprocess.Popen([str(d.binary), "--server", s.base_url, "deploy", "slow-1.0",
                             "deploy", "--set", f"gate={gate}", "--watch"],
                            cwd=d.cwd, env=d.env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")))
    reader.start()
    try:
        deadline = time.time() + 60
        while "\u2139 Status: running\n" not in lines:
            assert time.time() < deadline and proc.poll() is None, lines
            time.sleep(0.1)
        yield proc, lines
        reader.join(10)
    finally:
        gate.write_text("go")
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@needs_ansible
def test_ctrl_c_stops_watching_and_leaves_the_task_running(srv, client):
    with watching_a_held_task(srv, client) as (proc, lines):
        task_id = created_id("".join(lines))
        proc.send_signal(signal.SIGINT)
        assert proc.wait(30) == 0
        assert srv.get(f"/api/v1/tasks/{task_id}")["data"]["status"] == "running"
    assert [l.rstrip("\n") for l in lines[-3:]] == [
        "\u2139 Stopping watch (task continues in background)...",
        f"\u2139 Task ID: {task_id}",
        "\u2139 Use 'dorvane show --all' to check status later."]
    assert proc.stderr.read() == ""
    assert srv.wait_task(task_id)["status"] == "completed"


def test_client_timeout_ends_a_slow_request(srv, repo, client):
    item = repo.add("slowrepo", "plugin", "late", "1.0",
                    plugin_archive_with("late", "1.0", {"site.yml": HELLO}))
    (srv.etc / "repo.conf").write_text(repo_conf(("slowrepo", repo.url, True)))
    assert srv.post("/api/v1/template/update")["code"] == 0
    client.config("client:\n  timeout: 1s\n  output:\n    color: false\n")
    repo.download_seen.clear()
    repo.gate.clear()
    try:
        late = client.run(srv.base_url, "template", "pull", "late-1.0", timeout=60)
        assert late.returncode == 1
        assert late.stderr.startswith("Error: pull failed: ")
        assert "timed out" in late.stderr.splitlines()[0], late.stderr
        assert repo.download_seen.is_set()
    finally:
        repo.gate.set()
    # the server finished the pull on its own
    deadline = time.time() + 30
    while not (srv.storage / "template" / "plugins" / "late-1.0.tar.gz").exists():
        assert time.time() < deadline
        time.sleep(0.2)
    assert sha256((srv.storage / "template" / "plugins" / "late-1.0.tar.gz").read_bytes()) == \
        item["checksum"]


@needs_ansible
def test_watch_ends_with_an_error_when_the_server_goes_away(server, client):
    s = server()
    with watching_a_held_task(s, client) as (proc, lines):
        s.stop(signal.SIGTERM)
        assert proc.wait(60) == 1
    err = proc.stderr.read()
    assert lines[-2].startswith("\u2717 Failed to get task status: ")
    assert lines[-1] == ("\u2139 Task is still running in background. Use 'dorvane show --all' "
                         "to check status later.\n")
    assert err.startswith("Error: failed to get task status: ")
