#!/usr/bin/python3
"""Throughput of the Python package against the retrieval core.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py \
        --data demo/MODIS --instrument MODIS --core build/bench/bench_core_pixels

1. The same mixed pixels (half dark surfaces for procedure 1, half brighter
   ones for procedure 2) through landaod.retrieve (float32 numpy arrays in,
   the dict of arrays out) and through the core's retrieve_pixel on records
   in memory (bench_core_pixels), at 1 thread and at all threads: pixels per
   second of each and the binding's cost over the core.
2. A chunked Dataset of --cluster-pixels pixels through retrieve_dataset on
   a dask.distributed LocalCluster using every core (the inputs already on
   the workers, the results gathered to the client), against the in-process
   rate of retrieve on the same arrays.

The core's and the binding's passes alternate, --repeats of each, and the
median rate of each is printed; the cluster figures are the best pass.
"""

import argparse
import logging
import os
import subprocess
import tempfile
import time

import numpy as np

import landaod


def mixed_pixels(n, seed=42):
    rng = np.random.default_rng(seed)
    f = np.float32
    dark = np.arange(n) % 2 == 0
    sza = np.where(dark, rng.uniform(5, 70, n), rng.uniform(40, 70, n)).astype(f)
    vza = np.where(dark, rng.uniform(0, 60, n), rng.uniform(30, 60, n)).astype(f)
    g = 0.5 * (1 / np.sqrt(np.cos(np.radians(sza))) + 1 / np.cos(np.radians(vza)))
    r212 = np.where(dark, rng.uniform(0.02, 0.24, n),
                    0.25 + rng.uniform(0.05, 0.95, n) * (0.25 * g - 0.25)).astype(f)
    return dict(
        refw466=(r212 * rng.uniform(0.25, 0.5, n) + rng.uniform(0.04, 0.12, n)).astype(f),
        refw644=(r212 * rng.uniform(0.4, 0.7, n) + rng.uniform(0.01, 0.05, n)).astype(f),
        refw212=r212,
        solar_zenith=sza,
        solar_azimuth=rng.uniform(0, 360, n).astype(f),
        view_zenith=vza,
        view_azimuth=rng.uniform(0, 360, n).astype(f),
        longitude=rng.uniform(-179, 179, n).astype(f),
        latitude=rng.uniform(-55, 70, n).astype(f),
        height_km=rng.uniform(0, 3, n).astype(f),
        month=(1 + np.arange(n) % 12).astype(np.int32),
    )


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def core_rate(core, data_dir, instrument, pixels, threads, repeats):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(np.uint64(len(pixels["month"])).tobytes())
        for name in landaod.INPUTS:
            f.write(np.ascontiguousarray(pixels[name]).tobytes())
        f.flush()
        out = subprocess.run([core, data_dir, instrument, f.name, str(threads), str(repeats)],
                             check=True, capture_output=True, text=True).stdout.split()
    return float(out[out.index("pixels_per_second") + 1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", required=True, help="data directory (make_demo_data output)")
    ap.add_argument("--instrument", default="MODIS")
    ap.add_argument("--core", required=True, help="the bench_core_pixels program")
    ap.add_argument("--pixels", type=int, default=1_000_000)
    ap.add_argument("--cluster-pixels", type=int, default=4_000_000)
    ap.add_argument("--workers", type=int, default=0,
                    help="LocalCluster worker processes (default: one per 3 cores), each "
                         "running one chunk at a time on its share of the cores")
    ap.add_argument("--chunk", type=int, nargs=2, default=(100, 1000), metavar=("ROWS", "COLUMNS"))
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    cores = len(os.sched_getaffinity(0))
    data = landaod.load(args.data, args.instrument)
    pixels = mixed_pixels(args.pixels)
    r = landaod.retrieve(data, **pixels)
    print(f"{args.pixels} pixels, {args.instrument}: "
          f"{(r['status'] == 0).sum()} inverted "
          f"({(r['iproce'] == 1).sum()} procedure 1, {(r['iproce'] == 2).sum()} procedure 2)")
    # Core and binding passes alternate, so that a change in the machine's
    # load meets both; the median pass of each is compared.
    for threads, label in ((1, "1 thread"), (0, f"{cores} threads")):
        core, binding = [], []
        for _ in range(args.repeats):
            core.append(core_rate(args.core, args.data, args.instrument, pixels, threads, 1))
            binding.append(args.pixels / best_of(
                1, lambda: landaod.retrieve(data, **pixels, threads=threads or None)))
        core, binding = np.median(core), np.median(binding)
        print(f"{label:>11}: core {core:10.0f} pixels/s, landaod.retrieve {binding:10.0f} "
              f"pixels/s, binding cost {100 * (core / binding - 1):+.1f}%")

    # A granule of ny x 2000 pixels with one month, in chunks.
    import dask.distributed
    import xarray as xr

    nx = 2000
    ny = args.cluster_pixels // nx
    n = nx * ny
    p = mixed_pixels(n, seed=7)
    ds = xr.Dataset({k: (("y", "x"), v.reshape(ny, nx)) for k, v in p.items() if k != "month"})
    ds["month"] = 7
    arrays = {k: ds[k].values for k in landaod.INPUTS}
    chunked = ds.chunk({"y": args.chunk[0], "x": args.chunk[1]})
    chunks = len(chunked.chunks["y"]) * len(chunked.chunks["x"])
    # Few processes of a few threads each: every chunk costs the scheduler a
    # task per result variable, so chunks are large and the retrieval's own
    # threads share out the cores.
    workers = args.workers or max(1, cores // 3)
    threads = max(1, cores // workers)
    with dask.distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                       processes=True, dashboard_address=":0",
                                       silence_logs=logging.CRITICAL) as cluster, \
            dask.distributed.Client(cluster) as client:
        # The inputs on the workers, as when they read the granule from
        # files, and the tables loaded in every worker: neither is timed.
        chunked = client.persist(chunked)
        dask.distributed.wait(chunked)
        client.run(lambda: landaod._cached(data.directory, data.instrument) and None)
        # In-process and cluster passes alternate (the idle workers take no
        # processor time).
        def kept():  # the results stay on the workers
            dask.distributed.wait(client.persist(
                landaod.retrieve_dataset(data, chunked, threads=threads)))

        def gathered():  # the results come back to this process
            landaod.retrieve_dataset(data, chunked, threads=threads).compute()

        local_seconds = kept_seconds = gathered_seconds = float("inf")
        for _ in range(args.repeats):
            local_seconds = min(local_seconds,
                                best_of(1, lambda: landaod.retrieve(data, **arrays)))
            kept_seconds = min(kept_seconds, best_of(1, kept))
            gathered_seconds = min(gathered_seconds, best_of(1, gathered))
    local = n / local_seconds
    print(f"{n} pixels in {chunks} chunks of {args.chunk[0]} x {args.chunk[1]}, LocalCluster of "
          f"{workers} processes, {threads} thread(s) a chunk:")
    print(f"   in process {local:10.0f} pixels/s")
    for label, seconds in (("results kept on the workers", kept_seconds),
                           ("results gathered", gathered_seconds)):
        print(f"   cluster, {label}: {n / seconds:10.0f} pixels/s "
              f"({100 * n / seconds / local:.0f}% of in process)")


if __name__ == "__main__":
    main()
