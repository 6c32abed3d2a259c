"""Quick-look maps of a granule's retrieval results.

    landaod-quicklook RESULT.nc -o quicklook.png

draws, on latitude and longitude axes, the optical depth at 0.55 um (colour
bar, pixels without a result in grey, negative values in a colour of their
own, counted), the outcome of each pixel
(categorical colours with a legend, from the ``status`` variable's
``flag_values`` and ``flag_meanings``), the fine-mode weight, the Angstrom
exponent, the quality flags of the retrieved pixels (the ``qa_flags`` bits
named after their ``flag_masks`` and ``flag_meanings``, each in its fixed
colour; a pixel with several in that of the flag that lowers its quality
most), the uncertainty of the optical depth when the file has
``aod553_uncertainty``, and the quality ``aod553_quality`` when it has it.
A file that also carries ``aod553_true`` (the demo granule) gets a density
plot of retrieved against true optical depth.  The title names the
instrument and the time of the granule.  Coastlines and lake shores are
drawn from the GSHHS shapefiles of Debian's python-cartopy-data package
when it is installed.

The maps are drawn with matplotlib's Agg renderer: no display is needed.
From Python, ``quicklook(path_or_dataset, output)`` does the same and
returns the Figure.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

__all__ = ["quicklook"]

# Pixels without a value (fill values, decoded to NaN) are drawn in
# FILL_GREY; optical depths below 0 (which the inversion can return) in
# NEGATIVE_COLOUR, outside the colour map.  Every colour of a category is
# the package's (landaod._colours).
from ._colours import (FILL_GREY, FLAG_COLOURS, NEGATIVE_COLOUR, NO_FLAG_COLOUR,  # noqa: E402
                       OTHER_FLAG_COLOURS, QUALITY_COLOURS)
from ._commands import command_name  # noqa: E402

# The panels: variable, title, perceptually uniform colour map, fixed limits
# or None (taken from the values), and whether values can lie outside the
# limits (an arrow on the colour bar): the fine-mode weight cannot.
_CONTINUOUS = {
    "aod553": ("optical depth at 0.55 µm", "viridis", (0.0, None), "both"),
    "eta": ("fine-mode weight", "plasma", (0.0, 1.0), "neither"),
    "angstrom": ("Ångström exponent", "cividis", (None, None), "both"),
    "aod553_uncertainty": ("uncertainty of the optical depth at 0.55 µm", "magma_r", (0.0, None),
                           "max"),
}

# Coastlines (L1) and lake shores (L2), coarse and low resolution, as
# Debian's python-cartopy-data package installs them.
COASTLINE_FILES = ("/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp",
                   "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp")


# The variables drawn, by the names used here; a file may spell them in
# other case (the CSV column names AOD553, ETA, Angstrom).
_NAMES = ("aod553", "status", "eta", "angstrom", "qa_flags", "aod553_true",
          "aod553_uncertainty", "aod553_quality")


def _open(source):
    """The dataset with the variables drawn under the names of _NAMES."""
    import xarray as xr

    ds = xr.open_dataset(source, mask_and_scale=True) if isinstance(source, (str, os.PathLike)) \
        else source
    present = {str(name).lower(): name for name in ds.data_vars}
    renames = {present[n]: n for n in _NAMES if n not in ds.data_vars and n in present}
    return ds.rename(renames) if renames else ds


def _numbers(attr):
    """A numeric attribute, or one written as blank-separated numbers."""
    if isinstance(attr, str):
        return [int(v) for v in attr.split()]
    return [int(v) for v in np.atleast_1d(attr)]


def _geolocation(ds):
    """The latitude and longitude variables (by name or standard_name), or None."""
    found = {}
    for name in ("latitude", "longitude"):
        if name in ds.variables:
            found[name] = ds[name]
        else:
            for v in ds.variables.values():
                if v.attrs.get("standard_name") == name:
                    found[name] = v
    return (found["latitude"], found["longitude"]) if len(found) == 2 else None


def _coordinates(ds):
    """Longitude and latitude arrays of the granule, or None without them."""
    geo = _geolocation(ds)
    if geo is None:
        return None
    lat, lon = geo
    return np.asarray(lon.values, dtype=float), np.asarray(lat.values, dtype=float)


def _draw_field(ax, ds, values, cmap, norm):
    """Draws values on the granule's grid: a mesh for a grid, points otherwise."""
    values = np.ma.masked_invalid(np.asarray(values, dtype=float))
    coords = _coordinates(ds)
    if coords is None:
        # No geolocation: the pixels by their indices.
        return ax.pcolormesh(np.atleast_2d(values), cmap=cmap, norm=norm)
    lon, lat = coords
    if lon.shape == values.shape and lon.ndim == 2 and np.isfinite(lon).all() and np.isfinite(lat).all():
        return ax.pcolormesh(lon, lat, values, cmap=cmap, norm=norm, shading="nearest")
    if lon.ndim == 1 and lat.ndim == 1 and values.ndim == 2 and values.shape == (lat.size, lon.size):
        return ax.pcolormesh(lon, lat, values, cmap=cmap, norm=norm, shading="nearest")
    if lon.shape == values.shape:
        return _draw_points(ax, lon.ravel(), lat.ravel(), values.ravel(), cmap, norm)
    raise ValueError(f"values of shape {values.shape} do not match the coordinates {lon.shape}")


