"""The build's layer check: an include of a higher layer, however spelled,
a C++ file outside every layer, or a circle of includes fails it; the
project's own tree passes."""
import pathlib
import re
import runpy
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
    # Spelled relative to the including file's folder, with "..".
    ({"batch/pipeline.h": "", "tables/lut.cpp": '#include "../batch/pipeline.h"\n'},
     "tables/lut.cpp: includes ../batch/pipeline.h (batch/pipeline.h), of a higher layer"),
    ({"batch/pipeline.h": "", "tables/lut.cpp": '#include "../tables/../batch/pipeline.h"\n'},
     "tables/lut.cpp: includes ../tables/../batch/pipeline.h (batch/pipeline.h), of a higher"),
    # A project header in angle brackets is found on the include path all the same.
    ({"granule/granule_writer.h": "", "interp/angular.cpp": "#include <granule/granule_writer.h>\n"},
     "interp/angular.cpp: includes granule/granule_writer.h, of a higher layer"),
    ({"granule/granule_writer.h": "", "interp/angular.cpp": "# include <granule/granule_writer.h>\n"},
     "interp/angular.cpp: includes granule/granule_writer.h, of a higher layer"),
    # An angle-bracket include skips the including file's folder: this is the
    # root's core/core.h, not tables/core/core.h.
    ({"core/core.h": "", "tables/core/core.h": "", "tables/lut.h": "#include <core/core.h>\n"},
     "tables/lut.h: includes core/core.h, of a higher layer"),
    # Every C++ file lies in a layer, whatever its suffix or folder.
    ({"extra/shared.h": "", "core/core.cpp": '#include "extra/shared.h"\n'},
     "extra/shared.h: outside every layer"),
    ({"loose.hpp": "", "core/core.cpp": '#include "loose.hpp"\n'},
     "loose.hpp: outside every layer"),
    ({"vendor/x/detail.inc": ""}, "vendor/x/detail.inc: outside every layer"),
    ({"core/core.cc": '#include "pipeline/rows.inc"\n', "pipeline/rows.inc": ""},
     "core/core.cc: includes pipeline/rows.inc, of a higher layer"),
    # An included file the check does not read: a build tree's or not C++.
    ({"build/generated.h": "", "core/core.h": '#include "build/generated.h"\n'},
     "core/core.h: includes build/generated.h, which is no C++ file of a layer"),
    ({"tables/table.txt": "", "tables/lut.cpp": '#include "table.txt"\n'},
     "tables/lut.cpp: includes table.txt (tables/table.txt), which is no C++ file of a layer"),
    ({"batch/run.h": "", "core/core.h": '#include "{root}/batch/run.h"\n'},
     "core/core.h: includes {root}/batch/run.h (batch/run.h), of a higher layer"),
    ({"core/core.h": "#include AOD_CONFIG_HEADER\n"},
     "core/core.h: includes AOD_CONFIG_HEADER, which names no file"),
    # Tests, benchmarks and fuzz targets: nothing else includes them.
    ({"tests/temp_dir.h": "", "tools/make_demo_data.cpp": '#include "tests/temp_dir.h"\n'},
     "tools/make_demo_data.cpp: includes tests/temp_dir.h, of a higher layer (the tests)"),
    ({"bench/child_process.h": "", "tests/test_batch.cpp": '#include "bench/child_process.h"\n'},
     "tests/test_batch.cpp: includes bench/child_process.h, of the benchmarks, which no other"),
    # Circles through sources and through relative spellings.
    ({"core/a.cpp": '#include "core/b.h"\n', "core/b.h": '#include "core/a.cpp"\n'},
     "include cycle: core/a.cpp -> core/b.h -> core/a.cpp"),
    ({"core/a.h": '#include "b.h"\n', "core/b.h": '#include "../core/a.h"\n'},
     "include cycle: core/a.h -> core/b.h -> core/a.h"),
    ({"tests/t.cpp": '#include "t.cpp"\n'}, "include cycle: tests/t.cpp -> tests/t.cpp"),
])
def test_a_wrong_include_fails(tmp_path, files, message):
    write(tmp_path, {name: text.replace("{root}", str(tmp_path)) for name, text in files.items()})
    r = check(tmp_path)
    assert r.returncode == 1
    assert message.replace("{root}", str(tmp_path)) in r.stderr


@pytest.mark.parametrize("files", [
    # The including file's folder first: tables/core/core.h, of the tables' layer.
    {"core/core.h": "", "tables/core/core.h": "", "tables/lut.h": '#include "core/core.h"\n'},
    {"tables/lut.h": "", "tables/lut.cpp": '#include "lut.h"\n#include "../tables/lut.h"\n'},
    {"tables/lut.h": "", "core/core.cpp": "#include <tables/lut.h>\n#include <vector>\n"},
    # Headers of no file of the repository are the system's.
    {"granule/reader.cpp": '#include "netcdf.h"\n#include <netcdf.h>\n#include "../../x.h"\n'},
    {"tests/temp_dir.h": "", "tests/test_a.cpp": '#include "temp_dir.h"\n#include "core/core.h"\n',
     "core/core.h": ""},
    # Build trees, the demo data and hidden folders are no source.
    {"build/x.cpp": '#include "tests/t.h"\n', "build-asan/y.h": "", "demo/z.h": "",
     ".git/w.h": "", "core/.cache/v.h": "", "tests/t.h": ""},
])
def test_a_right_include_passes(tmp_path, files):
    write(tmp_path, files)
    r = check(tmp_path)
    assert r.returncode == 0, r.stderr


def test_the_build_globs_the_suffixes_the_check_reads():
    suffixes = runpy.run_path(str(CHECK))["SUFFIXES"]
    cmake = (ROOT / "CMakeLists.txt").read_text()
    listed = re.search(r"set\(AOD_CXX_SUFFIXES ([^)]*)\)", cmake)
    assert listed, "CMakeLists.txt sets no AOD_CXX_SUFFIXES"
    assert {"." + s for s in listed.group(1).split()} == suffixes
