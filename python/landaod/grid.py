"""A gridded map (level 3) of many granules' retrievals, and composites of
such maps over days.

    landaod-grid --resolution 0.5 [--date 2026-09-15] -o GRID.nc RESULT.nc...
    landaod-grid --composite -o MONTH.nc GRID.nc...
    (either with [--quicklook GRID.png] [--geotiff GRID.tif [--variable NAME]])

or ``landaod.grid(outputs, resolution_deg=0.5)``, ``landaod.grid.composite``
and ``landaod.grid.to_geotiff`` from Python.

The daily grid
--------------
The pixels of the outputs that pass the quality screen are dropped into the
cells of a regular latitude-longitude grid (WGS 84), on Dask arrays.  The
screen keeps a pixel whose status is ``ok``, whose optical depth, latitude
and longitude are numbers, and which has none of the quality flags
``DEFAULT_EXCLUDED_QA_FLAGS`` (a negative or extrapolated optical depth, a
large fitting error), and whose ``aod553_quality`` is at least
``min_quality`` (``--min-quality``, 2 by default: medium); ``exclude_qa_flags``
(``--exclude-qa``) names other flags, ``()`` with ``min_quality=0``
(``--no-quality-screen``) keeps every ``ok`` pixel.  The screen is written
into the ``quality_screen`` and ``min_quality`` attributes.  Each cell gets

``aod553_count``  how many pixels passed the screen
``aod553_mean``   their mean optical depth at 0.55 um
``aod553_std``    their sample standard deviation (divided by count - 1):
                  none for a cell of one pixel
``aod553_sem``    the standard error of the mean, std / sqrt(count)
``eta_count``     how many of them have a fine-mode weight (procedure 1)
``eta_mean``      the mean fine-mode weight of those

The statistics are the fill value (NaN once decoded) in a cell with fewer
than ``min_count`` pixels (``--min-count``, 1 by default); the counts stay.
A pixel on a cell edge belongs to the cell east of it (longitude) and south
of it (latitude); a pixel on the grid's south or east edge (latitude -90,
longitude +180 on the globe) belongs to the last row or column.  Rows run
from north to south.

The grid covers its extent (the globe by default) whatever the pixels
cover, so that the grids of every day have the same cells; a grid of more
cells than ``MAX_GRID_BYTES`` holds is refused.  An output given twice (by
any name: the file's device and inode tell), and outputs of several
instruments (their ``instrument`` attributes), are refused;
``allow_mixed_instruments`` (``--allow-mixed-instruments``) grids the
latter together and lists them in the grid's ``instrument``.  The command
refuses an output file that is one of its inputs.

The variables have dimensions (time, lat, lon): ``time`` is one step, the
middle of the day, with ``time_bnds`` the day's start and end (UTC).  The
day is the UTC date of the outputs' ``time_coverage_start``, or ``date``
(``--date``) for outputs that carry no time.  ``crs`` is the CF grid mapping
(``latitude_longitude``, WGS 84, with its WKT), which GDAL and rasterio
read as EPSG:4326; ``radiation_wavelength`` is the outputs' wavelength of
``aod553``.

Composites
----------
``composite`` pools daily grids (or composites) of one grid into one of any
span, a month for example: the counts add, the means are count-weighted and
the standard deviation is that of all the pooled pixels (from each grid's
count, mean and sample std).  Its time bounds are the span's.  A cell of a
grid whose statistics are fill (below that grid's ``min_count``) adds
nothing.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import types
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _core
from ._commands import command_name, escape_name

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

__all__ = ["grid", "composite", "quicklook", "to_geotiff", "write",
           "DEFAULT_EXCLUDED_QA_FLAGS", "MAX_GRID_BYTES"]

# The variables read from a retrieval output, by the names used here; a file
# may spell them in other case (AOD553, ETA).
_NAMES = ("status", "aod553", "eta", "qa_flags", "latitude", "longitude")
FILL = np.float32(-9999.0)
# The quality a pixel needs to be gridded by default (medium: fit for
# statistics; schema/quality.h).
DEFAULT_MIN_QUALITY = 2
_QUALITY = "aod553_quality"
_AOD_STANDARD_NAME = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"

#: The quality flags whose pixels the daily grid leaves out by default: an
#: optical depth below 0 or beyond the tables, or a fit that does not
#: reproduce the measured reflectances.
DEFAULT_EXCLUDED_QA_FLAGS = ("aod553_negative", "aod553_extrapolated", "fit_err_large")

# The time coordinate's encoding: days, so that a day's middle is exact.
_TIME_UNITS = "days since 1970-01-01 00:00:00"
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

# WGS 84 (EPSG:4326) as CF names its ellipsoid.
_WGS84_SEMI_MAJOR_AXIS_M = 6378137.0
_WGS84_INVERSE_FLATTENING = 298.257223563

_STATISTICS = ("aod553_mean", "aod553_std", "aod553_sem", "eta_mean")
_COUNTS = ("aod553_count", "eta_count")

#: The most memory a grid may take, in bytes: a grid of more cells is
#: refused before anything is read.  Each cell holds its four statistics
#: (float32) and two counts (int32), and the file's writer copies them as
#: it encodes them: about 48 bytes a cell (a global grid of 0.05 degrees
#: takes 1.4 GB, measured).  The pixels are binned over the block of cells
#: they fall in only, so that the input's size does not add to it.
MAX_GRID_BYTES = 2 * 1024**3
_BYTES_PER_CELL = 48


def _check_grid_size(nx, ny, what):
    """Refuses a grid of nx by ny cells that would take more than
    MAX_GRID_BYTES."""
    need = nx * ny * _BYTES_PER_CELL
    if need > MAX_GRID_BYTES:
        raise ValueError(f"{what} has {nx} x {ny} cells, which take about {need / 1024**3:.3g} "
                         f"GiB, more than the {MAX_GRID_BYTES / 1024**3:g} GiB a grid may take: "
                         "choose a coarser resolution or a smaller extent")


def _file_identity(path):
    """(device, inode) of the file `path` names, links followed; None when
    there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _refuse_repeated(paths, what):
    """Refuses a file given twice among `paths` (by its device and inode, so
    through any name or link): its pixels would count twice."""
    seen = {}
    for p in paths:
        key = _file_identity(p)
        if key is None:
            continue
        if key in seen:
            raise ValueError(f"{p} is the same file as {seen[key]}: each {what} is read once, "
                             "or its pixels would count twice")
        seen[key] = p


