"""The retrieval of an xarray Dataset, lazy when the Dataset is on Dask.

The Dataset it returns is the batch program's NetCDF output: the variables
of the product's output table (``landaod.OUTPUT_VARIABLES``) with their
attributes, the per-band ones as (band, pixel dimensions...), a ``band``
coordinate of the tables' band centres, the scalar ``radiation_wavelength``
coordinate of ``aod553``, latitude and longitude, and the same global
attributes (the data files read with their sizes and SHA-256 digests).
"""

import concurrent.futures
import datetime
import hashlib
import os
import threading

import numpy as np
import xarray as xr

from . import _uncertainty
from . import INPUTS, OUTPUT_VARIABLES, DataSet, _core, _retrieve, _thread_count
from ._cf_inputs import decode, decoding_of

# The coordinate variables the batch program's writer adds, with its
# attributes.
_BAND_ATTRS = dict(long_name="band centre wavelength", standard_name="radiation_wavelength",
                   units="um")
_WAVELENGTH_ATTRS = dict(long_name="wavelength of aod553", standard_name="radiation_wavelength",
                         units="um")
_LATITUDE_ATTRS = dict(long_name="latitude", standard_name="latitude", units="degrees_north")
_LONGITUDE_ATTRS = dict(long_name="longitude", standard_name="longitude", units="degrees_east")
_TITLE = "Aerosol optical depth over land"
# Global attributes of the input that satpy's CF reader uses, passed on.
_SATPY_ATTRIBUTES = ("platform_name", "sensor", "start_time", "end_time")


def _attributes(v):
    """The CF attributes of output variable `v` (a dict of
    OUTPUT_VARIABLES), in the batch program's order."""
    a = dict(long_name=v["long_name"])
    if v["standard_name"]:
        a["standard_name"] = v["standard_name"]
    if v["units"]:
        a["units"] = v["units"]
    for key in ("flag_values", "flag_masks"):
        if key in v:
            a[key] = np.array(v[key], dtype=v["dtype"])
    if "flag_meanings" in v:
        a["flag_meanings"] = " ".join(v["flag_meanings"])
    return a


def _encoding(v):
    """Float results are written with the fill value; codes and masks,
    which have a value for every pixel, without one, so that every reader
    decodes them as integers."""
    coordinates = "latitude longitude" + (" radiation_wavelength" if v["name"] == "aod553" else "")
    fill = np.float32(v["fill"]) if v["fill"] is not None else None
    return dict(dtype=np.dtype(v["dtype"]), _FillValue=fill, coordinates=coordinates)


# SHA-256 digests of data files by (path, size, modification time): a data
# set's files are read once per process, however many Datasets it serves.
_digests = {}
_digests_lock = threading.Lock()


def _digest(path):
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_size, st.st_mtime_ns)
    with _digests_lock:
        if key in _digests:
            return _digests[key]
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
            size += len(chunk)
    with _digests_lock:
        _digests[key] = (size, h.hexdigest())
    return size, h.hexdigest()


def _put_digests(attrs, prefix, paths):
    """PREFIX_count and, per file, PREFIX_N, PREFIX_N_size and
    PREFIX_N_sha256, as the batch program writes its provenance."""
    attrs[f"{prefix}_count"] = np.int32(len(paths))
    for i, path in enumerate(paths, start=1):
        size, sha256 = _digest(path)
        attrs[f"{prefix}_{i}"] = path
        attrs[f"{prefix}_{i}_size"] = np.uint64(size)
        attrs[f"{prefix}_{i}_sha256"] = sha256


def _global_attributes(data, ds):
    attrs = dict(
        Conventions=_core.CONVENTIONS,
        title=_TITLE,
        source=f"landaod {_core.VERSION}",
        history=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        + ": landaod.retrieve_dataset",
        instrument=data.instrument,
    )
    if "source" in ds.encoding:  # the file xarray opened
        attrs["input_file"] = str(ds.encoding["source"])
    _put_digests(attrs, "data_file", data.files)
    # The input granule, as the batch program names it: a file xarray
    # opened, with its size and SHA-256.
    source = str(ds.encoding.get("source", ""))
    _put_digests(attrs, "input_file", [source] if source and os.path.isfile(source) else [])
    for name in _SATPY_ATTRIBUTES:
        if name in ds.attrs:
            attrs[name] = ds.attrs[name]
    return attrs


# Blocks of at least this many values decode their inputs concurrently
# (numpy's array arithmetic runs without the interpreter lock), so that a
# large block in memory does not wait for them one after the other.
_CONCURRENT_DECODING = 1 << 18


def _decode_inputs(arrays, decodings):
    """The core's input values by name, and the missing-pixel masks."""
    work = [(name, a, d) for name, a, d in zip(INPUTS, arrays, decodings) if d is not None]
    if len(work) > 1 and max(np.size(a) for _, a, _ in work) >= _CONCURRENT_DECODING:
        with concurrent.futures.ThreadPoolExecutor(len(work)) as pool:
            decoded = list(pool.map(lambda w: decode(w[2], w[1]), work))
    else:
        decoded = [decode(d, a) for _, a, d in work]
    values = dict(zip(INPUTS, arrays))
    masks = []
    for (name, _, _), (value, mask) in zip(work, decoded):
        values[name] = value
        if mask is not None:
            masks.append(mask)
    return values, masks


# The per-pixel uncertainty inputs a Dataset may hold.
_OWN_UNCERTAINTIES = ("refw466_uncertainty", "refw644_uncertainty", "refw212_uncertainty")