# Scattered pixels (rows of a CSV input) are dots of a fixed size on the
# page, in points squared: a handful of rows is not blown up to squares of
# degrees, and a dense set stays dots.
_POINT_AREA = 30.0
_POINT_AREA_MIN = 2.0


def _draw_points(ax, lon, lat, values, cmap, norm):
    """Draws scattered pixels as dots.  Pixels at one position (rows that
    repeat a pixel) are drawn as concentric dots, the first the largest, so
    that none hides another."""
    keep = np.isfinite(lon) & np.isfinite(lat)
    lon, lat, values = lon[keep], lat[keep], values[keep]
    area = min(_POINT_AREA, max(_POINT_AREA_MIN, 4000.0 / max(1, lon.size) ** 0.5))
    # Each pixel's rank among those at its position, and their number.
    _, first, group = np.unique(np.stack([lon, lat], axis=1), axis=0, return_index=True,
                                return_inverse=True)
    group = group.ravel()
    order = np.argsort(group, kind="stable")
    starts = np.searchsorted(group[order], group[order])
    rank = np.empty(lon.size, dtype=int)
    rank[order] = np.arange(lon.size) - starts
    count = np.bincount(group, minlength=first.size)[group]
    # Diameters in equal steps, the largest twice a lone dot's.
    sizes = area * ((count - rank) / count) ** 2 * np.where(count > 1, 4.0, 1.0)
    drawn = np.argsort(rank, kind="stable")  # the larger dots first
    return ax.scatter(lon[drawn], lat[drawn], c=values[drawn], cmap=cmap, norm=norm,
                      s=sizes[drawn], marker="o", edgecolors="black", linewidths=0.3,
                      plotnonfinite=True)


def _map_axes(ax, ds, title):
    ax.set_title(title, fontsize=10)
    ax.set_facecolor("white")
    coords = _coordinates(ds)
    if coords is None:
        dims = list(ds["aod553"].dims if "aod553" in ds else ds["status"].dims)
        ax.set_xlabel(f"{dims[-1]} (pixel index; no latitude and longitude in the file)")
        if len(dims) > 1:
            ax.set_ylabel(f"{dims[-2]} (pixel index)")
        if not ax.yaxis_inverted():
            ax.invert_yaxis()
        return
    lon, lat = coords
    ax.set_xlabel("longitude (°E)")
    ax.set_ylabel("latitude (°N)")
    finite = np.isfinite(lat)
    if finite.any():
        mean_lat = float(np.nanmean(lat))
        ax.set_aspect(1.0 / max(0.2, np.cos(np.radians(mean_lat))), adjustable="datalim")


def _coastlines(ax, files=COASTLINE_FILES):
    """Draws the shore lines of `files` inside the axes' current limits;
    returns False when no file could be read."""
    try:
        import shapefile
    except ImportError:
        return False
    x0, x1 = sorted(ax.get_xlim())
    y0, y1 = sorted(ax.get_ylim())
    drawn = False
    for path in files:
        if not os.path.isfile(path):
            continue
        with shapefile.Reader(path) as reader:
            for shape in reader.iterShapes():
                bx0, by0, bx1, by1 = shape.bbox
                drawn = True
                if bx1 < x0 or bx0 > x1 or by1 < y0 or by0 > y1:
                    continue
                points = np.asarray(shape.points)
                for a, b in zip(shape.parts, list(shape.parts[1:]) + [len(points)]):
                    ax.plot(points[a:b, 0], points[a:b, 1], color="0.15", lw=0.6,
                            scalex=False, scaley=False)
    return drawn


