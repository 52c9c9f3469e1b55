"""Several SSH "hosts" on this machine: network namespaces joined to a bridge
on a private /24 (10.231.N.0/24, N picked among the subnets no interface of
this machine uses), each running its own sshd with a key made for the run.

    with NetnsHosts(3, failing_preflight={"ocr-3"}) as hosts:
        ansible-playbook -i hosts.inventory ...

Each host is reached as root over SSH at 10.231.N.(10+i); the inventory names
them ocr-1, ocr-2, ... (group `ocr`) with the private key, a known-hosts file
of their own and SSH connection sharing under the run's folder. The hosts
share this machine's filesystem; their sshd gives every session HOME=<run
folder>/home, so whatever a deployment keeps under $HOME stays in the run's
folder and goes with it.

Everything is removed on every way out: the context manager's exit, atexit,
and SIGINT/SIGTERM/SIGHUP (turned into the usual exit so the first two run).
Removing kills every process inside the namespaces (sshd, its sessions, the
services started over SSH), the SSH connection masters on this side, then
deletes the namespaces, the bridge and the run's folder. A run that crashed
without cleaning up leaves a record under /run/dorvane-netns-hosts; the next
run removes what such a record names once its owner is gone.

Needs root, iproute2 and openssh-server. `python3 netns_hosts.py 3
--ready-file F` keeps three hosts for a shell script (see main)."""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SSHD = "/usr/sbin/sshd"
RECORDS = Path("/run/dorvane-netns-hosts")
# Every namespace and link of a run is named <PREFIX><run id>-...
PREFIX = "dvh"


def namespaces_unavailable() -> str | None:
    """Why this machine cannot make network namespaces, or None if it can."""
    if os.geteuid() != 0:
        return "namespace hosts need root (ip netns, veth pairs, sshd)"
    if shutil.which("ip") is None:
        return "ip not found (iproute2)"
    probe = f"{PREFIX}probe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"cannot make network namespaces here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return None


def missing_tools() -> str | None:
    """What of OpenSSH the hosts need is not installed, or None."""
    for tool in ("ssh-keygen", "ssh"):
        if shutil.which(tool) is None:
            return f"{tool} not found (openssh-client; scripts/install-deps.sh installs it)"
    if not os.access(SSHD, os.X_OK):
        return f"{SSHD} not found (openssh-server; scripts/install-deps.sh installs it)"
    return None


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def _pid_alive(pid: int) -> bool:
    if pid <= 0:  # kill(0, ...) would ask about our own process group
        return False
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _kill_all(pids: list[int]) -> None:
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and any(_pid_alive(p) and not _zombie(p) for p in pids):
            time.sleep(0.05)


def _zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def _namespace_pids(netns: str) -> list[int]:
    listed = _ip("netns", "pids", netns, check=False)
    return [int(p) for p in listed.stdout.split()] if listed.returncode == 0 else []


def _processes_mentioning(text: str) -> list[int]:
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit() or int(proc.name) == os.getpid():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:
            found.append(int(proc.name))
    return found


def _remove(record: dict) -> None:
    """Removes everything a run made, as far as it exists; never raises."""
    for netns in record.get("namespaces", []):
        _kill_all(_namespace_pids(netns))
    if record.get("folder"):
        # SSH connection masters and anything else started with the run's files.
        _kill_all(_processes_mentioning(record["folder"] + "/"))
    for netns in record.get("namespaces", []):
        _ip("netns", "delete", netns, check=False)
    for link in record.get("links", []):
        _ip("link", "delete", link, check=False)
    if record.get("folder"):
        shutil.rmtree(record["folder"], ignore_errors=True)


def clean_leftovers() -> None:
    """Removes what runs whose owner process is gone left behind."""
    if not RECORDS.is_dir():
        return
    for path in RECORDS.glob("*.json"):
        try:
            record = json.loads(path.read_text())
        except (OSError, ValueError):
            path.unlink(missing_ok=True)
            continue
        if _pid_alive(record.get("owner", 0)) and record.get("owner_start") == _start_time(
                record.get("owner", 0)):
            continue
        _remove(record)
        path.unlink(missing_ok=True)


