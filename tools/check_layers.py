#!/usr/bin/env python3
"""Fails when a source file includes a file of a higher layer, when a C++
file of the repository lies outside every layer, or when project files
include each other in a circle.

    check_layers.py SOURCE_DIR

The layers, lowest first.  A file belongs to the layer of the longest
prefix of its path; it may include files of its own layer and of the
layers below.  Tests, benchmarks and fuzz targets stand above everything:
each may include any layer, and no file outside it may include it.

An include is resolved as the compiler resolves it: a quoted include
first in the including file's folder, then, like an angle-bracket
include, on the include path.  An include that resolves to no file of
the repository is a system header.
"""
import os
import re
import sys
from pathlib import Path

LAYERS = [
    ("driver/text/", "text record rules and the exact formatter"),
    ("tables/", "lookup tables, aerosol-type map, urban grid"),
    ("interp/", "interpolation and height correction"),
    ("inversion/", "surface model and inversion procedures"),
    ("driver/", "pixel inversion driver"),
    ("core/", "retrieval core API"),
    ("schema/", "schema of inputs and outputs, presentation"),
    ("pipeline/", "the streaming pipeline, its CSV source and sink, input and output files"),
    ("granule/", "NetCDF granule sources and sinks"),
    ("sensors/", "sensor L1B sources, on the granule layer's swath interface"),
    ("runs/", "the run plan, the registry of readers and writers, the file-library adapters"),
    ("batch/", "the batch program"),
    ("driver/run/", "the single-pixel program"),
    ("python/", "the Python binding"),
    ("tools/", "demo data and tools"),
]
# Above every layer, side by side: each may include any layer, and no file
# outside it may include it.
TOP = [
    ("tests/", "the tests"),
    ("bench/", "the benchmarks"),
    ("fuzz/", "the fuzz targets"),
]

# The include path of every target, relative to the source directory.  The
# build adds no other directory of its own (no generated headers); the
# system's directories hold no project file.
INCLUDE_PATH = [""]

# The files read: every C++ source and header.  The root CMakeLists.txt
# globs the same suffixes, so that a new file re-runs the check.
SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tcc",
            ".c", ".cc", ".cpp", ".cxx"}


def ignored(rel_dir, name):
    """Build trees, the demo data and hidden folders (.git) hold no source."""
    if name.startswith("."):
        return True
    return rel_dir == "" and (name.startswith("build") or name == "demo")


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*(?:"([^"\n]*)"|<([^>\n]*)>|(.*))', re.M)


def layer_of(path):
    """The (rank, prefix, description) of the layer a path belongs to, or None."""
    declared = [(rank, prefix, what) for rank, (prefix, what) in enumerate(LAYERS)]
    declared += [(len(LAYERS), prefix, what) for prefix, what in TOP]
    matching = [layer for layer in declared if path.startswith(layer[1])]
    return max(matching, key=lambda layer: len(layer[1]), default=None)


def source_files(root):
    """The repository's C++ files, as paths relative to the root."""
    found = []
    for folder, dirs, names in os.walk(root):
        rel_dir = Path(folder).relative_to(root).as_posix()
        rel_dir = "" if rel_dir == "." else rel_dir
        dirs[:] = sorted(d for d in dirs if not ignored(rel_dir, d))
        for name in names:
            if Path(name).suffix in SUFFIXES:
                found.append(f"{rel_dir}/{name}" if rel_dir else name)
    return sorted(found)


def resolve(root, including, spelled, quoted):
    """The repository file an include names, relative to the root, or None
    for a file outside the repository (a system header)."""
    if os.path.isabs(spelled):
        spelled = os.path.relpath(os.path.normpath(spelled), os.path.abspath(root))
        folders = [""]
    else:
        folders = ([os.path.dirname(including)] if quoted else []) + INCLUDE_PATH
    for folder in folders:
        path = os.path.normpath(os.path.join(folder, spelled))
        if path == ".." or path.startswith("../") or os.path.isabs(path):
            continue  # outside the repository
        if (root / path).is_file():
            return Path(path).as_posix()
    return None


def main():
    root = Path(sys.argv[1])
    files = source_files(root)
    known = set(files)
    errors = []
    graph = {}
    for f in files:
        own = layer_of(f)
        if own is None:
            errors.append(f"{f}: outside every layer (the layers are listed in "
                          f"tools/check_layers.py)")
        graph[f] = []
        text = (root / f).read_text(encoding="utf-8", errors="replace")
        for quoted, angled, other in INCLUDE.findall(text):
            if not quoted and not angled:
                errors.append(f"{f}: includes {other.strip()}, which names no file")
                continue
            spelled = quoted or angled
            target = resolve(root, f, spelled, bool(quoted))
            if target is None:
                continue
            named = spelled if spelled == target else f"{spelled} ({target})"
            if target not in known:
                errors.append(f"{f}: includes {named}, which is no C++ file of a layer")
                continue
            graph[f].append(target)
            theirs = layer_of(target)
            if own is None or theirs is None or theirs[1] == own[1]:
                continue
            if theirs[0] > own[0]:
                errors.append(f"{f}: includes {named}, of a higher layer "
                              f"({theirs[2]}) than its own ({own[2]})")
            elif theirs[0] == own[0]:
                errors.append(f"{f}: includes {named}, of {theirs[2]}, which no other "
                              f"layer may include")
    # Circles among all the project's files, sources included.
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph[node]:
            if state.get(nxt) == 1:
                errors.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in files:
        if node not in state:
            visit(node, [])
    for e in errors:
        print("layer check: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
