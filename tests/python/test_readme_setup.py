# The README's set-up as a new user follows it: the package line installs
# what the scripts install, CI runs the README's run and test commands as
# written, every data file the examples name is shipped, and the shipped
# data, the error example and the two examples are what the README says.
import os
import re
import shlex
import subprocess
import warnings

import pytest

from conftest import SOURCE_DIR, program, skewreg


def source_text(*parts):
    with open(os.path.join(SOURCE_DIR, *parts), encoding="utf-8") as f:
        return f.read()


README = source_text("README.md")
# Commands of the README are indented code lines.
README_COMMANDS = [line[4:] for line in README.splitlines() if line.startswith("    ")]


def deps_packages():
    text = source_text(".ci", "deps")
    listed = re.search(r"^packages=\((.*?)\)", text, re.S | re.M).group(1)
    return shlex.split(listed)


def test_the_setup_line_works_as_root_and_names_every_package():
    setup = [c for c in README_COMMANDS if "apt-get install" in c]
    assert len(setup) == 1, setup
    words = shlex.split(setup[0])
    assert words[:6] == ["apt-get", "update", "&&", "apt-get", "install", "-y"], words
    assert "sudo" not in words and "git" in words
    missing = set(deps_packages()) - set(words)
    assert not missing, missing


@pytest.mark.parametrize("marker", ["--target skewreg", "ctest --preset release"])
def test_ci_runs_the_readme_commands_as_written(marker):
    command = [c for c in README_COMMANDS if c.startswith("cmake --preset release") and marker in c]
    assert len(command) == 1, command
    ci = source_text(".ci", "run").splitlines()
    assert any(line == command[0] or line.startswith(command[0] + " || exit") for line in ci), command[0]


def test_every_data_file_the_readme_names_is_shipped():
    named = set(re.findall(r"\bdata/[\w.-]*\w", README))
    assert {"data/sample.dat", "data/stackloss.csv", "data/bad.csv"} <= named
    for path in sorted(named):
        assert os.path.isfile(os.path.join(SOURCE_DIR, path)), path


def test_stackloss_is_brownlees_data():
    pd = pytest.importorskip("pandas")
    datasets = pytest.importorskip("statsmodels.datasets")
    shipped = pd.read_csv(os.path.join(SOURCE_DIR, "data", "stackloss.csv"))
    original = datasets.stackloss.load_pandas().data
    assert list(shipped.columns) == ["AIRFLOW", "WATERTEMP", "ACIDCONC", "STACKLOSS"]
    assert (shipped.to_numpy() == original[list(shipped.columns)].to_numpy()).all()


def test_the_error_example_prints_what_the_readme_shows():
    shown = re.search(r"^    \$ (skewreg data/bad\.csv)\n    (skewreg: .*)$", README, re.M)
    assert shown, "the README's error example"
    run = subprocess.run([program(), *shlex.split(shown.group(1))[1:]], cwd=SOURCE_DIR,
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (4, "", shown.group(2) + "\n")


def test_the_python_example_runs_from_the_repository_folder(monkeypatch):
    pytest.importorskip("pandas")
    example = re.search(r"^```python\n(.*?)^```$", README, re.S | re.M).group(1)
    monkeypatch.chdir(SOURCE_DIR)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", skewreg.FitWarning)
        exec(compile(example, "README.md", "exec"), {})


@pytest.mark.parametrize("arguments, status", [("-k1 data/sample.dat", 0), ("data/stackloss.csv", 5)])
def test_the_two_examples_print_what_the_readme_shows(arguments, status):
    command = "    build/release/skewreg " + arguments + "\n\n"
    at = README.index(command) + len(command)
    shown = []
    for line in README[at:].splitlines():
        if line and not line.startswith("    "):
            break
        shown.append(line[4:])
    run = subprocess.run([program(), *shlex.split(arguments)], cwd=SOURCE_DIR,
                         capture_output=True, text=True)
    assert run.returncode == status
    assert run.stdout.rstrip("\n").splitlines() == "\n".join(shown).rstrip("\n").splitlines()
