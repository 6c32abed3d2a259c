"""The distribution of the relative fitting error at 0.65 um (err644), from
which the threshold of the fit_err_large quality flag is chosen.

Two populations, on the demo data of both instruments:
- the demo granule's pixels, simulated by the retrieval's own forward model,
  with each reflectance multiplied by (1 + noise * N(0, 1)): pixels that an
  aerosol explains, measured with a calibration-level error;
- random reflectance triplets and geometries, which no aerosol explains.

    PYTHONPATH=build/python /usr/bin/python3 scripts/fit_err_distribution.py demo
"""

import sys

import numpy as np
import xarray as xr

import landaod

PERCENTILES = (50, 90, 99, 99.9, 100)
THRESHOLDS = (0.05, 0.1, 0.2)
GEOMETRY = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth",
            "longitude", "latitude", "height_km")


def describe(label, err):
    err = err[np.isfinite(err)]
    pct = " ".join(f"{'max' if p == 100 else f'p{p}'}={v:.4f}"
                   for p, v in zip(PERCENTILES, np.percentile(err, PERCENTILES)))
    above = " ".join(f">{t}: {100 * np.mean(err > t):.2f}%" for t in THRESHOLDS)
    print(f"{label:28s} {len(err):8d} pixels  {pct}  {above}")


def main(demo_root):
    for instrument in ("MODIS", "VIIRS"):
        data = landaod.load(f"{demo_root}/{instrument}", instrument)
        g = xr.open_dataset(f"{demo_root}/{instrument}/granule.nc")
        rng = np.random.default_rng(3)
        for noise in (0.0, 0.01, 0.02, 0.03):
            kw = {k: g[k].values.astype(np.float32) for k in GEOMETRY}
            for k in ("refw466", "refw644", "refw212"):
                v = g[k].values.astype(np.float32)
                kw[k] = (v * (1 + noise * rng.standard_normal(v.shape))).astype(np.float32)
            r = landaod.retrieve(data, month=int(g["month"].values), **kw)
            describe(f"{instrument} granule, noise {noise:.0%}", r["err644"][r["status"] == 0])
        n = 1_000_000
        rng = np.random.default_rng(7)

        def u(low, high):
            return rng.uniform(low, high, n).astype(np.float32)

        r = landaod.retrieve(
            data, refw466=u(0.02, 0.4), refw644=u(0.01, 0.45), refw212=u(0.0, 0.4),
            solar_zenith=u(0, 84), solar_azimuth=u(0, 360), view_zenith=u(0, 72),
            view_azimuth=u(0, 360), longitude=u(-180, 180), latitude=u(-60, 70),
            height_km=u(0, 3), month=rng.integers(1, 13, n))
        describe(f"{instrument} random", r["err644"][r["status"] == 0])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo")
