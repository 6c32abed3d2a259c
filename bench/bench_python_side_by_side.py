#!/usr/bin/python3
"""landaod.retrieve of two builds of the package, side by side.

    /usr/bin/python3 bench/bench_python_side_by_side.py \\
        --data demo/MODIS --old OLD_BUILD/python --new build/python

Each build runs in its own process (its package first on the path), on the
same mixed pixels of bench_python.py; their passes alternate (each first in
every other round), --repeats of each at 1 thread and at all threads, so that a change in the machine's load
meets both.  Prints the median rate of each and the ratio new / old.
"""

import argparse
import os
import subprocess
import sys

import numpy as np

# One process per build: reads a thread count per line, answers with the
# seconds of one landaod.retrieve pass.
WORKER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import landaod
from bench_python import mixed_pixels
data = landaod.load(sys.argv[3], sys.argv[4])
pixels = mixed_pixels(int(sys.argv[5]))
landaod.retrieve(data, **pixels)
for line in sys.stdin:
    threads = int(line) or None
    t0 = time.perf_counter()
    landaod.retrieve(data, **pixels, threads=threads)
    print(time.perf_counter() - t0, flush=True)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", required=True, help="data directory (make_demo_data output)")
    ap.add_argument("--instrument", default="MODIS")
    ap.add_argument("--old", required=True, help="directory holding the old landaod package")
    ap.add_argument("--new", required=True, help="directory holding the new landaod package")
    ap.add_argument("--pixels", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    workers = {}
    for label, path in (("old", args.old), ("new", args.new)):
        workers[label] = subprocess.Popen(
            [sys.executable, "-c", WORKER, os.path.abspath(path), here, args.data,
             args.instrument, str(args.pixels)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def seconds(label, threads):
        w = workers[label]
        w.stdin.write(f"{threads}\n")
        w.stdin.flush()
        return float(w.stdout.readline())

    print(f"{args.pixels} pixels, {args.instrument}, {args.repeats} alternating passes of each")
    for threads, name in ((1, "1 thread"), (0, f"{len(os.sched_getaffinity(0))} threads")):
        times = {"old": [], "new": []}
        for i in range(args.repeats):
            # Each goes first in every other round: neither always starts
            # while the other's threads are still winding down.
            for label in ("old", "new") if i % 2 == 0 else ("new", "old"):
                times[label].append(seconds(label, threads))
        old, new = (args.pixels / np.median(times[k]) for k in ("old", "new"))
        print(f"{name:>11}: old {old:10.0f} pixels/s, new {new:10.0f} pixels/s, "
              f"new/old {new / old:.3f}")
    for w in workers.values():
        w.stdin.close()
        w.wait()


if __name__ == "__main__":
    main()