def _refuse_output_among_inputs(outputs, inputs):
    """Refuses an output (None: not asked for) that is the same file as one
    of `inputs` (by device and inode): it would be overwritten."""
    inputs = {_file_identity(p): p for p in inputs}
    for output in outputs:
        key = None if output is None else _file_identity(output)
        if key is not None and key in inputs:
            raise ValueError(f"the output {output} is the input {inputs[key]}: refusing to "
                             "write over it (choose another output name)")


def _opened(path, open_):
    """`open_(path)`, with an error that names the file it cannot read."""
    try:
        return open_(path)
    except FileNotFoundError:
        raise ValueError(f"{path}: no such file") from None
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from None
    except ValueError as e:
        if str(e).startswith(str(path)):
            raise
        raise ValueError(f"{path}: not a NetCDF file (xarray cannot open it)") from None


def _instruments(datasets, allow_mixed, what):
    """The instruments the inputs say (their ``instrument`` attribute):
    several are refused unless `allow_mixed`, since their optical depths
    are not of one calibration and one set of tables."""
    named = {}
    for path, ds in datasets:
        for one in str(ds.attrs.get("instrument", "")).split(","):
            if one.strip():
                named.setdefault(one.strip(), path)
    if len(named) > 1 and not allow_mixed:
        listed = ", ".join(f"{i} ({p})" for i, p in sorted(named.items()))
        raise ValueError(f"the {what} are of more than one instrument: {listed}; grid each "
                         "alone, or allow it (allow_mixed_instruments=True, "
                         "--allow-mixed-instruments)")
    return sorted(named)


def _variables(path, chunks, quality):
    import xarray as xr

    ds = _opened(path, lambda p: xr.open_dataset(p, chunks=chunks, mask_and_scale=True))
    present = {str(name).lower(): name for name in list(ds.data_vars) + list(ds.coords)}
    missing = [n for n in _NAMES if n not in present]
    if missing:
        raise ValueError(f"{path}: not a retrieval output: no {', '.join(missing)}")
    names = _NAMES
    if quality:
        if _QUALITY not in present:
            raise ValueError(f"{path}: no {_QUALITY} to screen on (an older output); grid it "
                             "with min_quality=0 (--min-quality 0)")
        names = names + (_QUALITY,)
    return ds, {n: ds[present[n]].data.ravel() for n in names}


def _flag_bits():
    # A flag's bit is the core's, never its place in the table of names.
    return dict(zip(_core.QA_FLAG_CODES, _core.QA_FLAG_BITS))


def _flag_names(mask):
    return [name for name, bit in _flag_bits().items() if mask & bit]


def _qa_mask(exclude_qa_flags):
    bits = _flag_bits()
    mask = 0
    for f in exclude_qa_flags:
        if isinstance(f, str):
            if f not in bits:
                raise ValueError(f"unknown quality flag {f!r} (known: {', '.join(bits)})")
            mask |= bits[f]
        else:
            mask |= int(f)
    return mask


def _screen(v, excluded, min_quality):
    """The quality screen of the daily grid: which pixels of the flat
    variables `v` enter the cells' statistics, and the screen in words (the
    ``quality_screen`` attribute).  `excluded` is a mask of quality flags,
    `min_quality` the lowest aod553_quality kept (0: any)."""
    import dask.array as da

    kept = (v["status"] == 0) & da.isfinite(v["aod553"]) \
        & da.isfinite(v["latitude"]) & da.isfinite(v["longitude"])
    words = "status ok"
    if excluded:
        kept = kept & ((v["qa_flags"].astype(np.int64) & excluded) == 0)
        words += "; none of the quality flags " + " ".join(_flag_names(excluded))
    if min_quality > 0:
        kept = kept & (v[_QUALITY] >= min_quality)
        words += f"; {_QUALITY} {min_quality} or more"
    return kept, words


def _day_of(opened, date):
    """The UTC day of the grid: `date` (a date or 'YYYY-MM-DD') or the day
    of the outputs' time_coverage_start, which must be one."""
    if date is not None:
        if isinstance(date, str):
            try:
                date = datetime.date.fromisoformat(date)
            except ValueError:
                raise ValueError(f"the date must be YYYY-MM-DD, not {date!r}") from None
        return datetime.date(date.year, date.month, date.day)
    days = {}
    for path, ds in opened:
        start = ds.attrs.get("time_coverage_start")
        if start is None:
            raise ValueError(f"{path}: no time_coverage_start: give the day (--date)")
        try:
            t = datetime.datetime.fromisoformat(str(start).replace("Z", "+00:00"))
        except ValueError:
            raise ValueError(f"{path}: time_coverage_start {start!r} is not ISO 8601") from None
        if t.tzinfo is not None:
            t = t.astimezone(datetime.timezone.utc)
        days.setdefault(t.date(), path)
    if len(days) > 1:
        listed = ", ".join(f"{d} ({p})" for d, p in sorted(days.items()))
        raise ValueError(f"the outputs are of more than one day: {listed}; grid each day "
                         "and combine the days with a composite")
    return days.popitem()[0]


def _days_since_epoch(day):
    return (datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc)
            - _EPOCH).days


def _iso(days):
    t = _EPOCH + datetime.timedelta(days=float(days))
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _wavelength(opened):
    values = set()
    for path, ds in opened:
        if "radiation_wavelength" not in ds.variables:
            raise ValueError(f"{path}: not a retrieval output: no radiation_wavelength")
        values.add(float(ds["radiation_wavelength"].values))
    if len(values) > 1:
        raise ValueError("the outputs have different wavelengths of aod553 "
                         f"({', '.join(map(str, sorted(values)))} um): not one instrument")
    return values.pop()


