"""The Debian package, built once per session with cpack from the existing
build folder (nothing is compiled): its files and control data, lintian, the
systemd unit, and the package installed into a throw-away copy of this
machine's root (an overlay in a private mount namespace, entered with
chroot) where its maintainer scripts run and a real server runs under the
unit's user, paths and restrictions. Nothing reaches the real /usr, /etc or
/var/lib."""

import gzip
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from real_server import free_port, plugin_archive_with

REPO_ROOT = Path(__file__).resolve().parents[2]


def overlay_supported() -> bool:
    try:
        return "\toverlay\n" in Path("/proc/filesystems").read_text()
    except OSError:
        return False


needs_root = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("chroot") is None
    or not overlay_supported(),
    reason="installing into a private root needs root, unshare, chroot and overlayfs")


@pytest.fixture(scope="session")
def deb(dorvane_bin: Path, tmp_path_factory) -> Path:
    """The .deb made by cpack from the build folder of the binary under test."""
    for tool in ("cmake", "cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing; scripts/install-deps.sh installs it")
    build = dorvane_bin.parent
    if not (build / "CPackConfig.cmake").is_file():
        pytest.skip(f"{build} has no CPackConfig.cmake; configure it with cmake")
    # The files made from the binary at build time (completion, compressed
    # changelog and manual page); a finished build already has them.
    subprocess.run(["cmake", "--build", str(build), "--target", "dorvane_package_files"],
                   check=True, capture_output=True, timeout=600)
    out = tmp_path_factory.mktemp("package")
    made = subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    [package] = out.glob("dorvane_*.deb")
    return package


@pytest.fixture(scope="session")
def unpacked(deb: Path, tmp_path_factory) -> Path:
    """The package's files (data) and control files (DEBIAN/)."""
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-R", str(deb), str(root)], check=True, timeout=60)
    return root


def deb_version(binary: Path) -> str:
    """`dorvane version` in Debian's order: "1.0.0.rc5" -> "1.0.0~rc5"."""
    printed = subprocess.run([str(binary), "version"], capture_output=True, text=True,
                             timeout=30, check=True).stdout
    version = printed.strip().removeprefix("dorvane version: ")
    return re.sub(r"\.(rc|alpha|beta)", r"~\1", version)


# What is in the package ---------------------------------------------------------

# path -> (permissions, owner) as dpkg-deb -c lists them
FILES = {
    "./usr/bin/dorvane": ("-rwxr-xr-x", "root/root"),
    "./lib/systemd/system/dorvane.service": ("-rw-r--r--", "root/root"),
    "./usr/share/bash-completion/completions/dorvane": ("-rw-r--r--", "root/root"),
    "./etc/dorvane/server/repo.conf": ("-rw-r--r--", "root/root"),
    "./usr/share/doc/dorvane/README.md": ("-rw-r--r--", "root/root"),
    "./usr/share/doc/dorvane/copyright": ("-rw-r--r--", "root/root"),
    "./usr/share/doc/dorvane/changelog.gz": ("-rw-r--r--", "root/root"),
    "./usr/share/man/man1/dorvane.1.gz": ("-rw-r--r--", "root/root"),
}


def test_files_of_the_package(deb, unpacked, dorvane_bin):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _day, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    files = {p: e for p, e in entries.items() if not e[0].startswith("d")}
    assert files == FILES
    # Every folder is root's and 0755; the storage is made by the maintainer
    # scripts, never shipped.
    assert {e for e in entries.values() if e[0].startswith("d")} == {("drwxr-xr-x", "root/root")}
    assert not any(p.startswith(("./var", "./usr/local", "./home")) for p in entries)

    # The completion script is the binary's own, and the packaged binary is
    # the one under test, stripped of its debugging sections.
    completion = subprocess.run([str(dorvane_bin), "completion", "bash"], capture_output=True,
                                text=True, check=True, timeout=30).stdout
    assert (unpacked / "usr/share/bash-completion/completions/dorvane").read_text() == completion
    packaged = unpacked / "usr/bin/dorvane"
    assert deb_version(packaged) == deb_version(dorvane_bin)
    sections = subprocess.run(["readelf", "-S", str(packaged)], capture_output=True, text=True,
                              check=True, timeout=30).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections
    assert (unpacked / "usr/share/doc/dorvane/README.md").read_bytes() == \
        (REPO_ROOT / "README.md").read_bytes()


