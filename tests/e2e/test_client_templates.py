"""`dorvane template …` and `dorvane repo …` against a scripted API server."""

import os
import subprocess

import pytest

from api_stub import repo_item

HEADER = "ID            REPO  DISPLAYNAME  PLUGIN_VERSION  UPDATED     DESCRIPTION"


def test_template_list_shows_installed_templates(client, api_stub):
    api_stub.ok("GET", "/api/v1/templates/installed", [
        repo_item("web", display_name="网站", checksum="0123456789abcdef" * 4,
                  updated_at="2024-03-05T10:00:00Z", description="A web server"),
        repo_item("stack", kind="scenario", version="", display_name="Stack",
                  checksum="fedcba9876543210" * 4, updated_at="unknown", description="All"),
    ])

    result = client.run(api_stub, "template", "list")

    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        f"{HEADER} \n"  # the last column is padded too, to "A web server"
        "0123456789ab  main  网站         1.0.0           2024-03-05  A web server\n"
        "fedcba987654  main  Stack                        unknown     All         \n")

    plugins = client.run(api_stub, "template", "list", "--kind", "plugin", "--no-trunc")
    assert plugins.stdout.splitlines()[1].startswith("0123456789abcdef" * 4 + "  main  网站")
    assert len(plugins.stdout.splitlines()) == 2


def test_template_list_empty_answers_and_kind_checks(client, api_stub):
    api_stub.ok("GET", "/api/v1/templates/installed", [repo_item("stack", kind="scenario")])
    api_stub.ok("GET", "/api/v1/templates/search", None)

    assert client.run(api_stub, "template", "list", "-k", "plugin").stdout == "No templates found.\n"
    assert client.run(api_stub, "template", "list", "--all").stdout == (
        "No templates found. Try running 'template update' first.\n")
    api_stub.ok("GET", "/api/v1/templates/installed", [])
    assert client.run(api_stub, "template", "list").stdout == "No installed templates found.\n"

    requests = len(api_stub.requests)
    bad = client.run(api_stub, "template", "list", "--kind", "Plugin")
    assert bad.returncode == 1
    assert bad.stderr.startswith(
        "Error: invalid template kind \"Plugin\", must be 'scenario' or 'plugin'\n")
    assert len(api_stub.requests) == requests

    api_stub.fail("GET", "/api/v1/templates/installed", "template updater is not configured")
    failed = client.run(api_stub, "template", "list")
    assert failed.stderr.startswith(
        "Error: failed to get templates: template updater is not configured\n")


def test_template_search(client, api_stub):
    api_stub.ok("GET", "/api/v1/templates/search", [
        repo_item("web", description="d" * 250, updated_at="2024-01-31"),
    ])
    result = client.run(api_stub, "template", "search", "web")
    assert result.returncode == 0, result.stderr
    row = result.stdout.splitlines()[1]
    assert row == "cccccccccccc  main               1.0.0           2024-01-31  " + "d" * 197 + "..."
    assert api_stub.lines() == ["GET /api/v1/templates/search?q=web"]

    api_stub.ok("GET", "/api/v1/templates/search", [])
    assert client.run(api_stub, "template", "search", "x").stdout == "No templates found.\n"

    api_stub.fail("GET", "/api/v1/templates/search", "failed to search templates: boom")
    failed = client.run(api_stub, "template", "search", "x")
    assert failed.stderr.startswith(
        "Error: failed to search remote templates: failed to search templates: boom\n")


def test_template_pull_prints_the_checksum(client, api_stub):
    checksum = "ab" * 32
    api_stub.ok("POST", "/api/v1/template/pull", {"sha256": checksum})
    result = client.run(api_stub, "template", "pull", "web")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"✓ Pulled {checksum}\n"
    assert api_stub.requests[0].body == b'{"force":false,"identifier":"web"}'

    api_stub.fail("POST", "/api/v1/template/pull", "template not found")
    failed = client.run(api_stub, "template", "pull", "web")
    assert failed.stderr.startswith("Error: pull failed: template not found\n")


def test_template_update_reports_each_source(client, api_stub):
    api_stub.ok("POST", "/api/v1/template/update", {
        "added": 2, "updated": 0, "skipped": 0, "failed": 1, "details": [],
        "sources": [
            {"id": "main", "name": "Main", "url": "http://repo", "ok": True},
            {"id": "cn", "name": "CN", "url": "http://cn", "ok": False, "error": "timeout"},
        ],
    })
    result = client.run(api_stub, "template", "update")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "正在同步模板资源...\n\n"
        "  [完成] main (http://repo)\n"
        "  [失败] cn (http://cn): timeout\n"
        "\nMetadata cache created.\n")