def _cells(lat, lon, west, north, res, nx, ny):
    """The row (from the north) and column of each pixel's cell, and whether
    it lies inside the grid."""
    import dask.array as da

    col = da.floor((lon - west) / res)
    row = da.floor((north - lat) / res)
    # The grid's east and south edges belong to the last column and row.
    col = da.where((col == nx) & (lon == west + nx * res), nx - 1, col)
    row = da.where((row == ny) & (lat == north - ny * res), ny - 1, row)
    inside = (col >= 0) & (col < nx) & (row >= 0) & (row < ny)
    return da.where(inside, row, 0).astype(np.int64), da.where(inside, col, 0).astype(np.int64), \
        inside


def _crs_variable():
    from pyproj import CRS

    crs = CRS.from_epsg(4326)
    return ((), np.int32(0), {
        "grid_mapping_name": "latitude_longitude",
        "semi_major_axis": _WGS84_SEMI_MAJOR_AXIS_M,
        "inverse_flattening": _WGS84_INVERSE_FLATTENING,
        "longitude_of_prime_meridian": 0.0,
        "crs_wkt": crs.to_wkt(),
        # GDAL's name of the same WKT.
        "spatial_ref": crs.to_wkt("WKT1_GDAL"),
        "epsg_code": "EPSG:4326"})


