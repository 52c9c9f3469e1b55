"""The API client on the wire: request lines, headers and bodies, connection
reuse, server choice, answers a real server never gives, time-outs, proxies
and TLS."""

import time

import pytest

from api_stub import ApiStub, task


def test_requests_carry_json_content_type_and_the_api_key_only_when_set(client, api_stub):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": [], "total": 0})
    api_stub.ok("DELETE", "/api/v1/repos/extra", None)

    assert client.run(api_stub, "show").returncode == 0
    assert client.run(api_stub, "repo", "rm", "extra", "--api-key", "s3cret").returncode == 0

    get, delete = api_stub.requests
    assert get.headers["content-type"] == "application/json"
    assert "x-api-key" not in get.headers
    assert delete.headers["content-type"] == "application/json"
    assert delete.headers["x-api-key"] == "s3cret"
    assert delete.body == b""


def test_api_key_from_the_configuration_file(client, api_stub):
    client.config("client:\n  api_key: from-file\n  output:\n    color: false\n")
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": []})
    assert client.run(api_stub, "show").returncode == 0
    assert api_stub.requests[0].headers["x-api-key"] == "from-file"


def test_request_bodies_are_compact_json_in_key_order(client, api_stub):
    api_stub.ok("POST", "/api/v1/plugins/web-1.0/execute", {"status": "created", "task_id": "t1"})
    api_stub.ok("POST", "/api/v1/tasks/t1/execute", {"status": "execution_started"})
    api_stub.ok("POST", "/api/v1/template/pull", {"sha256": "ab" * 32})
    api_stub.ok("POST", "/api/v1/repos", None)
    api_stub.ok("PUT", "/api/v1/repos/extra", None)

    assert client.run(api_stub, "deploy", "web-1.0", "start", "--set", "n=2",
                      "--set", "tag=<a&b>").returncode == 0
    assert client.run(api_stub, "template", "pull", "web-1.0", "--force").returncode == 0
    assert client.run(api_stub, "repo", "add", "extra", "--url", "http://r").returncode == 0
    assert client.run(api_stub, "repo", "disable", "extra").returncode == 0

    bodies = [r.body.decode() for r in api_stub.requests if r.body]
    assert bodies == [
        '{"action":"start","config":{"n":2,"tag":"\\u003ca\\u0026b\\u003e"},"force_update":false}',
        '{"force":true,"identifier":"web-1.0"}',
        '{"ID":"extra","Name":"extra","BaseURL":"http://r","Enabled":true}',
        '{"ID":"","Name":"","BaseURL":"","Enabled":false}',
    ]


def test_one_command_uses_one_connection_and_one_request_per_scenario(client, api_stub):
    tasks = [task(f"t{i:02d}", "running", scenario_id=f"sc{i % 3}") for i in range(30)]
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": tasks, "total": len(tasks)})
    for i in range(3):
        api_stub.ok("GET", f"/api/v1/scenarios/sc{i}",
                    {"id": f"sc{i}", "name": f"s{i}", "displayName": f"Scenario {i}",
                     "version": "1.0"})

    result = client.run(api_stub, "show", "--all")

    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Scenario ") == 30
    assert len(api_stub.calls("GET", "/api/v1/tasks")) == 1
    assert len([r for r in api_stub.requests if r.path.startswith("/api/v1/scenarios/")]) == 3
    assert len([r for r in api_stub.requests if r.path.endswith("/display")]) == 30
    assert api_stub.connections() == 1


def test_server_flag_default_defers_to_the_configured_url(client, api_stub, tmp_path):
    other = ApiStub()
    try:
        for stub in (api_stub, other):
            stub.ok("GET", "/api/v1/tasks", {"tasks": []})
        client.config(f"client:\n  server_url: {api_stub.url}/\n")

        assert client.run("http://localhost:8080", "show").returncode == 0
        assert api_stub.lines() == ["GET /api/v1/tasks"]

        assert client.run(other.url + "/", "show").returncode == 0
        assert other.lines() == ["GET /api/v1/tasks"]
    finally:
        other.close()


def test_ids_and_queries_reach_the_server_as_typed(client, api_stub):
    api_stub.ok("GET", "/api/v1/templates/search", [])
    api_stub.ok("GET", "/api/v1/tasks/abc/logs", {"logs": [], "total": 0})

    assert client.run(api_stub, "template", "search", "a b&c").returncode == 0
    assert client.run(api_stub, "logs", "abc").returncode == 0
    assert client.run(api_stub, "template", "list", "--all").returncode == 0

    assert api_stub.lines() == [
        "GET /api/v1/templates/search?q=a+b%26c",
        "GET /api/v1/tasks/abc/logs",
        "GET /api/v1/templates/search",
    ]


