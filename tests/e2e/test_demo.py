"""scripts/demo.sh local (`make demo-local`): the whole road of a deployment
against the real server, the published example repository and a real
ansible-playbook, and that it leaves nothing running or behind. The SSH road
(`make demo`) deploys the same way over SSH; test_ocr_ssh.py covers that
road within the suite's time budget."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
DEMO = REPO_ROOT / "scripts" / "demo.sh"


def run_demo(dorvane_bin: Path, *, user: list[str] | None = None,
             timeout: float = 600) -> subprocess.CompletedProcess:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "HOME": os.environ.get("HOME", "/root"), "DORVANE_BIN": str(dorvane_bin)}
    return subprocess.run([*(user or []), "bash", str(DEMO), "local"], cwd=REPO_ROOT, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def processes_mentioning(text: str) -> list[str]:
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit() or int(proc.name) == os.getpid():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:
            found.append(f"{proc.name}: {cmdline}")
    return found


def require_demo_machine():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("the demo needs root and unshare for its private /etc/dorvane/server")
    if shutil.which("ansible-playbook") is None:
        pytest.skip("the demo needs ansible-playbook")


def test_demo_runs_the_road_of_a_deployment_and_cleans_up(dorvane_bin):
    require_demo_machine()
    result = run_demo(dorvane_bin)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert result.stderr == ""

    work = re.search(r"(/tmp/dorvane-demo\.\w+)", out).group(1)
    task_id = re.search(r"Task created: ([0-9a-f]{32})", out).group(1)
    # Scenario deployed, then the remove action: both watched to the end.
    assert out.count("Task completed successfully!") == 2
    assert "host ready: Python 3" in out
    # 8311 unless another service holds it.
    model_port = int(re.search(r"POST http://127\.0\.0\.1:(\d+)/v1/completions", out).group(1))
    assert f"tiny-echo serves http://127.0.0.1:{model_port}/v1 as tiny-echo, tiny, demo" in out
    # The bigram model's answer for the demo's prompt is fixed.
    assert 'model answer: " answers every deployment starts with a free disk"' in out
    reply = json.loads(out[out.index("\n{", out.index("Asking the deployed model")):
                           out.index("model answer:")])
    assert reply["object"] == "text_completion" and reply["model"] == "tiny"
    # show --all lists the scenario task; logs prints both playbooks' output.
    assert re.search(rf"^{task_id}\s+completed\s+Local tiny model", out, re.MULTILINE)
    logs = out[out.index(f"$ dorvane logs {task_id}"):out.index("Removing the model")]
    assert logs.count("ansible-playbook exec_id=") == 2
    assert f"stopped the model server on 127.0.0.1:{model_port}" in out
    assert "[WARNING]" not in out

    # Nothing left: the folder, the processes started from it (the model
    # service among them), the server's and the repository's ports.
    assert not Path(work).exists()
    assert processes_mentioning(work) == []
    ports = set(int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", out)) - {model_port}
    assert len(ports) == 2
    assert [p for p in ports if listening(p)] == []


def hold_port(port: int) -> socket.socket | None:
    """Listens on `port` unless something else already does."""
    holder = socket.socket()
    # Connections closed a moment ago must not stop the bind.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        return holder
    except OSError:
        holder.close()
        return None


# Ctrl+C while the scenario's playbooks run (the server's task goes on unless
# stopped), and while the model service is up; in the second case the
# scenario's port is taken, so the demo serves the model on another one.
@pytest.mark.parametrize("interrupt_at,port_taken", [
    ("Watching deployment progress", False), ("== Tasks and the deployment's log", True)])
def test_interrupted_demo_stops_everything_it_started(dorvane_bin, interrupt_at, port_taken):
    require_demo_machine()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "HOME": os.environ.get("HOME", "/root"), "DORVANE_BIN": str(dorvane_bin)}
    holder = hold_port(8311) if port_taken else None
    # Its own session, so the signal reaches the script and its foreground
    # command together, as Ctrl+C in a terminal does.
    demo = subprocess.Popen(["bash", str(DEMO), "local"], cwd=REPO_ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    seen = []
    try:
        for line in demo.stdout:
            seen.append(line)
            if interrupt_at in line:
                os.killpg(demo.pid, signal.SIGINT)
                break
        rest, _ = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        if holder is not None:
            holder.close()
    out = "".join(seen) + rest
    assert interrupt_at in out, out
    assert demo.returncode == 130, out
    assert "Removing the model" not in out
    if port_taken:
        assert "port 8311 is taken here; the scenario is published with service_port" in out
        assert "host ready:" in out and "POST http://127.0.0.1:8311/" not in out
    work = re.search(r"(/tmp/dorvane-demo\.\w+)", out).group(1)
    assert not Path(work).exists()
    assert processes_mentioning(work) == []


def test_demo_refuses_to_run_without_root(dorvane_bin):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to drop to an unprivileged user")
    unprivileged = run_demo(dorvane_bin, timeout=60, user=[
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
    assert unprivileged.returncode == 1
    assert "needs root" in unprivileged.stderr and "mount namespace" in unprivileged.stderr
    assert unprivileged.stdout == ""


def test_interrupted_ssh_demo_removes_its_hosts(dorvane_bin):
    """Ctrl+C once the namespace hosts are up: their namespaces, bridge,
    sshd processes and files go with the demo."""
    require_demo_machine()
    import netns_hosts
    if netns_hosts.namespaces_unavailable():
        pytest.skip(netns_hosts.namespaces_unavailable())
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "HOME": os.environ.get("HOME", "/root"), "DORVANE_BIN": str(dorvane_bin)}
    demo = subprocess.Popen(["bash", str(DEMO)], cwd=REPO_ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    seen = []
    try:
        for line in demo.stdout:
            seen.append(line)
            if "== Starting dorvane server" in line:
                os.killpg(demo.pid, signal.SIGINT)
                break
        rest, _ = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    out = "".join(seen) + rest
    assert demo.returncode == 130, out
    hosts_folder = re.search(r"ANSIBLE_INVENTORY=(/tmp/dorvane-hosts-(\w+)-\w+)/inventory\.ini",
                             out)
    assert hosts_folder, out
    assert re.search(r"^\s*ocr-3 ansible_host=10\.231\.\d+\.13 ocr_min_free_mb=", out, re.MULTILINE)
    run_id = hosts_folder.group(2)
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout + \
        subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    assert f"dvh{run_id}" not in names
    assert not Path(hosts_folder.group(1)).exists()
    assert processes_mentioning(hosts_folder.group(1)) == []
    work = re.search(r"(/tmp/dorvane-demo\.\w+)", out).group(1)
    assert not Path(work).exists()