def _fields(counts, mean, std, eta_mean, min_count):
    """The grid's variables as they are stored (float32 statistics, int32
    counts), from the per-cell counts (aod553, eta), the means and the
    sample std (2-D float64, NaN where none)."""
    count, eta_count = counts
    enough = count >= min_count
    mean = np.where(enough, mean, np.nan)
    std = np.where(enough & (count > 1), std, np.nan)
    eta_mean = np.where(enough, eta_mean, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        sem = std / np.sqrt(count)
    return {"aod553_mean": mean.astype(np.float32), "aod553_std": std.astype(np.float32),
            "aod553_sem": sem.astype(np.float32), "aod553_count": count.astype(np.int32),
            "eta_mean": eta_mean.astype(np.float32), "eta_count": eta_count.astype(np.int32)}


def _placed(block, shape, row, col):
    """The variables `block` of a block of cells whose first is (row, col),
    within a grid of `shape`: the cells outside it hold no pixel."""
    out = {}
    for name, values in block.items():
        full = np.zeros(shape, np.int32) if name in _COUNTS else np.full(shape, np.nan, np.float32)
        full[row:row + values.shape[0], col:col + values.shape[1]] = values
        out[name] = full
    return out


def _dataset(fields, *, lat_edges, lon_edges, time_bounds, wavelength, min_count, attrs):
    """The grid as an xarray Dataset from its variables `fields` (_fields)."""
    import xarray as xr

    start, end = time_bounds
    three = ("time", "lat", "lon")
    on_land = "area: mean where land"

    def field(name, dtype):
        return fields[name][np.newaxis].astype(dtype, copy=False)

    common = {"grid_mapping": "crs"}
    ds = xr.Dataset(
        {
            "aod553_mean": (three, field("aod553_mean", np.float32), {
                "standard_name": _AOD_STANDARD_NAME,
                "long_name": "mean aerosol optical depth at 0.55 um of the screened pixels",
                "units": "1", "cell_methods": "time: mean " + on_land,
                "ancillary_variables": "aod553_std aod553_sem aod553_count", **common}),
            "aod553_std": (three, field("aod553_std", np.float32), {
                "long_name": "sample standard deviation of the aerosol optical depth at 0.55 um "
                             "of the screened pixels (divided by count - 1)",
                "units": "1", "cell_methods": "time: area: standard_deviation where land",
                **common}),
            "aod553_sem": (three, field("aod553_sem", np.float32), {
                "standard_name": _AOD_STANDARD_NAME + " standard_error",
                "long_name": "standard error of the mean aerosol optical depth at 0.55 um "
                             "(aod553_std / sqrt(aod553_count))",
                "units": "1", "cell_methods": "time: mean " + on_land, **common}),
            "aod553_count": (three, field("aod553_count", np.int32), {
                "standard_name": "number_of_observations",
                "long_name": "number of screened pixels in the cell",
                "units": "1", "cell_methods": "time: sum area: sum where land", **common}),
            "eta_mean": (three, field("eta_mean", np.float32), {
                "long_name": "mean fine-mode weight of the optical depth at 0.55 um of the "
                             "screened pixels that have one (procedure 1)",
                "units": "1", "cell_methods": "time: mean " + on_land,
                "ancillary_variables": "eta_count", **common}),
            "eta_count": (three, field("eta_count", np.int32), {
                "standard_name": "number_of_observations",
                "long_name": "number of screened pixels in the cell with a fine-mode weight",
                "units": "1", "cell_methods": "time: sum area: sum where land", **common}),
            "time_bnds": (("time", "nv"), np.array([[start, end]], dtype=np.float64)),
            "lat_bnds": (("lat", "nv"), np.stack([lat_edges[:-1], lat_edges[1:]], axis=1)),
            "lon_bnds": (("lon", "nv"), np.stack([lon_edges[:-1], lon_edges[1:]], axis=1)),
            "crs": _crs_variable(),
        },
        coords={
            "time": ("time", np.array([0.5 * (start + end)]), {
                "standard_name": "time", "long_name": "middle of the time span of the cells",
                "units": _TIME_UNITS, "calendar": "standard", "axis": "T",
                "bounds": "time_bnds"}),
            "lat": ("lat", 0.5 * (lat_edges[:-1] + lat_edges[1:]), {
                "standard_name": "latitude", "long_name": "latitude of the cell centre",
                "units": "degrees_north", "axis": "Y", "bounds": "lat_bnds"}),
            "lon": ("lon", 0.5 * (lon_edges[:-1] + lon_edges[1:]), {
                "standard_name": "longitude", "long_name": "longitude of the cell centre",
                "units": "degrees_east", "axis": "X", "bounds": "lon_bnds"}),
            "radiation_wavelength": ((), np.float32(wavelength), {
                "long_name": "wavelength of aod553", "standard_name": "radiation_wavelength",
                "units": "um"}),
        },
        attrs={
            "Conventions": _core.CONVENTIONS,
            "cdm_data_type": "Grid",
            "processing_level": "L3",
            **attrs,
            "min_count": np.int32(min_count),
            "time_coverage_start": _iso(start),
            "time_coverage_end": _iso(end),
            "geospatial_lat_min": float(lat_edges.min()),
            "geospatial_lat_max": float(lat_edges.max()),
            "geospatial_lon_min": float(lon_edges.min()),
            "geospatial_lon_max": float(lon_edges.max()),
        },
    )
    return ds


def grid(outputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
         resolution_deg: float = 1.0, *,
         extent: tuple[float, float, float, float] = (-180.0, -90.0, 180.0, 90.0),
         exclude_qa_flags: Iterable[str | int] | None = None, min_count: int = 1,
         date: str | datetime.date | None = None, chunks: Any = None,
         min_quality: int = DEFAULT_MIN_QUALITY,
         allow_mixed_instruments: bool = False) -> xarray.Dataset:
    """Grids the screened pixels of the retrieval outputs `outputs` (NetCDF
    files of ``retrieve_land_aod_batch`` or ``landaod.process``) of one day.

    ``resolution_deg``    cell size in degrees of latitude and longitude; it
                          must divide the extent
    ``extent``            (west, south, east, north) in degrees
    ``exclude_qa_flags``  quality flags (names of ``landaod.QA_FLAG_NAMES``
                          or bit masks) whose pixels are left out; None:
                          ``DEFAULT_EXCLUDED_QA_FLAGS``; (): none
    ``min_quality``       the lowest ``aod553_quality`` gridded, 0 to 3
                          (default 2, medium; 0 grids every pixel the flags
                          let through and does not need the variable)
    ``min_count``         the fewest pixels of a cell with statistics
    ``date``              the UTC day (``YYYY-MM-DD`` or a date); None:
                          that of the outputs' ``time_coverage_start``
    ``chunks``            Dask chunks of the pixels read (default: a file
                          per chunk)
    ``allow_mixed_instruments``  grid the outputs of several instruments
                          together (their ``instrument`` attributes differ),
                          which are refused otherwise; the grid's
                          ``instrument`` then lists them

    The pixels are read and binned as Dask arrays, chunk by chunk, under
    the active Dask scheduler; returns the grid, an xarray Dataset of numpy
    arrays with dimensions ``time`` (one step), ``lat`` and ``lon``.  Raises
    ValueError for a bad resolution, extent, count or date, an unknown flag,
    outputs of several days, wavelengths or (unless allowed) instruments, a
    file given twice, a file that is not a retrieval output, or a grid of
    more cells than ``MAX_GRID_BYTES`` holds.  The grid covers ``extent``
    whatever the pixels cover; they are binned over the cells they fall in.
    """
    import dask
    import dask.array as da

    if isinstance(outputs, (str, os.PathLike)):
        outputs = [outputs]
    outputs = [os.fspath(p) for p in outputs]
    if not outputs:
        raise ValueError("no outputs to grid")
    west, south, east, north = (float(v) for v in extent)
    res = float(resolution_deg)
    if not (res > 0.0 and np.isfinite(res)):
        raise ValueError(f"resolution must be a positive number of degrees, not {resolution_deg!r}")
    if not (-180.0 <= west < east <= 360.0 and -90.0 <= south < north <= 90.0):
        raise ValueError(f"extent must be west < east and south < north in degrees, not {extent}")
    nx = round((east - west) / res)
    ny = round((north - south) / res)
    if abs(nx * res - (east - west)) > 1e-9 * res or abs(ny * res - (north - south)) > 1e-9 * res:
        raise ValueError(f"resolution {res} does not divide the extent {extent}")
    _check_grid_size(nx, ny, f"a grid of {res:g} degrees over {tuple(extent)}")
    _refuse_repeated(outputs, "output")
    min_count = _min_count(min_count)
    excluded = _qa_mask(DEFAULT_EXCLUDED_QA_FLAGS if exclude_qa_flags is None
                        else exclude_qa_flags)
    if isinstance(min_quality, bool) or min_quality not in (0, 1, 2, 3):
        raise ValueError(f"min_quality must be 0, 1, 2 or 3, not {min_quality!r}")
    min_quality = int(min_quality)

    opened = [_variables(p, chunks if chunks is not None else {}, min_quality > 0)
              for p in outputs]
    with_paths = [(p, o[0]) for p, o in zip(outputs, opened)]
    day = _day_of(with_paths, date)
    wavelength = _wavelength(with_paths)
    instruments = _instruments(with_paths, allow_mixed_instruments, "outputs")
    v = {n: da.concatenate([da.asarray(o[1][n]) for o in opened]) for n in opened[0][1]}
    for n in ("aod553", "eta", "latitude", "longitude"):
        v[n] = v[n].astype(np.float64)
    if east > 180.0:  # a grid across the antimeridian: longitudes up to 360
        v["longitude"] = da.where(v["longitude"] < west, v["longitude"] + 360.0, v["longitude"])
    ok, screen = _screen(v, excluded, min_quality)
    aod, eta = v["aod553"], v["eta"]
    row, col, inside = _cells(v["latitude"], v["longitude"], west, north, res, nx, ny)
    ok = ok & inside
    # The block of cells the screened pixels fall in: only its cells are
    # binned, so that a fine grid over one granule costs that granule's
    # cells, not the globe's.
    r0, r1, c0, c1 = (int(x) for x in dask.compute(
        da.where(ok, row, ny).min(), da.where(ok, row, -1).max(),
        da.where(ok, col, nx).min(), da.where(ok, col, -1).max()))
    bny, bnx = max(r1 - r0 + 1, 0), max(c1 - c0 + 1, 0)
    has_eta = ok & da.isfinite(eta)
    cells = bnx * bny
    idx = da.where(ok, (row - r0) * bnx + (col - c0), cells)

    def total(weights):
        return da.bincount(idx, weights=weights, minlength=cells + 1)[:cells]

    count, aod_total, eta_count, eta_total = dask.compute(
        total(ok.astype(np.float64)), total(da.where(ok, aod, 0.0)),
        total(has_eta.astype(np.float64)), total(da.where(has_eta, eta, 0.0)))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, aod_total / count, np.nan)
        eta_mean = np.where(eta_count > 0, eta_total / eta_count, np.nan)
    # The deviations from the cell's mean: a second pass, not the sum of
    # squares, which would cancel digits for narrow distributions.
    cell_mean = da.from_array(np.append(np.nan_to_num(mean), 0.0))[idx]
    squares = total(da.where(ok, (aod - cell_mean) ** 2, 0.0)).compute()
    with np.errstate(invalid="ignore", divide="ignore"):
        std = np.where(count > 1, np.sqrt(squares / (count - 1)), np.nan)
    block = (bny, bnx)
    fields = _placed(_fields((count.reshape(block), eta_count.reshape(block)), mean.reshape(block),
                             std.reshape(block), eta_mean.reshape(block), min_count),
                     (ny, nx), max(r0, 0), max(c0, 0))

    start = float(_days_since_epoch(day))
    attrs = {
        "title": "Aerosol optical depth over land, daily grid",
        "source": "landaod.grid " + _core.VERSION,
        "resolution_deg": res,
        "quality_screen": screen,
        "excluded_qa_flags": " ".join(_flag_names(excluded)),
        "min_quality": np.int8(min_quality),
    }
    attrs.update(_common_attributes([o[0] for o in opened]))
    if len(instruments) > 1:
        attrs["instrument"] = ", ".join(instruments)
    attrs["input_file_count"] = np.int32(len(outputs))
    attrs.update({f"input_file_{i + 1}": p for i, p in enumerate(outputs)})
    return _dataset(fields,
                    lat_edges=north - res * np.arange(ny + 1, dtype=np.float64),
                    lon_edges=west + res * np.arange(nx + 1, dtype=np.float64),
                    time_bounds=(start, start + 1.0), wavelength=wavelength,
                    min_count=min_count, attrs=attrs)