def test_template_update_warnings_and_failure(client, api_stub):
    api_stub.ok("POST", "/api/v1/template/update",
                {"details": [], "warnings": ["no enabled repository"]})
    result = client.run(api_stub, "template", "update")
    assert result.stdout == (
        "正在同步模板资源...\n\n  [失败] no enabled repository\n\nMetadata cache created.\n")

    api_stub.fail("POST", "/api/v1/template/update",
                  "repo config not found: /etc/dorvane/server/repo.conf")
    failed = client.run(api_stub, "template", "update")
    assert failed.returncode == 1
    assert failed.stdout == "正在同步模板资源...\n\n"
    assert failed.stderr.startswith(
        "Error: template update failed: repo config not found: /etc/dorvane/server/repo.conf\n")


def test_repo_list(client, api_stub):
    api_stub.ok("GET", "/api/v1/repos", [
        {"ID": "main", "Name": "Main repository", "BaseURL": "https://repo.example.com",
         "Enabled": True},
        {"ID": "cn", "Name": "中文仓库", "BaseURL": "http://cn", "Enabled": False},
    ])
    result = client.run(api_stub, "repo", "list")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "ID    NAME             ENABLED  URL\n"
        "main  Main repository  true     https://repo.example.com\n"
        "cn    中文仓库             false    http://cn\n")

    api_stub.ok("GET", "/api/v1/repos", None)
    assert client.run(api_stub, "repo", "list").stdout == "No repositories configured.\n"

    api_stub.fail("GET", "/api/v1/repos", "failed to parse repo config: open x: no such file")
    failed = client.run(api_stub, "repo", "list")
    assert failed.stderr.startswith(
        "Error: failed to list repos: failed to parse repo config: open x: no such file\n")


@pytest.mark.parametrize("args, method, path, body, line", [
    (["add", "extra", "--url", "http://r", "--name", "Extra"], "POST", "/api/v1/repos",
     '{"ID":"extra","Name":"Extra","BaseURL":"http://r","Enabled":true}',
     'Repository "extra" added successfully.'),
    (["rm", "extra"], "DELETE", "/api/v1/repos/extra", "",
     'Repository "extra" removed successfully.'),
    (["enable", "extra"], "PUT", "/api/v1/repos/extra",
     '{"ID":"","Name":"","BaseURL":"","Enabled":true}',
     'Repository "extra" enabled successfully.'),
    (["disable", "extra"], "PUT", "/api/v1/repos/extra",
     '{"ID":"","Name":"","BaseURL":"","Enabled":false}',
     'Repository "extra" disabled successfully.'),
])
def test_repo_changes(client, api_stub, args, method, path, body, line):
    api_stub.ok(method, path, None)
    result = client.run(api_stub, "repo", *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout == line + "\n"
    assert [(r.method, r.path, r.body.decode()) for r in api_stub.requests] == [(method, path, body)]


@pytest.mark.parametrize("args, error", [
    (["add", "extra", "--url", "http://r"], "failed to add repo: repo with this id already exists"),
    (["rm", "extra"], "failed to remove repo: repo not found"),
    (["enable", "extra"], "failed to enable repo: repo not found"),
    (["disable", "extra"], "failed to disable repo: repo not found"),
])
def test_repo_change_refused_by_the_server(client, api_stub, args, error):
    message = error.split(": ", 1)[1]
    for method, path in [("POST", "/api/v1/repos"), ("DELETE", "/api/v1/repos/extra"),
                         ("PUT", "/api/v1/repos/extra")]:
        api_stub.fail(method, path, message)
    result = client.run(api_stub, "repo", *args)
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: {error}\n")


def test_repo_add_name_defaults_to_the_id_and_url_is_required(client, api_stub):
    api_stub.ok("POST", "/api/v1/repos", None)
    assert client.run(api_stub, "repo", "add", "extra", "--url", "http://r").returncode == 0
    assert api_stub.requests[0].json()["Name"] == "extra"

    missing = client.run(api_stub, "repo", "add", "other")
    assert missing.returncode == 1
    assert "url" in missing.stderr.splitlines()[0]
    empty = client.run(api_stub, "repo", "add", "other", "--url", "")
    assert empty.stderr.startswith("Error: --url is required\n")
    assert len(api_stub.requests) == 1


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="needs root and setpriv to run the client as another user")
@pytest.mark.parametrize("args", [
    ["add", "extra", "--url", "http://r"], ["rm", "extra"], ["enable", "extra"],
    ["disable", "extra"],
])
def test_repo_changes_need_administrator_rights(client, api_stub, args):
    dorvane = client.dorvane
    result = subprocess.run(
        ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         str(dorvane.binary), "--server", api_stub.url, "repo", *args],
        cwd="/", env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"},
        capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr.startswith(
        "Error: modifying global repositories requires administrator privileges, please run "
        "this command with sudo\n")
    assert api_stub.requests == []


def test_repo_add_without_url_is_refused_before_the_privilege_check(client, api_stub):
    dorvane = client.dorvane
    if os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"):
        pytest.skip("needs root and setpriv to run the client as another user")
    result = subprocess.run(
        ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         str(dorvane.binary), "repo", "add", "extra"],
        cwd="/", env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"},
        capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert "administrator" not in result.stderr
    assert "url" in result.stderr.splitlines()[0]
