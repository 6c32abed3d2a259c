# Sphinx configuration of the documentation (Markdown through myst-parser).
#
# The build needs the project's build tree: the Python package for the API
# pages and the generated output reference, the programs for the man pages'
# option lists.  LANDAOD_PYTHONPATH and LANDAOD_PROGRAMS name them (CMake's
# docs target sets both); by default ../build/python and ../build.
import importlib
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
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, COLUMNS="80")
    for command, module in CONSOLE_COMMANDS:
        help_text = subprocess.run([sys.executable, "-m", module, "--help"], check=True,
                                   capture_output=True, text=True, env=env).stdout
        _write_if_changed(os.path.join(GENERATED, f"{command}.help"),
                          help_text.replace(f"usage: {module.rsplit('.', 1)[-1]}.py",
                                            f"usage: {command}"))
        _write_if_changed(os.path.join(GENERATED, "man", f"{command}.md"),
                          _console_page(command, module))


def _man_header(app):
    # man sets the manual's name in the middle of the page's first line
    # between two copies of the page's title: the project's full name does
    # not fit beside the longest titles in 80 columns, the package's does.
    if app.builder.name == "man":
        app.config.project = "land-aod"


def setup(app):
    app.connect("builder-inited", _generate)
    app.connect("builder-inited", _man_header)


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

# The console commands (NAME=MODULE, as python/CMakeLists.txt installs them;
# LANDAOD_CONSOLE_COMMANDS separates them with spaces): a page each,
# generated from the module's docstring and the command's --help text.
CONSOLE_COMMANDS = [pair.split("=", 1) for pair in
                    os.environ.get("LANDAOD_CONSOLE_COMMANDS", "").split()]
GENERATED = os.path.join(HERE, "_generated")


def _summary(module):
    """The first sentence of the module's docstring, lower-cased as a man
    page's NAME line reads."""
    doc = (importlib.import_module(module).__doc__ or "").strip()
    first = " ".join(doc.split("\n\n", 1)[0].split())
    first = first.split(". ", 1)[0].rstrip(".")
    return first[:1].lower() + first[1:]


def _console_page(command, module):
    doc = (importlib.import_module(module).__doc__ or "").strip()
    see_also = ", ".join(f"`{name}`(1)" for name, _ in CONSOLE_COMMANDS if name != command)
    return (f"---\norphan: true\n---\n\n# {command}\n\n## Description\n\n"
            "```text\n" + doc + "\n```\n\n"
            "## Synopsis and options\n\n"
            f"```{{literalinclude}} ../{command}.help\n:language: text\n```\n\n"
            "## See also\n\n"
            f"{see_also}{', ' if see_also else ''}`retrieve_land_aod_batch`(1); "
            "the HTML documentation, whose user guide shows every command at work.\n")


os.makedirs(os.path.join(GENERATED, "man"), exist_ok=True)
for _command, _module in CONSOLE_COMMANDS:
    man_pages.append((f"_generated/man/{_command}", _command, _summary(_module), [author], 1))