@pytest.mark.parametrize("answer, error", [
    (dict(status=404, body=b"404 page not found"), "unexpected HTTP status: 404 Not Found"),
    (dict(status=200, body=b"<html>oops</html>"), "failed to parse response: "),
    (dict(status=200, body=b'{"code":0,"message":"success","data":[1,2]}',
          content_type="application/json"), "failed to parse response data: "),
    (dict(status=200, body=b'{"code":1,"message":"invalid or missing API key","data":null}',
          content_type="application/json"),
     "invalid or missing API key (hint: use --api-key flag or set 'server.api_key' in config "
     "file)"),
    (dict(status=200, body=b'{"code":1,"message":"task not found: t1","data":null}',
          content_type="application/json"), "task not found: t1"),
])
def test_bad_answers_end_the_command_with_the_clients_error(client, api_stub, answer, error):
    api_stub.raw("GET", "/api/v1/tasks/t1/logs", **answer)
    result = client.run(api_stub, "logs", "t1")
    assert result.returncode == 1
    assert result.stderr.startswith("Error: " + error), result.stderr
    assert "Usage:\n  dorvane logs TASK_ID [flags]" in result.stderr


def test_unknown_route_is_a_404_for_the_client(client, api_stub):
    result = client.run(api_stub, "template", "update")
    assert result.returncode == 1
    assert result.stderr.startswith(
        "Error: template update failed: unexpected HTTP status: 404 Not Found\n")


def test_server_down_gives_the_transport_error(client, api_stub):
    url = api_stub.url
    api_stub.close()
    result = client.run(url, "show")
    assert result.returncode == 1
    assert result.stderr.startswith(f'Error: failed to list tasks: Get "{url}/api/v1/tasks": ')


def test_time_out_ends_the_request(client, api_stub):
    client.config("client:\n  timeout: 1s\n  output:\n    color: false\n")
    api_stub.raw("GET", "/api/v1/tasks", body=b"{}", delay=4)
    started = time.monotonic()
    result = client.run(api_stub, "show")
    assert time.monotonic() - started < 3.5
    assert result.returncode == 1
    assert result.stderr.startswith("Error: failed to list tasks: Get ")
    assert "timed out" in result.stderr.splitlines()[0]


def test_plain_client_uses_the_environment_proxy_and_the_tls_client_does_not(client, api_stub):
    proxy = ApiStub()
    try:
        proxy.ok("GET", "/api/v1/tasks", {"tasks": []})
        api_stub.ok("GET", "/api/v1/tasks", {"tasks": []})
        env = {"http_proxy": proxy.url}

        assert client.run(api_stub, "show", env=env).returncode == 0
        assert proxy.lines() == [f"GET {api_stub.url}/api/v1/tasks"]
        assert api_stub.requests == []

        assert client.run(api_stub, "show", "--tls-skip-verify", env=env).returncode == 0
        assert api_stub.lines() == ["GET /api/v1/tasks"]
        assert len(proxy.requests) == 1
    finally:
        proxy.close()


# TLS ---------------------------------------------------------------------------

def test_self_signed_server_needs_its_ca_or_skip_verify(client, tls_stub, tls_cert):
    tls_stub.ok("GET", "/api/v1/tasks", {"tasks": [task("t1", "running")]})
    cert, _ = tls_cert

    untrusted = client.run(tls_stub, "show")
    assert untrusted.returncode == 1
    assert untrusted.stderr.startswith(f'Error: failed to list tasks: Get "{tls_stub.url}/')

    with_ca = client.run(tls_stub, "show", "--tls-ca", str(cert))
    assert with_ca.returncode == 0, with_ca.stderr
    assert "t1" in with_ca.stdout

    skipped = client.run(tls_stub, "show", "--tls-skip-verify")
    assert skipped.returncode == 0, skipped.stderr

    client.config(f"client:\n  tls:\n    ca: {cert}\n  output:\n    color: false\n")
    from_config = client.run(tls_stub, "show")
    assert from_config.returncode == 0, from_config.stderr


def test_ca_file_without_certificates_warns_and_falls_back(client, tls_stub, tmp_path):
    tls_stub.ok("GET", "/api/v1/tasks", {"tasks": []})
    empty = tmp_path / "empty.pem"
    empty.write_text("not a certificate\n")

    result = client.run(tls_stub, "show", "--tls-ca", str(empty))

    assert result.stdout.startswith(
        f"⚠ TLS configuration error: failed to parse CA certificate file: {empty}, "
        "falling back to default client\n")
    # The fallback trusts the system's store, which does not know the test certificate.
    assert result.returncode == 1
    assert result.stderr.startswith("Error: failed to list tasks: Get ")


def test_missing_ca_file_warns_and_the_command_goes_on(client, api_stub, tmp_path):
    api_stub.ok("GET", "/api/v1/tasks", {"tasks": []})
    missing = tmp_path / "none.pem"
    result = client.run(api_stub, "show", "--tls-ca", str(missing))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "⚠ TLS configuration error: failed to read CA certificate file: ")
    assert result.stdout.endswith("No running tasks found.\n")