def _min_count(min_count):
    if isinstance(min_count, bool) or int(min_count) != min_count or min_count < 1:
        raise ValueError(f"the minimum pixel count must be a whole number of at least 1, "
                         f"not {min_count!r}")
    return int(min_count)


# What observed the pixels, as the inputs say it: kept where every input
# says the same.
_OBSERVER_ATTRIBUTES = ("instrument", "sensor", "platform", "platform_name")


def _common_attributes(datasets):
    common = {}
    for name in _OBSERVER_ATTRIBUTES:
        values = {ds.attrs.get(name) for ds in datasets}
        if len(values) == 1 and None not in values:
            common[name] = values.pop()
    return common


def _open_grid(source):
    """A grid (Dataset or file) with its times as numbers of days."""
    import xarray as xr

    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        ds = _opened(path, lambda p: xr.open_dataset(p, decode_times=False))
    else:
        path = "a grid"
        ds = source
    missing = [n for n in _STATISTICS + _COUNTS + ("time_bnds", "lat_bnds", "lon_bnds")
               if n not in ds.variables]
    if missing:
        raise ValueError(f"{path}: not a grid of landaod.grid: no {', '.join(missing)}")
    bounds = ds["time_bnds"].values
    if np.issubdtype(bounds.dtype, np.datetime64):
        bounds = (bounds - np.datetime64("1970-01-01T00:00:00")) / np.timedelta64(1, "D")
    return path, ds, np.asarray(bounds, dtype=np.float64)