def test_control_data(deb, unpacked, dorvane_bin):
    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                              text=True, check=True, timeout=30).stdout.strip()

    version = deb_version(dorvane_bin)
    assert field("Package") == "dorvane"
    assert field("Version") == version
    assert deb.name == f"dorvane_{version}_{field('Architecture')}.deb"
    depends = [d.split()[0] for d in field("Depends").split(", ")]
    # the programs it runs, and the libraries dpkg-shlibdeps found in the binary
    assert {"adduser", "ansible-core", "libc6", "libcurl4", "libarchive13"} <= set(depends)

    # The newest changelog entry names this version, so an upgrade reads as one.
    with gzip.open(unpacked / "usr/share/doc/dorvane/changelog.gz", "rt") as changelog:
        assert changelog.readline().startswith(f"dorvane ({version}) ")

    control = unpacked / "DEBIAN"
    assert (control / "conffiles").read_text().split() == ["/etc/dorvane/server/repo.conf"]
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert path.stat().st_mode & 0o777 == 0o755, script
        checked = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True,
                                 timeout=30)
        assert checked.returncode == 0, checked.stderr


def test_lintian_finds_no_error(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is missing; scripts/install-deps.sh installs it")
    result = subprocess.run(["lintian", "--no-tag-display-limit", str(deb)],
                            capture_output=True, text=True, timeout=300)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], result.stdout
    assert "E:" not in result.stderr, result.stderr


# Installed into a private root --------------------------------------------------

def private_root(deb: Path, tmp: Path, script: str, files: tuple[Path, ...] = (),
                 **popen) -> subprocess.Popen:
    """Runs `script` (sh) chrooted into an overlay of this machine's root whose
    changes go to a tmpfs, in a private mount namespace, with the package at
    /tmp/dorvane.deb and `files` beside it. /dev and /proc are the real ones,
    /run and /tmp fresh (so the maintainer scripts see no running systemd).
    Everything is gone when the process ends."""
    setup = r"""
set -e
dir=$1; shift
mount -t tmpfs tmpfs "$dir"
mkdir "$dir/upper" "$dir/work" "$dir/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
mount --rbind /dev "$dir/root/dev"
mount -t proc proc "$dir/root/proc"
mount -t tmpfs tmpfs "$dir/root/run"
mount -t tmpfs tmpfs "$dir/root/tmp"
script=$1; shift
cp "$1" "$dir/root/tmp/dorvane.deb"; shift
for file in "$@"; do cp "$file" "$dir/root/tmp/"; done
exec chroot "$dir/root" /bin/sh -c "$script"
"""
    place = tmp / "private-root"
    place.mkdir()
    variables = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                 "DEBIAN_FRONTEND": "noninteractive"}
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                             "sh", "-c", setup, "sh", str(place), script, str(deb),
                             *map(str, files)],
                            env=variables, text=True, **popen)


# Installs the package without touching the machine's own dpkg answers: a
# configuration file already at /etc/dorvane/server (from a hand install) is
# kept, and the manual page index is not rebuilt.
INSTALL = ("rm -f /var/lib/man-db/auto-update\n"
           "dpkg --force-confdef --force-confold --force-depends -i /tmp/dorvane.deb >&2\n")


def report(output: str) -> dict:
    """The `key=value` lines a script printed."""
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


