"""The console commands and the package's version: each command runs with
the interpreter it was built for, whatever python3 comes first on PATH."""

import argparse
import importlib
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys

import pytest
from conftest import REPO

import landaod

COMMANDS = pathlib.Path(os.environ.get("LANDAOD_COMMANDS") or REPO / "build" / "python" / "bin")

# Every console command and the module it runs.
MODULES = {
    "landaod-process": "landaod.process",
    "landaod-grid": "landaod.grid",
    "landaod-quicklook": "landaod.quicklook",
    "landaod-explain": "landaod.explanation",
    "landaod-validate": "landaod.validate",
}
DOCS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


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


def test_the_docs_name_only_commands_that_exist_and_debians_interpreter():
    named, bare = set(), []
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        named |= set(re.findall(r"\blandaod-[a-z]+\b(?!-)", text))
        bare += [f"{doc.name}: {m.group(0)}"
                 for m in re.finditer(r"(?<![/\w])python3 -m [\w.]+", text)]
    assert named <= set(MODULES), sorted(named - set(MODULES))
    assert bare == [], "python3 -m is documented without /usr/bin/"


@pytest.mark.parametrize("command", sorted(MODULES))
def test_every_command_runs_whatever_python3_comes_first(command, foreign_python):
    path = COMMANDS / command
    assert path.read_text().splitlines()[0] == f"#!{sys.executable}"
    r = subprocess.run([str(path), "--help"], env=foreign_python, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"usage: {command} "), r.stdout[:80]


@pytest.mark.parametrize("command", sorted(MODULES))
def test_the_usage_names_the_module_form_as_run(command):
    interpreter = os.path.basename(sys.executable)
    r = subprocess.run([sys.executable, "-m", MODULES[command], "--help"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"usage: {interpreter} -m {MODULES[command]} "), r.stdout[:80]


class _Parsed(Exception):
    def __init__(self, parser):
        super().__init__()
        self.parser = parser


def _parser_of(module, monkeypatch):
    """The parser a command's main builds, caught as it parses."""
    def catch(self, *args, **kwargs):
        raise _Parsed(self)

    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", catch)
    with pytest.raises(_Parsed) as caught:
        importlib.import_module(module).main([])
    return caught.value.parser


@pytest.mark.parametrize("command", sorted(MODULES))
def test_every_option_has_a_text_and_its_default(command, monkeypatch):
    parser = _parser_of(MODULES[command], monkeypatch)
    silent, no_default = [], []
    for action in parser._actions:
        name = "/".join(action.option_strings) or action.dest
        text = action.help if action.help is None else action.help % vars(action)
        if not text or action.help == argparse.SUPPRESS:
            silent.append(name)
        elif (action.option_strings and action.nargs != 0 and not action.required
              and "default" not in text):
            no_default.append(name)
    assert (silent, no_default) == ([], [])


def test_every_option_of_the_batch_program_has_a_text_and_its_default(batch_program):
    text = subprocess.run([batch_program, "--help"], capture_output=True, text=True,
                          check=True).stdout
    options = {}  # option -> (takes a value, its text)
    current = None
    for line in text.splitlines():
        m = re.match(r"  (-[^ ]*(?:, -[^ ]+)?)((?: [^ -][^ ]*)?)(?:  +(.*))?$", line)
        if m:
            current = m.group(1)
            options[current] = [bool(m.group(2)), m.group(3) or ""]
        elif current and line.startswith(" " * 28):
            options[current][1] += " " + line.strip()
        else:
            current = None
    assert {"--threads", "--data", "--cloud-mask", "--explain", "-q, --quiet"} <= set(options)
    silent = [o for o, (_, t) in options.items() if not t]
    no_default = [o for o, (value, t) in options.items()
                  if value and "default" not in t and "required" not in t]
    assert (silent, no_default) == ([], [])


def test_the_runners_default_threads_follow_the_cpu_affinity():
    if shutil.which("taskset") is None:
        pytest.skip("needs taskset (util-linux)")
    cpus = sorted(os.sched_getaffinity(0))
    probe = ("import landaod, landaod.process as p; "
             "print(*p._parallelism(None, None, True), *p._parallelism(2, None, True), "
             "*p._parallelism(None, None, False), landaod._core.worker_threads(0))")
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    for n in sorted({1, 2, 3, 6, len(cpus)} & set(range(1, len(cpus) + 1))):
        r = subprocess.run(["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable,
                            "-c", probe], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        workers = min(4, n)
        expected = [workers, max(1, n // workers), 2, max(1, n // 2), "None", 0, n]
        assert r.stdout.split() == list(map(str, expected)), n


def test_version_is_the_programs(batch_program):
    r = subprocess.run([batch_program, "--version"], capture_output=True, text=True, check=True)
    assert r.stdout == f"retrieve_land_aod_batch {landaod.__version__}\n"


@pytest.mark.parametrize("name, shown", [
    ("plain/name.nc", "plain/name.nc"),
    ("caf\u00e9 \\ 'q'.csv", "caf\u00e9 \\ 'q'.csv"),
    ("a\x1b[31mred.csv", "a\\x1b[31mred.csv"),
    ("two\nlines\r\t", "two\\nlines\\r\\t"),
    ("c1\x9b.nc", "c1\\xc2\\x9b.nc"),
    (b"raw\xff.nc".decode("utf-8", "surrogateescape"), "raw\\xff.nc"),
    ("bidi\u202e.nc", "bidi\\xe2\\x80\\xae.nc"),
    ("nul\x00.nc", "nul\\x00.nc"),
])
def test_names_are_escaped_as_the_batch_program_escapes_them(name, shown):
    from landaod._commands import escape_name

    assert escape_name(name) == shown
