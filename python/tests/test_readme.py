"""The Python guide's examples run as written on the demo data and print
what the guide shows."""

import os
import re
import subprocess
import sys

from conftest import REPO

import landaod


def python_section():
    return (REPO / "docs" / "guide-python.md").read_text()


def test_readme_examples(demo_root, tmp_path):
    section = python_section()
    example, cluster = re.findall(r"```python\n(.*?)```", section, re.S)
    shown = re.search(r"It prints\n\n```\n(.*?)```", section, re.S).group(1)
    (tmp_path / "demo").mkdir()
    (tmp_path / "demo" / "MODIS").symlink_to(demo_root / "MODIS")
    (tmp_path / "example.py").write_text(example)
    (tmp_path / "cluster.py").write_text(cluster)

    # The package under test, wherever this run found it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(landaod.__file__)))

    def run(script):
        return subprocess.run([sys.executable, script], cwd=tmp_path, env=env,
                              capture_output=True, text=True, check=True).stdout

    assert run("example.py") == shown
    assert run("cluster.py") == "same as in process: True\n"