def _continuous_panel(fig, ax, ds, name):
    from matplotlib import colormaps, colors

    title, cmap_name, (lo, hi), extend = _CONTINUOUS[name]
    values = np.asarray(ds[name].values, dtype=float)
    finite = values[np.isfinite(values)]
    if lo is None:
        lo = float(np.percentile(finite, 2)) if finite.size else 0.0
    if hi is None:
        hi = float(np.percentile(finite, 98)) if finite.size else 1.0
    if hi <= lo:
        hi = lo + 1.0
    cmap = colormaps[cmap_name].copy()
    cmap.set_bad(FILL_GREY)
    if name == "aod553":
        cmap.set_under(NEGATIVE_COLOUR)
    mesh = _draw_field(ax, ds, values, cmap, colors.Normalize(lo, hi))
    units = ds[name].attrs.get("units")
    bar = fig.colorbar(mesh, ax=ax, shrink=0.85, extend=extend)
    label = units if units and units != "1" else ""
    if name == "aod553":
        negative = finite[finite < 0]
        if negative.size:
            label = (f"{negative.size} values below 0 (down to {negative.min():.2f}) "
                     f"in magenta; {int((finite > hi).sum())} above {hi:.2f}")
        else:
            label = f"none below 0; {int((finite > hi).sum())} above {hi:.2f}"
    elif name == "aod553_uncertainty" and finite.size:
        label = f"median {np.median(finite):.3f}; {int((finite > hi).sum())} above {hi:.2f}"
    elif name == "angstrom" and finite.size:
        label = (f"{int((finite < lo).sum())} below {lo:.2f}, "
                 f"{int((finite > hi).sum())} above {hi:.2f}")
    if label:
        bar.set_label(label, fontsize=8)
    _map_axes(ax, ds, f"{title} ({name})")
    if not finite.size:
        ax.text(0.5, 0.5, "no values", transform=ax.transAxes, ha="center")


def _categorical_panel(ax, ds, name, codes, labels, title, values=None, missing_label="no value",
                       palette=None, counts=None):
    """Draws integer categories `codes` (one colour each, of `palette` or
    else the status palette) with a legend; `values` (default: the
    variable's) NaN where there is none.  `counts`: the numbers the legend
    gives (default: the pixels of each category)."""
    from matplotlib import colors
    from matplotlib.patches import Patch

    if values is None:
        values = np.asarray(ds[name].values, dtype=float)
    if palette is None:
        palette = _palette(len(codes))
    index = np.full(values.shape, np.nan)
    painted = []
    for k, code in enumerate(codes):
        hit = values == code
        index[hit] = k
        painted.append(int(hit.sum()))
    if counts is None:
        counts = painted
    cmap = colors.ListedColormap(palette)
    cmap.set_bad(FILL_GREY)
    norm = colors.BoundaryNorm(np.arange(len(codes) + 1) - 0.5, len(codes))
    _draw_field(ax, ds, index, cmap, norm)
    handles = [Patch(facecolor=palette[k], edgecolor="0.4", label=f"{labels[k]} ({counts[k]})")
               for k in range(len(codes)) if counts[k] > 0]
    missing = int(np.isnan(index).sum())
    if missing:
        handles.append(Patch(facecolor=FILL_GREY, edgecolor="0.4", label=f"{missing_label} ({missing})"))
    ax.legend(handles=handles, fontsize=7.5, loc="upper left", bbox_to_anchor=(1.01, 1.0),
              borderaxespad=0.0, frameon=False, title="pixels", title_fontsize=8)
    _map_axes(ax, ds, title)


def _palette(n):
    """n distinct colours; the first (the "ok" or "none" category) green."""
    from matplotlib import colormaps

    green = colormaps["tab10"].colors[2]
    base = list(colormaps["tab10"].colors if n <= 10 else colormaps["tab20"].colors)
    if green in base:
        base.remove(green)
    base.insert(0, green)
    return [base[k % len(base)] for k in range(n)]