def composite(grids: Iterable[str | os.PathLike[str] | xarray.Dataset], *,
              span: tuple[str | datetime.date, str | datetime.date] | None = None,
              min_count: int = 1, allow_mixed_instruments: bool = False) -> xarray.Dataset:
    """Pools the daily grids (or composites) `grids`, files or Datasets of
    one grid, into one composite: the counts add, the means are weighted by
    the counts, and ``aod553_std`` is the sample standard deviation of all
    the pooled pixels, from each grid's count, mean and std.

    ``span``       (first day, last day) of the composite, both included, a
                   month for example; None: from the grids' time bounds
    ``min_count``  the fewest pooled pixels of a cell with statistics
    ``allow_mixed_instruments``  pool the grids of several instruments, as
                   ``grid`` does

    Returns a Dataset like a daily grid's whose one time step has the
    span's bounds.  Raises ValueError for grids of other cells, quality
    screens or wavelengths, grids whose times overlap or lie outside
    `span`, or no grids.
    """
    grids = list(grids)
    _refuse_repeated([os.fspath(g) for g in grids if isinstance(g, (str, os.PathLike))], "grid")
    opened = [_open_grid(g) for g in grids]
    if not opened:
        raise ValueError("no grids to combine")
    instruments = _instruments([(p, ds) for p, ds, _ in opened], allow_mixed_instruments, "grids")
    min_count = _min_count(min_count)
    first_path, first, _ = opened[0]
    for path, ds, _ in opened[1:]:
        for name in ("lat_bnds", "lon_bnds"):
            a, b = first[name].values, ds[name].values
            if a.shape != b.shape or not np.array_equal(a, b):
                raise ValueError(f"{path}: its cells are not those of {first_path}")
        for name in ("quality_screen",):
            if ds.attrs.get(name) != first.attrs.get(name):
                raise ValueError(f"{path}: its {name} ({ds.attrs.get(name)!r}) is not that of "
                                 f"{first_path} ({first.attrs.get(name)!r})")
    wavelengths = {float(ds["radiation_wavelength"].values) for _, ds, _ in opened}
    if len(wavelengths) > 1:
        raise ValueError("the grids have different wavelengths of aod553: not one instrument")

    steps = sorted((tuple(b[i]), path) for path, _, b in opened for i in range(b.shape[0]))
    for (a, pa), (b, pb) in zip(steps, steps[1:]):
        if b[0] < a[1]:
            raise ValueError(f"{pb}: its time {_iso(b[0])} to {_iso(b[1])} overlaps that of "
                             f"{pa}: a pixel would count twice")
    start, end = steps[0][0][0], max(s[0][1] for s in steps)
    if span is not None:
        first_day, last_day = (datetime.date.fromisoformat(d) if isinstance(d, str) else d
                               for d in span)
        start, end = float(_days_since_epoch(first_day)), float(_days_since_epoch(last_day) + 1)
        if end <= start:
            raise ValueError(f"the span {first_day} to {last_day} is empty")
        for (a, b), path in steps:
            if a < start or b > end:
                raise ValueError(f"{path}: its time {_iso(a)} to {_iso(b)} is outside the span "
                                 f"{first_day} to {last_day}")

    def field(ds, name):
        return np.asarray(ds[name].values, dtype=np.float64)

    # Each grid's cells with statistics, all its time steps.
    n_aod, sum_aod, n_eta, sum_eta = 0.0, 0.0, 0.0, 0.0
    for _, ds, _ in opened:
        n = np.where(np.isfinite(field(ds, "aod553_mean")), field(ds, "aod553_count"), 0.0)
        m = np.nan_to_num(field(ds, "aod553_mean"))
        ne = np.where(np.isfinite(field(ds, "eta_mean")), field(ds, "eta_count"), 0.0)
        n_aod = n_aod + n.sum(axis=0)
        sum_aod = sum_aod + (n * m).sum(axis=0)
        n_eta = n_eta + ne.sum(axis=0)
        sum_eta = sum_eta + (ne * np.nan_to_num(field(ds, "eta_mean"))).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(n_aod > 0, sum_aod / n_aod, np.nan)
        eta_mean = np.where(n_eta > 0, sum_eta / n_eta, np.nan)
    # The pooled sum of squared deviations: each grid's within its cells
    # ((count - 1) std^2) and that of its means from the pooled mean.
    squares = 0.0
    for _, ds, _ in opened:
        n = np.where(np.isfinite(field(ds, "aod553_mean")), field(ds, "aod553_count"), 0.0)
        within = np.where(n > 1, (n - 1) * np.nan_to_num(field(ds, "aod553_std")) ** 2, 0.0)
        between = n * (np.nan_to_num(field(ds, "aod553_mean")) - np.nan_to_num(mean)) ** 2
        squares = squares + (within + between).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        std = np.where(n_aod > 1, np.sqrt(squares / (n_aod - 1)), np.nan)

    datasets = [ds for _, ds, _ in opened]
    attrs = {
        "title": "Aerosol optical depth over land, composite of daily grids",
        "source": "landaod.grid.composite " + _core.VERSION,
        "resolution_deg": first.attrs.get("resolution_deg"),
        "quality_screen": first.attrs.get("quality_screen"),
        "min_quality": first.attrs.get("min_quality"),
        "excluded_qa_flags": first.attrs.get("excluded_qa_flags"),
    }
    attrs.update(_common_attributes(datasets))
    if len(instruments) > 1:
        attrs["instrument"] = ", ".join(instruments)
    attrs["grid_count"] = np.int32(len(opened))
    attrs.update({f"grid_{i + 1}": p for i, (p, _, _) in enumerate(opened)})
    return _dataset(_fields((n_aod.astype(np.int64), n_eta.astype(np.int64)), mean, std,
                            eta_mean, min_count),
                    lat_edges=np.append(first["lat_bnds"].values[:, 0],
                                        first["lat_bnds"].values[-1, 1]),
                    lon_edges=np.append(first["lon_bnds"].values[:, 0],
                                        first["lon_bnds"].values[-1, 1]),
                    time_bounds=(start, end), wavelength=wavelengths.pop(),
                    min_count=min_count, attrs=attrs)


def _write_whole(path, write_to):
    """Has `write_to(temp)` write a file beside `path` and puts it in place
    when complete, so that `path` never holds a part.  Raises
    ``landaod.OutputError`` (an OSError) naming `path`, never the temporary
    file, when it cannot be written."""
    directory, name = os.path.split(os.path.abspath(path))
    if not os.path.isdir(directory):
        # The file libraries would say "Permission denied".
        raise _core.OutputError(f"{path}: cannot be written: no directory {directory}")
    temp = os.path.join(directory, f".{name}.tmp-{os.getpid()}")
    try:
        write_to(temp)
        os.replace(temp, path)
    except BaseException as e:
        if os.path.exists(temp):
            os.unlink(temp)
        if isinstance(e, OSError):
            raise _core.OutputError(f"{path}: cannot be written: {e.strerror or e}") from e
        raise


