"""A small granule's NetCDF run of the batch program against the single-pixel
run, side by side: each round runs, in turn, the batch program of BUILD on
GRANULE (its output to a temporary file), the single-pixel program of BUILD
in DATA_DIR, and, with OTHER_BUILD, that build's batch program on the same
granule.  Prints the medians and the batch runs' ratios to the single-pixel
run (and to each other).

  /usr/bin/python3 bench/bench_small_granule_run.py BUILD DATA_DIR GRANULE \
      [--rounds N] [--other OTHER_BUILD] [--threads T]

DATA_DIR holds the data set and land_input.dat (as make_demo_data writes
it); GRANULE a granule of its instrument, such as its granule.nc cut to
16 x 16 pixels.  The single-pixel run writes land_retrieval.csv in DATA_DIR.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed(args, cwd=None):
    t0 = time.perf_counter()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("data_dir")
    p.add_argument("granule")
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--other")
    p.add_argument("--threads", type=int)
    a = p.parse_args()
    data = os.path.abspath(a.data_dir)
    granule = os.path.abspath(a.granule)
    single = os.path.abspath(os.path.join(a.build, "retrieve_land_aod"))
    builds = {"batch": os.path.abspath(a.build)}
    if a.other:
        builds["other batch"] = os.path.abspath(a.other)
    times = {name: [] for name in list(builds) + ["single pixel"]}
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.nc")
        def batch(build):
            args = [os.path.join(build, "retrieve_land_aod_batch"), "--data", data,
                    "-o", out, granule]
            if a.threads:
                args[1:1] = ["--threads", str(a.threads)]
            return timed(args)
        for name, build in builds.items():  # a first run of each, not counted
            batch(build)
        timed([single], cwd=data)
        for r in range(a.rounds):
            order = list(builds.items())
            if r % 2:
                order.reverse()
            for name, build in order:
                times[name].append(batch(build))
            times["single pixel"].append(timed([single], cwd=data))
    med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
    for k, v in med.items():
        print(f"{k:13s} median {v:7.2f} ms over {a.rounds} rounds"
              + ("" if k == "single pixel" else f", {v / med['single pixel']:.2f} times the single-pixel run"))
    if "other batch" in med:
        print(f"batch / other batch: {med['batch'] / med['other batch']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