def _retrieve_block(*arrays, data, decodings, threads, uncertainty=None, own=()):
    values, masks = _decode_inputs(arrays[: len(decodings)], decodings)
    asked = None
    if uncertainty is not None:
        given = dict.fromkeys(_OWN_UNCERTAINTIES)
        given.update(zip(own, (np.asarray(a, np.float32) for a in arrays[len(decodings):])))
        asked = dict(relative=uncertainty.get("reflectance_uncertainty"),
                     height=uncertainty.get("height_uncertainty"),
                     surface=uncertainty.get("surface_uncertainty"), own=given)
    r = _retrieve(data, values, masks, threads, asked)
    shape = r["status"].shape
    out = [np.moveaxis(r[v["name"]], 0, -1) if v["per_band"] else r[v["name"]]
           for v in OUTPUT_VARIABLES]
    if uncertainty is not None:
        out += [r[name] for name, _, _, _ in _uncertainty.VARIABLES]
    # The latitudes and longitudes the pixels were retrieved at.
    for name in ("latitude", "longitude"):
        out.append(np.broadcast_to(np.asarray(values[name]).astype(np.float32), shape))
    return tuple(out)


def retrieve_dataset(data, ds, *, names=None, threads=None, uncertainty=None):
    """landaod.retrieve_dataset (see there)."""
    if isinstance(ds, xr.DataArray):
        raise TypeError("retrieve_dataset takes an xarray Dataset of the inputs, not a DataArray; "
                        "give the inputs as variables of one Dataset, or use landaod.retrieve "
                        "for arrays")
    if isinstance(ds, dict):
        raise TypeError("retrieve_dataset takes an xarray Dataset, not a dict; call "
                        "landaod.retrieve(data, **inputs) for a dict of arrays, or "
                        "xarray.Dataset(inputs)")
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"retrieve_dataset takes an xarray Dataset, not {type(ds).__name__}")
    names = dict(names or {})
    unknown = sorted(set(names) - set(INPUTS))
    if unknown:
        raise ValueError(f"names maps unknown inputs {unknown}; the inputs are {list(INPUTS)}")
    inputs = []
    decodings = []
    for name in INPUTS:
        source = names.get(name, name)
        if isinstance(source, str):
            if source not in ds.variables:
                raise KeyError(f"the Dataset has no variable {source!r} for the input {name}")
            da = ds[source]
            inputs.append(da)
            decodings.append(decoding_of(name, source, da))
        else:
            inputs.append(source)
            decodings.append(None)
    for name, value in zip(INPUTS, inputs):
        if "band" in getattr(value, "dims", ()):
            raise ValueError(
                f"the input {name} has a dimension named 'band', which the results use for "
                "their per-band values (0.47, 0.55, 0.65, 2.1 um); rename it first, e.g. "
                "ds.rename({'band': 'channel'})")
    # Wrong arguments fail here rather than at the first chunk computed.
    if not isinstance(data, DataSet):
        raise TypeError("data must be a landaod.DataSet (see landaod.load)")
    _thread_count(threads)

    kwargs = dict(data=data, decodings=decodings, threads=threads)
    extra = []  # the uncertainty's variables, when asked for
    if uncertainty is not None and uncertainty is not False:
        options = {} if uncertainty is True else dict(uncertainty)
        own = tuple(n for n in _OWN_UNCERTAINTIES if n in ds.variables)
        inputs = inputs + [ds[n] for n in own]
        kwargs.update(uncertainty=options, own=own)
        extra = list(_uncertainty.VARIABLES)
    banded = [v["per_band"] for v in OUTPUT_VARIABLES] + [False] * len(extra) + [False, False]
    results = xr.apply_ufunc(
        _retrieve_block,
        *inputs,
        kwargs=kwargs,
        output_core_dims=[["band"] if b else [] for b in banded],
        dask="parallelized",
        output_dtypes=[np.dtype(v["dtype"]) for v in OUTPUT_VARIABLES]
        + [np.float32] * (len(extra) + 2),
        dask_gufunc_kwargs=dict(output_sizes={"band": len(data.band_centres_um)}),
    )
    *variables, latitude, longitude = results
    sigmas = variables[len(OUTPUT_VARIABLES):]
    variables = variables[: len(OUTPUT_VARIABLES)]
    pixel_dims = variables[0].dims

    # The batch program's coordinates first, in its order, then the
    # input's other coordinates on the pixel dimensions.
    centres = np.array(data.band_centres_um, dtype=np.float32)
    coords = dict(
        band=xr.Variable("band", centres, _BAND_ATTRS, dict(_FillValue=None)),
        radiation_wavelength=xr.Variable((), centres[1], _WAVELENGTH_ATTRS,
                                         dict(_FillValue=None)),
    )
    for name, da, attrs in (("latitude", latitude, _LATITUDE_ATTRS),
                            ("longitude", longitude, _LONGITUDE_ATTRS)):
        if name not in pixel_dims:
            coords[name] = xr.Variable(pixel_dims, da.data, attrs, dict(_FillValue=None))
    for name, c in variables[0].coords.items():
        coords.setdefault(name, c.variable)
    out = xr.Dataset(coords=coords)
    for v, da in zip(OUTPUT_VARIABLES, variables):
        if v["per_band"]:
            da = da.transpose("band", *pixel_dims)
        out[v["name"]] = xr.Variable(da.dims, da.data, _attributes(v), _encoding(v))
    for (name, long_name, standard, units), da in zip(extra, sigmas):
        attrs = {k: v for k, v in dict(long_name=long_name, standard_name=standard,
                                      units=units).items() if v}
        attrs["coordinates"] = "latitude longitude"
        out[name] = xr.Variable(da.dims, da.data, attrs, dict(_FillValue=np.float32(-9999.0)))
    out.attrs = _global_attributes(data, ds)
    return out