def write(ds: xarray.Dataset, path: str | os.PathLike[str]) -> None:
    """Writes the grid `ds` to the NetCDF-4 file `path`, which appears only
    when complete.  Raises ``landaod.OutputError`` (an OSError) naming
    `path` when it cannot be written, and ValueError when `path` is one of
    the files the grid was made from."""
    path = os.fspath(path)
    # Not over a file it was made from (as the attributes name them).
    made_from = [str(v) for k, v in ds.attrs.items()
                 if k.startswith(("input_file_", "grid_")) and k not in ("input_file_count",
                                                                          "grid_count")]
    _refuse_output_among_inputs([path], made_from)
    encoding = {n: {"zlib": True, "complevel": 4, "_FillValue": FILL} for n in _STATISTICS}
    for n in _COUNTS:
        encoding[n] = {"zlib": True, "complevel": 4, "_FillValue": None}
    for n in ("time", "time_bnds", "lat", "lon", "lat_bnds", "lon_bnds", "crs",
              "radiation_wavelength"):
        encoding[n] = {"_FillValue": None}
    # The wavelength is a coordinate of the optical depths alone: on the
    # bounds and the grid mapping cdo takes it for an inconsistent definition.
    ds = ds.copy()
    for n in ("time_bnds", "lat_bnds", "lon_bnds", "crs") + _COUNTS:
        ds[n].encoding["coordinates"] = None
    ds.attrs["history"] = (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        + ": " + " ".join(["landaod-grid"] + sys.argv[1:])
        if ds.attrs.get("history") is None else ds.attrs["history"]
    )
    _write_whole(path, lambda temp: ds.to_netcdf(temp, format="NETCDF4", engine="netcdf4",
                                                encoding=encoding))


def to_geotiff(source: str | os.PathLike[str] | xarray.Dataset, path: str | os.PathLike[str],
               variable: str = "aod553_mean") -> None:
    """Writes `variable` of the grid `source` (Dataset or file) to the
    GeoTIFF `path`: one band, north up, EPSG:4326, the cells without a value
    as nodata (-9999; the counts have none), the variable's units and long
    name as tags.  Raises ValueError for a variable the grid lacks and
    ``landaod.OutputError`` when `path` cannot be written."""
    import rioxarray  # noqa: F401  (the .rio accessor)

    path = os.fspath(path)
    _, ds, _ = _open_grid(source)
    if variable not in _STATISTICS + _COUNTS:
        raise ValueError(f"no grid variable {variable!r} (known: "
                         f"{', '.join(_STATISTICS + _COUNTS)})")
    band = ds[variable].isel(time=0, drop=True)
    band = band.drop_vars([c for c in band.coords if c not in ("lat", "lon")])
    band.attrs = {k: str(band.attrs[k]) for k in ("long_name", "units") if k in band.attrs}
    if variable in _STATISTICS:
        band = band.fillna(FILL).astype(np.float32)
        band = band.rio.write_nodata(FILL, encoded=False)
    band = band.rio.set_spatial_dims(x_dim="lon", y_dim="lat").rio.write_crs("EPSG:4326")
    _write_whole(path, lambda temp: band.rio.to_raster(temp, driver="GTiff", compress="DEFLATE"))


def _span_words(ds):
    start = str(ds.attrs.get("time_coverage_start", ""))[:10]
    end_attr = ds.attrs.get("time_coverage_end")
    if not start or end_attr is None:
        return "time unknown"
    # The end bound is the next day's start: the last day is the one before.
    end = datetime.datetime.fromisoformat(str(end_attr).replace("Z", "+00:00"))
    last = (end - datetime.timedelta(seconds=1)).date().isoformat()
    return start if last == start else f"{start} to {last}"