def _status_categories(var):
    values = _numbers(var.attrs.get("flag_values", []))
    meanings = str(var.attrs.get("flag_meanings", "")).split()
    if not values or len(meanings) != len(values):
        data = np.asarray(var.values, dtype=float)
        present = np.unique(data[np.isfinite(data)])
        return [int(v) for v in present], [str(int(v)) for v in present]
    return values, meanings


def _retrieved_qa(ds):
    """The quality flags of the pixels that were retrieved (status ok),
    NaN elsewhere: a pixel without a retrieval has no values to flag."""
    values = np.asarray(ds["qa_flags"].values, dtype=float)
    if "status" in ds:
        values = np.where(np.asarray(ds["status"].values, dtype=float) == 0, values, np.nan)
    return values


def _flag_rank(name, bit):
    """Where a flag sorts by how far it lowers the quality (by
    landaod.QUALITY_RULES): the lowest bound first; flags the rules do not
    know last, by bit."""
    from . import QUALITY_RULES

    for k, rule in enumerate(QUALITY_RULES):
        if rule["test"] == "flag" and rule["flag"] == name:
            return (rule["highest"], k, bit)
    return (len(QUALITY_RULES), len(QUALITY_RULES), bit)


def _qa_categories(var, values):
    """The quality flags of `values` (NaN: not retrieved) as categories
    drawn one colour a flag: (labels, colours, counts, painted).  Category 0
    is "none", the pixels without a flag; each flag's count is that of the
    pixels that carry it, and `painted` holds per pixel the category drawn,
    the flag that lowers its quality most."""
    masks = _numbers(var.attrs.get("flag_masks", []))
    meanings = str(var.attrs.get("flag_meanings", "")).split()
    finite = np.isfinite(values)
    bits = np.where(finite, values, 0).astype(np.int64)
    if not masks or len(masks) != len(meanings):
        present = int(np.bitwise_or.reduce(bits.ravel())) if bits.size else 0
        masks = [1 << k for k in range(64) if present >> k & 1]
        meanings = [f"bit_{k}" for k in range(64) if present >> k & 1]
    flags = sorted(zip(meanings, masks), key=lambda f: _flag_rank(*f))
    others = iter(OTHER_FLAG_COLOURS)
    labels, colours = ["none"], [NO_FLAG_COLOUR]
    counts = [int((finite & (bits == 0)).sum())]
    painted = np.where(finite, 0.0, np.nan)
    # The flag that lowers the quality least is drawn first, so that the
    # one that lowers it most is drawn last, over it.
    for k, (name, mask) in reversed(list(enumerate(flags, start=1))):
        has = finite & ((bits & mask) != 0)
        painted[has] = k
    for name, mask in flags:
        labels.append(name)
        colours.append(FLAG_COLOURS.get(name) or next(others, "0.3"))
        counts.append(int((finite & ((bits & mask) != 0)).sum()))
    return labels, colours, counts, painted


def _quality_categories(var):
    """The codes and names of aod553_quality (its flag_values and
    flag_meanings, or 0 to 3) and their fixed colours."""
    codes = _numbers(var.attrs.get("flag_values", [])) or [0, 1, 2, 3]
    names = str(var.attrs.get("flag_meanings", "")).split()
    if len(names) != len(codes):
        names = [str(c) for c in codes]
    colours = [QUALITY_COLOURS[c] if 0 <= c < len(QUALITY_COLOURS) else "0.3" for c in codes]
    return codes, names, colours


def _truth_panel(fig, ax, ds):
    """Retrieved against true optical depth as a density of pixels (a
    hexagonal bin's count, on a log scale), with N, bias and RMSE."""
    from matplotlib import colors

    retrieved = np.asarray(ds["aod553"].values, dtype=float).ravel()
    true = np.asarray(ds["aod553_true"].values, dtype=float).ravel()
    keep = np.isfinite(retrieved) & np.isfinite(true)
    r, t = retrieved[keep], true[keep]
    top = float(max(np.max(t, initial=0.0), np.max(r, initial=0.0), 0.1)) * 1.05
    low = float(min(np.min(t, initial=0.0), np.min(r, initial=0.0), 0.0))
    if r.size:
        bins = ax.hexbin(t, r, gridsize=80, extent=(low, top, low, top), mincnt=1,
                         cmap="viridis", norm=colors.LogNorm(), linewidths=0)
        fig.colorbar(bins, ax=ax, shrink=0.85).set_label("pixels per bin", fontsize=8)
    ax.plot([low, top], [low, top], "k--", lw=1.0, label="1:1")
    if r.size:
        bias = float(np.mean(r - t))
        rmse = float(np.sqrt(np.mean((r - t) ** 2)))
        ax.text(0.03, 0.97, f"N = {r.size}\nbias = {bias:+.4f}\nRMSE = {rmse:.4f}",
                transform=ax.transAxes, va="top", fontsize=9,
                bbox={"facecolor": "white", "edgecolor": "0.7"})
    ax.set_xlim(low, top)
    ax.set_ylim(low, top)
    ax.set_aspect("equal")
    ax.set_xlabel("true optical depth at 0.55 µm (aod553_true)")
    ax.set_ylabel("retrieved optical depth at 0.55 µm (aod553)")
    ax.set_title("retrieved against true", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)


