# Sphinx configuration of the documentation (Markdown through myst-parser).
#
# The build needs the project's build tree: the Python package for the API
# pages and the generated output reference, the programs for the man pages'
# option lists.  LANDAOD_PYTHONPATH and LANDAOD_PROGRAMS name them (CMake's
# docs target sets both); by default ../build/python and ../build.
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.environ.get("LANDAOD_PYTHONPATH") or os.path.join(HERE, "..", "build", "python")
PROGRAMS = os.environ.get("LANDAOD_PROGRAMS") or os.path.join(HERE, "..", "build")
sys.path.insert(0, PACKAGE_DIR)
sys.path.insert(0, HERE)

import landaod  # noqa: E402  (the package of the build, for its version and docstrings)
import generate_reference  # noqa: E402

project = "Aerosol optical depth over land"
author = "the land_aod developers"
# The footer, "©YEAR, the land_aod developers.": the year of the build, or
# of SOURCE_DATE_EPOCH for a reproducible one.
copyright = time.strftime("%Y", time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))) + ", " + author
release = version = landaod.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
myst_heading_anchors = 3
exclude_patterns = ["_build", "README*"]
html_theme = "alabaster"
html_static_path = []
autodoc_member_order = "bysource"

# Generated pages: the output reference from the binding's tables, and each
# program's --help text for its man page.
GENERATED = os.path.join(HERE, "_generated")
PROGRAM_PATHS = {
    "retrieve_land_aod": "retrieve_land_aod",
    "retrieve_land_aod_batch": "retrieve_land_aod_batch",
    "make_demo_data": "tools/make_demo_data",
    "granule_truth": "tools/granule_truth",
}


def _write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def _generate(app):
    os.makedirs(GENERATED, exist_ok=True)
    _write_if_changed(os.path.join(GENERATED, "outputs.md"),
                      generate_reference.reference(generate_reference.schema()))
    for name, relative in PROGRAM_PATHS.items():
        help_text = subprocess.run([os.path.join(PROGRAMS, relative), "--help"], check=True,
                                   capture_output=True, text=True).stdout
        _write_if_changed(os.path.join(GENERATED, f"{name}.help"), help_text)


def setup(app):
    app.connect("builder-inited", _generate)


man_pages = [
    ("man/retrieve_land_aod", "retrieve_land_aod",
     "retrieve the aerosol optical depth of one pixel over land", [author], 1),
    ("man/retrieve_land_aod_batch", "retrieve_land_aod_batch",
     "retrieve the aerosol optical depth of every pixel of a CSV file or NetCDF granule",
     [author], 1),
    ("man/make_demo_data", "make_demo_data",
     "write the demo data set: band tables, map, urban grid, a pixel and a granule", [author], 1),
    ("man/granule_truth", "granule_truth",
     "compare a retrieval of the demo granule with its truth", [author], 1),
]