@needs_root
def test_install_upgrade_remove_purge(deb, tmp_path, dorvane_bin):
    script = INSTALL + r"""
exists() { if [ -e "$1" ] || [ -L "$1" ]; then echo yes; else echo no; fi; }
user() { if getent passwd dorvane >/dev/null; then echo yes; else echo no; fi; }
wants=/etc/systemd/system/multi-user.target.wants/dorvane.service
echo "passwd=$(getent passwd dorvane | cut -d: -f6,7)"
echo "group=$(getent group dorvane | cut -d: -f1)"
echo "home=$(stat -c '%U:%G %a' /var/lib/dorvane)"
echo "status=$(dpkg-query -W -f='${db:Status-Abbrev}' dorvane)"
echo "conffiles=$(dpkg-query -W -f='${Conffiles}' dorvane | awk '{print $1}' | xargs)"
echo "enabled=$(readlink $wants)"
echo "version=$(runuser -u dorvane -- dorvane version)"
if command -v systemd-analyze >/dev/null; then
    if command -v man >/dev/null; then man=yes; else man=no; fi
    echo "verify=$(systemd-analyze verify --man=$man /lib/systemd/system/dorvane.service 2>&1 | xargs)"
fi
touch /var/lib/dorvane/kept
# the same version again: the upgrade path, with the user already there
""" + INSTALL + r"""
echo "again=$(dpkg-query -W -f='${db:Status-Abbrev}' dorvane) $(getent passwd dorvane | cut -d: -f6) $(exists /var/lib/dorvane/kept)"
dpkg -r dorvane >&2
echo "removed=$(exists /usr/bin/dorvane) $(exists /etc/dorvane/server/repo.conf) $(user) $(exists /var/lib/dorvane/kept) $(readlink /etc/systemd/system/dorvane.service)"
dpkg -P dorvane >&2
echo "purged=$(exists /etc/dorvane/server/repo.conf) $(user) $(getent group dorvane >/dev/null && echo yes || echo no) $(exists /var/lib/dorvane) $(exists $wants) $(exists /etc/systemd/system/dorvane.service)"
"""
    proc = private_root(deb, tmp_path, script, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 0, out + err
    got = report(out)
    assert got["passwd"] == "/var/lib/dorvane:/usr/sbin/nologin", got
    assert got["group"] == "dorvane"
    assert got["home"] == "dorvane:dorvane 700"
    assert got["status"] == "ii "
    assert got["conffiles"] == "/etc/dorvane/server/repo.conf"
    assert got["enabled"] == "/lib/systemd/system/dorvane.service"
    assert got["version"] == subprocess.run([str(dorvane_bin), "version"], capture_output=True,
                                            text=True, timeout=30).stdout.strip()
    if "verify" in got:
        assert got["verify"] == "", got["verify"]
    assert got["again"] == "ii  /var/lib/dorvane yes"
    # remove: the program goes, configuration, user and data stay, the unit is masked
    assert got["removed"] == "no yes yes yes /dev/null"
    # purge: nothing is left
    assert got["purged"] == "no no no no no no"


PLAYBOOK = """- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - name: write into the service's home
      copy: {dest: "{{ lookup('env', 'HOME') }}/probe.txt", content: written}
    - name: try to write outside it
      command: touch /usr/probe.txt
      register: outside
      failed_when: false
    - debug: {msg: "outside rc={{ outside.rc }} {{ outside.stderr }}"}
"""


def unit_settings(unit: Path) -> dict[str, list[str]]:
    """The [Service] settings of a unit file, each key with its values."""
    settings: dict[str, list[str]] = {}
    section = ""
    for raw in unit.read_text().splitlines():
        line = raw.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def api(port: int, method: str, path: str, payload: dict | None = None) -> dict:
    body = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method)
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