# Where each panel goes in the grid of 3 columns, so that the categorical
# maps (whose legends stand to their right) share a column.
_SLOTS = {"aod553": (0, 0), "status": (0, 1), "eta": (0, 2), "angstrom": (1, 0),
          "qa_flags": (1, 1), "aod553_true": (1, 2), "aod553_uncertainty": (2, 0),
          "aod553_quality": (2, 1)}


def _companion_file(ds, source, truth):
    """The file to take what the result lacks from (aod553_true, latitude
    and longitude): `truth`, or else the result's input file (its
    ``input_file`` attribute, as given or beside the result) when it is a
    NetCDF file, as the demo granule's result names the demo granule."""
    if truth is not None:
        return truth
    named = ds.attrs.get("input_file")
    if not named:
        return None
    candidates = [named]
    if isinstance(source, (str, os.PathLike)) and not os.path.isabs(named):
        candidates.append(os.path.join(os.path.dirname(os.fspath(source)), os.path.basename(named)))
    for path in candidates:
        if os.path.isfile(path) and _is_netcdf(path):
            return path
    return None


def _is_netcdf(path):
    """Whether `path` starts as a NetCDF file does (classic or NetCDF-4):
    the input of a result may be a CSV file, which holds nothing to add."""
    with open(path, "rb") as f:
        head = f.read(8)
    return head.startswith(b"CDF") or head == b"\x89HDF\r\n\x1a\n"


def _with_geolocation(ds, source):
    """Latitude and longitude from the result's input file when the result
    has none (landaod.retrieve_dataset keeps only the inputs' coordinates)."""
    if _geolocation(ds) is not None or "aod553" not in ds:
        return ds
    path = _companion_file(ds, source, None)
    if path is None:
        return ds
    geo = _geolocation(_open(path))
    if geo is None or geo[0].shape != ds["aod553"].shape:
        return ds
    dims = ds["aod553"].dims
    return ds.assign_coords(latitude=(dims, np.asarray(geo[0].values)),
                            longitude=(dims, np.asarray(geo[1].values)))


def _with_truth(ds, source, truth):
    if "aod553_true" in ds or "aod553" not in ds:
        return ds
    path = _companion_file(ds, source, truth)
    if path is None:
        return ds
    other = _open(path)
    if "aod553_true" not in other:
        if truth is not None:
            raise ValueError(f"{truth} holds no aod553_true")
        return ds
    values = other["aod553_true"]
    if values.shape != ds["aod553"].shape:
        raise ValueError(f"aod553_true of {path} has the shape {values.shape}, "
                         f"the results {ds['aod553'].shape}")
    return ds.assign(aod553_true=(ds["aod553"].dims, np.asarray(values.values)))


def _title(ds, source):
    """The title: what the file holds, the instrument and the granule's time
    (from the result or its input file), and the file's name."""
    title = str(ds.attrs.get("title", "retrieval results"))
    companion = _companion_file(ds, source, None)
    attrs = dict(ds.attrs)
    if companion is not None and ("time_coverage_start" not in attrs or "instrument" not in attrs):
        import xarray as xr

        with xr.open_dataset(companion) as other:
            for key, value in other.attrs.items():
                attrs.setdefault(key, value)
    parts = [title]
    if attrs.get("instrument"):
        parts.append(str(attrs["instrument"]))
    start, end = attrs.get("time_coverage_start"), attrs.get("time_coverage_end")
    if start:
        start = str(start).replace("T", " ").rstrip("Z")
        if end:
            end = str(end).replace("T", " ").rstrip("Z")
            end = end[len(start) - 8:] if end[:10] == start[:10] else end
            parts.append(f"{start} to {end} UTC")
        else:
            parts.append(f"{start} UTC")
    else:
        parts.append("time of the granule unknown")
    text = ", ".join(parts)
    if isinstance(source, (str, os.PathLike)):
        text += f" ({os.path.basename(os.fspath(source))})"
    return text


