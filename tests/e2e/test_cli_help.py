"""Help layouts of the command tree: root, group and leaf variants."""

import pytest

GLOBAL_FLAGS = """\
      --api-key string    API key for server authentication
  -c, --config string     config file (default is ~/.dorvane/client.yaml)
  -h, --help              help for dorvane
  -s, --server string     API server URL (default "http://localhost:8080")
      --tls-ca string     CA certificate file for TLS verification (for self-signed certs)
      --tls-skip-verify   Skip TLS certificate verification (for development only)
"""

ROOT_HELP = f"""\
Dorvane - AI Model Deployment CLI

Usage:
  dorvane [FLAGS] COMMAND

Service Commands:
  server                 Start the API server

Deploy Commands:
  deploy                 Run a deployment task

Task Commands:
  cancel                 Cancel a task
  logs                   Get task execution logs
  rm                     Delete tasks
  show                   Show tasks

Asset Management Commands:
  template               Manage template data for plugins and scenarios

Repository Commands:
  repo                   Manage plugin repositories

Common Commands:
  completion             Generate shell completion scripts
  version                Print the version of dorvane

Global Flags:
{GLOBAL_FLAGS}
Use "dorvane [command] --help" for more information about a command.
"""


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"], ["help"]])
def test_root_help(dorvane, args):
    result = dorvane.run(*args)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ROOT_HELP
    assert result.stderr == ""


def test_version(dorvane):
    result = dorvane.run("version")
    assert result.returncode == 0
    assert result.stdout == "dorvane version: 1.0.0.rc5\n"


@pytest.mark.parametrize("group,short,listing", [
    ("template", "Manage template data for plugins and scenarios", """\
  list                   List installed templates (scenarios and plugins)
  pull                   Pull a template from remote repository
  search                 Search available templates in enabled remote repositories
  update                 Sync templates from online sources
"""),
    ("repo", "Manage plugin repositories", """\
  add                    Add a new repository
  disable                Disable a repository
  enable                 Enable a repository
  list                   List all configured repositories
  rm                     Remove a repository
"""),
])
def test_group_help(dorvane, group, short, listing):
    expected = (f"{short}\n\nUsage:\n  dorvane {group} [FLAGS] COMMAND\n\n"
                f"Available Commands:\n{listing}\nGlobal Flags:\n{GLOBAL_FLAGS}\n"
                f'Use "dorvane {group} [command] --help" for more information about a command.\n')
    for args in ([group], [group, "--help"], ["help", group]):
        result = dorvane.run(*args)
        assert result.returncode == 0, result.stderr
        assert result.stdout == expected, args


def test_leaf_help_without_own_flags(dorvane):
    result = dorvane.run("repo", "rm", "--help")
    assert result.returncode == 0
    assert result.stdout == (
        "Remove a repository\n\nUsage:\n  dorvane repo rm ID [flags]\n\n"
        f"Flags:\n\nGlobal Flags:\n{GLOBAL_FLAGS}\n"
        'Use "dorvane repo rm [command] --help" for more information about a command.\n')


def test_logs_help_lists_follow_and_raw(dorvane):
    result = dorvane.run("logs", "--help")
    assert result.returncode == 0
    assert result.stdout == (
        "Get task execution logs\n\nUsage:\n  dorvane logs TASK_ID [flags]\n\n"
        "Flags:\n"
        "  -f, --follow   Print the live output until the task ends\n"
        "      --raw      Show log messages unescaped (playbook colours) when output is a "
        "terminal\n"
        f"\nGlobal Flags:\n{GLOBAL_FLAGS}\n"
        'Use "dorvane logs [command] --help" for more information about a command.\n')


def test_leaf_help_with_flags(dorvane):
    result = dorvane.run("rm", "-h", "extra", "args")
    assert result.returncode == 0
    assert result.stdout == (
        "Delete tasks\n\nUsage:\n  dorvane rm [TASK_ID] [flags]\n\nFlags:\n"
        "  -a, --all     Delete all tasks\n"
        "  -f, --force   Force deletion even if task is not in terminal state\n"
        "  -y, --yes     Skip confirmation prompt\n"
        f"\nGlobal Flags:\n{GLOBAL_FLAGS}\n"
        'Use "dorvane rm [command] --help" for more information about a command.\n')


def test_help_flag_skips_argument_rules_and_configuration(dorvane):
    dorvane.write_client_config("client:\n  timeout: abc\n")
    result = dorvane.run("logs", "a", "b", "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("Get task execution logs\n")