def quicklook(source: str | os.PathLike[str] | xarray.Dataset,
              output: str | os.PathLike[str] | None = None, dpi: int = 100) -> Figure:
    """Draws the grid (a Dataset of ``grid`` or ``composite``, or its file):
    the mean optical depth and the pixel count on the cells that hold pixels
    (cropped to them), cells without a value in grey, with the coastlines,
    the day (or span) and the instrument.  Writes `output` (PNG) when given;
    returns the Figure."""
    import xarray as xr
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure

    from .quicklook import _coastlines

    ds = xr.open_dataset(source) if isinstance(source, (str, os.PathLike)) else source
    count = np.asarray(ds["aod553_count"]).sum(axis=0)
    rows = np.flatnonzero(count.any(axis=1))
    cols = np.flatnonzero(count.any(axis=0))
    if rows.size == 0:
        rows = np.arange(count.shape[0])
        cols = np.arange(count.shape[1])
    pad = 2
    r0, r1 = max(rows[0] - pad, 0), min(rows[-1] + pad + 1, count.shape[0])
    c0, c1 = max(cols[0] - pad, 0), min(cols[-1] + pad + 1, count.shape[1])
    lat_b = np.asarray(ds["lat_bnds"])[r0:r1]
    lon_b = np.asarray(ds["lon_bnds"])[c0:c1]
    extent = (lon_b[0, 0], lon_b[-1, 1], lat_b[-1, 1], lat_b[0, 0])
    aspect = 1.0 / max(0.2, float(np.cos(np.radians(0.5 * (extent[2] + extent[3])))))

    fig = Figure(figsize=(12, 5.2), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 2)
    panels = (
        ("aod553_mean", "mean optical depth at 0.55 µm", "viridis",
         "aerosol optical depth at 0.55 µm (1)"),
        ("aod553_count", "screened pixels per cell", "cividis", "pixels per cell"),
    )
    coasts = False
    for ax, (name, title, cmap_name, label) in zip(axes, panels):
        values = np.asarray(ds[name], dtype=np.float64)
        values = values.sum(axis=0) if name == "aod553_count" else values[0]
        values = values[r0:r1, c0:c1]
        if name == "aod553_count":
            values = np.where(values > 0, values, np.nan)
        cmap = colormaps[cmap_name].copy()
        cmap.set_bad("0.85")
        finite = values[np.isfinite(values)]
        norm = (LogNorm(vmin=1, vmax=max(float(finite.max()) if finite.size else 2.0, 2.0))
                if name == "aod553_count" else None)
        im = ax.imshow(np.ma.masked_invalid(values), extent=extent, origin="upper",
                       cmap=cmap, norm=norm, interpolation="nearest", aspect=aspect)
        coasts = _coastlines(ax) or coasts
        ax.set_title(title)
        ax.set_xlabel("longitude (°E)")
        ax.set_ylabel("latitude (°N)")
        bar = fig.colorbar(im, ax=ax, shrink=0.9, label=label)
        if norm is not None:  # counts: whole numbers on the log scale
            ticks = [t for t in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000)
                     if t <= norm.vmax]
            bar.set_ticks(ticks, labels=[str(t) for t in ticks])
            bar.minorticks_off()
    res = ds.attrs.get("resolution_deg")
    instrument = ds.attrs.get("instrument", "instrument unknown")
    n = ds.attrs.get("input_file_count")
    what = f"{n} granules" if n is not None else f"{ds.attrs.get('grid_count')} grids"
    fig.suptitle(f"Aerosol optical depth over land, {instrument}, {_span_words(ds)}: "
                 f"{what}, {res}° cells")
    if not coasts:
        fig.text(0.995, 0.003, "no coastlines: Debian's python-cartopy-data is not installed",
                 ha="right", va="bottom", fontsize=7, color="0.4")
    if output is not None:
        fig.savefig(output, dpi=dpi)
    return fig


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog=command_name("landaod.grid", "landaod-grid"),
        description="Averages the screened pixels of one day's retrieval outputs onto a "
        "regular latitude-longitude grid (a CF NetCDF level-3 file), or, with --composite, "
        "pools daily grids into a composite of a longer span.",
    )
    parser.add_argument("-o", "--output", required=True, metavar="GRID.nc",
                        help="the grid's NetCDF file to write")
    parser.add_argument("--composite", action="store_true",
                        help="the inputs are grids of this command: pool them")
    parser.add_argument("--resolution", type=float, metavar="DEG",
                        help="cell size in degrees (required without --composite; no default)")
    parser.add_argument("--extent", type=float, nargs=4, metavar=("W", "S", "E", "N"),
                        default=(-180.0, -90.0, 180.0, 90.0),
                        help="the grid's west, south, east and north edges in degrees "
                        "(default: the globe, -180 -90 180 90)")
    parser.add_argument("--date", metavar="YYYY-MM-DD",
                        help="the UTC day of the outputs (default: their time_coverage_start)")
    parser.add_argument("--exclude-qa", action="append", metavar="FLAG",
                        help="leave out pixels with this quality flag (repeatable; default: "
                        + " ".join(DEFAULT_EXCLUDED_QA_FLAGS) + ")")
    parser.add_argument("--min-quality", type=int, choices=(0, 1, 2, 3), metavar="Q",
                        help="grid the pixels of aod553_quality Q or more, 0 to 3 "
                             f"(default: {DEFAULT_MIN_QUALITY}; 0: whatever their quality)")
    parser.add_argument("--no-quality-screen", action="store_true",
                        help="keep every pixel of status ok, whatever its flags and quality")
    parser.add_argument("--span", nargs=2, metavar=("FIRST", "LAST"),
                        help="the composite's first and last day (default: its grids')")
    parser.add_argument("--min-count", type=int, default=1, metavar="N",
                        help="the fewest pixels of a cell with statistics (default: 1)")
    parser.add_argument("--quicklook", metavar="PNG",
                        help="also draw the grid into PNG (default: no picture)")
    parser.add_argument("--geotiff", metavar="TIF",
                        help="also write one variable as a GeoTIFF (default: none)")
    parser.add_argument("--variable", default="aod553_mean", metavar="NAME",
                        help="the variable of --geotiff (default: aod553_mean)")
    parser.add_argument("--allow-mixed-instruments", action="store_true",
                        help="grid or pool the outputs of several instruments together, "
                        "recording them in the instrument attribute (default: refused)")
    parser.add_argument("inputs", nargs="+", metavar="RESULT.nc|GRID.nc",
                        help="retrieval outputs of one day, or with --composite daily grids")
    args = parser.parse_args(argv)
    if args.composite:
        wrong = [o for o, given in (("--resolution", args.resolution is not None),
                                    ("--date", args.date is not None),
                                    ("--exclude-qa", args.exclude_qa is not None),
                                    ("--min-quality", args.min_quality is not None),
                                    ("--no-quality-screen", args.no_quality_screen)) if given]
        if wrong:
            parser.error(f"{', '.join(wrong)}: not with --composite (a composite keeps the "
                         "grids' cells and screen)")
    elif args.resolution is None:
        parser.error("--resolution is required (or --composite)")
    elif args.span is not None:
        parser.error("--span is for --composite")
    if args.no_quality_screen and (args.exclude_qa or args.min_quality is not None):
        parser.error("--exclude-qa or --min-quality and --no-quality-screen: choose one")
    try:
        _refuse_output_among_inputs((args.output, args.quicklook, args.geotiff), args.inputs)
    except ValueError as e:
        sys.stderr.write(f"landaod-grid: {escape_name(str(e))}\n")
        return 2
    try:
        if args.composite:
            ds = composite(args.inputs, span=args.span, min_count=args.min_count,
                           allow_mixed_instruments=args.allow_mixed_instruments)
        else:
            excluded = () if args.no_quality_screen else args.exclude_qa
            quality = DEFAULT_MIN_QUALITY if args.min_quality is None else args.min_quality
            ds = grid(args.inputs, args.resolution, extent=args.extent, date=args.date,
                      exclude_qa_flags=excluded, min_count=args.min_count,
                      min_quality=0 if args.no_quality_screen else quality,
                      allow_mixed_instruments=args.allow_mixed_instruments)
        write(ds, args.output)
        if args.quicklook:
            quicklook(args.output, args.quicklook)
        if args.geotiff:
            to_geotiff(args.output, args.geotiff, args.variable)
    except (ValueError, OSError) as e:
        sys.stderr.write(f"landaod-grid: {escape_name(str(e))}\n")
        return 1
    except MemoryError:
        sys.stderr.write("landaod-grid: out of memory: choose a coarser resolution or a smaller "
                         "extent\n")
        return 1
    return 0


class _CallableModule(types.ModuleType):
    """``landaod.grid(...)`` is this module's ``grid``."""

    def __call__(self, *args: Any, **kwargs: Any) -> xarray.Dataset:
        return grid(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule

if __name__ == "__main__":
    sys.exit(main())