def quicklook(source: str | os.PathLike[str] | xarray.Dataset,
              output: str | os.PathLike[str] | None = None, dpi: int = 100,
              truth: str | os.PathLike[str] | None = None) -> Figure:
    """Draws the maps of a result file (path or xarray Dataset); returns the Figure.

    The retrieved-against-true panel takes aod553_true from the result, or
    from `truth` (a file of the same pixels), or from the result's input
    file when that carries it.  Written to `output` as PNG when given.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    ds = _with_geolocation(_with_truth(_open(source), source, truth), source)
    panels = [name for name in _SLOTS if name in ds and name != "aod553_true"]
    if not panels:
        raise ValueError("the file holds none of aod553, status, eta, angstrom, qa_flags")
    if "aod553_true" in ds and "aod553" in ds:
        panels.append("aod553_true")
    rows = 1 + max(_SLOTS[name][0] for name in panels)
    rows = max(rows, 2)
    fig = Figure(figsize=(19.2, 5.0 * rows), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.subplots(rows, 3)
    for ax in grid.ravel():
        ax.set_visible(False)
    for name in panels:
        ax = grid[_SLOTS[name]]
        ax.set_visible(True)
        if name in _CONTINUOUS:
            _continuous_panel(fig, ax, ds, name)
        elif name == "status":
            codes, labels = _status_categories(ds[name])
            _categorical_panel(ax, ds, name, codes, labels, "outcome (status)")
        elif name == "qa_flags":
            labels, colours, counts, painted = _qa_categories(ds[name], _retrieved_qa(ds))
            _categorical_panel(ax, ds, name, list(range(len(labels))), labels,
                               "quality flags of the retrieved pixels", values=painted,
                               missing_label="not retrieved", palette=colours, counts=counts)
            ax.get_legend().set_title("pixels with each flag\n(drawn: the one that\n"
                                      "lowers the quality most)", prop={"size": 8})
        elif name == "aod553_quality":
            codes, labels, colours = _quality_categories(ds[name])
            values = np.asarray(ds[name].values, dtype=float)
            if "status" in ds:
                values = np.where(np.asarray(ds["status"].values, dtype=float) == 0, values,
                                  np.nan)
            _categorical_panel(ax, ds, name, codes, labels,
                               "quality of the optical depth (aod553_quality)", values=values,
                               missing_label="not retrieved", palette=colours)
        else:
            _truth_panel(fig, ax, ds)
    coasts = False
    if _coordinates(ds) is not None:
        for name in panels:
            if name != "aod553_true":
                coasts = _coastlines(grid[_SLOTS[name]]) or coasts
    fig.suptitle(_title(ds, source), fontsize=12)
    if not coasts and _coordinates(ds) is not None:
        fig.text(0.995, 0.003, "no coastlines: Debian's python-cartopy-data is not installed",
                 ha="right", va="bottom", fontsize=7, color="0.4")
    if output is not None:
        fig.savefig(output, format="png", dpi=dpi)
    return fig


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog=command_name("landaod.quicklook", "landaod-quicklook"),
                                     description="Draw maps of a granule's retrieval results.")
    parser.add_argument("result", help="result NetCDF file")
    parser.add_argument("-o", "--output", default="quicklook.png",
                        help="PNG file to write (default: quicklook.png)")
    parser.add_argument("--truth", metavar="FILE",
                        help="file with aod553_true for the same pixels (default: the result's "
                             "own, or its input file's when that has it)")
    parser.add_argument("--dpi", type=int, default=100, metavar="N",
                        help="resolution of the PNG in dots per inch (default: 100)")
    args = parser.parse_args(argv)
    try:
        quicklook(args.result, args.output, dpi=args.dpi, truth=args.truth)
    except (OSError, ValueError, KeyError) as e:
        print(f"landaod-quicklook: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