@needs_root
@pytest.mark.skipif(shutil.which("ansible-playbook") is None, reason="ansible-playbook missing")
def test_service_user_and_restrictions_run_a_playbook(deb, unpacked, tmp_path):
    """The packaged server run the way its unit starts it, with the unit's
    user, environment, working folder and command, and its file system
    restrictions rebuilt from mounts: everything read-only but the writable
    paths, an empty /home and /root, a private /tmp, no new privileges. A
    playbook still runs, the storage is the user's home, and nothing else
    is writable."""
    unit = unit_settings(unpacked / "lib/systemd/system/dorvane.service")
    assert unit["ProtectSystem"] == ["strict"] and unit["ProtectHome"] == ["yes"]
    assert unit["PrivateTmp"] == ["yes"] and unit["NoNewPrivileges"] == ["yes"]
    assert unit["KillMode"] == ["control-group"] and unit["Restart"] == ["on-failure"]
    [user], [workdir], [command] = unit["User"], unit["WorkingDirectory"], unit["ExecStart"]
    environment = dict(v.split("=", 1) for values in unit["Environment"] for v in values.split())
    writable = " ".join(p for values in unit["ReadWritePaths"] for p in values.split())

    port = free_port()
    archive = tmp_path / "probe.tar.gz"
    archive.write_bytes(plugin_archive_with("probe", "1.0", {"site.yml": PLAYBOOK}))
    plugins = f"{environment['HOME']}/.dorvane/server/template/plugins"
    script = INSTALL + f"""
printf 'server:\\n  port: {port}\\n' > /etc/dorvane/server/config.yaml
runuser -u {user} -- mkdir -p {plugins}
runuser -u {user} -- cp /tmp/probe.tar.gz {plugins}/probe-1.0.tar.gz
for path in {writable}; do mount --bind "$path" "$path"; done
mount -t tmpfs tmpfs /home
mount -t tmpfs tmpfs /root
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
mount -o remount,bind,ro /
cd {workdir}
env -i {' '.join(f'{k}={shlex.quote(v)}' for k, v in environment.items())} \\
    setpriv --reuid={user} --regid={user} --init-groups --no-new-privs \\
    prlimit --as={2 << 30} -- {command} &
echo "pid=$!"
wait $! || true
echo "storage=$(ls {environment['HOME']}/.dorvane/server | xargs)"
echo "probe=$(cat {environment['HOME']}/probe.txt)"
echo "usr=$(if [ -e /usr/probe.txt ]; then echo written; else echo untouched; fi)"
"""
    errors = tmp_path / "stderr.txt"
    with errors.open("w") as stderr:
        proc = private_root(deb, tmp_path, script, files=(archive,), stdout=subprocess.PIPE,
                            stderr=stderr)
    try:
        pid, lines = None, []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("pid="):
                pid = int(line.removeprefix("pid="))
                break
        assert pid, "".join(lines) + errors.read_text()
        deadline = time.time() + 30
        while True:
            try:
                api(port, "GET", "/health")
                break
            except OSError:
                assert time.time() < deadline and proc.poll() is None, \
                    errors.read_text()
                time.sleep(0.2)
        task_id = api(port, "POST", "/api/v1/plugins/probe-1.0/execute",
                      {"action": "deploy"})["data"]["task_id"]
        api(port, "POST", f"/api/v1/tasks/{task_id}/execute")
        deadline = time.time() + 120
        while (task := api(port, "GET", f"/api/v1/tasks/{task_id}")["data"])["status"] in \
                ("pending", "running"):
            assert time.time() < deadline, task
            time.sleep(0.3)
        logs = api(port, "GET", f"/api/v1/tasks/{task_id}/logs")["data"]["logs"]
        os.kill(pid, signal.SIGTERM)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            if pid:
                os.kill(pid, signal.SIGKILL)
            proc.kill()
            proc.wait()
    output = "".join(entry["fields"].get("output", "") for entry in logs)
    assert task["status"] == "completed", (task, output)
    assert "outside rc=1" in output and "Read-only file system" in output, output
    got = report(out)
    assert {"tasks", "template", "logs"} <= set(got["storage"].split()), got
    assert got["probe"] == "written"
    assert got["usr"] == "untouched"
