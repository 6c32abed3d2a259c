"""Validation of retrieved optical depths against ground sun photometers.

    landaod-validate --stations SITE.lev20... -o MATCHUPS.nc [--csv MATCHUPS.csv]
                     [--json SUMMARY.json] [--scatter SCATTER.png]
                     [--time-series SITES.png] -- PRODUCT...

or ``matchups, stats = landaod.validate(products, stations)`` from Python.

The products are any retrieval output of the project in NetCDF: a granule's
or L1B files' output of the batch program, ``landaod.retrieve_l1b``'s, the
outputs of ``landaod-process``, or daily grids of ``landaod-grid`` (not
mixed with swaths).  The stations are files of ``landaod.stations``.

Collocation
-----------
For each site and overpass:

- the pixels of a swath within ``radius_km`` (25 km) of the site, by the
  great-circle distance on a sphere of the Earth's mean radius (across the
  date line as anywhere), that pass the quality screen: status ``ok``, a
  finite ``aod553``, a time, and ``aod553_quality`` of ``min_quality`` (2)
  or more; a product without ``aod553_quality`` takes instead the status
  ``ok`` and none of the flags ``aod553_negative aod553_extrapolated
  fit_err_large`` (the ``quality_screen`` attribute and column say which);
- a pixel's time is its scan's (the output's ``time`` variable), else the
  middle of the product's ``time_coverage_start`` and ``time_coverage_end``;
- the pixels of one overpass are those of every product whose times follow
  one another with gaps of at most ``overpass_gap_minutes`` (30): the
  granules of one pass that share a site make one matchup;
- the overpass time is the mean time of its pixels; the station's
  measurements within ``time_window_minutes`` (30) of it are averaged (a
  daily-average record: the record of the overpass's UTC day);
- a matchup needs ``min_pixels`` pixels (5; a grid's cells: 1) and
  ``min_station`` measurements (2; daily records: 1).

A grid's cells are its pixels: the cell mean at the cell centre, a cell
counting when its centre is within the radius or it holds the site; the
cells carry no time of their own, so the station side is every measurement
within the grid's time bounds (its day) and the overpass time the middle of
those bounds.

The matchups' retrieved side is the mean, median, sample standard
deviation and count of the pixels; ``aod553_uncertainty`` is the mean of
the pixels' own uncertainties (errors of neighbouring pixels are
correlated, so the mean is not given a smaller sigma); ``procedure`` and
``quality`` are the most common ``iproce`` and ``aod553_quality`` of the
pixels (the lower on a tie, -1 where the product has none); ``rhosfc212``
the mean surface reflectance of the 2.1 um band.  See ``statistics`` for
the numbers compared.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import math
import os
import sys
import types
import warnings
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _core
from ._commands import command_name
from .stations import METHODS, StationRecord, read_all

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

__all__ = ["validate", "matchups", "statistics", "summary_table", "to_csv", "to_netcdf",
           "to_json", "scatter_plot", "time_series_plot", "DEFAULT_ENVELOPE",
           "SURFACE_BINS", "SEASONS"]

#: The expected-error envelope of land retrievals, +-(a + b tau) with tau
#: the station's optical depth: (a, b).
DEFAULT_ENVELOPE = (0.05, 0.15)
#: The edges of the surface brightness classes, on the mean surface
#: reflectance of the 2.1 um band (``rhosfc212``): dark below the first,
#: bright above the last.
SURFACE_BINS = (0.10, 0.20, 0.30)
#: The seasons by UTC month of the overpass (meteorological seasons of the
#: northern hemisphere; south of the equator DJF is summer).
SEASONS = {12: "DJF", 1: "DJF", 2: "DJF", 3: "MAM", 4: "MAM", 5: "MAM", 6: "JJA", 7: "JJA",
           8: "JJA", 9: "SON", 10: "SON", 11: "SON"}

DEFAULT_RADIUS_KM = 25.0
DEFAULT_WINDOW_MINUTES = 30.0
DEFAULT_MIN_QUALITY = 2
DEFAULT_MIN_STATION = 2
DEFAULT_MIN_PIXELS = 5
DEFAULT_OVERPASS_GAP_MINUTES = 30.0
# The Earth's mean radius (IUGG, R1 of WGS 84), km.
_EARTH_RADIUS_KM = 6371.0088
# The quality flags of a pixel left out where the product has no quality
# (the daily grid's default screen).
_FALLBACK_FLAGS = ("aod553_negative", "aod553_extrapolated", "fit_err_large")
_PROCEDURES = {1: "dark_surface", 2: "bright_surface"}
_QUALITIES = {0: "no_confidence", 1: "low", 2: "medium", 3: "high"}
_FLOAT_FILL = -9999.0


class _Pixels:
    """The screened pixels of one product, flat: positions (degrees), the
    optical depth and what describes it, times in seconds since 1970."""

    def __init__(self, path, kind, lat, lon, aod, seconds, screen, quality=None,
                 procedure=None, surface=None, sigma=None, bounds=None, cells=None):
        self.path = path
        self.kind = kind  # "swath" or "grid"
        self.lat, self.lon, self.aod, self.seconds = lat, lon, aod, seconds
        self.screen = screen
        n = aod.size
        self.quality = quality if quality is not None else np.full(n, -1, np.int64)
        self.procedure = procedure if procedure is not None else np.full(n, -1, np.int64)
        self.surface = surface if surface is not None else np.full(n, np.nan)
        self.sigma = sigma if sigma is not None else np.full(n, np.nan)
        self.has_sigma = sigma is not None
        self.bounds = bounds  # a grid's time bounds, seconds
        self.cells = cells  # a grid's (lat edges, lon edges)


def _seconds(values):
    """datetime64 values as float seconds since 1970, NaN for NaT."""
    v = np.asarray(values)
    out = v.astype("datetime64[ns]").astype(np.int64).astype(np.float64) / 1e9
    return np.where(np.isnat(v), np.nan, out)


def _attr_time(ds, name):
    text = ds.attrs.get(name)
    if text is None:
        return None
    try:
        t = datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00"))
    except ValueError:
        return None
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return t.timestamp()


def _flag_mask(names):
    bits = dict(zip(_core.QA_FLAG_CODES, _core.QA_FLAG_BITS))
    mask = 0
    for n in names:
        mask |= bits[n]
    return mask


def _open(path, min_quality):
    import xarray as xr

    try:
        ds = xr.open_dataset(path, mask_and_scale=True)
    except (OSError, ValueError) as e:
        raise _core.DataError(f"{path}: not a NetCDF retrieval output ({e})") from None
    with ds:
        present = {str(n).lower(): n for n in list(ds.variables)}
        if "aod553_mean" in present and "lat" in present and "lon" in present:
            return _grid_pixels(path, ds, present)
        return _swath_pixels(path, ds, present, min_quality)


def _get(ds, present, name):
    return np.asarray(ds[present[name]].values)


def _swath_pixels(path, ds, present, min_quality):
    missing = [n for n in ("latitude", "longitude", "aod553", "status") if n not in present]
    if missing:
        raise _core.DataError(f"{path}: not a retrieval output: no {', '.join(missing)}")
    aod = _get(ds, present, "aod553").astype(np.float64)
    shape = aod.shape
    lat = np.broadcast_to(_get(ds, present, "latitude"), shape).astype(np.float64)
    lon = np.broadcast_to(_get(ds, present, "longitude"), shape).astype(np.float64)
    status = _get(ds, present, "status")
    if "time" in present and np.issubdtype(ds[present["time"]].dtype, np.datetime64):
        seconds = np.broadcast_to(_seconds(ds[present["time"]].values), shape)
    else:
        start, end = _attr_time(ds, "time_coverage_start"), _attr_time(ds, "time_coverage_end")
        if start is None or end is None:
            raise _core.DataError(
                f"{path}: no time of its pixels (neither a time variable nor "
                "time_coverage_start and time_coverage_end): it cannot be matched in time")
        seconds = np.full(shape, 0.5 * (start + end))
    kept = (status == 0) & np.isfinite(aod) & np.isfinite(lat) & np.isfinite(lon) \
        & np.isfinite(seconds)
    quality = _get(ds, present, "aod553_quality").astype(np.int64) \
        if "aod553_quality" in present else None
    if min_quality > 0 and quality is not None:
        kept &= quality >= min_quality
        screen = f"status ok; aod553_quality {min_quality} or more"
    elif min_quality > 0:
        if "qa_flags" not in present:
            raise _core.DataError(f"{path}: neither aod553_quality nor qa_flags to screen on")
        flags = _get(ds, present, "qa_flags").astype(np.int64)
        kept &= (flags & _flag_mask(_FALLBACK_FLAGS)) == 0
        screen = "status ok; none of the quality flags " + " ".join(_FALLBACK_FLAGS)
    else:
        screen = "status ok"
    surface = None
    if "rhosfc" in present:
        rho = _get(ds, present, "rhosfc")
        if rho.ndim == len(shape) + 1:  # (band, ...): the 2.1 um band is the last
            surface = rho[-1].astype(np.float64)[kept]
    sigma = _get(ds, present, "aod553_uncertainty").astype(np.float64)[kept] \
        if "aod553_uncertainty" in present else None
    procedure = _get(ds, present, "iproce").astype(np.int64)[kept] \
        if "iproce" in present else None
    return _Pixels(path, "swath", lat[kept], lon[kept], aod[kept], seconds[kept], screen,
                   quality=None if quality is None else quality[kept], procedure=procedure,
                   surface=surface, sigma=sigma)


def _grid_pixels(path, ds, present):
    lat = _get(ds, present, "lat").astype(np.float64)
    lon = _get(ds, present, "lon").astype(np.float64)
    mean = _get(ds, present, "aod553_mean").astype(np.float64)
    mean = mean.reshape(-1, lat.size, lon.size)[0]
    if "time_bnds" in present:
        bounds = _seconds(ds[present["time_bnds"]].values).ravel()[:2]
    else:
        start, end = _attr_time(ds, "time_coverage_start"), _attr_time(ds, "time_coverage_end")
        if start is None or end is None:
            raise _core.DataError(f"{path}: a grid without time bounds")
        bounds = np.array([start, end])
    lat_edges = _edges(ds, present, "lat", lat)
    lon_edges = _edges(ds, present, "lon", lon)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    kept = np.isfinite(mean)
    screen = "grid: " + str(ds.attrs.get("quality_screen", "the grid's screen"))
    seconds = np.full(int(kept.sum()), 0.5 * (bounds[0] + bounds[1]))
    return _Pixels(path, "grid", la[kept], lo[kept], mean[kept], seconds, screen,
                   bounds=bounds, cells=(lat_edges, lon_edges,
                                         np.argwhere(kept)))


def _edges(ds, present, name, centres):
    bnds = f"{name}_bnds"
    if bnds in present:
        b = _get(ds, present, bnds).astype(np.float64)
        return b
    half = 0.5 * abs(float(centres[1] - centres[0])) if centres.size > 1 else 0.0
    return np.stack([centres - half, centres + half], axis=1)


def _distance_km(lat0, lon0, lat, lon):
    """Great-circle distance (haversine) from (lat0, lon0) in degrees."""
    p0, p = math.radians(lat0), np.radians(lat)
    dlat = p - p0
    dlon = np.radians(lon - lon0)
    h = np.sin(0.5 * dlat) ** 2 + math.cos(p0) * np.cos(p) * np.sin(0.5 * dlon) ** 2
    return 2.0 * _EARTH_RADIUS_KM * np.arcsin(np.sqrt(np.minimum(h, 1.0)))


def _near(pixels, site, radius_km):
    """The indices of the pixels within the radius of the site (a grid:
    also its cell that holds the site) and their distances."""
    # A band of latitude first: a degree of latitude is at least 110.5 km
    # (a grid's: and the cell that holds the site).
    reach = radius_km / 110.0 + 1e-9
    if pixels.kind == "grid":
        reach += float(np.abs(np.diff(pixels.cells[0], axis=1)).max())
    band = np.flatnonzero(np.abs(pixels.lat - site.latitude) <= reach)
    d = _distance_km(site.latitude, site.longitude, pixels.lat[band], pixels.lon[band])
    inside = d <= radius_km
    if pixels.kind == "grid":
        lat_edges, lon_edges, where = pixels.cells
        rows, cols = where[band, 0], where[band, 1]
        la, lo = lat_edges[rows], lon_edges[cols]
        dlon = (site.longitude - lo[:, 0]) % 360.0
        holds = (site.latitude >= la.min(axis=1)) & (site.latitude <= la.max(axis=1)) \
            & (dlon <= (lo[:, 1] - lo[:, 0]))
        inside |= holds
    return band[inside], d[inside]


def _mode(values):
    """The most common value, the lower on a tie; -1 for none."""
    values = values[values >= 0]
    if values.size == 0:
        return -1
    found, counts = np.unique(values, return_counts=True)
    return int(found[np.argmax(counts)])


def _std(values):
    return float(np.std(values, ddof=1)) if values.size > 1 else math.nan


def _season(seconds):
    month = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).month
    return SEASONS[month]


def _surface_class(value, bins=SURFACE_BINS):
    if not math.isfinite(value):
        return "unknown"
    edges = list(bins)
    if value < edges[0]:
        return f"rhosfc212 < {edges[0]:.2f}"
    for lo, hi in zip(edges, edges[1:]):
        if value < hi:
            return f"{lo:.2f} <= rhosfc212 < {hi:.2f}"
    return f"rhosfc212 >= {edges[-1]:.2f}"


def _station_side(site, overpass, window_s, bounds):
    """The station's measurements of one overpass: (mean, std, count,
    mean time, methods)."""
    t = site.times.astype("datetime64[s]").astype(np.int64).astype(np.float64)
    ok = np.isfinite(site.aod550)
    if bounds is not None:  # a grid: its time span
        if site.daily:
            use = ok & (t >= bounds[0] - 0.5) & (t < bounds[1])
        else:
            use = ok & (t >= bounds[0]) & (t < bounds[1])
    elif site.daily:
        day = math.floor(overpass / 86400.0) * 86400.0
        use = ok & (t == day)
    else:
        use = ok & (np.abs(t - overpass) <= window_s)
    values = site.aod550[use]
    methods = "; ".join(sorted(set(site.method[use]))) if values.size else ""
    mean_t = float(t[use].mean()) if values.size else math.nan
    return (float(values.mean()) if values.size else math.nan, _std(values), int(values.size),
            mean_t, methods)


def _groups(seconds, gap_s):
    """Index groups of `seconds` (sorted) split where consecutive times are
    more than `gap_s` apart."""
    order = np.argsort(seconds, kind="stable")
    s = seconds[order]
    cuts = np.flatnonzero(np.diff(s) > gap_s) + 1
    return np.split(order, cuts)


def matchups(products: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
             stations: (str | os.PathLike[str] | StationRecord
                        | Iterable[str | os.PathLike[str] | StationRecord]), *,
             radius_km: float = DEFAULT_RADIUS_KM,
             time_window_minutes: float = DEFAULT_WINDOW_MINUTES,
             min_quality: int = DEFAULT_MIN_QUALITY, min_pixels: int | None = None,
             min_station: int | None = None, method: str = "angstrom",
             overpass_gap_minutes: float = DEFAULT_OVERPASS_GAP_MINUTES) -> xarray.Dataset:
    """The matchups of the retrieval outputs `products` (paths) with the
    station records `stations` (a path of a station file or a directory
    of them, a ``landaod.stations.StationRecord``, or a list of these),
    one per site and overpass, as an xarray Dataset on the dimension ``matchup``, the
    collocation's settings in its attributes (see the module's text).
    `method` is the station's optical depth at 0.55 um (``"angstrom"`` or
    ``"quadratic"``, see ``landaod.stations``).  Raises ``landaod.DataError``
    for a product or station file that cannot be used, naming it, and
    ValueError for a bad setting."""
    if isinstance(products, (str, os.PathLike)):
        products = [products]
    # A product named twice would count its pixels twice.
    products = list(dict.fromkeys(os.fspath(p) for p in products))
    if isinstance(stations, (str, os.PathLike, StationRecord)):
        stations = [stations]
    stations = list(stations)
    if not products:
        raise ValueError("no product given")
    if method not in METHODS:
        raise ValueError(f"the method must be one of {', '.join(METHODS)}, not {method!r}")
    if not (radius_km > 0 and time_window_minutes > 0 and overpass_gap_minutes > 0):
        raise ValueError("the radius, the time window and the overpass gap must be positive")
    if min_quality not in (0, 1, 2, 3):
        raise ValueError(f"min_quality must be 0 to 3, not {min_quality!r}")
    for name, value in (("min_pixels", min_pixels), ("min_station", min_station)):
        if value is not None and (isinstance(value, bool) or int(value) != value or value < 1):
            raise ValueError(f"{name} must be a whole number of at least 1, not {value!r}")
    records = [s for s in stations if isinstance(s, StationRecord)]
    paths = [s for s in stations if not isinstance(s, StationRecord)]
    if paths:
        records += read_all(paths, method)
    if not records:
        raise ValueError("no station given")
    opened = [_open(p, min_quality) for p in products]
    kinds = {p.kind for p in opened}
    if len(kinds) > 1:
        raise ValueError("the products mix daily grids and swaths: validate them apart")
    kind = kinds.pop()
    pixels_needed = min_pixels if min_pixels is not None else (
        1 if kind == "grid" else DEFAULT_MIN_PIXELS)
    window_s = 60.0 * time_window_minutes
    gap_s = 60.0 * overpass_gap_minutes

    rows = []
    counts = dict(overpasses=0, too_few_pixels=0, too_few_station=0)
    for site in records:
        found = []  # (product index, pixel indices, distances)
        for k, p in enumerate(opened):
            idx, dist = _near(p, site, radius_km)
            if idx.size:
                found.append((k, idx, dist))
        if not found:
            continue
        if kind == "grid":
            overpasses = [[f] for f in found]
        else:
            seconds = np.concatenate([opened[k].seconds[i] for k, i, _ in found])
            owner = np.concatenate([np.full(i.size, n) for n, (_, i, _) in enumerate(found)])
            at = np.concatenate([np.arange(i.size) for _, i, _ in found])
            overpasses = []
            for g in _groups(seconds, gap_s):
                pieces = []
                for n in np.unique(owner[g]):
                    sel = np.sort(at[g][owner[g] == n])
                    k, i, d = found[n]
                    pieces.append((k, i[sel], d[sel]))
                overpasses.append(pieces)
        need_station = min_station if min_station is not None else (
            1 if site.daily else DEFAULT_MIN_STATION)
        for pieces in overpasses:
            counts["overpasses"] += 1
            row = _matchup(site, pieces, opened, window_s)
            if row["aod553_count"] < pixels_needed:
                counts["too_few_pixels"] += 1
                continue
            if row["station_count"] < need_station:
                counts["too_few_station"] += 1
                continue
            rows.append(row)
    rows.sort(key=lambda r: (r["overpass_time"], r["site"]))
    settings = dict(
        radius_km=float(radius_km),
        time_window_minutes=float(time_window_minutes),
        station_window=("the grid's time bounds" if kind == "grid" else
                        f"{time_window_minutes:g} minutes either side of the overpass time"),
        overpass_gap_minutes=float(overpass_gap_minutes),
        min_quality=int(min_quality),
        min_pixels=int(pixels_needed),
        min_station=(int(min_station) if min_station is not None else
                     f"{DEFAULT_MIN_STATION} (daily records: 1)"),
        station_method=method,
        quality_screen=" | ".join(sorted({p.screen for p in opened})),
        product_kind=kind,
        product_count=len(products),
        station_sites=" ".join(s.name for s in records),
        overpasses_found=counts["overpasses"],
        dropped_too_few_pixels=counts["too_few_pixels"],
        dropped_too_few_station=counts["too_few_station"],
    )
    return _dataset(rows, settings, any(p.has_sigma for p in opened))


def _matchup(site, pieces, opened, window_s):
    take = lambda name: np.concatenate([getattr(opened[k], name)[i] for k, i, _ in pieces])
    aod = take("aod")
    seconds = take("seconds")
    distance = np.concatenate([d for _, _, d in pieces])
    surface = take("surface")
    sigma = take("sigma")
    grid = opened[pieces[0][0]].bounds if opened[pieces[0][0]].kind == "grid" else None
    overpass = float(seconds.mean())
    s_mean, s_std, s_count, s_time, methods = _station_side(site, overpass, window_s, grid)
    surface_mean = float(np.nanmean(surface)) if np.isfinite(surface).any() else math.nan
    return dict(
        site=site.name, site_latitude=site.latitude, site_longitude=site.longitude,
        site_elevation=site.elevation_m,
        product=" ".join(sorted({os.path.basename(opened[k].path) for k, _, _ in pieces})),
        overpass_time=overpass,
        aod553_mean=float(aod.mean()), aod553_median=float(np.median(aod)),
        aod553_std=_std(aod), aod553_count=int(aod.size),
        aod553_uncertainty=float(np.nanmean(sigma)) if np.isfinite(sigma).any() else math.nan,
        distance_min_km=float(distance.min()), distance_mean_km=float(distance.mean()),
        procedure=_mode(take("procedure")), quality=_mode(take("quality")),
        rhosfc212=surface_mean,
        station_aod550_mean=s_mean, station_aod550_std=s_std, station_count=s_count,
        station_time=s_time, station_method=methods, station_level=site.level,
        station_kind="daily" if site.daily else "all_points",
        season=_season(overpass), surface_class=_surface_class(surface_mean),
        quality_screen=opened[pieces[0][0]].screen,
    )


# The matchup variables: name -> (dtype, units, long name).
_VARIABLES = {
    "site": (str, None, "station site name"),
    "site_latitude": (np.float64, "degrees_north", "latitude of the site"),
    "site_longitude": (np.float64, "degrees_east", "longitude of the site"),
    "site_elevation": (np.float64, "m", "elevation of the site above sea level"),
    "product": (str, None, "file names of the products whose pixels make the matchup"),
    "overpass_time": ("time", None, "mean time of the collocated pixels"),
    "aod553_mean": (np.float64, "1", "mean retrieved aerosol optical depth at 0.55 um of "
                                     "the collocated pixels"),
    "aod553_median": (np.float64, "1", "median retrieved optical depth of the collocated pixels"),
    "aod553_std": (np.float64, "1", "sample standard deviation of the retrieved optical depth "
                                    "of the collocated pixels"),
    "aod553_count": (np.int32, "1", "number of collocated pixels (grid: cells)"),
    "aod553_uncertainty": (np.float64, "1", "mean standard uncertainty of the collocated "
                                            "pixels' optical depth"),
    "distance_min_km": (np.float64, "km", "distance of the nearest collocated pixel"),
    "distance_mean_km": (np.float64, "km", "mean distance of the collocated pixels"),
    "procedure": (np.int8, "1", "most common processing path of the pixels (1 dark, 2 bright "
                                "surface; -1 unknown)"),
    "quality": (np.int8, "1", "most common aod553_quality of the pixels (-1 unknown)"),
    "rhosfc212": (np.float64, "1", "mean surface reflectance of the pixels in the 2.1 um band"),
    "station_aod550_mean": (np.float64, "1", "mean station aerosol optical depth at 0.55 um "
                                             "within the time window"),
    "station_aod550_std": (np.float64, "1", "sample standard deviation of the station optical "
                                            "depth within the time window"),
    "station_count": (np.int32, "1", "number of station measurements within the time window"),
    "station_time": ("time", None, "mean time of the station measurements used"),
    "station_method": (str, None, "how the station's optical depth at 0.55 um was found"),
    "station_level": (str, None, "data quality level of the station file"),
    "station_kind": (str, None, "all_points or daily averages"),
    "season": (str, None, "season of the overpass (DJF, MAM, JJA, SON)"),
    "surface_class": (str, None, "surface brightness class by rhosfc212"),
    "quality_screen": (str, None, "the quality screen of the pixels"),
}


def _dataset(rows, settings, has_sigma):
    import xarray as xr

    data = {}
    for name, (dtype, units, long_name) in _VARIABLES.items():
        values = [r[name] for r in rows]
        if dtype == "time":
            arr = np.array([np.datetime64("NaT") if not math.isfinite(v) else
                            np.datetime64(int(round(v * 1e3)), "ms") for v in values],
                           dtype="datetime64[ms]").astype("datetime64[ns]")
        elif dtype is str:
            arr = np.array(values, dtype=str)
        else:
            arr = np.array(values, dtype=dtype)
        attrs = {"long_name": long_name}
        if units is not None:
            attrs["units"] = units
        data[name] = (("matchup",), arr, attrs)
    data["station_aod550_mean"][2]["standard_name"] = \
        "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    data["aod553_mean"][2]["standard_name"] = \
        "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    if not has_sigma:
        del data["aod553_uncertainty"]
    coords = {"matchup": ("matchup", np.arange(len(rows), dtype=np.int32))}
    attrs = {"Conventions": _core.CONVENTIONS,
             "title": "Matchups of retrieved and sun-photometer aerosol optical depth",
             "source": "landaod.validate " + _core.VERSION, **settings}
    return xr.Dataset(data, coords=coords, attrs=attrs)


def _fraction(mask):
    return float(mask.mean()) if mask.size else math.nan


def _stats(x, y, sigma, envelope):
    """The numbers of one set of matchups: x the station's, y the
    retrieved optical depth, sigma the retrieval's uncertainty (NaN where
    none)."""
    n = int(x.size)
    out: dict[str, Any] = {"n": n}
    nan = math.nan
    d = y - x
    if n >= 2 and np.std(x) > 0 and np.std(y) > 0:
        r = float(np.corrcoef(x, y)[0, 1])
        xm, ym = x.mean(), y.mean()
        sxx = float(((x - xm) ** 2).sum())
        sxy = float(((x - xm) * (y - ym)).sum())
        ols_slope = sxy / sxx
        rma_slope = math.copysign(float(np.std(y) / np.std(x)), r)
        out.update(r=r, ols_slope=ols_slope, ols_intercept=float(ym - ols_slope * xm),
                   rma_slope=rma_slope, rma_intercept=float(ym - rma_slope * xm))
    else:
        out.update(r=nan, ols_slope=nan, ols_intercept=nan, rma_slope=nan, rma_intercept=nan)
    a, b = envelope
    ee = a + b * x
    out.update(
        rmse=float(np.sqrt((d ** 2).mean())) if n else nan,
        mae=float(np.abs(d).mean()) if n else nan,
        bias_mean=float(d.mean()) if n else nan,
        bias_median=float(np.median(d)) if n else nan,
        within_ee=_fraction(np.abs(d) <= ee),
        above_ee=_fraction(d > ee),
        below_ee=_fraction(d < -ee),
    )
    has = np.isfinite(sigma) & (sigma > 0)
    out["n_sigma"] = int(has.sum())
    if has.any():
        z = d[has] / sigma[has]
        out["within_sigma"] = _fraction(np.abs(z) <= 1.0)
        out["z_std"] = float(np.std(z, ddof=1)) if z.size > 1 else nan
    else:
        out["within_sigma"] = nan
        out["z_std"] = nan
    return out


def statistics(matchups: xarray.Dataset,
               envelope: tuple[float, float] = DEFAULT_ENVELOPE) -> dict[str, Any]:
    """The comparison of retrieved (y) and station (x) optical depths of
    the matchups, overall and split by procedure, quality, season, site and
    surface brightness: a dict of ``settings`` (the collocation's and the
    envelope), ``overall`` and ``by_procedure``, ``by_quality``,
    ``by_season``, ``by_site``, ``by_surface`` (group name -> numbers).

    The numbers of each set: ``n``; ``r``, Pearson's correlation;
    ``ols_slope``, ``ols_intercept`` of the ordinary least squares of y on
    x; ``rma_slope``, ``rma_intercept`` of the reduced major axis (slope
    sign(r) std(y)/std(x), through the means); ``rmse``, ``mae``;
    ``bias_mean`` and ``bias_median`` of y - x; ``within_ee``,
    ``above_ee`` and ``below_ee``, the fractions with |y - x| within
    a + b x, above x + (a + b x) and below x - (a + b x), ``envelope``
    being (a, b); where the products give ``aod553_uncertainty`` sigma,
    ``n_sigma``, ``within_sigma`` (the fraction with |y - x| <= sigma: 68 %
    for a Gaussian error of that sigma) and ``z_std``, the sample standard
    deviation of (y - x) / sigma (1 for sigmas that are right).  A number
    that needs more matchups (r and the regressions two, of varied x and
    y) is NaN."""
    a, b = (float(v) for v in envelope)
    x = np.asarray(matchups["station_aod550_mean"].values, dtype=np.float64)
    y = np.asarray(matchups["aod553_mean"].values, dtype=np.float64)
    sigma = np.asarray(matchups["aod553_uncertainty"].values, dtype=np.float64) \
        if "aod553_uncertainty" in matchups else np.full(x.size, np.nan)
    groups = {
        "by_procedure": [_PROCEDURES.get(int(v), "unknown") for v in matchups["procedure"].values],
        "by_quality": [_QUALITIES.get(int(v), "unknown") for v in matchups["quality"].values],
        "by_season": [str(v) for v in matchups["season"].values],
        "by_site": [str(v) for v in matchups["site"].values],
        "by_surface": [str(v) for v in matchups["surface_class"].values],
    }
    settings = {k: (v.item() if isinstance(v, np.generic) else v)
                for k, v in matchups.attrs.items()
                if k not in ("Conventions", "title", "source", "station_sites")}
    settings.update(envelope_a=a, envelope_b=b)
    out: dict[str, Any] = {"settings": settings, "overall": _stats(x, y, sigma, (a, b))}
    for key, labels in groups.items():
        labels_arr = np.array(labels, dtype=object)
        out[key] = {name: _stats(x[labels_arr == name], y[labels_arr == name],
                                 sigma[labels_arr == name], (a, b))
                    for name in sorted(set(labels))}
    return out


def validate(products: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
             stations: (str | os.PathLike[str] | StationRecord
                        | Iterable[str | os.PathLike[str] | StationRecord]), *,
             radius_km: float = DEFAULT_RADIUS_KM,
             time_window_minutes: float = DEFAULT_WINDOW_MINUTES,
             min_quality: int = DEFAULT_MIN_QUALITY, min_pixels: int | None = None,
             min_station: int | None = None, method: str = "angstrom",
             envelope: tuple[float, float] = DEFAULT_ENVELOPE,
             overpass_gap_minutes: float = DEFAULT_OVERPASS_GAP_MINUTES,
             ) -> tuple[xarray.Dataset, dict[str, Any]]:
    """Validates the retrieval outputs `products` against the station files
    (or records) `stations`: returns ``(matchups, statistics)``, the
    Dataset of ``matchups`` (one per site and overpass, the settings in its
    attributes, the envelope among them) and the dict of ``statistics``.
    The keywords are those of ``matchups`` and ``statistics``."""
    ds = matchups(products, stations, radius_km=radius_km,
                  time_window_minutes=time_window_minutes, min_quality=min_quality,
                  min_pixels=min_pixels, min_station=min_station, method=method,
                  overpass_gap_minutes=overpass_gap_minutes)
    if len(envelope) != 2 or not all(v >= 0 for v in envelope):
        raise ValueError(f"the envelope is (a, b), two numbers of at least 0, not {envelope!r}")
    ds.attrs["envelope_a"] = float(envelope[0])
    ds.attrs["envelope_b"] = float(envelope[1])
    return ds, statistics(ds, envelope)


# The columns of the summary table: key, heading, format (percent: "%").
_COLUMNS = (("n", "N", "d"), ("r", "R", ".3f"), ("ols_slope", "OLS b", ".3f"),
            ("ols_intercept", "OLS a", ".3f"), ("rma_slope", "RMA b", ".3f"),
            ("rma_intercept", "RMA a", ".3f"), ("rmse", "RMSE", ".3f"), ("mae", "MAE", ".3f"),
            ("bias_mean", "bias", "+.3f"), ("bias_median", "med.bias", "+.3f"),
            ("within_ee", "in EE", "%"), ("above_ee", ">EE", "%"), ("below_ee", "<EE", "%"),
            ("within_sigma", "in 1sig", "%"), ("z_std", "z std", ".2f"))
_GROUP_TITLES = (("by_procedure", "procedure"), ("by_quality", "quality"),
                 ("by_season", "season"), ("by_site", "site"), ("by_surface", "surface"))


def _cell(value, fmt):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "-"
    if fmt == "%":
        return f"{100.0 * value:.1f}%"
    if fmt.endswith("f") and abs(value) < 0.5 * 10.0 ** -int(fmt[-2]):
        value = 0.0  # no "-0.000"
    return format(value, fmt)


def summary_table(stats: dict[str, Any]) -> str:
    """The statistics of ``statistics`` as a text table: a line of the
    settings, then a line per set (overall, then each split)."""
    s = stats["settings"]
    lines = [
        f"Validation against sun photometers: radius {s.get('radius_km', math.nan):g} km, "
        f"station window {s.get('station_window', '?')}, min_quality "
        f"{s.get('min_quality', '?')}, min_pixels {s.get('min_pixels', '?')}, "
        f"station tau(0.55 um) by {s.get('station_method', '?')}, "
        f"envelope +-({s['envelope_a']:g} + {s['envelope_b']:g} tau)",
        f"Quality screen: {s.get('quality_screen', '?')}",
    ]
    rows = [("overall", "", stats["overall"])]
    for key, title in _GROUP_TITLES:
        for name, numbers in stats[key].items():
            rows.append((title, name, numbers))
    label_width = max(len(f"{t} {n}".strip()) for t, n, _ in rows)
    widths = [max(len(h), 7) for _, h, _ in _COLUMNS]
    head = " ".join(["set".ljust(label_width)] + [h.rjust(w) for (_, h, _), w in
                                                    zip(_COLUMNS, widths)])
    lines += [head, "-" * len(head)]
    for title, name, numbers in rows:
        cells = [_cell(numbers.get(k), f).rjust(w) for (k, _, f), w in zip(_COLUMNS, widths)]
        lines.append(" ".join([f"{title} {name}".strip().ljust(label_width)] + cells))
    return "\n".join(lines) + "\n"


def _plain(value):
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def to_json(stats: dict[str, Any], path: str | os.PathLike[str]) -> None:
    """Writes the statistics as JSON (a number that is NaN is null)."""
    from .grid import _write_whole

    text = json.dumps(_plain(stats), indent=2, allow_nan=False) + "\n"
    _write_whole(os.fspath(path), lambda temp: _write_text(temp, text))


def _write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def to_netcdf(matchups: xarray.Dataset, path: str | os.PathLike[str]) -> None:
    """Writes the matchups to the NetCDF-4 file `path` (the floats with the
    fill value -9999, the times in seconds since 1970 UTC)."""
    from .grid import _write_whole

    encoding = {}
    for name, v in matchups.data_vars.items():
        if v.dtype.kind == "f":
            encoding[name] = {"_FillValue": _FLOAT_FILL}
        elif v.dtype.kind == "M":
            encoding[name] = {"units": "seconds since 1970-01-01 00:00:00", "dtype": "float64",
                              "calendar": "standard"}
        elif v.dtype.kind in "OU":
            encoding[name] = {"dtype": str}
    _write_whole(os.fspath(path), lambda temp: matchups.to_netcdf(
        temp, format="NETCDF4", engine="netcdf4", encoding=encoding))


def _csv_value(v):
    if isinstance(v, np.datetime64):
        return "" if np.isnat(v) else str(v.astype("datetime64[s]")) + "Z"
    if isinstance(v, (float, np.floating)):
        return "" if not math.isfinite(v) else repr(float(v))
    if isinstance(v, np.generic):
        return str(v.item())
    return str(v)


def to_csv(matchups: xarray.Dataset, path: str | os.PathLike[str]) -> None:
    """Writes the matchups as CSV: a header of the variable names, a row per
    matchup; times ISO 8601 UTC, an empty field for a missing value, the
    floats in the shortest text that reads back the same."""
    from .grid import _write_whole

    names = list(matchups.data_vars)

    def write_to(temp):
        with open(temp, "w", encoding="utf-8", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(names)
            columns = [matchups[n].values for n in names]
            for i in range(matchups.sizes["matchup"]):
                w.writerow([_csv_value(c[i]) for c in columns])

    _write_whole(os.fspath(path), write_to)


def _figure(size):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _line_text(slope, intercept):
    if not (math.isfinite(slope) and math.isfinite(intercept)):
        return "y = -"
    sign = "-" if intercept < 0 and abs(intercept) >= 0.0005 else "+"
    return f"y = {slope:.3f} x {sign} {abs(intercept):.3f}"


def scatter_plot(matchups: xarray.Dataset, stats: dict[str, Any] | None = None,
                 output: str | os.PathLike[str] | None = None, dpi: int = 100) -> Figure:
    """The scatter of retrieved against station optical depth: points
    coloured by their density where there are 50 matchups or more, the 1:1
    line, the expected-error envelope and the reduced-major-axis line, with
    a box of the overall statistics.  Writes `output` (PNG) when given;
    returns the Figure."""
    if stats is None:
        stats = statistics(matchups, (matchups.attrs.get("envelope_a", DEFAULT_ENVELOPE[0]),
                                      matchups.attrs.get("envelope_b", DEFAULT_ENVELOPE[1])))
    x = np.asarray(matchups["station_aod550_mean"].values, dtype=np.float64)
    y = np.asarray(matchups["aod553_mean"].values, dtype=np.float64)
    a, b = stats["settings"]["envelope_a"], stats["settings"]["envelope_b"]
    fig = _figure((6.4, 6.0))
    ax = fig.subplots()
    top = max(0.5, float(np.nanmax(np.concatenate([x, y]))) * 1.08) if x.size else 1.0
    line = np.array([0.0, top])
    ax.plot(line, line, color="black", lw=1, label="1:1")
    ax.plot(line, line + (a + b * line), color="0.35", lw=1, ls="--",
            label=f"±({a:g} + {b:g}τ)")
    ax.plot(line, line - (a + b * line), color="0.35", lw=1, ls="--")
    o = stats["overall"]
    if math.isfinite(o.get("rma_slope", math.nan)):
        ax.plot(line, o["rma_intercept"] + o["rma_slope"] * line, color="tab:red", lw=1.2,
                label="reduced major axis")
    if x.size >= 50:
        counts, xe, ye = np.histogram2d(x, y, bins=40, range=[[0, top], [0, top]])
        ix = np.clip(np.searchsorted(xe, x, side="right") - 1, 0, 39)
        iy = np.clip(np.searchsorted(ye, y, side="right") - 1, 0, 39)
        density = counts[ix, iy]
        order = np.argsort(density, kind="stable")
        sc = ax.scatter(x[order], y[order], c=density[order], s=16, cmap="viridis",
                        edgecolors="none", zorder=3)
        fig.colorbar(sc, ax=ax, shrink=0.8, label="matchups in the neighbourhood")
    else:
        ax.scatter(x, y, s=22, color="tab:blue", edgecolors="white", linewidths=0.5, zorder=3)
    ax.set_xlim(0, top)
    ax.set_ylim(0, top)
    ax.set_aspect("equal")
    ax.set_xlabel("station aerosol optical depth at 0.55 µm")
    ax.set_ylabel("retrieved aerosol optical depth at 0.55 µm")
    text = [f"N = {o['n']}", f"R = {_cell(o['r'], '.3f')}",
            _line_text(o["rma_slope"], o["rma_intercept"]) + " (RMA)",
            f"RMSE = {_cell(o['rmse'], '.3f')}", f"bias = {_cell(o['bias_mean'], '+.3f')}",
            f"within EE = {_cell(o['within_ee'], '%')}",
            f"above / below = {_cell(o['above_ee'], '%')} / {_cell(o['below_ee'], '%')}"]
    if o.get("n_sigma"):
        text.append(f"within 1σ = {_cell(o['within_sigma'], '%')}")
    ax.text(0.03, 0.97, "\n".join(text), transform=ax.transAxes, va="top", ha="left",
            fontsize=9, family="monospace",
            bbox=dict(boxstyle="round", facecolor="white", edgecolor="0.6", alpha=0.9))
    ax.legend(loc="lower right", fontsize=8)
    sites = len(set(str(s) for s in matchups["site"].values))
    ax.set_title(f"{o['n']} matchups at {sites} sites")
    if output is not None:
        fig.savefig(output, dpi=dpi)
    return fig


def time_series_plot(matchups: xarray.Dataset,
                     stations: Sequence[StationRecord] | None = None,
                     output: str | os.PathLike[str] | None = None, dpi: int = 100,
                     max_sites: int = 12) -> Figure:
    """A panel per site: the station's optical depth at 0.55 um (every
    measurement of the records `stations`, where given, as grey dots; the
    matchups' station means with their std) and the retrieved means with
    their std, against time (UTC).  Of more than `max_sites` sites, those
    with the most matchups (then by name) are drawn, and the title says
    how many are not.  Writes `output` (PNG) when given; returns the
    Figure."""
    import matplotlib.dates as mdates

    every = [str(s) for s in matchups["site"].values]
    ranked = sorted(set(every), key=lambda s: (-every.count(s), s))
    sites = sorted(ranked[:max_sites])
    left_out = len(ranked) - len(sites)
    records = {r.name: r for r in stations or ()}
    n = max(len(sites), 1)
    cols = 1 if n == 1 else 2
    rows = (n + cols - 1) // cols
    fig = _figure((6.0 * cols, 2.6 * rows + 0.4))
    axes = np.atleast_1d(fig.subplots(rows, cols, squeeze=False)).ravel()
    names = np.array([str(s) for s in matchups["site"].values], dtype=object)
    for ax, site in zip(axes, sites):
        m = names == site
        t_sat = matchups["overpass_time"].values[m]
        t_sta = matchups["station_time"].values[m]
        r = records.get(site)
        if r is not None:
            lo, hi = t_sat.min(), t_sat.max()
            pad = max(np.timedelta64(3, "h"), (hi - lo) // 10)
            near = (r.times >= lo - pad) & (r.times <= hi + pad)
            ax.plot(r.times[near].astype("datetime64[ns]"), r.aod550[near], ".", color="0.6",
                    ms=3, label="station, every measurement")
        ax.errorbar(t_sta, matchups["station_aod550_mean"].values[m],
                    yerr=np.nan_to_num(matchups["station_aod550_std"].values[m]), fmt="s",
                    color="black", ms=4, capsize=2, label="station, matched mean")
        ax.errorbar(t_sat, matchups["aod553_mean"].values[m],
                    yerr=np.nan_to_num(matchups["aod553_std"].values[m]), fmt="o",
                    color="tab:red", ms=4, capsize=2, label="retrieved, mean within radius")
        ax.set_title(site, fontsize=10)
        ax.set_ylabel("AOD at 0.55 µm")
        shown = np.concatenate([matchups["aod553_mean"].values[m] + np.nan_to_num(
            matchups["aod553_std"].values[m]), matchups["station_aod550_mean"].values[m]])
        ax.set_ylim(0, 1.2 * float(np.nanmax(shown)) if np.isfinite(shown).any() else 1.0)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(ax.xaxis.get_major_locator()))
    for ax in axes[len(sites):]:
        ax.set_visible(False)
    if sites:
        axes[0].legend(fontsize=7, loc="best", framealpha=0.85)
    more = f"; {left_out} more sites not drawn" if left_out else ""
    fig.suptitle(f"Retrieved and station optical depth by site (UTC){more}")
    if output is not None:
        fig.savefig(output, dpi=dpi)
    return fig


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog=command_name("landaod.validate", "landaod-validate"),
        description="Matches retrieval outputs with sun-photometer station files (one matchup "
        "per site and overpass) and prints the statistics of the comparison; writes the "
        "matchups (NetCDF, CSV), the statistics (JSON) and the scatter and per-site pictures "
        "on request.  End the list of station files with -- or an option before the products.",
    )
    parser.add_argument("--stations", required=True, nargs="+", action="extend",
                        metavar="FILE", help="station files (the network's text format or "
                        "the plain CSV), or directories of them")
    parser.add_argument("-o", "--output", metavar="MATCHUPS.nc",
                        help="write the matchups to this NetCDF file (default: none)")
    parser.add_argument("--csv", metavar="MATCHUPS.csv",
                        help="write the matchups as CSV (default: none)")
    parser.add_argument("--json", metavar="SUMMARY.json",
                        help="write the statistics as JSON (default: none)")
    parser.add_argument("--summary", metavar="SUMMARY.txt",
                        help="also write the summary table into this file (default: none)")
    parser.add_argument("--scatter", metavar="PNG",
                        help="draw the scatter plot (default: none)")
    parser.add_argument("--time-series", metavar="PNG",
                        help="draw the per-site time series (default: none)")
    parser.add_argument("--radius", type=float, default=DEFAULT_RADIUS_KM, metavar="KM",
                        help=f"collocation radius (default: {DEFAULT_RADIUS_KM:g} km)")
    parser.add_argument("--window", type=float, default=DEFAULT_WINDOW_MINUTES, metavar="MIN",
                        help="station measurements within this many minutes of the overpass "
                        f"(default: {DEFAULT_WINDOW_MINUTES:g})")
    parser.add_argument("--min-quality", type=int, choices=(0, 1, 2, 3),
                        default=DEFAULT_MIN_QUALITY, metavar="Q",
                        help=f"pixels of aod553_quality Q or more (default: {DEFAULT_MIN_QUALITY})")
    parser.add_argument("--min-pixels", type=int, metavar="N",
                        help=f"fewest pixels of a matchup (default: {DEFAULT_MIN_PIXELS}; grid "
                        "cells: 1)")
    parser.add_argument("--min-station", type=int, metavar="N",
                        help=f"fewest station measurements of a matchup (default: "
                        f"{DEFAULT_MIN_STATION}; daily records: 1)")
    parser.add_argument("--method", choices=METHODS, default="angstrom",
                        help="the station's optical depth at 0.55 um (default: angstrom)")
    parser.add_argument("--envelope", type=float, nargs=2, metavar=("A", "B"),
                        default=DEFAULT_ENVELOPE,
                        help="expected-error envelope +-(A + B tau) (default: 0.05 0.15)")
    parser.add_argument("--overpass-gap", type=float, default=DEFAULT_OVERPASS_GAP_MINUTES,
                        metavar="MIN", help="pixel times further apart start another overpass "
                        f"(default: {DEFAULT_OVERPASS_GAP_MINUTES:g})")
    parser.add_argument("products", nargs="+", metavar="PRODUCT",
                        help="retrieval outputs (NetCDF) or daily grids")
    args = parser.parse_args(argv)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            records = read_all(args.stations, args.method)
        for w in caught:  # a station file left out: one line each
            sys.stderr.write(f"landaod-validate: warning: {w.message}\n")
        ds, stats = validate(args.products, records, radius_km=args.radius,
                             time_window_minutes=args.window, min_quality=args.min_quality,
                             min_pixels=args.min_pixels, min_station=args.min_station,
                             method=args.method, envelope=tuple(args.envelope),
                             overpass_gap_minutes=args.overpass_gap)
        table = summary_table(stats)
        if args.output:
            to_netcdf(ds, args.output)
        if args.csv:
            to_csv(ds, args.csv)
        if args.json:
            to_json(stats, args.json)
        if args.summary:
            from .grid import _write_whole

            _write_whole(args.summary, lambda temp: _write_text(temp, table))
        if args.scatter:
            scatter_plot(ds, stats, args.scatter)
        if args.time_series:
            time_series_plot(ds, records, args.time_series)
    except (ValueError, OSError) as e:
        sys.stderr.write(f"landaod-validate: {e}\n")
        return 1
    sys.stdout.write(table)
    return 0


class _CallableModule(types.ModuleType):
    """``landaod.validate(...)`` is this module's ``validate``."""

    def __call__(self, *args: Any, **kwargs: Any) -> tuple[xarray.Dataset, dict[str, Any]]:
        return validate(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule

if __name__ == "__main__":
    sys.exit(main())
