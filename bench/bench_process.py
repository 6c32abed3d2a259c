#!/usr/bin/python3
"""Many granules on a LocalCluster against independent batch processes.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_process.py \
        --batch build/retrieve_land_aod_batch --make-demo-data build/tools/make_demo_data

1. 32 demo granules (8 simulated ones of --rows rows, each under 4 names)
   through landaod.process_granules on a LocalCluster of 1, 2, 4 and 8
   worker processes, threads per granule = ceil(cores / workers), and
   through 8 independent retrieve_land_aod_batch processes, each given one
   granule at a time with ceil(cores / 8) threads.  The passes alternate,
   --repeats of each, in one run; each rate is the median, in pixels per
   second from the first submission to the last output (the cluster already
   started, its workers' data sets not yet loaded), and its ratio to the 8
   batch processes'.
2. The client's peak memory (its maximum resident set, the LocalCluster's
   scheduler included) for 32, 128 and 512 granules of 16 rows each, in a
   fresh interpreter per count.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import landaod
from landaod import process


def make_day(generator, root, rows, distinct, copies):
    subprocess.run([generator, "--instrument", "MODIS", "--out", root, "--no-granule",
                    "--day", str(distinct), "--day-rows", str(rows)], check=True,
                   capture_output=True)
    day = os.path.join(root, "day")
    originals = sorted(os.listdir(day))
    for k in range(1, copies):
        for name in originals:
            shutil.copy(os.path.join(day, name), os.path.join(day, f"copy{k}_{name}"))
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
                time.sleep(0.002)
        running.append(subprocess.Popen(
            [batch, "--instrument", "MODIS", "--data", data, "-q", "--threads", str(threads),
             "-o", os.path.join(out, name[:-3] + ".aod.nc"), os.path.join(day, name)]))
    for p in running:
        if p.wait() != 0:
            raise RuntimeError(f"batch failed on {p.args}")
    return time.monotonic() - start


def cluster_pass(client, data, day, out, threads):
    start = time.monotonic()
    run = process.process_granules([day], instrument="MODIS", data=data, out=out,
                                   scheduler=client, threads=threads, force=True,
                                   progress=False)
    seconds = time.monotonic() - start
    if not run.ok or len(run.done) != len(os.listdir(day)):
        raise RuntimeError(f"granules failed: {run.failed}")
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
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        data, day, out, workers = args.memory_child
        memory_child(data, day, out, int(workers))
        return

    import distributed

    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        day = make_day(args.make_demo_data, data, args.rows, 8, 4)
        granules = len(os.listdir(day))
        pixels = granules * args.rows * 256
        print(f"{granules} granules of {args.rows} x 256 pixels, {cores} cores, "
              f"load {os.getloadavg()[0]:.1f} at start")
        layouts = [1, 2, 4, 8]
        rates = {w: [] for w in layouts}
        rates["batch"] = []
        clusters = {}
        try:
            for w in layouts:
                clusters[w] = distributed.LocalCluster(
                    n_workers=w, threads_per_worker=1, processes=True, dashboard_address=":0",
                    scheduler_port=0, silence_logs=40)
            clients = {w: distributed.Client(c) for w, c in clusters.items()}
            batch_threads = -(-cores // 8)
            for r in range(args.repeats):
                out = os.path.join(tmp, "out_batch")
                os.makedirs(out, exist_ok=True)
                rates["batch"].append(
                    pixels / batch_pass(args.batch, data, day, out, 8, batch_threads))
                for w in layouts:
                    # Fresh workers: each loads the data set at its first granule.
                    clients[w].restart()
                    out = os.path.join(tmp, f"out_{w}")
                    rates[w].append(pixels / cluster_pass(clients[w], data, day, out,
                                                          -(-cores // w)))
        finally:
            for c in clusters.values():
                c.close()
        base = statistics.median(rates["batch"])
        print(f"{'layout':<32} {'Mpixels/s':>10} {'ratio':>7}   passes (Mpixels/s)")
        print(f"{f'8 batch processes x {batch_threads} threads':<32} {base / 1e6:>10.3f} "
              f"{1.0:>7.2f}   " + " ".join(f"{x / 1e6:.3f}" for x in rates["batch"]))
        for w in layouts:
            m = statistics.median(rates[w])
            label = f"LocalCluster {w} x {-(-cores // w)} threads"
            print(f"{label:<32} {m / 1e6:>10.3f} {m / base:>7.2f}   "
                  + " ".join(f"{x / 1e6:.3f}" for x in rates[w]))
        print(f"load {os.getloadavg()[0]:.1f} at end")

        if args.skip_memory:
            return
        small = os.path.join(tmp, "small")
        for n in (32, 128, 512):
            sday = make_day(args.make_demo_data, small, 16, 8, n // 8)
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
