"""The real server over HTTPS: start-up from configuration or flags, the
client's trust settings, plain HTTP sent to the TLS port, and TLS start-up
failures."""

import socket
import ssl
import urllib.error
import urllib.request

import pytest

from real_server import Server


def start_tls(dorvane_bin, folder, cert, *args, config: str = "") -> Server:
    context = ssl.create_default_context(cafile=str(cert))
    s = Server(dorvane_bin, folder, *args, config=config, scheme="https", ssl_context=context)
    s.wait_ready()
    return s


@pytest.fixture(params=["config", "flags"])
def tls_server(request, dorvane_bin, tmp_path, tls_cert):
    cert, key = tls_cert
    if request.param == "config":
        s = start_tls(dorvane_bin, tmp_path / "s", cert, config=(
            f"  tls:\n    enabled: true\n    cert_file: {cert}\n    key_file: {key}\n"))
    else:
        s = start_tls(dorvane_bin, tmp_path / "s", cert, "--tls", "--tls-cert", str(cert),
                      "--tls-key", str(key))
    yield s
    if s.proc.poll() is None:
        s.proc.kill()
        s.proc.wait()


def test_https_serving_and_client_trust(tls_server, tls_cert, client):
    s = tls_server
    cert, _ = tls_cert
    assert s.get("/health")["data"]["status"] == "healthy"
    assert s.get("/api/v1/tasks")["data"] == {"tasks": [], "total": 0}

    for flags in (["--tls-ca", str(cert)], ["--tls-skip-verify"]):
        shown = client.run(s.base_url, *flags, "show", "--all")
        assert (shown.returncode, shown.stdout, shown.stderr) == (0, "No tasks found.\n", "")
    # the host name in the certificate, and the CA taken from the client file
    client.config(f"client:\n  output:\n    color: false\n  tls:\n    ca: {cert}\n")
    shown = client.run(f"https://localhost:{s.port}", "show", "--all")
    assert (shown.returncode, shown.stdout) == (0, "No tasks found.\n"), shown.stderr

    client.config("client:\n  output:\n    color: false\n")
    untrusted = client.run(s.base_url, "show", "--all")
    assert untrusted.returncode == 1
    assert untrusted.stderr.startswith("Error: failed to list tasks: ")
    assert "certificate" in untrusted.stderr.lower()

    # a CA file without certificates: a warning, then the default trust store
    empty_ca = client.dorvane.cwd / "empty.pem"
    empty_ca.write_text("no certificates here\n")
    fallback = client.run(s.base_url, "--tls-ca", str(empty_ca), "show", "--all")
    assert fallback.returncode == 1
    assert fallback.stdout == (f"\u26a0 TLS configuration error: failed to parse CA certificate "
                               f"file: {empty_ca}, falling back to default client\n")
    assert "certificate" in fallback.stderr.lower()

    out, _ = s.stop()
    assert out.splitlines()[0] == f"Server started on https://127.0.0.1:{s.port}"
    assert s.proc.returncode == 0


def test_plain_http_to_the_tls_port_fails_cleanly(tls_server):
    s = tls_server
    # urllib over http: the server either answers with an error status or
    # closes the connection, and never leaves the client waiting
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{s.port}/health", timeout=20) as answer:
            status = answer.status
    except urllib.error.HTTPError as e:
        status = e.code
    except (ConnectionError, urllib.error.URLError, OSError) as e:
        assert not isinstance(e, TimeoutError) and "timed out" not in str(e)
        status = None
    assert status != 200

    # a raw connection that sends a plain request and half of nothing else
    with socket.create_connection(("127.0.0.1", s.port), timeout=20) as raw:
        raw.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            raw.recv(4096)
        except ConnectionError:
            pass
    # an idle TCP connection that never starts the handshake holds nothing up
    idle = socket.create_connection(("127.0.0.1", s.port), timeout=20)
    try:
        for _ in range(3):
            assert s.get("/health")["code"] == 0
    finally:
        idle.close()


@pytest.mark.parametrize("which", ["cert", "key"])
def test_missing_tls_file_fails_start(server, tls_cert, tmp_path, which):
    cert, key = tls_cert
    missing = tmp_path / "missing.pem"
    files = {"cert": (missing, key), "key": (cert, missing)}[which]
    s = server("--tls", "--tls-cert", str(files[0]), "--tls-key", str(files[1]), ready=False)
    out, err = s.wait()
    assert s.proc.returncode == 1
    label = "certificate" if which == "cert" else "key"
    assert f"Error: failed to start API server: TLS {label} file not found: {missing}" in err
    assert "Server started on" not in out


def test_unreadable_certificate_fails_start(server, tls_cert, tmp_path):
    _, key = tls_cert
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    s = server("--tls", "--tls-cert", str(garbage), "--tls-key", str(key), ready=False)
    out, err = s.wait()
    assert s.proc.returncode == 1
    assert "Error: failed to start API server: " in err
    assert "Server started on" not in out
