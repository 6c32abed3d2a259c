"""Writes the Python API page of the documentation, docs/python-api.md,
from the package's own signatures and docstrings: every name of
``landaod.__all__`` and of the ``__all__`` of its public modules, so that
the page cannot fall behind the code (a test compares it with this
script's output).

    PYTHONPATH=build/python /usr/bin/python3 docs/generate_python_api.py docs/python-api.md

A constant is documented by the ``#:`` comment above the line that binds
it; a public name without a docstring or such a comment is an error here.
"""

import ast
import enum
import importlib
import inspect
import re
import sys
import textwrap
import types

# The public modules, in the order of the page; each name is documented
# under the first module that lists it.
MODULES = ("landaod", "landaod.l1b", "landaod.process", "landaod.grid", "landaod.validate",
           "landaod.stations", "landaod.explanation", "landaod.quicklook")
# Signatures wider than this get one parameter a line.
WIDTH = 88

INTRO = """\
# Python API

The package `landaod`, generated from its signatures and docstrings by
`docs/generate_python_api.py`. See the [Python guide](guide-python.md) for
examples and the [output reference](_generated/outputs.md) for the values of
every status, quality flag and output variable.

Every error landaod reports about a data set, an input, a granule or an
output is a `landaod.Error`: a `DataError` (a `ValueError`) for a data file or
input that cannot be used, a `GranuleError` (a `ValueError`) for a granule or
L1B file that cannot be read, an `OutputError` (an `OSError`) for an output
that cannot be written, and a `MissingDataFile` (a `FileNotFoundError`) for a
data file that does not exist. Each message names the file.
"""


class _Shown(str):
    """An annotation as written in the source, shown without quotes."""

    def __repr__(self):
        return str(self)


def _comments(module):
    """{name: text} of the ``#:`` comments above the statements of the
    module's top level that bind a name."""
    source = inspect.getsource(module)
    lines = source.splitlines()
    found = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.Assign):
            names = [t.id for t in node.targets if isinstance(t, ast.Name)]
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names = [node.target.id]
        elif isinstance(node, ast.ImportFrom):
            names = [a.asname or a.name for a in node.names]
        else:
            continue
        text = []
        i = node.lineno - 2
        while i >= 0 and lines[i].lstrip().startswith("#:"):
            text.insert(0, lines[i].lstrip()[2:].strip())
            i -= 1
        if text:
            for name in names:
                found[name] = " ".join(text)
    return found


def _markdown(doc):
    """A docstring as Markdown: Sphinx roles become code."""
    text = inspect.cleandoc(doc)
    text = re.sub(r":(?:class|meth|func|attr|mod):`~?([^`]+)`", r"`\1`", text)
    # A paragraph ending in "::" introduces an indented block, which
    # Markdown shows as code too.
    text = re.sub(r"::\n\n", ":\n\n", text)
    return "\n".join(_lists(text.split("\n")))


# "``name``   what it is" in aligned columns, continued on indented lines.
_ALIGNED = re.compile(r"^(``[^`]+``)\s{2,}(\S.*)$")


def _lists(lines):
    """The docstrings' two kinds of definition list as Markdown lists: a
    term on its own line with its definition indented below it, and a
    ``name`` with its definition aligned beside it."""
    out = []
    i = 0
    in_list = False
    while i < len(lines):
        line = lines[i]
        follows = i + 1 < len(lines) and lines[i + 1].startswith("    ") and lines[i + 1].strip()
        starts = in_list or i == 0 or not lines[i - 1].strip()
        aligned = _ALIGNED.match(line)
        if line.strip() and not line.startswith(" ") and starts and (aligned or follows):
            term, body = (aligned.group(1), [aligned.group(2)]) if aligned else (line, [])
            i += 1
            while i < len(lines) and lines[i].startswith("    ") and lines[i].strip():
                body.append(lines[i].strip())
                i += 1
            out.append(f"- {term}: {' '.join(body)}")
            in_list = True
            continue
        if in_list and line.strip():
            out.append("")  # the list ends before the next paragraph
        out.append(line)
        in_list = False
        i += 1
    return out


