"""The console commands and the package's version: each command runs with
the interpreter it was built for, whatever python3 comes first on PATH."""

import os
import pathlib
import stat
import subprocess
import sys

import pytest
from conftest import REPO

import landaod

COMMANDS = pathlib.Path(os.environ.get("LANDAOD_COMMANDS") or REPO / "build" / "python" / "bin")


@pytest.fixture
def foreign_python(tmp_path):
    """A PATH whose first python3 is not the package's (as under pyenv or
    conda): it fails whatever it is asked."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "python3"
    fake.write_text("#!/bin/sh\necho 'ModuleNotFoundError: No module named numpy' >&2\nexit 97\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PATH"] = f"{bin_dir}:/usr/bin:/bin"
    return env


@pytest.mark.parametrize(
    "command, default_output",
    [("landaod-quicklook", "quicklook.png"), ("landaod-explain", "explain.png")],
)
def test_commands_run_with_their_own_interpreter(command, default_output, foreign_python):
    path = COMMANDS / command
    first = path.read_text().splitlines()[0]
    assert first == f"#!{sys.executable}"
    r = subprocess.run([str(path), "--help"], env=foreign_python, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"usage: {command} ")
    assert f"(default: {default_output})" in " ".join(r.stdout.split())


def test_process_command_runs_the_process_module(foreign_python):
    r = subprocess.run([str(COMMANDS / "landaod-process"), "--help"], env=foreign_python,
                       capture_output=True, text=True)
    try:
        import landaod.process  # noqa: F401
    except ModuleNotFoundError:
        assert r.returncode == 1
        assert "landaod-process: this landaod package has no module landaod.process" in r.stderr
    else:
        assert r.returncode == 0, r.stderr


def test_version_is_the_programs(batch_program):
    r = subprocess.run([batch_program, "--version"], capture_output=True, text=True, check=True)
    assert r.stdout == f"retrieve_land_aod_batch {landaod.__version__}\n"
