#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, or when
project headers include each other in a circle.

    check_layers.py SOURCE_DIR

The layers, lowest first.  A file belongs to the layer of the longest
prefix of its path; it may include headers of its own layer and of the
layers below.  Tests, benchmarks and fuzz targets stand above everything
and are not checked.
"""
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
# Folders on one footing: neither may include the other.
PEERS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    best = None
    for rank, (prefix, _) in enumerate(LAYERS):
        if path.startswith(prefix) and (best is None or len(prefix) > len(LAYERS[best][0])):
            best = rank
    return best


def rank_of(path):
    """Programs stand above the libraries they use, whatever their folder."""
    r = layer_of(path)
    return r


def main():
    root = Path(sys.argv[1])
    files = {}
    for prefix, _ in LAYERS:
        for p in (root / prefix).rglob("*"):
            if p.suffix in (".h", ".cpp"):
                rel = p.relative_to(root).as_posix()
                files[rel] = INCLUDE.findall(p.read_text(encoding="utf-8", errors="replace"))
    errors = []
    for f, includes in sorted(files.items()):
        rf = rank_of(f)
        for inc in includes:
            if inc not in files and not (root / inc).exists():
                continue  # a system or generated header
            ri = rank_of(inc)
            if ri is None or rf is None:
                continue
            li, lf = LAYERS[ri][0], LAYERS[rf][0]
            if ri > rf or (li != lf and ((li, lf) in PEERS or (lf, li) in PEERS)):
                errors.append(f"{f}: includes {inc}, of a higher layer "
                              f"({LAYERS[ri][1]}) than its own ({LAYERS[rf][1]})")
    # Circles among the project's headers.
    graph = {f: [i for i in inc if i in files] for f, inc in files.items() if f.endswith(".h")}
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                errors.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    for e in errors:
        print("layer check: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