def _signature(name, obj):
    """``name(parameters) -> return``, with annotations as written."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    parameters = [p.replace(annotation=_Shown(p.annotation))
                  if isinstance(p.annotation, str) else p
                  for p in signature.parameters.values()]
    ret = signature.return_annotation
    if isinstance(ret, str):
        ret = _Shown(ret)
    signature = signature.replace(parameters=parameters, return_annotation=ret)
    text = f"{name}{signature}"
    if len(text) <= WIDTH:
        return text
    parts = str(signature.replace(return_annotation=inspect.Signature.empty))[1:-1]
    # One parameter a line: split at the commas between parameters only.
    items, depth, start = [], 0, 0
    for i, c in enumerate(parts):
        depth += c in "([{" and 1 or (c in ")]}" and -1 or 0)
        if c == "," and depth == 0:
            items.append(parts[start:i].strip())
            start = i + 1
    items.append(parts[start:].strip())
    tail = "" if ret is inspect.Signature.empty else f" -> {inspect.formatannotation(ret)}"
    return f"{name}(\n" + "".join(f"    {item},\n" for item in items) + f"){tail}"


def _code(text):
    return ["```python", text, "```", ""]


def _doc_of(qualified, obj, comments):
    doc = obj.__doc__ if not isinstance(obj, (int, float, str, tuple, list, dict)) else None
    short = qualified.rsplit(".", 1)[-1]
    if doc and not (isinstance(obj, enum.Enum)):
        return _markdown(doc)
    if short in comments:
        return comments[short]
    raise SystemExit(f"{qualified} has no docstring and no #: comment")


def _members(cls):
    """The public methods and properties a class of the package defines,
    in the order of their definition."""
    out = []
    for base in reversed(cls.__mro__):
        if not base.__module__.startswith("landaod"):
            continue
        for attr, member in vars(base).items():
            if attr.startswith("_") or attr in dict(out):
                continue
            if isinstance(member, (property, classmethod, staticmethod)) or inspect.isfunction(
                    member):
                out.append((attr, member))
    return out


def _class(qualified, cls, comments):
    out = []
    bases = ", ".join(b.__name__ for b in cls.__bases__ if b is not object)
    if issubclass(cls, enum.Enum):
        kind = "IntFlag" if issubclass(cls, enum.IntFlag) else "IntEnum"
        out += _code(f"class {qualified}({kind})")
        out += [_markdown(cls.__doc__), "", "| Member | Value | Meaning |", "|---|---|---|"]
        out += [f"| `{m.name}` | {int(m)} | {m.description.replace('|', chr(92) + '|')} |"
                for m in cls]
        out.append("")
        return out
    if issubclass(cls, BaseException):
        out += _code(f"class {qualified}({bases})")
    else:
        init = cls.__dict__.get("__init__")
        shown = _signature(qualified, init) if init is not None else None
        if shown is not None:
            shown = shown.replace("(self, ", "(", 1).replace("(\n    self,\n", "(\n", 1)
            shown = shown.replace("(self)", "()", 1).removesuffix(" -> None")
        out += _code("class " + (shown or qualified))
    out += [_doc_of(qualified, cls, comments), ""]
    for attr, member in _members(cls):
        name = f"{qualified}.{attr}"
        out += [f"#### `{name}`", ""]
        if isinstance(member, property):
            function = member.fget
            hint = inspect.signature(function).return_annotation
            shown = "" if hint is inspect.Signature.empty else f": {hint}"
            out += _code(f"property {name}{shown}")
        else:
            function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
            text = _signature(name, function)
            prefix = "classmethod " if isinstance(member, classmethod) else ""
            text = text.replace("(self, ", "(", 1).replace("(self)", "()", 1)
            text = text.replace("(cls, ", "(", 1)
            out += _code(prefix + text)
        if function.__doc__:
            out += [_markdown(function.__doc__), ""]
    return out


def page():
    """The text of docs/python-api.md."""
    out = [INTRO]
    seen = {}  # id of a documented object -> its qualified name
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        comments = _comments(module)
        out += [f"## `{module_name}`", "", _markdown(module.__doc__), ""]
        for name in module.__all__:
            obj = getattr(module, name)
            qualified = f"{module_name}.{name}"
            out += [f"### `{qualified}`", ""]
            documented = isinstance(obj, (type, types.FunctionType))
            if documented and id(obj) in seen:
                out += [f"The same as `{seen[id(obj)]}`."
                        + (f" {comments[name]}" if name in comments else ""), ""]
                continue
            if documented:
                seen[id(obj)] = qualified
            if isinstance(obj, types.ModuleType):
                out += [f"The module `{obj.__name__}`, documented in its own section below.", ""]
            elif inspect.isclass(obj):
                out += _class(qualified, obj, comments)
            elif inspect.isfunction(obj):
                out += _code(_signature(qualified, obj)) + [_doc_of(qualified, obj, comments), ""]
            else:
                out += [_doc_of(qualified, obj, comments), ""]
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: generate_python_api.py OUT.md\n")
        return 2
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write(page())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
