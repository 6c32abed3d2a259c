"""The build's layer check: an include of a higher layer, or a circle of
includes, fails it; the project's own tree passes."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECK = ROOT / "tools" / "check_layers.py"


def check(tree):
    return subprocess.run([sys.executable, str(CHECK), str(tree)], capture_output=True, text=True)


def write(tree, files):
    for name, text in files.items():
        p = tree / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def test_the_project_passes():
    r = check(ROOT)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("files, message", [
    ({"core/core.h": "", "tables/lut.h": '#include "core/core.h"\n'},
     "tables/lut.h: includes core/core.h, of a higher layer"),
    ({"batch/run.h": "", "granule/granule_reader.h": '#include "batch/run.h"\n'},
     "granule/granule_reader.h: includes batch/run.h"),
    ({"sensors/a.h": "", "granule/b.h": '#include "sensors/a.h"\n'},
     "granule/b.h: includes sensors/a.h"),
    ({"core/a.h": '#include "core/b.h"\n', "core/b.h": '#include "core/a.h"\n'},
     "include cycle: core/a.h -> core/b.h -> core/a.h"),
])
def test_a_wrong_include_fails(tmp_path, files, message):
    write(tmp_path, files)
    r = check(tmp_path)
    assert r.returncode == 1
    assert message in r.stderr
