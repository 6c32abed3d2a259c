#!/usr/bin/python3
"""Writes a granule's pixels again in other storage layouts.

    granule_storage_variants.py GRANULE OUT_DIR

Each file of OUT_DIR holds the same values as GRANULE (a granule of the
demo data) stored another way: contiguous, chunked without compression,
deflated with and without shuffling, in chunks that do not align with the
batch program's blocks or the variable's extent, big-endian, with a chunk
never written, with checksums, in the netCDF-4 classic model, as a netCDF
classic file, on one dimension of pixels, and with other number types.  The
batch programs of two builds must then write the same outputs from each.
"""
import os
import sys

import netCDF4
import numpy as np

INPUTS = ["refw466", "refw644", "refw212", "solar_zenith", "solar_azimuth", "view_zenith",
          "view_azimuth", "longitude", "latitude", "height_km", "month"]


def read(path):
    with netCDF4.Dataset(path) as src:
        dims = [(d.name, len(d)) for d in src.variables["refw466"].get_dims()]
        out = {}
        for name in INPUTS:
            v = src.variables[name]
            v.set_auto_maskandscale(False)
            atts = {a: v.getncattr(a) for a in v.ncattrs()}
            out[name] = (v.dtype, v.dimensions, np.array(v[...]), atts)
        return dims, out


def write(path, dims, variables, fmt="NETCDF4", storage=None, one_dim=False, skip_rows=None,
          types=None):
    storage = storage or {}
    types = types or {}
    with netCDF4.Dataset(path, "w", format=fmt) as dst:
        if one_dim:
            n = 1
            for _, length in dims:
                n *= length
            dst.createDimension("pixel", n)
        else:
            for name, length in dims:
                dst.createDimension(name, length)
        for name, (dtype, vdims, values, atts) in variables.items():
            atts = dict(atts)
            if name in types:
                dtype, values, atts = types[name](values, atts)
            fill = atts.pop("_FillValue", None)
            if one_dim and vdims:
                vdims = ("pixel",)
                values = values.reshape(-1)
            kw = dict(storage) if vdims else {}
            if one_dim and "chunksizes" in kw:
                kw["chunksizes"] = (5000,)
            v = dst.createVariable(name, dtype, vdims, fill_value=fill, **kw)
            v.set_auto_maskandscale(False)
            v.setncatts(atts)
            if skip_rows is not None and vdims:
                lo, hi = skip_rows
                v[:lo] = values[:lo]
                v[hi:] = values[hi:]
            else:
                v[...] = values


def as_double(values, atts):
    scale = atts.pop("scale_factor", None)
    offset = atts.pop("add_offset", 0.0)
    if scale is not None:
        bad = values == atts.get("_FillValue")
        values = values.astype(np.float64) * float(scale) + float(offset)
        values[bad] = -999.0
        atts["_FillValue"] = np.float64(-999.0)
        atts.pop("valid_range", None)
    return np.float64, values.astype(np.float64), atts


def as_packed_int(values, atts):
    atts["scale_factor"] = np.float64(0.001)
    atts["add_offset"] = np.float64(-100.0)
    return np.int32, np.round((values.astype(np.float64) + 100.0) / 0.001).astype(np.int32), atts


def as_metres(values, atts):
    atts["units"] = "m"
    return np.float64, values.astype(np.float64) * 1000.0, atts


def as_int64(values, atts):
    return np.int64, values.astype(np.int64), atts


def main():
    granule, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    dims, variables = read(granule)
    rows = dims[0][1]
    deflate = dict(zlib=True, complevel=4)
    cases = {
        "contiguous": dict(storage=dict(contiguous=True)),
        "chunked_plain": dict(storage=dict(chunksizes=(50, 100))),
        "deflate_no_shuffle": dict(storage=dict(chunksizes=(37, dims[-1][1]), shuffle=False,
                                                  **deflate)),
        "shuffle_deflate_unaligned": dict(
            storage=dict(chunksizes=(200, 70), shuffle=True, **deflate)),
        "chunked_small": dict(storage=dict(chunksizes=(16, 16))),
        "big_endian": dict(storage=dict(chunksizes=(64, 100), shuffle=True, endian="big",
                                        **deflate)),
        "chunk_never_written": dict(storage=dict(chunksizes=(64, dims[-1][1]), **deflate),
                                    skip_rows=(64, 128)),
        "fletcher32": dict(storage=dict(chunksizes=(64, 128), fletcher32=True, **deflate)),
        "netcdf4_classic": dict(fmt="NETCDF4_CLASSIC",
                                storage=dict(chunksizes=(30, 90), shuffle=True, **deflate)),
        "classic": dict(fmt="NETCDF3_64BIT_OFFSET"),
        "one_dimension": dict(one_dim=True, storage=dict(chunksizes=(5000,), shuffle=True,
                                                         **deflate)),
        "other_types": dict(
            storage=dict(chunksizes=(rows, 33), shuffle=True, endian="big", **deflate),
            types={"refw466": as_double, "solar_zenith": as_packed_int,
                   "height_km": as_metres, "month": as_int64}),
    }
    for name, kw in cases.items():
        write(os.path.join(out, name + ".nc"), dims, variables, **kw)
        print(name)


if __name__ == "__main__":
    main()
