"""Which quantisation of the L1B files moves the closed loop's optical depth.

    PYTHONPATH=build/python /usr/bin/python3 scripts/closed_loop_quantisation.py demo/MODIS MODIS

Retrieves the demo granule's pixels as the L1B reader hands them over
(l1b_truth.nc: angles in hundredths of a degree, heights in metres,
reflectances from the stored counts) and again with one quantity at a time
taken unquantised from granule.nc (a band's reflectance, or the geometry),
or with only one quantised, and prints |retrieved - true| optical depth at 0.55 um for each, with the
share of pixels whose fine-mode weight differs from the unquantised run's.
"""

import sys

import numpy as np
import xarray as xr

import landaod

REFLECTANCES = ("refw466", "refw644", "refw212")
GEOMETRY = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "height_km")


def main(data_dir, instrument):
    data = landaod.load(data_dir, instrument)
    truth = xr.open_dataset(f"{data_dir}/l1b_truth.nc")
    granule = xr.open_dataset(f"{data_dir}/granule.nc")
    ok = truth.l1b_status.values == 0
    names = REFLECTANCES + GEOMETRY + ("longitude", "latitude")
    l1b = {n: truth[n].values[ok] for n in names}
    exact = {n: granule[n].values[ok].astype(np.float32) for n in names}
    month = int(truth.month.values)
    tau_true = truth.aod553_true.values[ok]

    def run(inputs):
        r = landaod.retrieve(data, month=month, **inputs)
        return r["aod553"], r["eta"], r["status"]

    tau0, eta0, _ = run(exact)
    variants = [("all quantised (the L1B files)", ())]
    variants += [(f"{n} unquantised", (n,)) for n in REFLECTANCES]
    variants += [("geometry unquantised", GEOMETRY)]
    every = REFLECTANCES + GEOMETRY
    variants += [(f"only {n} quantised", tuple(m for m in every if m != n)) for n in REFLECTANCES]
    variants += [("only the geometry quantised", REFLECTANCES)]
    variants += [("nothing quantised (granule.nc)", every)]
    print(f"{instrument}: {ok.sum()} pixels; |retrieved - true| AOD at 0.55 um")
    print(f"{'inputs':34s} {'median':>7s} {'p95':>7s} {'eta moved':>10s} "
          f"{'its |dtau| median':>18s} {'p95':>7s}")
    for label, unquantised in variants:
        inputs = {n: (exact[n] if n in unquantised else l1b[n]) for n in names}
        tau, eta, status = run(inputs)
        good = (status == 0) & np.isfinite(tau)
        err = np.abs(tau[good] - tau_true[good])
        # The fine-mode weight of procedure 2's pixels is NaN in both runs.
        moved = good & (eta != eta0) & ~(np.isnan(eta) & np.isnan(eta0))
        dtau = np.abs(tau[moved] - tau0[moved])
        step = (np.median(dtau), np.percentile(dtau, 95)) if moved.any() else (0.0, 0.0)
        print(f"{label:34s} {np.median(err):7.4f} {np.percentile(err, 95):7.4f} "
              f"{moved.sum() / good.sum():10.3f} {step[0]:18.4f} {step[1]:7.4f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
