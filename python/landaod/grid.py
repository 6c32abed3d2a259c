"""A gridded map (level 3) of many granules' retrievals.

    python3 -m landaod.grid --resolution 0.5 -o GRID.nc RESULT.nc... [--quicklook GRID.png]

or ``landaod.grid(outputs, resolution_deg=0.5)`` from Python, which returns
an xarray Dataset.  The pixels of the outputs whose status is ``ok``, whose
``aod553_quality`` is at least ``min_quality`` (default 2, medium: negative,
extrapolated, badly fitted and unscreened pixels stay out; 0 takes every
inverted pixel), and none of whose ``qa_flags`` is among
``exclude_qa_flags``, are dropped into
the cells of a regular latitude-longitude grid by pyresample's bucket
resampler, on Dask arrays; each cell gets

``aod553_mean``   mean optical depth at 0.55 um of its pixels
``aod553_std``    their standard deviation (population: divided by the count)
``aod553_count``  how many pixels there were
``eta_mean``      mean fine-mode weight of those with one (procedure 1)

A cell without pixels has the fill value (NaN once decoded) and the count
0.  A pixel on a cell edge belongs to the cell east of it (longitude) and
south of it (latitude), pyresample's rule.  Rows run from north to south.
The file is CF-1.10 with ``cell_methods`` and the cells' bounds.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import types
import warnings
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _core

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

__all__ = ["grid", "quicklook", "write"]

# The variables read from a retrieval output, by the names used here; a file
# may spell them in other case (AOD553, ETA).
_NAMES = ("status", "aod553", "eta", "qa_flags", "latitude", "longitude")
FILL = np.float32(-9999.0)
# The quality a pixel needs to be gridded by default (medium: fit for
# statistics; schema/quality.h).
DEFAULT_MIN_QUALITY = 2
_QUALITY = "aod553_quality"
_AOD_STANDARD_NAME = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"


def _variables(path, chunks, quality):
    import xarray as xr

    ds = xr.open_dataset(path, chunks=chunks, mask_and_scale=True)
    present = {str(name).lower(): name for name in list(ds.data_vars) + list(ds.coords)}
    missing = [n for n in _NAMES if n not in present]
    if missing:
        raise ValueError(f"{path}: not a retrieval output: no {', '.join(missing)}")
    names = _NAMES
    if quality:
        if _QUALITY not in present:
            raise ValueError(f"{path}: no {_QUALITY} to screen on (a CSV converted without "
                             "it, or an older output); grid it with min_quality=0 "
                             "(--min-quality 0)")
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


def _edges(start, step, n):
    return start + step * np.arange(n + 1, dtype=np.float64)


def grid(outputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
         resolution_deg: float = 1.0, *,
         extent: tuple[float, float, float, float] = (-180.0, -90.0, 180.0, 90.0),
         exclude_qa_flags: Iterable[str | int] = (), chunks: Any = None,
         min_quality: int = DEFAULT_MIN_QUALITY) -> xarray.Dataset:
    """Grids the ``ok`` pixels of the retrieval outputs `outputs` (NetCDF
    files of ``retrieve_land_aod_batch`` or ``landaod.process``).

    ``resolution_deg``    cell size in degrees of latitude and longitude; it
                          must divide the extent
    ``extent``            (west, south, east, north) in degrees
    ``exclude_qa_flags``  quality flags (names of ``landaod.QA_FLAG_NAMES``
                          or bit masks) whose pixels are left out
    ``min_quality``       the lowest ``aod553_quality`` gridded, 0 to 3
                          (default 2; 0 grids every inverted pixel and does
                          not need the variable)
    ``chunks``            Dask chunks of the pixels read (default: a file
                          per chunk)

    The pixels are read and binned as Dask arrays, chunk by chunk, under
    the active Dask scheduler; returns the grid, an xarray Dataset of numpy
    arrays with dimensions ``lat`` and ``lon``.  Raises ValueError for a bad resolution or extent, an
    unknown flag, or a file that is not a retrieval output.
    """
    import dask
    import dask.array as da
    import xarray as xr
    from pyresample import create_area_def
    from pyresample.bucket import BucketResampler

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
    excluded = _qa_mask(exclude_qa_flags)
    if isinstance(min_quality, bool) or min_quality not in (0, 1, 2, 3):
        raise ValueError(f"min_quality must be 0, 1, 2 or 3, not {min_quality!r}")
    min_quality = int(min_quality)

    opened = [_variables(p, chunks if chunks is not None else {}, min_quality > 0)
              for p in outputs]
    v = {n: da.concatenate([da.asarray(o[1][n]) for o in opened]) for n in opened[0][1]}
    lon = v["longitude"].astype(np.float64)
    lat = v["latitude"].astype(np.float64)
    ok = v["status"] == 0
    if excluded:
        ok = ok & ((v["qa_flags"].astype(np.int64) & excluded) == 0)
    if min_quality > 0:
        ok = ok & (v[_QUALITY] >= min_quality)
    aod = v["aod553"].astype(np.float64)
    ok = ok & da.isfinite(aod) & da.isfinite(lon) & da.isfinite(lat)
    eta = v["eta"].astype(np.float64)
    has_eta = ok & da.isfinite(eta)

    area = create_area_def(
        "landaod_grid",
        {"proj": "longlat", "datum": "WGS84"},
        area_extent=(west, south, east, north),
        shape=(ny, nx),
        units="degrees",
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pyproj's note on PROJ strings
        bucket = BucketResampler(area, da.where(ok, lon, 0.0), da.where(ok, lat, 0.0))
    # Pixels without a value fall outside the grid.
    bucket.idxs = da.where(ok, bucket.idxs, -1)
    count, total, eta_count, eta_total = dask.compute(
        bucket.get_sum(ok.astype(np.float64)),
        bucket.get_sum(da.where(ok, aod, 0.0)),
        bucket.get_sum(has_eta.astype(np.float64)),
        bucket.get_sum(da.where(has_eta, eta, 0.0)),
    )
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, total / count, np.nan)
        eta_mean = np.where(eta_count > 0, eta_total / eta_count, np.nan)
    # The deviations from the cell's mean: a second pass, not the sum of
    # squares, which would cancel digits for narrow distributions.
    flat_mean = mean.ravel()

    def cell_mean(idx):
        return np.where(idx >= 0, flat_mean[np.maximum(idx, 0)], 0.0)

    pixel_mean = bucket.idxs.map_blocks(cell_mean, dtype=np.float64)
    squares = bucket.get_sum(da.where(ok, (aod - pixel_mean) ** 2, 0.0)).compute()
    with np.errstate(invalid="ignore", divide="ignore"):
        std = np.where(count > 0, np.sqrt(squares / count), np.nan)

    lon_edges = _edges(west, res, nx)
    lat_edges = north - res * np.arange(ny + 1, dtype=np.float64)
    coords = {
        "lat": ("lat", 0.5 * (lat_edges[:-1] + lat_edges[1:]), {
            "standard_name": "latitude", "long_name": "latitude of the cell centre",
            "units": "degrees_north", "bounds": "lat_bnds"}),
        "lon": ("lon", 0.5 * (lon_edges[:-1] + lon_edges[1:]), {
            "standard_name": "longitude", "long_name": "longitude of the cell centre",
            "units": "degrees_east", "bounds": "lon_bnds"}),
    }
    note = "over the pixels of status ok"
    if min_quality > 0:
        note += f" and {_QUALITY} {min_quality} or more"
    if excluded:
        note += " without the quality flags " + ", ".join(_flag_names(excluded))
    ds = xr.Dataset(
        {
            "aod553_mean": (("lat", "lon"), mean.astype(np.float32), {
                "standard_name": _AOD_STANDARD_NAME,
                "long_name": "mean aerosol optical depth at 0.55 um " + note,
                "units": "1", "cell_methods": "area: mean",
                "ancillary_variables": "aod553_std aod553_count"}),
            "aod553_std": (("lat", "lon"), std.astype(np.float32), {
                "long_name": "standard deviation of the aerosol optical depth at 0.55 um "
                             + note + " (divided by the count)",
                "units": "1", "cell_methods": "area: standard_deviation"}),
            "aod553_count": (("lat", "lon"), count.astype(np.int32), {
                "standard_name": "number_of_observations",
                "long_name": "number of pixels in the cell " + note,
                "units": "1", "cell_methods": "area: sum"}),
            "eta_mean": (("lat", "lon"), eta_mean.astype(np.float32), {
                "long_name": "mean fine-mode weight of the optical depth at 0.55 um " + note
                             + " that have one (procedure 1)",
                "units": "1", "cell_methods": "area: mean"}),
            "lat_bnds": (("lat", "nv"), np.stack([lat_edges[:-1], lat_edges[1:]], axis=1)),
            "lon_bnds": (("lon", "nv"), np.stack([lon_edges[:-1], lon_edges[1:]], axis=1)),
        },
        coords={k: (d, values, attrs) for k, (d, values, attrs) in coords.items()},
        attrs={
            "Conventions": _core.CONVENTIONS,
            "title": "Aerosol optical depth over land, gridded",
            "source": "landaod.grid " + _core.VERSION,
            "resolution_deg": res,
            "min_quality": np.int8(min_quality),
            "geospatial_lat_min": south, "geospatial_lat_max": north,
            "geospatial_lon_min": west, "geospatial_lon_max": east,
            "input_file_count": np.int32(len(outputs)),
            **{f"input_file_{i + 1}": p for i, p in enumerate(outputs)},
        },
    )
    for name in ("instrument",):
        values = {o[0].attrs.get(name) for o in opened}
        if len(values) == 1 and None not in values:
            ds.attrs[name] = values.pop()
    return ds


def write(ds: xarray.Dataset, path: str | os.PathLike[str]) -> None:
    """Writes the grid `ds` to the NetCDF-4 file `path`, which appears only
    when complete.  Raises ``landaod.OutputError`` (an OSError) naming
    `path` when it cannot be written."""
    path = os.fspath(path)
    directory, name = os.path.split(os.path.abspath(path))
    temp = os.path.join(directory, f".{name}.tmp-{os.getpid()}")
    if not os.path.isdir(directory):
        # The netCDF library would say "Permission denied".
        raise _core.OutputError(f"{path}: cannot be written: no directory {directory}")
    encoding = {
        n: {"zlib": True, "complevel": 4, "_FillValue": FILL}
        for n in ("aod553_mean", "aod553_std", "eta_mean")
    }
    encoding["aod553_count"] = {"zlib": True, "complevel": 4, "_FillValue": None}
    for n in ("lat", "lon", "lat_bnds", "lon_bnds"):
        encoding[n] = {"_FillValue": None}
    ds = ds.copy()
    ds.attrs["history"] = (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        + ": " + " ".join(["python3 -m landaod.grid"] + sys.argv[1:])
        if ds.attrs.get("history") is None else ds.attrs["history"]
    )
    try:
        ds.to_netcdf(temp, format="NETCDF4", engine="netcdf4", encoding=encoding)
        os.replace(temp, path)
    except BaseException as e:
        if os.path.exists(temp):
            os.unlink(temp)
        if isinstance(e, OSError):
            raise _core.OutputError(f"{path}: cannot be written: {e.strerror or e}") from e
        raise


def quicklook(source: str | os.PathLike[str] | xarray.Dataset,
              output: str | os.PathLike[str] | None = None, dpi: int = 100) -> Figure:
    """Draws the grid (a Dataset of ``grid`` or its file): the mean optical
    depth and the pixel count, on the cells that hold pixels (cropped to
    them), cells without pixels in grey.  Writes `output` (PNG) when given;
    returns the Figure."""
    import xarray as xr
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure

    ds = xr.open_dataset(source) if isinstance(source, (str, os.PathLike)) else source
    count = np.asarray(ds["aod553_count"])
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

    fig = Figure(figsize=(12, 5.2), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 2)
    panels = (
        ("aod553_mean", "mean optical depth at 0.55 µm", "viridis", None),
        ("aod553_count", "ok pixels per cell", "cividis", "log"),
    )
    for ax, (name, title, cmap_name, scale) in zip(axes, panels):
        values = np.asarray(ds[name], dtype=np.float64)[r0:r1, c0:c1]
        if name == "aod553_count":
            values = np.where(values > 0, values, np.nan)
        cmap = colormaps[cmap_name].copy()
        cmap.set_bad("0.85")
        norm = LogNorm(vmin=1, vmax=max(np.nanmax(values), 2)) if scale == "log" else None
        im = ax.imshow(np.ma.masked_invalid(values), extent=extent, origin="upper",
                       cmap=cmap, norm=norm, interpolation="nearest", aspect="auto")
        ax.set_title(title)
        ax.set_xlabel("longitude (°E)")
        ax.set_ylabel("latitude (°N)")
        fig.colorbar(im, ax=ax, shrink=0.9)
    res = ds.attrs.get("resolution_deg")
    n = ds.attrs.get("input_file_count")
    fig.suptitle(f"Gridded aerosol optical depth: {n} granules, {res}° cells")
    if output is not None:
        fig.savefig(output, dpi=dpi)
    return fig


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m landaod.grid",
        description="Averages the ok pixels of retrieval outputs onto a regular "
        "latitude-longitude grid (CF NetCDF).",
    )
    parser.add_argument("--resolution", type=float, required=True, metavar="DEG",
                        help="cell size in degrees")
    parser.add_argument("-o", "--output", required=True, metavar="GRID.nc")
    parser.add_argument("--extent", type=float, nargs=4, metavar=("W", "S", "E", "N"),
                        default=(-180.0, -90.0, 180.0, 90.0), help="default: the globe")
    parser.add_argument("--exclude-qa", action="append", default=[], metavar="FLAG",
                        help="leave out pixels with this quality flag (repeatable)")
    parser.add_argument("--min-quality", type=int, choices=(0, 1, 2, 3),
                        default=DEFAULT_MIN_QUALITY, metavar="Q",
                        help="grid the pixels of aod553_quality Q or more, 0 to 3 "
                             f"(default {DEFAULT_MIN_QUALITY}; 0: every inverted pixel)")
    parser.add_argument("--quicklook", metavar="PNG", help="also draw the grid into PNG")
    parser.add_argument("outputs", nargs="+", metavar="RESULT.nc")
    args = parser.parse_args(argv)
    try:
        ds = grid(args.outputs, args.resolution, extent=args.extent,
                  exclude_qa_flags=args.exclude_qa, min_quality=args.min_quality)
        write(ds, args.output)
        if args.quicklook:
            quicklook(args.output, args.quicklook)
    except (ValueError, OSError) as e:
        sys.stderr.write(f"landaod.grid: {e}\n")
        return 1
    return 0


class _CallableModule(types.ModuleType):
    """``landaod.grid(...)`` is this module's ``grid``."""

    def __call__(self, *args: Any, **kwargs: Any) -> xarray.Dataset:
        return grid(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule

if __name__ == "__main__":
    sys.exit(main())
