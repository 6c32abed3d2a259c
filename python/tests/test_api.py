"""The public API as a user's tools see it: every public function and
method annotated, with annotations that resolve to real types; py.typed
beside the package; the statuses and quality flags as enums that agree with
the output table every file carries; the API page of the documentation as
its generator writes it from this package."""

import ast
import difflib
import importlib
import inspect
import os
import pathlib
import runpy
import subprocess
import sys
import types
import typing

import numpy as np
import pytest
from test_retrieve import one_pixel

import landaod

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
MODULES = ("landaod", "landaod.l1b", "landaod.process", "landaod.grid", "landaod.validate",
           "landaod.stations", "landaod.explanation",
           "landaod.quicklook")


def type_checking_names(module):
    """What the module imports for type checkers only (under ``if
    TYPE_CHECKING:``), imported here as a checker would."""
    names = {}
    for node in ast.parse(inspect.getsource(module)).body:
        if isinstance(node, ast.If) and ast.unparse(node.test) in ("TYPE_CHECKING",
                                                                    "_typing.TYPE_CHECKING"):
            code = compile(ast.Module(node.body, type_ignores=[]), module.__file__, "exec")
            exec(code, {"__name__": module.__name__, "__package__": module.__package__}, names)
    return names


def public_functions():
    """{qualified name: function} of every public function of the modules'
    ``__all__``, and of the methods and properties of their classes (those
    the package defines), each under the module that defines it."""
    found = {}

    def add(function):
        found[f"{function.__module__}.{function.__qualname__}"] = function

    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            obj = getattr(module, name)
            if inspect.isfunction(obj):
                add(obj)
            elif inspect.isclass(obj):
                for cls in obj.__mro__:
                    if not cls.__module__.startswith("landaod"):
                        continue
                    for attr, member in vars(cls).items():
                        if attr.startswith("_") and attr != "__init__":
                            continue
                        if isinstance(member, property):
                            member = member.fget
                        member = getattr(member, "__func__", member)
                        if inspect.isfunction(member):
                            add(member)
    return found


FUNCTIONS = public_functions()


def test_every_public_name_is_covered():
    for expected in ("landaod.load", "landaod.retrieve", "landaod.retrieve_dataset",
                     "landaod.DataSet.files", "landaod._Described.description",
                     "landaod.MissingDataFile.__init__", "landaod.l1b.open_l1b",
                     "landaod.process.process_granules", "landaod.process.ProcessRun.ok",
                     "landaod.process.Granule.__init__", "landaod.grid.write",
                     "landaod.explanation.Explanation.plot", "landaod.quicklook.quicklook"):
        assert expected in FUNCTIONS


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_public_functions_are_annotated_with_real_types(name):
    function = FUNCTIONS[name]
    module = sys.modules[function.__module__]
    signature = inspect.signature(function)
    bare = [p.name for i, p in enumerate(signature.parameters.values())
            if p.annotation is inspect.Parameter.empty and not (i == 0 and p.name in ("self", "cls"))]
    assert not bare, f"{name}: parameters without an annotation: {bare}"
    assert signature.return_annotation is not inspect.Signature.empty, f"{name}: no return type"
    # Every annotation evaluates, the names imported for type checkers only
    # included: a misspelt or missing name fails here.
    hints = typing.get_type_hints(function, {**function.__globals__,
                                             **type_checking_names(module)})
    assert "return" in hints


def test_the_namespace_is_the_public_names_and_submodules():
    # dir() of a fresh import: the modules the package uses (np, os, ...)
    # go by private names, and the names made on first use are listed.
    code = ("import landaod, types\n"
            "for n in sorted(dir(landaod)):\n"
            "    if not n.startswith('_'):\n"
            "        m = getattr(landaod, n)\n"
            "        print(n, isinstance(m, types.ModuleType) and m.__name__ == 'landaod.' + n)\n")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(landaod.__file__).parents[1]))
    shown = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           check=True).stdout.split("\n")[:-1]
    names = {line.split()[0] for line in shown}
    submodules = {line.split()[0] for line in shown if line.endswith(" True")}
    assert names - submodules <= set(landaod.__all__)
    assert names == {n for n in landaod.__all__ if not n.startswith("_")} | submodules
    assert {"np", "os", "hashlib", "errno", "threading", "warnings"}.isdisjoint(names)


def test_the_package_says_it_is_typed():
    marker = pathlib.Path(landaod.__file__).with_name("py.typed")
    assert marker.is_file()


# Codes of the product's files: a change breaks every reader of them.
@pytest.mark.parametrize("member, code", [
    (landaod.Status.ok, 0),
    (landaod.Status.outside_window, 1),
    (landaod.Status.bad_row, 9),
    (landaod.Status.missing_input, 10),
    (landaod.Status.cloudy, 12),
    (landaod.QaFlag.aod553_negative, 1),
    (landaod.QaFlag.not_cloud_screened, 32),
    (landaod.QaFlag.uncertainty_nonlinear, 64),
    (landaod.QaFlag.fit_err_large, 128),
])
def test_status_and_flag_codes(member, code):
    assert member == code and type(member)(code) is member


def test_the_enums_are_the_output_tables():
    variables = {v["name"]: v for v in landaod.OUTPUT_VARIABLES}
    status, qa = variables["status"], variables["qa_flags"]
    assert [(s.name, int(s)) for s in landaod.Status] == list(
        zip(status["flag_meanings"], status["flag_values"]))
    assert [(f.name, int(f)) for f in landaod.QaFlag] == list(
        zip(qa["flag_meanings"], qa["flag_masks"]))
    # The tuples users index are the enums' names, bits and sentences.
    assert landaod.STATUS_NAMES == tuple(s.name for s in landaod.Status)
    assert landaod.STATUS_DESCRIPTIONS == tuple(landaod._core.STATUS_SENTENCES)
    assert landaod.QA_FLAG_NAMES == tuple(f.name for f in landaod.QaFlag)
    assert landaod.QA_FLAG_BITS == tuple(int(f) for f in landaod.QaFlag)
    assert landaod.QA_FLAG_DESCRIPTIONS == tuple(landaod._core.QA_FLAG_MEANINGS)
    assert [f.description for f in landaod.QaFlag] == list(landaod._core.QA_FLAG_MEANINGS)


def test_a_retrievals_codes_read_as_the_enums(datasets):
    month = np.ma.masked_array([8, 13, 8], mask=[False, False, True])
    r = landaod.retrieve(datasets["MODIS"], **one_pixel(month=month))
    assert [landaod.Status(s) for s in r["status"]] == [
        landaod.Status.ok, landaod.Status.bad_row, landaod.Status.missing_input]
    assert landaod.Status(r["status"][1]).description == "the input could not be read as a pixel"


def test_the_api_page_is_what_its_generator_writes():
    generator = types.SimpleNamespace(**runpy.run_path(str(DOCS / "generate_python_api.py")))
    assert generator.MODULES == MODULES
    page = generator.page()
    committed = (DOCS / "python-api.md").read_text(encoding="utf-8")
    diff = list(difflib.unified_diff(committed.splitlines(), page.splitlines(),
                                     "docs/python-api.md", "generated", lineterm="", n=1))
    assert not diff, ("docs/python-api.md differs from what docs/generate_python_api.py "
                      "writes; run it again:\n" + "\n".join(diff[:40]))
    for module_name in MODULES:
        for name in importlib.import_module(module_name).__all__:
            assert f"### `{module_name}.{name}`" in page