def _start_time(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return ""


def _used_subnets() -> set[int]:
    used = set()
    for line in _ip("-4", "-o", "addr").stdout.splitlines() + _ip("-4", "route").stdout.splitlines():
        for word in line.split():
            if word.startswith("10.231."):
                used.add(int(word.split(".")[2].split("/")[0]))
    return used


class NetnsHosts:
    """`count` SSH hosts; `failing_preflight` names hosts whose inventory
    entry asks for more free disk than any machine has (ocr_min_free_mb), so
    a preflight check fails there."""

    def __init__(self, count: int, failing_preflight: set[str] | frozenset = frozenset(),
                 names: list[str] | None = None):
        self.count = count
        self.names = names or [f"ocr-{i + 1}" for i in range(count)]
        self.failing_preflight = set(failing_preflight)
        self.addresses: dict[str, str] = {}
        self.sshd: dict[str, subprocess.Popen] = {}
        self.folder: Path | None = None
        self.inventory: Path | None = None
        self.record: dict = {}
        self._record_path: Path | None = None
        self._previous_handlers: dict = {}
        self._closed = True

    # --- lifetime ---------------------------------------------------------------------------

    def __enter__(self) -> "NetnsHosts":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        reason = namespaces_unavailable() or missing_tools()
        if reason:
            raise RuntimeError(reason)
        clean_leftovers()
        self._closed = False
        atexit.register(self.close)
        self._catch_signals()
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _catch_signals(self) -> None:
        def leave(signum, frame):
            # Removes everything first, then ends the way the signal would
            # have without this handler (KeyboardInterrupt for SIGINT).
            previous = self._previous_handlers.get(signum)
            self.close()
            if callable(previous):
                previous(signum, frame)
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            raise SystemExit(128 + signum)

        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            try:
                self._previous_handlers[signum] = signal.signal(signum, leave)
            except ValueError:  # not the main thread: atexit and the context manager remain
                pass

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # A second Ctrl+C or a SIGTERM from a caller's own cleanup must not
        # cut the removal short.
        for signum in self._previous_handlers:
            try:
                signal.signal(signum, signal.SIG_IGN)
            except ValueError:
                pass
        for proc in self.sshd.values():
            if proc.poll() is None:
                proc.kill()
        _remove(self.record)
        for proc in self.sshd.values():
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self._record_path:
            self._record_path.unlink(missing_ok=True)
        atexit.unregister(self.close)
        for signum, handler in self._previous_handlers.items():
            try:
                signal.signal(signum, handler)
            except (ValueError, TypeError):
                pass
        self._previous_handlers.clear()

    # --- making the hosts -------------------------------------------------------------------

    def _start(self) -> None:
        run_id = os.urandom(3).hex()
        free = sorted(set(range(1, 255)) - _used_subnets())
        if not free:
            raise RuntimeError("no free 10.231.N.0/24 subnet on this machine")
        self.subnet = free[0]
        self.gateway = f"10.231.{self.subnet}.1"
        self.folder = Path(tempfile.mkdtemp(prefix=f"dorvane-hosts-{run_id}-"))
        bridge = f"{PREFIX}{run_id}br"
        self.record = {"owner": os.getpid(), "owner_start": _start_time(os.getpid()),
                       "folder": str(self.folder), "namespaces": [], "links": [bridge]}
        RECORDS.mkdir(parents=True, exist_ok=True)
        self._record_path = RECORDS / f"{run_id}.json"
        self._save_record()

        (self.folder / "home").mkdir()
        self.key = self.folder / "id_ed25519"
        self.host_key = self.folder / "ssh_host_ed25519_key"
        for path in (self.key, self.host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "dorvane-hosts",
                            "-f", str(path)], check=True, capture_output=True)
        shutil.copy(f"{self.key}.pub", self.folder / "authorized_keys")
        self.known_hosts = self.folder / "known_hosts"
        self.known_hosts.touch()
        # sshd insists on its privilege separation directory.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)

        _ip("link", "add", bridge, "type", "bridge")
        _ip("addr", "add", f"{self.gateway}/24", "dev", bridge)
        _ip("link", "set", bridge, "up")
        for i, name in enumerate(self.names):
            netns, outside = f"{PREFIX}{run_id}-{i + 1}", f"{PREFIX}{run_id}v{i + 1}"
            self.record["namespaces"].append(netns)
            self.record["links"].append(outside)
            self._save_record()
            address = f"10.231.{self.subnet}.{10 + i + 1}"
            self.addresses[name] = address
            _ip("netns", "add", netns)
            _ip("link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", netns)
            _ip("link", "set", outside, "master", bridge, "up")
            _ip("-n", netns, "addr", "add", f"{address}/24", "dev", "eth0")
            _ip("-n", netns, "link", "set", "eth0", "up")
            _ip("-n", netns, "link", "set", "lo", "up")
            self._start_sshd(name, netns, address)
        self.netns = dict(zip(self.names, self.record["namespaces"]))
        for name in self.names:
            self._wait_for_ssh(name)
        self.inventory = self.folder / "inventory.ini"
        self.inventory.write_text(self.inventory_text())

    def _save_record(self) -> None:
        self._record_path.write_text(json.dumps(self.record))

    def _start_sshd(self, name: str, netns: str, address: str) -> None:
        config = self.folder / f"sshd-{name}.conf"
        config.write_text(
            f"ListenAddress {address}:22\n"
            f"PidFile {self.folder}/sshd-{name}.pid\n"
            f"AuthorizedKeysFile {self.folder}/authorized_keys\n"
            "PermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            # The run's folder lives under /tmp, which is world-writable.
            "StrictModes no\n"
            f"SetEnv HOME={self.folder}/home\n"
            "Subsystem sftp /usr/lib/openssh/sftp-server\n"
            "MaxStartups 50\n"
            "LogLevel ERROR\n")
        with open(self.folder / f"sshd-{name}.log", "a") as log:
            self.sshd[name] = subprocess.Popen(
                ["ip", "netns", "exec", netns, SSHD, "-D", "-e", "-f", str(config),
                 "-h", str(self.host_key)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)

    def _wait_for_ssh(self, name: str, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while True:
            if self.sshd[name].poll() is not None:
                log = (self.folder / f"sshd-{name}.log").read_text()
                raise RuntimeError(f"sshd of {name} ended: {log.strip()}")
            with socket.socket() as s:
                s.settimeout(0.5)
                if s.connect_ex((self.addresses[name], 22)) == 0:
                    return
            if time.monotonic() > deadline:
                raise RuntimeError(f"sshd of {name} did not listen on {self.addresses[name]}:22")
            time.sleep(0.05)

    # --- what users of the hosts need -------------------------------------------------------

    def ssh_options(self) -> list[str]:
        return ["-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={self.known_hosts}",
                "-o", "BatchMode=yes", "-o", "ConnectTimeout=5"]

    def inventory_text(self) -> str:
        lines = ["# Written by tests/e2e/netns_hosts.py for one run; removed with it.", "[ocr]"]
        for name in self.names:
            extra = " ocr_min_free_mb=100000000" if name in self.failing_preflight else ""
            lines.append(f"{name} ansible_host={self.addresses[name]}{extra}")
        lines += [
            "", "[ocr:vars]",
            "ansible_connection=ssh",
            "ansible_user=root",
            f"ansible_ssh_private_key_file={self.key}",
            f"ansible_ssh_common_args='{' '.join(self.ssh_options())}'",
            # Connection sharing as ansible does it by default, with the
            # sockets in the run's folder so they go with it.
            "ansible_ssh_args='-C -o ControlMaster=auto -o ControlPersist=60s "
            f"-o ControlPath={self.folder}/cp-%C'",
            "ansible_python_interpreter=/usr/bin/python3",
            # Modules go to the host through the SSH session, no temporary files.
            "ansible_pipelining=true",
        ]
        return "\n".join(lines) + "\n"

    def ssh(self, name: str, *command: str, timeout: float = 30) -> subprocess.CompletedProcess:
        """Runs a command on a host over SSH."""
        return subprocess.run(["ssh", "-i", str(self.key), *self.ssh_options(),
                               f"root@{self.addresses[name]}", *command],
                              capture_output=True, text=True, timeout=timeout)

    def stop_sshd(self, name: str) -> None:
        """Makes a host unreachable: its sshd and every SSH session on it end
        (a shared connection included); other processes there stay."""
        self.sshd[name].kill()
        self.sshd[name].wait()
        sessions = []
        for pid in _namespace_pids(self.netns[name]):
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "sshd":
                    sessions.append(pid)
            except OSError:
                pass
        _kill_all(sessions)

    def start_sshd(self, name: str) -> None:
        """Starts a host's sshd again after stop_sshd."""
        self._start_sshd(name, self.netns[name], self.addresses[name])
        self._wait_for_ssh(name)

    def processes(self, name: str) -> list[str]:
        """Command lines of the processes in a host's namespace, sshd excluded."""
        found = []
        for pid in _namespace_pids(self.netns[name]):
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "sshd":
                    continue
                found.append((Path(f"/proc/{pid}/cmdline").read_bytes()
                              .replace(b"\0", b" ").decode(errors="replace").strip()))
            except OSError:
                pass
        return found

    @property
    def home(self) -> Path:
        return self.folder / "home"


def sentence_png(text: str, size: int = 40) -> bytes:
    """The sentence rendered black on white as a PNG (Pillow, DejaVu Sans),
    the kind of clean scan Tesseract reads word for word."""
    import io
    from PIL import Image, ImageDraw, ImageFont
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", size)
    left, top, right, bottom = font.getbbox(text)
    image = Image.new("L", (right - left + 2 * size, bottom - top + 2 * size), 255)
    ImageDraw.Draw(image).text((size - left, size - top), text, font=font, fill=0)
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def main() -> None:
    """Hosts for a shell script: starts them, writes a JSON description
    (folder, inventory, addresses) to --ready-file once they answer SSH, and
    keeps them until SIGTERM, SIGINT or SIGHUP, or until its parent ends."""
    import argparse
    parser = argparse.ArgumentParser(description="SSH hosts in network namespaces")
    parser.add_argument("count", type=int)
    parser.add_argument("--failing-preflight", action="append", default=[],
                        help="a host whose preflight must fail (repeatable)")
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()
    parent = os.getppid()
    try:
        with NetnsHosts(args.count, failing_preflight=set(args.failing_preflight)) as hosts:
            ready = Path(args.ready_file)
            ready.with_suffix(".tmp").write_text(json.dumps({
                "folder": str(hosts.folder), "inventory": str(hosts.inventory),
                "home": str(hosts.home), "addresses": hosts.addresses,
                "failing_preflight": sorted(hosts.failing_preflight)}))
            ready.with_suffix(".tmp").rename(ready)
            while os.getppid() == parent:
                time.sleep(0.5)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
