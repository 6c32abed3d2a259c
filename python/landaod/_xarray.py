"""The retrieval of an xarray Dataset, lazy when the Dataset is on Dask.

The Dataset it returns is the batch program's NetCDF output: the variables
of the product's output table (``landaod.OUTPUT_VARIABLES``) with their
attributes, the per-band ones as (band, pixel dimensions...), the
coordinates of the product's coordinate table (``_core.COORDINATES``: a
``band`` coordinate of the tables' band centres, the scalar
``radiation_wavelength`` coordinate of ``aod553``, latitude and longitude,
and, where the input has its rows' scan times, ``time``),
and the rows of its global attribute table (``_core.GLOBAL_ATTRIBUTES``:
the data files read with their sizes and SHA-256 digests, ...).
"""

import concurrent.futures
import datetime
import os

import numpy as np
import xarray as xr

from . import _digests, _uncertainty
from . import INPUTS, OUTPUT_VARIABLES, DataSet, _core, _retrieve, _thread_count
from ._cf_inputs import decode, decoding_of


def _attributes(v, uncertainty):
    """The CF attributes of output variable `v` (a dict of
    OUTPUT_VARIABLES), in the batch program's order; `uncertainty`: the
    output carries the uncertainty's variables."""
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
    ancillary = _core.ancillary_variables(v["name"], uncertainty)
    if ancillary:
        a["ancillary_variables"] = ancillary
    return a


def _encoding(v, row_times=False):
    """Float results are written with the fill value; codes and masks,
    which have a value for every pixel, without one, so that every reader
    decodes them as integers.  `row_times`: the output has the rows' times
    (the coordinate table's row coordinates), which the variables name."""
    fill = np.float32(v["fill"]) if v["fill"] is not None else None
    return dict(dtype=np.dtype(v["dtype"]), _FillValue=fill,
                coordinates=_core.coordinates_attribute(v["name"], row_times))


# The dimension of the per-band values, named as its coordinate.
_BAND = next(c["name"] for c in _core.COORDINATES if c["shape"] == "band")


def _coordinates(centres, pixel_dims, pixels):
    """The coordinates of the product's coordinate table
    (``_core.COORDINATES``), in its order: the band centres `centres` (um),
    and the pixels' `pixels` (arrays by value, "latitude" and "longitude")
    on `pixel_dims` unless the input has them as dimensions."""
    centres = np.array(centres, dtype=np.float32)
    coords = {}
    for c in _core.COORDINATES:
        dtype = np.dtype(c["dtype"])
        if c["shape"] == "band":
            dims, values = c["name"], centres.astype(dtype)
        elif c["shape"] == "scalar":
            dims, values = (), centres[c["band"] - 1].astype(dtype)
        elif c["shape"] == "row":
            continue  # the input's own coordinate where it has one (row_coordinates)
        elif c["name"] in pixel_dims:
            continue
        else:
            dims, values = pixel_dims, pixels[c["value"]]
        coords[c["name"]] = xr.Variable(dims, values, dict(c["attrs"]), dict(_FillValue=None))
    return coords


def row_coordinates(pixel_dims, shape, values):
    """The coordinate table's row coordinates (the rows' scan times) of an
    input on `pixel_dims` of `shape` whose rows (of the first dimension)
    have the times `values` (float64, in the table's units; None: no times,
    no coordinates): each pixel its row's time, as the batch program
    writes them."""
    if values is None:
        return {}
    out = {}
    for c in _core.COORDINATES:
        if c["shape"] == "row":
            rows = np.asarray(values, dtype=c["dtype"]).reshape((-1,) + (1,) * (len(shape) - 1))
            out[c["name"]] = xr.Variable(tuple(pixel_dims), np.broadcast_to(rows, shape),
                                         dict(c["attrs"]), dict(_FillValue=None))
    return out


_ROWS = tuple(c["name"] for c in _core.COORDINATES if c["shape"] == "row")


