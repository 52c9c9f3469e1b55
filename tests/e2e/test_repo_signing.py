"""Signed repositories: a source with gpgcheck=1 has its metadata's detached
OpenPGP signature (<metadata>.asc) checked against its own key files before
the metadata is used, and installs from it take only verified metadata.

Keys are made here with gpg in a temporary GNUPGHOME (ed25519, no
passphrase); one server (under an address-space cap) and one loopback
repository serve the module. Each test uses source IDs of its own."""

import json
import os
import subprocess
import sys
import threading
import functools
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from real_server import RepoServer, Server, long_lived_server, plugin_archive

REPO_ROOT = Path(__file__).resolve().parents[2]
PLAYBOOK = "- hosts: localhost\n  gather_facts: false\n  tasks: []\n"
PREFIX = "signature verification failed for repository"


class Keys:
    """A GnuPG home with three signing keys: `good` and `other`, valid, and
    `expired`, made in 2020 with a one-day lifetime (gpg's faked clock)."""

    EXPIRED_AT = "20200101T120000"

    def __init__(self, root: Path):
        self.home = root / "gnupg"
        self.home.mkdir(mode=0o700)
        self.files: dict[str, Path] = {}
        for name in ("good", "other"):
            self.gpg("--quick-gen-key", self.uid(name), "ed25519", "sign", "never")
        self.gpg("--faked-system-time", "20200101T000000!", "--quick-gen-key",
                 self.uid("expired"), "ed25519", "sign", "1d")
        for name in ("good", "other", "expired"):
            path = root / f"{name}.asc"
            path.write_bytes(self.gpg("--armor", "--export", self.uid(name)))
            self.files[name] = path
        self.files["not-a-key"] = root / "not-a-key.asc"
        self.files["not-a-key"].write_text("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnope\n")
        self.files["missing"] = root / "missing.asc"

    @staticmethod
    def uid(name: str) -> str:
        return f"{name} <{name}@signing.test>"

    def gpg(self, *args: str, data: bytes | None = None) -> bytes:
        run = subprocess.run(["gpg", "--homedir", str(self.home), "--batch", "--quiet",
                              "--passphrase", "", "--pinentry-mode", "loopback", *args],
                             input=data, capture_output=True, timeout=60)
        assert run.returncode == 0, run.stderr.decode()
        return run.stdout

    def sign(self, data: bytes, name: str = "good") -> bytes:
        clock = ["--faked-system-time", self.EXPIRED_AT + "!"] if name == "expired" else []
        return self.gpg(*clock, "--local-user", f"{name}@signing.test", "--armor",
                        "--detach-sign", data=data)

    def close(self) -> None:
        subprocess.run(["gpgconf", "--homedir", str(self.home), "--kill", "all"],
                       capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    k = Keys(tmp_path_factory.mktemp("keys"))
    yield k
    k.close()


@pytest.fixture(scope="module")
def repo():
    r = RepoServer()
    yield r
    r.httpd.shutdown()
    r.httpd.server_close()


@pytest.fixture(scope="module")
def server_tmp(tmp_path_factory):
    """The server's TMPDIR, where each verification makes its private keyring."""
    return tmp_path_factory.mktemp("server-tmp")


@pytest.fixture(scope="module")
def srv(dorvane_bin, tmp_path_factory, server_tmp):
    with long_lived_server(dorvane_bin, tmp_path_factory.mktemp("signing"),
                           env={"TMPDIR": str(server_tmp)}, address_space=2 << 30) as s:
        yield s


def source_block(sid: str, url: str, *keys: Path) -> str:
    text = f"[{sid}]\nname={sid}\nbaseurl={url}\nenabled=1\n"
    if keys:
        text += "gpgcheck=1\ngpgkey=" + " ".join(f"file://{k}" for k in keys) + "\n"
    return text


def configure(s: Server, *blocks: str) -> None:
    (s.etc / "repo.conf").write_text("\n".join(blocks))


def publish(repo: RepoServer, keys: Keys, sid: str, name: str, signer: str | None = "good"):
    """Adds plugin `name` 1.0 to `sid` and signs the new metadata by `signer`."""
    repo.add(sid, "plugin", name, "1.0", plugin_archive(name, "1.0", PLAYBOOK))
    if signer is None:
        repo.signatures.pop(sid, None)
    else:
        repo.signatures[sid] = keys.sign(repo.metadata(sid), signer)


def update(s: Server) -> dict[str, dict]:
    answer = s.post("/api/v1/template/update")
    assert answer["code"] == 0, answer
    return {status["id"]: status for status in answer["data"]["sources"]}


def catalogue(s: Server) -> set[tuple[str, str]]:
    answer = s.get("/api/v1/templates/search")
    assert answer["code"] == 0, answer
    return {(item["repo"], item["name"]) for item in answer["data"]}


def pull(s: Server, name: str, version: str = "1.0") -> dict:
    return s.post("/api/v1/template/pull", {"identifier": f"{name}-{version}"})


def cache_record(s: Server, sid: str) -> dict:
    return json.loads((s.storage / "repo-cache" / f"{sid}.json").read_text())


def gpg_leftovers(server_tmp: Path) -> list[str]:
    """Private keyrings still on disk and processes (a gpg-agent, say) still
    running with one as their home."""
    left = [p.name for p in server_tmp.iterdir()]
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                continue
            if str(server_tmp) in cmdline:
                left.append(cmdline)
    return left


# ---- the good path -------------------------------------------------------------

def test_signed_update_verifies_and_installs(srv, repo, keys, server_tmp):
    publish(repo, keys, "signed", "sigok")
    # A retired (expired) key listed beside the current one does no harm.
    configure(srv, source_block("signed", repo.url, keys.files["expired"], keys.files["good"]))

    assert update(srv)["signed"]["ok"] is True
    assert cache_record(srv, "signed")["signatureVerified"] is True
    assert ("signed", "sigok") in catalogue(srv)
    assert pull(srv, "sigok")["code"] == 0
    assert (srv.storage / "template/plugins/sigok-1.0.tar.gz").is_file()
    # Each verification's keyring is gone, and no agent was left behind.
    assert gpg_leftovers(server_tmp) == []


def test_gpgcheck_off_is_unchanged(srv, repo, keys):
    """Without gpgcheck no signature is asked for, even one that would fail,
    and the cache file has no verification mark."""
    publish(repo, keys, "plain", "plainok", signer="other")
    configure(srv, source_block("plain", repo.url))
    assert update(srv)["plain"] == {"id": "plain", "name": "plain", "url": repo.url, "ok": True}
    assert "signatureVerified" not in cache_record(srv, "plain")
    assert pull(srv, "plainok")["code"] == 0
    listed = srv.get("/api/v1/repos")["data"]
    assert listed == [{"ID": "plain", "Name": "plain", "BaseURL": repo.url, "Enabled": True}]


def test_signed_and_unsigned_sources_in_one_update(srv, repo, keys):
    publish(repo, keys, "mixsigned", "mixa")
    publish(repo, keys, "mixplain", "mixb", signer=None)
    publish(repo, keys, "mixbad", "mixc", signer="other")
    configure(srv,
              source_block("mixsigned", repo.url, keys.files["good"]),
              source_block("mixplain", repo.url),
              source_block("mixbad", repo.url, keys.files["good"]))

    status = update(srv)
    assert (status["mixsigned"]["ok"], status["mixplain"]["ok"]) == (True, True)
    assert status["mixbad"]["ok"] is False
    assert status["mixbad"]["error"].startswith(f"{PREFIX} mixbad: signed by key ")
    assert {("mixsigned", "mixa"), ("mixplain", "mixb")} <= catalogue(srv)
    assert pull(srv, "mixa")["code"] == 0
    assert pull(srv, "mixb")["code"] == 0


# ---- what fails a source's update ------------------------------------------------

BAD_CASES = {
    # case: (key file, how the new metadata is signed, the reason given)
    "missing-key-file": ("missing", "good", "key file {missing}: "),
    "not-a-key": ("not-a-key", "good", "key file {not-a-key}: no OpenPGP public key found"),
    "expired-key": ("expired", "expired", "has expired"),
    "another-key": ("good", "other", "which is not one of the repository's keys"),
    "other-bytes": ("good", "other-bytes", "bad signature"),
    "truncated": ("good", "truncated", "no signature found"),
    "stale": ("good", "stale", "bad signature"),
    "no-signature": ("good", None, "unexpected status code 404 for signature "),
}


@pytest.mark.parametrize("case", list(BAD_CASES))
def test_a_bad_signature_fails_the_source_and_keeps_its_cache(srv, repo, keys, case):
    """The source first updates with a good signature; then its metadata
    gains an item and the update fails, leaving the earlier (verified)
    cache in use: its item installs, the new one is unknown."""
    sid = f"bad-{case}"
    keyname, how, reason = BAD_CASES[case]
    earlier, added = f"{case.replace('-', '')}old", f"{case.replace('-', '')}new"
    publish(repo, keys, sid, earlier)
    configure(srv, source_block(sid, repo.url, keys.files["good"]))
    assert update(srv)[sid]["ok"] is True
    old_signature = repo.signatures[sid]

    repo.add(sid, "plugin", added, "1.0", plugin_archive(added, "1.0", PLAYBOOK))
    metadata = repo.metadata(sid)
    signatures = {
        "good": lambda: keys.sign(metadata),
        "other": lambda: keys.sign(metadata, "other"),
        "expired": lambda: keys.sign(metadata, "expired"),
        "other-bytes": lambda: keys.sign(metadata.replace(b'"1.0"', b'"1.1"')),
        "truncated": lambda: keys.sign(metadata)[:200],
        "stale": lambda: old_signature,
    }
    if how is None:
        del repo.signatures[sid]
    else:
        repo.signatures[sid] = signatures[how]()
    configure(srv, source_block(sid, repo.url, keys.files[keyname]))

    status = update(srv)[sid]
    assert status["ok"] is False
    assert status["error"].startswith(f"{PREFIX} {sid}: "), status
    assert reason.format(**{k: str(v) for k, v in keys.files.items()}) in status["error"]
    assert cache_record(srv, sid)["signatureVerified"] is True
    items = catalogue(srv)
    assert (sid, earlier) in items and (sid, added) not in items
    assert pull(srv, earlier)["code"] == 0


def test_installs_refuse_metadata_that_was_not_verified(srv, repo, keys):
    """A source cached while it was unsigned, then switched to gpgcheck=1
    while its repository serves no signature: the old cache stays, and
    nothing installs from it."""
    publish(repo, keys, "switched", "unsure", signer=None)
    configure(srv, source_block("switched", repo.url))
    assert update(srv)["switched"]["ok"] is True

    configure(srv, source_block("switched", repo.url, keys.files["good"]))
    assert update(srv)["switched"]["ok"] is False
    answer = pull(srv, "unsure")
    assert answer["code"] != 0
    assert "repository switched requires signed metadata, but its cached metadata was not " \
        "verified" in answer["message"]
    assert not (srv.storage / "template/plugins/unsure-1.0.tar.gz").exists()


# ---- configuration through the API and the client ----------------------------------

def test_repo_add_with_a_key_and_the_api_settings(srv, client, keys, tmp_path):
    configure(srv)
    # A relative key path reaches the server as an absolute file:// URL.
    (client.dorvane.cwd / "key.asc").write_bytes(keys.files["good"].read_bytes())
    added = client.run(srv.base_url, "repo", "add", "keyed", "--url", "http://127.0.0.1:9",
                       "--gpg-key", "key.asc")
    assert added.returncode == 0, added.stderr
    key_url = f"file://{client.dorvane.cwd / 'key.asc'}"
    assert (srv.etc / "repo.conf").read_text() == (
        f"[keyed]\nname=keyed\nbaseurl=http://127.0.0.1:9\nenabled=1\n"
        f"gpgcheck=1\ngpgkey={key_url}\n")

    listed = client.run(srv.base_url, "repo", "list")
    assert listed.stdout.splitlines() == [
        "ID     NAME   ENABLED  SIGNED  URL",
        "keyed  keyed  true     true    http://127.0.0.1:9"]

    # Only the flag: signing settings stay. Naming GPGCheck turns it off.
    assert srv.put("/api/v1/repos/keyed", {"enabled": False})["data"]["GPGCheck"] is True
    off = srv.put("/api/v1/repos/keyed", {"enabled": True, "GPGCheck": False})["data"]
    assert off == {"ID": "keyed", "Name": "keyed", "BaseURL": "http://127.0.0.1:9",
                   "Enabled": True, "GPGKey": key_url}
    assert client.run(srv.base_url, "repo", "list").stdout.splitlines()[0] == "ID     NAME   ENABLED  URL"


@pytest.mark.parametrize("payload,message", [
    ({"GPGCheck": True}, "gpgkey is required when gpgcheck is on"),
    ({"GPGCheck": True, "GPGKey": "https://keys.example/k.asc"},
     'invalid repo gpgkey: "https://keys.example/k.asc" is not a file:// URL with an '
     'absolute path'),
    ({"GPGKey": "file://relative.asc"},
     'invalid repo gpgkey: "file://relative.asc" is not a file:// URL with an absolute path'),
    ({"GPGKey": "file:///a.asc\nenabled=0"},
     "invalid repo gpgkey: control characters are not allowed"),
])
def test_bad_signing_settings_are_refused(srv, payload, message):
    configure(srv)
    answer = srv.post("/api/v1/repos", {"id": "x", "baseurl": "http://a", **payload})
    assert (answer["code"], answer["message"]) == (1, message)
    assert (srv.etc / "repo.conf").read_text() == ""


# ---- publishing --------------------------------------------------------------------

def test_published_and_signed_examples_update_and_install(srv, keys, tmp_path):
    """examples/publish --sign writes the signature a static server serves
    beside the metadata; a server requiring it syncs and installs."""
    out = tmp_path / "repo"
    env = {**os.environ, "GNUPGHOME": str(keys.home)}
    run = subprocess.run([sys.executable, str(REPO_ROOT / "examples/publish"), str(out),
                          "--sign", "good@signing.test"],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert (out / "api/v1/examples.asc").read_text().startswith("-----BEGIN PGP SIGNATURE-----")

    class Quiet(SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(out)))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{httpd.server_address[1]}"
        configure(srv, source_block("examples", url, keys.files["good"]))
        assert update(srv)["examples"]["ok"] is True
        assert pull(srv, "host-preflight", "1.0.0")["code"] == 0

        # Publishing again unsigned drops the signature that no longer fits.
        run = subprocess.run([sys.executable, str(REPO_ROOT / "examples/publish"), str(out)],
                             capture_output=True, text=True, timeout=60, env=env)
        assert run.returncode == 0, run.stderr
        assert not (out / "api/v1/examples.asc").exists()
        status = update(srv)["examples"]
        assert status["ok"] is False and status["error"].startswith(f"{PREFIX} examples: ")
    finally:
        httpd.shutdown()
        httpd.server_close()
