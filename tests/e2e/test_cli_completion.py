"""The bash completion script, loaded into a real bash."""

import shutil
import subprocess

import pytest


def complete(script: str, line: str) -> list[str]:
    """The candidates `_dorvane` offers for the command line `line`, whose last
    word (possibly empty) is the one being completed."""
    program = script + """
read -ra COMP_WORDS <<< "$LINE"
if [[ "$LINE" == *" " ]]; then COMP_WORDS+=(""); fi
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$LINE"
COMP_POINT=${#LINE}
_dorvane
printf '%s\\n' "${COMPREPLY[@]}"
"""
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program],
                            env={"LINE": line, "PATH": "/usr/bin:/bin"},
                            capture_output=True, text=True, timeout=30, check=True)
    return [w for w in result.stdout.split("\n") if w]


@pytest.fixture
def script(dorvane):
    if shutil.which("bash") is None:
        pytest.skip("bash is not installed")
    result = dorvane.run("completion", "bash")
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("line,expected", [
    ("dorvane te", ["template"]),
    ("dorvane ", ["cancel", "completion", "deploy", "help", "logs", "repo", "rm", "server",
                  "show", "template", "version"]),
    ("dorvane cancel -", ["--api-key", "--config", "-c", "--help", "-h", "--server", "-s",
                          "--tls-ca", "--tls-skip-verify", "--watch", "-w"]),
    ("dorvane template ", ["list", "pull", "search", "update"]),
    ("dorvane repo e", ["enable"]),
    ("dorvane --config x.yaml -s http://h template p", ["pull"]),
    ("dorvane completion ", ["bash"]),
    ("dorvane help r", ["repo", "rm"]),
    ("dorvane deploy --f", ["--force-update"]),
    ("dorvane deploy -", ["--api-key", "--config", "-c", "--force-update", "--help", "-h",
                          "--kind", "-k", "--raw", "--server", "-s", "--set", "--tls-ca",
                          "--tls-skip-verify", "--watch", "-w"]),
    ("dorvane logs --r", ["--raw"]),
    ("dorvane repo add x --u", ["--url"]),
    ("dorvane server --tls", ["--tls", "--tls-ca", "--tls-cert", "--tls-key",
                              "--tls-skip-verify"]),
    ("dorvane --config ", []),
])
def test_completion(script, line, expected):
    assert complete(script, line) == expected
