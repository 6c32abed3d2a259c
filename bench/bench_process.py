#!/usr/bin/python3
"""landaod.process against the same number of independent batch processes.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_process.py \
        --batch build/retrieve_land_aod_batch --make-demo-data build/tools/make_demo_data

1. 32 demo granules (distinct ones of --rows rows of 256 pixels), side by
   side in one run, the passes alternating, --repeats of each:
   - --workers retrieve_land_aod_batch processes at a time, each given one
     granule, with (usable CPUs / workers) threads;
   - the command ``python3 -m landaod.process --workers N`` (its local
     worker processes), start-up included;
   - the command with ``--scheduler local`` (a Dask LocalCluster started
     by the command), start-up included.
   Each rate is the median, in pixels per second from the start of the
   first process to the end of the last, and its ratio to the batch
   processes'.  A command that writes anything on standard error (a
   traceback at shutdown) stops the benchmark.
2. The client's peak memory (its maximum resident set) for 32, 128 and 512
   granules of 16 rows each (beyond the 62 of a demo day, copies dated
   days later), in a fresh interpreter per count.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from landaod import process


# The most granules make_demo_data writes for one day.
DAY_GRANULES = 62


def make_day(generator, root, rows, granules):
    """`granules` demo granules of `rows` rows in root/day: those of one day,
    and beyond DAY_GRANULES copies of them dated days later (their own
    outputs)."""
    subprocess.run([generator, "--instrument", "MODIS", "--out", root, "--no-granule",
                    "--day", str(min(granules, DAY_GRANULES)), "--day-rows", str(rows)],
                   check=True, capture_output=True)
    day = os.path.join(root, "day")
    originals = sorted(os.listdir(day))
    for i in range(len(originals), granules):
        import netCDF4

        k, name = divmod(i, len(originals))
        copy = os.path.join(day, f"later{k}_{originals[name]}")
        shutil.copy(os.path.join(day, originals[name]), copy)
        with netCDF4.Dataset(copy, "a") as nc:
            for a in ("time_coverage_start", "time_coverage_end"):
                t = datetime.datetime.strptime(nc.getncattr(a), "%Y-%m-%dT%H:%M:%SZ")
                nc.setncattr(a, (t + datetime.timedelta(days=k)).strftime("%Y-%m-%dT%H:%M:%SZ"))
    return day


def batch_pass(batch, data, day, out, processes, threads):
    """Every granule through its own batch process, `processes` at a time."""
    files = sorted(os.listdir(day))
    running = []
    start = time.monotonic()
    for name in files:
        while len(running) >= processes:
            for p in running:
                if p.poll() is not None:
                    if p.returncode != 0:
                        raise RuntimeError(f"batch failed on {p.args}")
                    running.remove(p)
                    break
            else:
                time.sleep(0.001)
        running.append(subprocess.Popen(
            [batch, "--instrument", "MODIS", "--data", data, "-q", "--threads", str(threads),
             "-o", os.path.join(out, name[:-3] + ".aod.nc"), os.path.join(day, name)]))
    for p in running:
        if p.wait() != 0:
            raise RuntimeError(f"batch failed on {p.args}")
    return time.monotonic() - start


def command_pass(data, day, out, extra):
    """The whole command, its start-up and shutdown included."""
    start = time.monotonic()
    p = subprocess.run([sys.executable, "-m", "landaod.process", "--instrument", "MODIS",
                        "--data", data, "--out", out, "--force", "-q"] + extra + [day],
                       capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0 or p.stderr or p.stdout:
        raise RuntimeError(f"landaod.process {' '.join(extra)}: status {p.returncode}\n"
                           f"{p.stdout}{p.stderr}")
    return seconds


def memory_child(data, day, out, workers):
    """Runs in a fresh interpreter: the client's peak RSS in MB."""
    import resource

    run = process.process_granules([day], instrument="MODIS", data=data, out=out,
                                   workers=workers, threads=1, progress=False)
    assert run.ok and len(run.done) == len(os.listdir(day)), run.failed
    print(json.dumps({"granules": len(run.records),
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", required=True)
    parser.add_argument("--make-demo-data", required=True)
    parser.add_argument("--rows", type=int, default=320, help="rows per granule (256 pixels each)")
    parser.add_argument("--granules", type=int, default=32)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        data, day, out, workers = args.memory_child
        memory_child(data, day, out, int(workers))
        return

    cores = len(os.sched_getaffinity(0))
    w = args.workers
    threads = max(1, cores // w)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        day = make_day(args.make_demo_data, data, args.rows, args.granules)
        granules = len(os.listdir(day))
        pixels = granules * args.rows * 256
        print(f"{granules} granules of {args.rows} x 256 pixels, {cores} usable CPUs, "
              f"load {os.getloadavg()[0]:.1f} at start")
        passes = {
            f"{w} batch processes x {threads} threads":
                lambda out: batch_pass(args.batch, data, day, out, w, threads),
            f"landaod.process --workers {w}":
                lambda out: command_pass(data, day, out, ["--workers", str(w)]),
        }
        if not args.skip_dask:
            passes[f"landaod.process --scheduler local ({w})"] = (
                lambda out: command_pass(data, day, out, ["--workers", str(w), "--scheduler",
                                                          "local"]))
        rates = {name: [] for name in passes}
        for r in range(args.repeats):
            for i, (name, run) in enumerate(passes.items()):
                out = os.path.join(tmp, f"out{i}")
                os.makedirs(out, exist_ok=True)
                rates[name].append(pixels / run(out))
        base = statistics.median(rates[next(iter(passes))])
        print(f"{'layout':<40} {'Mpixels/s':>10} {'ratio':>7}   passes (Mpixels/s)")
        for name, got in rates.items():
            m = statistics.median(got)
            print(f"{name:<40} {m / 1e6:>10.3f} {m / base:>7.2f}   "
                  + " ".join(f"{x / 1e6:.3f}" for x in got))
        print(f"load {os.getloadavg()[0]:.1f} at end")

        if args.skip_memory:
            return
        small = os.path.join(tmp, "small")
        for n in (32, 128, 512):
            sday = make_day(args.make_demo_data, small, 16, n)
            out = os.path.join(tmp, f"mem_{n}")
            p = subprocess.run([sys.executable, __file__, "--batch", args.batch,
                                "--make-demo-data", args.make_demo_data,
                                "--memory-child", data, sday, out, "4"],
                               capture_output=True, text=True, check=True)
            got = json.loads(p.stdout.strip().splitlines()[-1])
            print(f"client peak memory, {got['granules']} granules: {got['peak_mb']:.0f} MB")
            shutil.rmtree(small)


if __name__ == "__main__":
    main()
