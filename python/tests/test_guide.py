"""The user guide as a new user meets it: every shell block of its pages
(and of the README's main uses) runs as pasted, in order, in a directory
laid out as the repository after ./run_demo.sh; the output the pages show
is the output the commands print; and the numbers the science notes quote
from a command are that command's."""

import math
import os
import re
import subprocess
import sys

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


def single_pixel(after_demo, lines):
    """The single-pixel program on the demo pixel with `lines` (line
    number -> text) of land_input.dat replaced: its standard error and
    its row's AOD553."""
    work = after_demo / "demo_pixel"
    if not work.exists():
        subprocess.run(["cp", "-r", str(after_demo / "demo" / "MODIS"), str(work)], check=True)
    text = (after_demo / "demo" / "MODIS" / "land_input.dat").read_text().splitlines()
    for number, line in lines.items():
        text[number - 1] = line
    (work / "land_input.dat").write_text("\n".join(text) + "\n")
    r = shell("../build/retrieve_land_aod > /dev/null", work)
    assert r.returncode == 0, r.stderr
    rows = (work / "land_retrieval.csv").read_text().splitlines()
    return r.stderr, rows[1].split(",")[1].strip() if len(rows) > 1 else None


@pytest.mark.parametrize("name, lines, quoted", [
    ("height 0", {6: "-60.30 -10.20 0.0"}, ["a height of 0 give {aod}", "{aod} at 0 km"]),
    ("height 0.2", {}, ["at 0.2 km {aod}", "{aod} at\n0.2 km"]),
    ("height 0.5", {6: "-60.30 -10.20 0.5"}, ["at 0.5 km {aod}"]),
    ("height 1", {6: "-60.30 -10.20 1.0"}, ["at 1 km {aod}", "{aod} at 1 km"]),
    ("view azimuth 210", {4: "35.0 150.0 20.0 210.0"}, ["view\nazimuth 210° → {aod}"]),
])
def test_quoted_optical_depths_are_the_programs(after_demo, name, lines, quoted):
    _, aod = single_pixel(after_demo, lines)
    text = " ".join((page("guide-single-pixel.md") + page("science.md")).split())
    for phrase in quoted:
        assert " ".join(phrase.format(aod=aod).split()) in text, name


def test_quoted_gate_limits_are_the_programs(after_demo):
    limits = []
    for sun, view in ((0, 0), (20, 10), (35, 20)):
        err, aod = single_pixel(after_demo, {2: "0.2 0.22 0.30", 4: f"{sun} 40 {view} 130",
                                             6: "10.3 15.2 0.4", 8: "7"})
        assert aod is None
        limits.append(float(re.search(r"is above ([0-9.]+), the limit", err).group(1)))
    text = " ".join(page("science.md").split())
    assert ("limits {:.4g}, {:.4g} and {:.4g} for views of 0°, 10° and 20°".format(*limits)
            in text)


def test_fit_error_distribution_is_the_scripts(demo_root):
    import landaod

    script = REPO / "scripts" / "fit_err_distribution.py"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(landaod.__file__)))
    out = subprocess.run([sys.executable, str(script), str(demo_root)], env=env,
                         capture_output=True, text=True, check=True).stdout
    stats = {}
    for line in out.splitlines():
        label = line[:28].strip()
        stats[label] = dict(re.findall(r"(\S+)=([0-9.]+)", line))
        stats[label].update(re.findall(r">(0\.1): ([0-9.]+)%", line))
    m, v = "MODIS granule, noise 2%", "VIIRS granule, noise 2%"
    clean = max(float(stats[f"{i} granule, noise 0%"]["max"]) for i in ("MODIS", "VIIRS"))
    text = " ".join(page("science.md").split())
    for phrase in [
        f"a `FitErr` of at most {clean:.4f}",
        f"the 99th percentile is {float(stats[m]['p99']):.3f} (MODIS) and "
        f"{float(stats[v]['p99']):.3f} (VIIRS)",
        f"{float(stats[m]['0.1']):.2f} % (MODIS) and {float(stats[v]['0.1']):.2f} % (VIIRS) of them "
        "exceed 0.1",
        f"exceed 0.1 in {float(stats['MODIS random']['0.1']):.0f} % (MODIS) and "
        f"{float(stats['VIIRS random']['0.1']):.0f} % (VIIRS)",
        f"their median is {float(stats['MODIS random']['p50']):.2f} (MODIS) and "
        f"{float(stats['VIIRS random']['p50']):.2f} (VIIRS)",
    ]:
        assert phrase in text
