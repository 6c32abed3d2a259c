#!/usr/bin/python3
"""Compares two NetCDF outputs of the batch program value by value, as
xarray, netCDF4-python and GDAL read them: every variable of OLD must read
back the same in NEW (the numbers bit for bit, the texts as strings),
whatever the two files' storage (an unlimited or a fixed dimension, string
or char variables).

    scripts/compare_netcdf_values.py OLD.nc NEW.nc
"""
import sys

import netCDF4
import numpy as np
import xarray as xr
from osgeo import gdal


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "OUS" or b.dtype.kind in "OUS":
        return a.shape == b.shape and [str(x) for x in a.ravel()] == [str(x) for x in b.ravel()]
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def main(old, new):
    bad = []
    with xr.open_dataset(old) as a, xr.open_dataset(new) as b:
        for name in a.variables:
            if not same(a[name].values, b[name].transpose(*a[name].dims).values):
                bad.append(f"xarray: {name}")
        xarray_count = len(a.variables)
    with netCDF4.Dataset(old) as a, netCDF4.Dataset(new) as b:
        for name, v in a.variables.items():
            x, y = v[...], b.variables[name][...]
            if np.ma.isMaskedArray(x) or np.ma.isMaskedArray(y):
                x, y = np.ma.getdata(x), np.ma.getdata(y)
            if not same(x, y):
                bad.append(f"netCDF4: {name}")
        names = [n for n, v in a.variables.items() if v.dtype != str and v.ndim > 0]
    gdal.UseExceptions()
    for name in names:
        x = gdal.Open(f'NETCDF:"{old}":{name}').ReadAsArray()
        y = gdal.Open(f'NETCDF:"{new}":{name}').ReadAsArray()
        if not same(x, y):
            bad.append(f"GDAL: {name}")
    for b in bad:
        print("differs:", b)
    print(f"{xarray_count} variables through xarray and netCDF4, {len(names)} through GDAL: "
          f"{'the same' if not bad else f'{len(bad)} differ'}")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
