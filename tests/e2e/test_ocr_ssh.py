"""The OCR plugin (examples/plugins/ocr-server) deployed by the real server
over SSH to two namespace hosts (netns_hosts.py): a host that loses its sshd
mid-deploy, the service recognising a rendered sentence on every host, a
second deploy that changes nothing, and a remove that leaves nothing.

The tests run in file order on one pair of hosts and one server: each starts
from the state the previous one left (the service deployed, then removed)."""

import io
import json
import re
import tarfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import netns_hosts
from real_server import Server

REPO_ROOT = Path(__file__).resolve().parents[2]
PLUGIN = REPO_ROOT / "examples" / "plugins" / "ocr-server"
PORT = 8320
SENTENCE = "Seven quiet robots read the morning paper"

_unavailable = netns_hosts.namespaces_unavailable()
pytestmark = pytest.mark.skipif(_unavailable is not None, reason=str(_unavailable))


def plugin_archive() -> bytes:
    """examples/plugins/ocr-server packed as the publishing script packs it."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        tar.add(PLUGIN, arcname="ocr-server-1.0.0",
                filter=lambda info: None if "__pycache__" in info.name else info)
    return buf.getvalue()


@pytest.fixture(scope="module")
def road(dorvane_bin, tmp_path_factory):
    """Two hosts, and a server whose playbooks use their inventory."""
    with netns_hosts.NetnsHosts(2) as hosts:
        s = Server(dorvane_bin, tmp_path_factory.mktemp("ocr-server"), output_files=True,
                   env={"ANSIBLE_INVENTORY": str(hosts.inventory)})
        try:
            s.wait_ready()
            plugins = s.storage / "template" / "plugins"
            plugins.mkdir(parents=True, exist_ok=True)
            (plugins / "ocr-server-1.0.0.tar.gz").write_bytes(plugin_archive())
            yield hosts, s
        finally:
            s.stop()


def start(s: Server, action: str) -> str:
    created = s.post("/api/v1/plugins/ocr-server-1.0.0/execute",
                     {"action": action, "config": {"service_port": PORT}})
    assert created["code"] == 0, created
    task_id = created["data"]["task_id"]
    assert s.post(f"/api/v1/tasks/{task_id}/execute")["code"] == 0
    return task_id


def finish(s: Server, task_id: str) -> tuple[str, str]:
    """The task's final status and its playbook output."""
    status = s.wait_task(task_id, timeout=300)["status"]
    logs = s.get(f"/api/v1/tasks/{task_id}/logs")["data"]["logs"]
    return status, "".join(entry["fields"].get("output", "") for entry in logs)


def recap(output: str) -> dict[str, dict[str, int]]:
    """PLAY RECAP counters per host."""
    found = {}
    for host, counters in re.findall(r"^(\S+)\s+:\s+(ok=.*)$", output, re.MULTILINE):
        found[host] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", counters)}
    return found


def state_dir(hosts, name: str) -> Path:
    return hosts.home / ".dorvane" / "ocr-server" / name


def ask(address: str, path: str, body: bytes | None = None) -> tuple[int, dict]:
    request = urllib.request.Request(f"http://{address}:{PORT}{path}", data=body)
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as err:
        return err.code, json.load(err)


def test_host_losing_its_sshd_mid_deploy_fails_the_task_naming_it(road):
    hosts, s = road
    task_id = start(s, "deploy")
    # The state directory is made before the packages and the service are
    # installed: from then on ocr-2 no longer answers SSH.
    deadline = time.monotonic() + 240
    while not state_dir(hosts, "ocr-2").is_dir():
        assert time.monotonic() < deadline, "the deploy never reached ocr-2"
        time.sleep(0.02)
    hosts.stop_sshd("ocr-2")
    status, output = finish(s, task_id)
    assert status == "failed"
    assert re.search(r"fatal: \[ocr-2\]: UNREACHABLE!", output), output
    counts = recap(output)
    assert counts["ocr-2"]["unreachable"] == 1
    # The other host is deployed all the same.
    assert counts["ocr-1"]["failed"] == 0 and counts["ocr-1"]["unreachable"] == 0
    assert ask(hosts.addresses["ocr-1"], "/health")[0] == 200
    assert not (state_dir(hosts, "ocr-2") / "service.pid").exists()
    hosts.start_sshd("ocr-2")


def test_deploy_serves_ocr_on_every_host(road):
    hosts, s = road
    status, output = finish(s, start(s, "deploy"))
    assert status == "completed", output
    image = netns_hosts.sentence_png(SENTENCE)
    for name, address in hosts.addresses.items():
        code, answer = ask(address, "/v1/ocr", image)
        assert code == 200, (name, answer)
        assert answer["text"] == SENTENCE and answer["model"] == "tesseract-5-eng"
        assert answer["elapsed_ms"] > 0
        # The service runs on the host itself, in its namespace.
        assert any("ocr_service.py" in p for p in hosts.processes(name)), name


@pytest.mark.parametrize("path,body,code,message", [
    ("/v1/ocr", b"", 400, "the body must be an image"),
    ("/v1/ocr", b"not an image at all", 422, "tesseract could not read the image"),
    ("/v1/other", b"x", 404, "unknown path"),
])
def test_service_refuses_what_it_cannot_read(road, path, body, code, message):
    hosts, _ = road
    answer_code, answer = ask(hosts.addresses["ocr-1"], path, body)
    assert answer_code == code and message in answer["error"]


def test_second_deploy_changes_nothing(road):
    hosts, s = road
    pids = {name: ask(address, "/health")[1]["pid"] for name, address in hosts.addresses.items()}
    status, output = finish(s, start(s, "deploy"))
    assert status == "completed", output
    counts = recap(output)
    assert set(counts) == set(hosts.names)
    assert all(c["changed"] == 0 and c["ok"] > 0 for c in counts.values()), counts
    # Still the same service processes.
    assert pids == {name: ask(address, "/health")[1]["pid"]
                    for name, address in hosts.addresses.items()}


def test_remove_leaves_no_process_or_file(road):
    hosts, s = road
    status, output = finish(s, start(s, "remove"))
    assert status == "completed", output
    for name, address in hosts.addresses.items():
        assert f"stopped the OCR service on http://{address}:{PORT}" in output
        assert hosts.processes(name) == [], name
        assert not state_dir(hosts, name).exists()
    assert list((hosts.home / ".dorvane" / "ocr-server").iterdir()) == []


def namespaces_and_links() -> str:
    return (netns_hosts._ip("netns", "list").stdout + netns_hosts._ip("-o", "link").stdout)


def test_hosts_of_a_killed_run_are_removed_by_the_next_run(tmp_path):
    """A run killed with SIGKILL cannot clean up; the next one does."""
    import subprocess
    ready = tmp_path / "hosts.json"
    crashed = subprocess.Popen(
        ["/usr/bin/python3", str(Path(netns_hosts.__file__)), "1", "--ready-file", str(ready)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists():
            assert crashed.poll() is None, crashed.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        crashed.kill()
        crashed.wait()
    left = json.loads(ready.read_text())
    run_id = Path(left["folder"]).name.split("-")[2]
    assert f"dvh{run_id}" in namespaces_and_links() and Path(left["folder"]).is_dir()

    with netns_hosts.NetnsHosts(1) as hosts:
        assert f"dvh{run_id}" not in namespaces_and_links()
        assert not Path(left["folder"]).exists()
        assert hosts.ssh("ocr-1", "true").returncode == 0
    assert f"dvh{hosts.folder.name.split('-')[2]}" not in namespaces_and_links()
    assert not hosts.folder.exists()
