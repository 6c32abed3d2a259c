"""The guide's "Seeing a retrieval" commands, run as written on the demo
data, draw the pictures they name."""

import os
import re
import subprocess
import sys

from conftest import REPO

sys.path.insert(0, os.path.dirname(__file__))
from picture import assert_picture  # noqa: E402

SIZES = {"explain.png": (1300, 520), "quicklook.png": (1920, 1500)}


PAGES = {"Batch retrieval: many pixels in one run": "guide-batch.md",
         "Seeing a retrieval": "guide-pictures.md"}


def section(title):
    return (REPO / "docs" / PAGES[title]).read_text()


def test_readme_commands_draw_the_pictures(demo_root, batch_program, tmp_path):
    # A directory laid out as the repository after ./run_demo.sh and a
    # build: build/ is the build under test, demo/ the demo data, and
    # pixels.csv the batch section's example input.
    os.symlink(os.path.dirname(batch_program), tmp_path / "build")
    (tmp_path / "demo").mkdir()
    for instrument in ("MODIS", "VIIRS"):
        os.symlink(demo_root / instrument, tmp_path / "demo" / instrument)
    pixels = re.search(r"cat > pixels.csv <<'EOF'\n(.*?)EOF\n", section("Batch retrieval: many pixels in one run"),
                       re.S).group(1)
    (tmp_path / "pixels.csv").write_text(pixels)

    commands = "".join(re.findall(r"```sh\n(.*?)```", section("Seeing a retrieval"), re.S))
    env = dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", ""), MPLBACKEND="Agg")
    subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=tmp_path, env=env, check=True)

    drawn = re.findall(r"-o (\S+\.png)", commands)
    assert set(drawn) == set(SIZES)
    for name in drawn:
        assert_picture(tmp_path / name, *SIZES[name])