def _digest(path):
    """(size, SHA-256) of a file, once per process while it stays as it was
    (landaod._digests)."""
    return _digests.file_digest(path)


def _put_digests(attrs, prefix, paths):
    """PREFIX_count and, per file, PREFIX_N, PREFIX_N_size and
    PREFIX_N_sha256, as the batch program writes a files row of its
    global attributes."""
    attrs[f"{prefix}_count"] = np.int32(len(paths))
    for i, path in enumerate(paths, start=1):
        size, sha256 = _digest(path)
        attrs[f"{prefix}_{i}"] = path
        attrs[f"{prefix}_{i}_size"] = np.uint64(size)
        attrs[f"{prefix}_{i}_sha256"] = sha256


def _acquisition(data, ds, names=None, input_files=None):
    """What the Dataset's attributes and its reflectances' ``wavelength``
    say of its observation (platform, sensor, time coverage, and satpy's
    names of them), as the output attributes of a run of the data set's
    instrument.  Raises GranuleError when they say another instrument."""
    names = names or {}
    attrs = {k: v for k, v in ds.attrs.items() if isinstance(v, str)}
    centres = []
    for name in ("refw466", "refw644", "refw212"):
        source = names.get(name, name)
        w = ds[source].attrs.get("wavelength") if isinstance(source, str) and source in ds else None
        w = None if w is None else np.atleast_1d(np.asarray(w, dtype=np.float64))
        centres.append(None if w is None or w.size not in (1, 3) else float(w[w.size // 2]))
    shown = (", ".join(input_files) if input_files else str(ds.encoding.get("source", "the Dataset")))
    acquired = _core.acquisition_attributes(attrs, centres, data.instrument, shown)
    acquired.pop("instrument")
    return acquired


def _global_attributes(data, ds, caller="landaod.retrieve_dataset", input_files=None,
                       acquired=None):
    """The rows of the product's global attribute table
    (``_core.GLOBAL_ATTRIBUTES``), in its order, with this run's values: the
    input is the file xarray opened (with its size and SHA-256), unless
    `input_files` names the files the pixels were read from; a Dataset read
    from no file names none.  `acquired` is what the input says of its
    observation (_acquisition)."""
    if input_files is None:
        source = str(ds.encoding.get("source", ""))
        input_file = str(ds.encoding["source"]) if "source" in ds.encoding else None
        input_files = [source] if source and os.path.isfile(source) else []
    else:
        input_file = ", ".join(input_files)
    text = dict(
        source=f"landaod {_core.VERSION}",
        history=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        + ": " + caller,
        instrument=data.instrument,
        input_file=input_file,
    )
    text.update(acquired if acquired is not None else _acquisition(data, ds))
    files = dict(data_file=data.files, input_file=input_files)
    attrs = {}
    for a in _core.GLOBAL_ATTRIBUTES:
        name = a["name"]
        if a["source"] == "constant":
            attrs[name] = a["value"]
        elif a["source"] == "text":
            if text.get(name):
                attrs[name] = text[name]
        else:
            _put_digests(attrs, name, files[name])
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


def _retrieve_block(*arrays, data, decodings, threads, uncertainty=None, own=(), screened=False,
                    every_pixel=0):
    screen = None
    if screened:  # the screening's status codes come last
        *arrays, screen = arrays
    values, masks = _decode_inputs(arrays[: len(decodings)], decodings)
    asked = None
    if uncertainty is not None:
        given = dict.fromkeys(_OWN_UNCERTAINTIES)
        given.update(zip(own, (np.asarray(a, np.float32) for a in arrays[len(decodings):])))
        asked = dict(relative=uncertainty.get("reflectance_uncertainty"),
                     height=uncertainty.get("height_uncertainty"),
                     surface=uncertainty.get("surface_uncertainty"), own=given)
    r = _retrieve(data, values, masks, threads, asked, screen, every_pixel)
    shape = r["status"].shape
    out = [np.moveaxis(r[v["name"]], 0, -1) if v["per_band"] else r[v["name"]]
           for v in OUTPUT_VARIABLES]
    if uncertainty is not None:
        out += [r[v["name"]] for v in _uncertainty.VARIABLES]
    # The latitudes and longitudes the pixels were retrieved at.
    for name in ("latitude", "longitude"):
        out.append(np.broadcast_to(np.asarray(values[name]).astype(np.float32), shape))
    return tuple(out)


def retrieve_dataset(data, ds, *, names=None, threads=None, uncertainty=None,
                     caller="landaod.retrieve_dataset", input_files=None, screen=None,
                     qa_flags_of_every_pixel=0):
    """landaod.retrieve_dataset (see there); `caller` is the history's
    call, `input_files` the files the pixels were read from when the
    Dataset was not read from one (_global_attributes); `screen` (a
    DataArray of status codes, 0: retrieve) and `qa_flags_of_every_pixel`
    are what a sensor's screening gives its pixels (landaod.retrieve_l1b)."""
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
    # A granule of another instrument is refused before any retrieval.
    acquired = _acquisition(data, ds, names, input_files)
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
        if _BAND in getattr(value, "dims", ()):
            raise ValueError(
                f"the input {name} has a dimension named '{_BAND}', which the results use for "
                "their per-band values (0.47, 0.55, 0.65, 2.1 um); rename it first, e.g. "
                f"ds.rename({{'{_BAND}': 'channel'}})")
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
    if screen is not None:
        inputs = inputs + [screen]
        kwargs.update(screened=True)
    kwargs.update(every_pixel=qa_flags_of_every_pixel)
    banded = [v["per_band"] for v in OUTPUT_VARIABLES] + [False] * len(extra) + [False, False]
    results = xr.apply_ufunc(
        _retrieve_block,
        *inputs,
        kwargs=kwargs,
        output_core_dims=[[_BAND] if b else [] for b in banded],
        dask="parallelized",
        output_dtypes=[np.dtype(v["dtype"]) for v in OUTPUT_VARIABLES + tuple(extra)]
        + [np.float32] * 2,
        dask_gufunc_kwargs=dict(output_sizes={_BAND: len(data.band_centres_um)}),
    )
    *variables, latitude, longitude = results
    sigmas = variables[len(OUTPUT_VARIABLES):]
    variables = variables[: len(OUTPUT_VARIABLES)]
    pixel_dims = variables[0].dims

    # The batch program's coordinates first, in its order, then the
    # input's other coordinates on the pixel dimensions.
    coords = _coordinates(data.band_centres_um, pixel_dims,
                          dict(latitude=latitude.data, longitude=longitude.data))
    for name, c in variables[0].coords.items():
        coords.setdefault(name, c.variable)
    # The rows' times, where the input has them on its first pixel dimension.
    row_times = bool(pixel_dims) and all(
        n in coords and coords[n].dims == tuple(pixel_dims) for n in _ROWS)
    if row_times:
        # With the table's attributes, which the retrieval's arrays do not
        # carry through.
        for c in _core.COORDINATES:
            if c["shape"] == "row":
                coords[c["name"]] = xr.Variable(coords[c["name"]].dims, coords[c["name"]].data,
                                                dict(c["attrs"]), dict(_FillValue=None))
    out = xr.Dataset(coords=coords)
    for v, da in zip(OUTPUT_VARIABLES, variables):
        if v["per_band"]:
            da = da.transpose(_BAND, *pixel_dims)
        out[v["name"]] = xr.Variable(da.dims, da.data, _attributes(v, bool(extra)),
                                     _encoding(v, row_times))
    for v, da in zip(extra, sigmas):
        out[v["name"]] = xr.Variable(da.dims, da.data, _attributes(v, True),
                                     _encoding(v, row_times))
    out.attrs = _global_attributes(data, ds, caller, input_files, acquired)
    return out
