"""The user guide as a new user meets it: every shell block of its pages
(and of the README's main uses) runs as pasted, in order, in a directory
laid out as the repository after ./run_demo.sh; the output the pages show
is the output the commands print; and the numbers the science notes quote
from a command are that command's."""

import math
import os
import re
import subprocess

import pytest
from conftest import REPO

GUIDE = ["guide-single-pixel.md", "guide-batch.md", "guide-granules.md", "guide-python.md",
         "guide-pictures.md"]


def blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M)


def page(name):
    return (REPO / "docs" / name).read_text()


@pytest.fixture(scope="module")
def after_demo(demo_root, batch_program, tmp_path_factory):
    """A directory laid out as the repository after ./run_demo.sh: build/
    is the build under test, demo/ the demo data (copies: the examples
    write into them)."""
    root = tmp_path_factory.mktemp("clone")
    os.symlink(os.path.dirname(batch_program), root / "build")
    (root / "demo").mkdir()
    for instrument in ("MODIS", "VIIRS"):
        subprocess.run(["cp", "-r", str(demo_root / instrument), str(root / "demo")], check=True)
    return root


def shell(script, cwd):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["MPLBACKEND"] = "Agg"
    return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                          capture_output=True, text=True)


def test_every_shell_block_runs_as_pasted(after_demo):
    # One shell per page, the pages in order: a page may use what an earlier
    # one made (pixels.csv of the batch page) or set (PYTHONPATH).
    for name in GUIDE + ["../README.md"]:
        shown = blocks(page(name), "sh")
        if name == "../README.md":
            # Its first block is the quick start (./run_demo.sh, ./run_tests.sh),
            # which made this layout; CI runs it as it stands.
            assert shown[0].startswith("./run_demo.sh ")
            shown = shown[1:]
        script = "".join(shown)
        assert script, name
        r = shell(script, after_demo)
        assert r.returncode == 0, f"{name}:\n{script}\n{r.stderr}"


def test_granule_commands_print_what_the_page_shows(after_demo):
    text = page("guide-granules.md")
    commands = blocks(text, "sh")[0]
    shown = re.search(r"^prints\n\n```text\n(.*?)^```", text, re.S | re.M).group(1)
    r = shell(commands.replace("\n", " 2>&1\n"), after_demo)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def test_ncdump_excerpt_is_the_files(after_demo):
    text = page("guide-granules.md")
    r = shell(blocks(text, "sh")[0] + "ncdump -h granule_aod.nc\n", after_demo)
    assert r.returncode == 0, r.stderr
    excerpt = re.search(r"^From `ncdump -h granule_aod.nc`.*?^```\n(.*?)^```", text,
                        re.S | re.M).group(1)
    stamp = re.compile(r'"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: ')
    actual = [stamp.sub('"TIME: ', line) for line in r.stdout.splitlines()]
    at = 0
    for line in excerpt.splitlines():
        if line.strip() == "...":
            continue
        line = stamp.sub('"TIME: ', line)
        assert line in actual[at:], f"not in ncdump -h, in this order: {line}"
        at = actual.index(line, at) + 1


def test_viirs_angstrom_numbers_are_the_demo_pixels(after_demo):
    r = shell("cd demo/VIIRS && ../../build/retrieve_land_aod && cat land_retrieval.csv",
              after_demo)
    assert r.returncode == 0, r.stderr
    aod = [float(v) for v in re.search(r"^ AOD (.*)$", r.stdout, re.M).group(1).split()]
    written = r.stdout.splitlines()[-1].split(",")[4].strip()
    own = math.log(aod[0] / aod[2]) / math.log(0.670 / 0.488)
    text = " ".join(page("science.md").split())
    assert f"`./run_demo.sh VIIRS`: {written} written, {own:.4f} for its own bands" in text
    ratio = math.log(0.644 / 0.466) / math.log(0.670 / 0.488)
    assert f"the written value times {ratio:.4f}" in text
