"""Errors of the command tree: argument rules, flags, unknown commands and the
client configuration loaded before every client command."""

import pytest


@pytest.mark.parametrize("args,error,usage_line", [
    (["completion"], "accepts 1 arg(s), received 0", "dorvane completion [bash] [flags]"),
    (["completion", "zsh"], 'invalid argument "zsh" for "dorvane completion"',
     "dorvane completion [bash] [flags]"),
    (["completion", "bash", "zsh"], "accepts 1 arg(s), received 2",
     "dorvane completion [bash] [flags]"),
    (["logs", "a", "b"], "accepts 1 arg(s), received 2", "dorvane logs TASK_ID [flags]"),
    (["rm", "a", "b"], "accepts at most 1 arg(s), received 2", "dorvane rm [TASK_ID] [flags]"),
    (["deploy"], "accepts between 1 and 2 arg(s), received 0",
     "dorvane deploy TARGET [ACTION] [flags]"),
    (["repo", "add", "extra"], 'required flag(s) "url" not set', "dorvane repo add ID [flags]"),
    (["logs", "--bogus", "x"], "unknown flag: --bogus", "dorvane logs TASK_ID [flags]"),
    (["server", "--port", "abc"],
     'invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax',
     "dorvane server [flags]"),
])
def test_error_line_then_usage(dorvane, args, error, usage_line):
    result = dorvane.run(*args)
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.split("\n")
    assert lines[0] == "Error: " + error
    assert lines[1:3] == ["Usage:", "  " + usage_line]
    assert "Global Flags:" in lines
    assert result.stderr.endswith("\n\n")


def test_completion_bash_writes_a_script(dorvane):
    result = dorvane.run("completion", "bash")
    assert result.returncode == 0
    assert "complete -o default -F _dorvane dorvane" in result.stdout


@pytest.mark.parametrize("word,stderr", [
    ("foo", 'Error: unknown command "foo" for "dorvane"\n'
            "Run 'dorvane --help' for usage.\n"),
    ("shw", 'Error: unknown command "shw" for "dorvane"\n\n'
            "Did you mean this?\n\tshow\n\n"
            "Run 'dorvane --help' for usage.\n"),
    ("templat", 'Error: unknown command "templat" for "dorvane"\n\n'
                "Did you mean this?\n\ttemplate\n\n"
                "Run 'dorvane --help' for usage.\n"),
])
def test_unknown_command(dorvane, word, stderr):
    result = dorvane.run(word, "--server", "http://x")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == stderr


def test_invalid_timeout_stops_commands_but_not_help(dorvane):
    dorvane.write_client_config("client:\n  timeout: abc\n")
    for args in ([], ["version"], ["help"]):
        result = dorvane.run(*args)
        assert result.returncode == 1, args
        assert result.stdout == ""
        assert result.stderr.split("\n")[0] == (
            'Error: failed to initialize configuration: invalid client.timeout "abc": '
            'time: invalid duration "abc"')
    result = dorvane.run("--help")
    assert result.returncode == 0
    assert result.stdout.startswith("Dorvane - AI Model Deployment CLI\n")


def test_config_files_and_flag(dorvane):
    # The working directory's file wins over the home one; --config over both.
    dorvane.write_client_config("client:\n  timeout: 5s\n", where="home")
    dorvane.write_client_config("client:\n  timeout: bad\n", where="cwd")
    result = dorvane.run("version")
    assert result.returncode == 1
    assert 'invalid client.timeout "bad"' in result.stderr

    fixed = dorvane.cwd / "fixed.yaml"
    fixed.write_text("client:\n  timeout: 1m30s\n")
    assert dorvane.run("version", "--config", str(fixed)).returncode == 0
    # A --config file that does not exist is skipped like the default files.
    result = dorvane.run("version", "-c", "missing.yaml")
    assert result.returncode == 1
    assert 'invalid client.timeout "bad"' in result.stderr

    (dorvane.cwd / ".dorvane" / "client.yaml").unlink()
    assert dorvane.run("-c", "missing.yaml", "version").returncode == 0
    # An empty timeout is not checked.
    fixed.write_text("client:\n  timeout: ''\n")
    assert dorvane.run("version", "--config", "fixed.yaml").returncode == 0


def test_config_file_errors_name_the_file(dorvane):
    path = dorvane.write_client_config("client:\n  output:\n    color: maybe\n")
    result = dorvane.run("version")
    assert result.returncode == 1
    assert result.stderr.split("\n")[0] == (
        "Error: failed to initialize configuration: failed to create client config: "
        f"failed to load client configuration: failed to parse {path}: yaml: line 3: "
        "client.output.color: cannot unmarshal !!str `maybe` into bool")

    path.unlink()
    (dorvane.cwd / "dir.yaml").mkdir()
    result = dorvane.run("version", "--config", "dir.yaml")
    assert result.returncode == 1
    assert result.stderr.split("\n")[0] == (
        "Error: failed to initialize configuration: failed to load config file dir.yaml: "
        f"failed to read {dorvane.cwd}/dir.yaml: read {dorvane.cwd}/dir.yaml: is a directory")


def test_server_command_skips_client_configuration(dorvane):
    dorvane.write_client_config("client:\n  timeout: abc\n")
    result = dorvane.run("server", "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("Start the API server\n")
