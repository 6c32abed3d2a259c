"""landaod.load against the core's load alone (its cost before the data
files were checksummed), each the first load of a fresh process, in
alternated rounds; and the wait for the checksums when they are asked for
at once.  Prints the medians and their ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python_load.py \\
        --data demo/MODIS --instrument MODIS [--rounds 15]
"""

import argparse
import json
import statistics
import subprocess
import sys

# One process: what it prints is the milliseconds of the load asked for.
CHILD = r"""
import json, sys, time
import landaod
from landaod import _core
data_dir, instrument, kind = sys.argv[1:4]
t = time.perf_counter()
if kind == "core":
    _core.load(data_dir, instrument, 0)
    out = {"load": time.perf_counter() - t}
else:
    data = landaod.load(data_dir, instrument)
    loaded = time.perf_counter()
    data.digests
    out = {"load": loaded - t, "digests": time.perf_counter() - loaded}
print(json.dumps(out))
"""


def run(data_dir, instrument, kind):
    out = subprocess.run([sys.executable, "-c", CHILD, data_dir, instrument, kind], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", required=True)
    ap.add_argument("--instrument", default="MODIS")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    run(args.data, args.instrument, "core")  # the page cache warmed
    core, load, digests = [], [], []
    for _ in range(args.rounds):
        core.append(run(args.data, args.instrument, "core")["load"])
        r = run(args.data, args.instrument, "landaod")
        load.append(r["load"])
        digests.append(r["digests"])
    c, lo, d = (statistics.median(v) * 1e3 for v in (core, load, digests))
    print(f"first load of a process, medians of {args.rounds} alternated rounds:")
    print(f"  core load alone    {c:7.2f} ms")
    print(f"  landaod.load       {lo:7.2f} ms   {lo / c:5.2f} times the core's")
    print(f"  then its checksums {d:7.2f} ms   (asked for at once: the wait for the thread)")


if __name__ == "__main__":
    main()
