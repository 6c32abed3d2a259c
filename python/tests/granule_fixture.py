"""A small result granule written with xarray, laid out like the batch
program's NetCDF output: 2-D latitude/longitude coordinates, aod553, eta and
angstrom with fill values, status as a byte with flag_values/flag_meanings,
qa_flags with flag_masks, and optionally the demo granule's truth."""

import numpy as np
import xarray as xr

STATUS = ["ok", "outside_window", "outside_gate", "reflectance_guard", "outside_map"]
QA = ["eta_clamped", "extrapolated_low", "extrapolated_high", "urban"]
FILL = -9999.0


def write_granule(path, rows=24, cols=36, truth=True, seed=3, input_file=None):
    rng = np.random.default_rng(seed)
    y, x = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    lat = 10.0 + 0.05 * y + 0.01 * x
    lon = -60.0 + 0.06 * x - 0.01 * y
    aod_true = 0.1 + 0.6 * np.exp(-((x - cols / 2) ** 2 + (y - rows / 3) ** 2) / 120.0)
    status = rng.choice(len(STATUS), size=(rows, cols), p=[0.75, 0.05, 0.1, 0.05, 0.05]).astype(np.int8)
    ok = status == 0
    aod = np.where(ok, aod_true + rng.normal(0.0, 0.03, aod_true.shape), FILL).astype(np.float32)
    eta = np.where(ok, rng.uniform(0, 1, aod.shape), FILL).astype(np.float32)
    angstrom = np.where(ok, rng.normal(1.3, 0.3, aod.shape), FILL).astype(np.float32)
    qa = np.where(ok, rng.choice([0, 1, 2, 5, 8], size=aod.shape), 0).astype(np.uint8)
    ds = xr.Dataset(
        {
            "aod553": (("y", "x"), aod, {"long_name": "aerosol optical depth at 0.55 um", "units": "1",
                                         "_FillValue": np.float32(FILL)}),
            "eta": (("y", "x"), eta, {"units": "1", "_FillValue": np.float32(FILL)}),
            "angstrom": (("y", "x"), angstrom, {"units": "1", "_FillValue": np.float32(FILL)}),
            "status": (("y", "x"), status, {"flag_values": np.arange(len(STATUS), dtype=np.int8),
                                            "flag_meanings": " ".join(STATUS)}),
            "qa_flags": (("y", "x"), qa, {"flag_masks": (1 << np.arange(len(QA))).astype(np.uint8),
                                          "flag_meanings": " ".join(QA)}),
        },
        coords={
            "latitude": (("y", "x"), lat.astype(np.float32), {"standard_name": "latitude", "units": "degrees_north"}),
            "longitude": (("y", "x"), lon.astype(np.float32), {"standard_name": "longitude", "units": "degrees_east"}),
        },
        attrs={"title": "test granule"},
    )
    if input_file is not None:
        ds.attrs["input_file"] = str(input_file)
        xr.Dataset({"aod553_true": (("y", "x"), aod_true.astype(np.float32))}).to_netcdf(input_file)
    if truth:
        ds["aod553_true"] = (("y", "x"), aod_true.astype(np.float32))
        ds["eta_true"] = (("y", "x"), np.full(aod.shape, 0.5, np.float32))
    ds.to_netcdf(path)
    return path
