"""landaod.grid: cell statistics of the ok pixels of retrieval outputs
against a direct numpy computation on the same pixels, quality flags left
out, the CF bounds and cell_methods, empty cells as fills, the command and
its quicklook."""

import glob
import importlib
import os
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

import landaod
from conftest import program
from picture import assert_picture

RES = 0.5
EXTENT = (10.0, -30.0, 40.0, -2.0)  # around the demo day's first orbit


@pytest.fixture(scope="module")
def outputs(tmp_path_factory, batch_program):
    """The batch program's outputs of four small demo granules."""
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("gridday")
    subprocess.run([generator, "--instrument", "MODIS", "--out", str(root), "--no-granule",
                    "--day", "4", "--day-rows", "64"], check=True, capture_output=True)
    paths = []
    for g in sorted(glob.glob(str(root / "day" / "*.nc"))):
        o = str(root / (os.path.basename(g)[:-3] + ".aod.nc"))
        subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(root), "-q",
                        "-o", o, g], check=True)
        paths.append(o)
    return paths


def pixels(paths):
    """Every pixel of the outputs, read with the netCDF library, flat."""
    cols = {n: [] for n in ("status", "aod553", "eta", "qa_flags", "latitude", "longitude")}
    for p in paths:
        with netCDF4.Dataset(p) as nc:
            names = {v.lower(): v for v in nc.variables}
            for n in cols:
                cols[n].append(np.ma.filled(nc[names[n]][...].astype(np.float64), np.nan).ravel())
    return {n: np.concatenate(v) for n, v in cols.items()}


def direct(px, excluded):
    """Cell statistics by numpy: rows from the north, edges to the south and
    east cell."""
    west, south, east, north = EXTENT
    ny, nx = round((north - south) / RES), round((east - west) / RES)
    ok = (px["status"] == 0) & ((px["qa_flags"].astype(np.int64) & excluded) == 0)
    row = np.floor((north - px["latitude"]) / RES).astype(np.int64)
    col = np.floor((px["longitude"] - west) / RES).astype(np.int64)
    ok &= (row >= 0) & (row < ny) & (col >= 0) & (col < nx)
    cells = {}
    for r, c, a, e in zip(row[ok], col[ok], px["aod553"][ok], px["eta"][ok]):
        cells.setdefault((r, c), ([], []))
        cells[(r, c)][0].append(a)
        if np.isfinite(e):
            cells[(r, c)][1].append(e)
    mean = np.full((ny, nx), np.nan)
    std = np.full((ny, nx), np.nan)
    count = np.zeros((ny, nx), np.int64)
    eta = np.full((ny, nx), np.nan)
    for (r, c), (a, e) in cells.items():
        mean[r, c], std[r, c], count[r, c] = np.mean(a), np.std(a), len(a)
        if e:
            eta[r, c] = np.mean(e)
    return mean, std, count, eta


@pytest.mark.parametrize("exclude", [(), ("eta_clamped",)])
def test_cells_hold_the_statistics_of_their_ok_pixels(outputs, exclude):
    px = pixels(outputs)
    bit = landaod.QA_FLAG_BITS[landaod.QA_FLAG_NAMES.index("eta_clamped")]
    assert ((px["status"] == 0) & ((px["qa_flags"].astype(np.int64) & bit) != 0)).any()
    excluded = bit if exclude else 0
    mean, std, count, eta = direct(px, excluded)
    g = landaod.grid(outputs, resolution_deg=RES, extent=EXTENT, exclude_qa_flags=exclude)
    assert (count > 1).sum() > 50  # a real test of the statistics
    np.testing.assert_array_equal(g["aod553_count"].values, count)
    for name, want in (("aod553_mean", mean), ("aod553_std", std), ("eta_mean", eta)):
        got = g[name].values
        assert got.dtype == np.float32
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=name)
        np.testing.assert_allclose(got, want.astype(np.float32), rtol=2e-6, atol=1e-7,
                                   err_msg=name, equal_nan=True)


def test_the_file_is_cf_with_bounds_cell_methods_and_fills(outputs, tmp_path):
    path = tmp_path / "grid.nc"
    png = tmp_path / "grid.png"
    p = subprocess.run(
        [sys.executable, "-m", "landaod.grid", "--resolution", str(RES), "--extent",
         *map(str, EXTENT), "-o", str(path), "--quicklook", str(png), *outputs],
        capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "" and p.stderr == ""
    west, south, east, north = EXTENT
    with netCDF4.Dataset(path) as nc:
        nc.set_auto_mask(False)
        assert nc.Conventions == "CF-1.10"
        lat, lon = nc["lat"][:], nc["lon"][:]
        lat_b, lon_b = nc["lat_bnds"][:], nc["lon_bnds"][:]
        assert nc["lat"].bounds == "lat_bnds" and nc["lon"].bounds == "lon_bnds"
        ny, nx = round((north - south) / RES), round((east - west) / RES)
        np.testing.assert_allclose(lat_b[:, 0], north - RES * np.arange(ny))
        np.testing.assert_allclose(lon_b[:, 0], west + RES * np.arange(nx))
        np.testing.assert_allclose(lat_b[:, 0] - lat_b[:, 1], RES)
        np.testing.assert_allclose(lon_b[:, 1] - lon_b[:, 0], RES)
        np.testing.assert_allclose(lat, lat_b.mean(axis=1))
        np.testing.assert_allclose(lon, lon_b.mean(axis=1))
        methods = {v: nc[v].cell_methods for v in
                   ("aod553_mean", "aod553_std", "aod553_count", "eta_mean")}
        assert methods == {"aod553_mean": "area: mean", "aod553_std": "area: standard_deviation",
                           "aod553_count": "area: sum", "eta_mean": "area: mean"}
        count = nc["aod553_count"][:]
        empty = count == 0
        assert empty.any() and (~empty).any()
        for v in ("aod553_mean", "aod553_std", "eta_mean"):
            assert nc[v]._FillValue == np.float32(-9999.0)
            raw = nc[v][:]
            assert (raw[empty] == np.float32(-9999.0)).all(), v
        assert (nc["aod553_mean"][:][~empty] != np.float32(-9999.0)).all()
    assert_picture(png, 1200, 520)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"resolution_deg": 0.7}, "does not divide"),
        ({"resolution_deg": 0.0}, "positive"),
        ({"resolution_deg": 1.0, "exclude_qa_flags": ["no_such_flag"]}, "unknown quality flag"),
        ({"resolution_deg": 1.0, "extent": (10, 5, 0, 20)}, "extent"),
    ],
)
def test_bad_arguments_are_refused(outputs, kwargs, message):
    with pytest.raises(ValueError, match=message):
        landaod.grid(outputs, **kwargs)


def test_flags_go_by_the_bits_of_the_flag_table(monkeypatch):
    # Bits are the core's table's, not the flags' places in it.
    grid_module = importlib.import_module("landaod.grid")
    table = type("Table", (), {"QA_FLAG_CODES": ("eta_clamped", "aod553_negative"),
                               "QA_FLAG_BITS": (1 << 5, 1 << 2)})
    monkeypatch.setattr(grid_module, "_core", table)
    for names, mask in [(["eta_clamped"], 1 << 5), (["aod553_negative"], 1 << 2),
                        (["eta_clamped", "aod553_negative", 1], (1 << 5) | (1 << 2) | 1)]:
        assert grid_module._qa_mask(names) == mask, names
    assert grid_module._flag_names(1 << 5) == ["eta_clamped"]
    assert grid_module._flag_names((1 << 2) | 1) == ["aod553_negative"]


def test_an_output_that_cannot_be_written_is_an_output_error_naming_it(outputs, tmp_path):
    path = tmp_path / "no_such_dir" / "grid.nc"
    ds = landaod.grid(outputs, RES, extent=EXTENT)
    with pytest.raises(landaod.OutputError, match=f"^{path}: cannot be written: "):
        landaod.grid.write(ds, path)
    p = subprocess.run(
        [sys.executable, "-m", "landaod.grid", "--resolution", str(RES), "--extent",
         *map(str, EXTENT), "-o", str(path), *outputs],
        capture_output=True, text=True)
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr.startswith(f"landaod.grid: {path}: cannot be written: ")
    assert not path.parent.exists()


@pytest.fixture(scope="module")
def mixed_quality(outputs, tmp_path_factory):
    """The first output with every quality mixed in (pixel i: i % 4), and
    the same without the variable."""
    import xarray as xr

    root = tmp_path_factory.mktemp("quality")
    with xr.open_dataset(outputs[0]) as ds:
        ds = ds.load()
    q = ds["aod553_quality"]
    ds["aod553_quality"] = q.copy(data=(np.arange(q.size) % 4).astype(np.int8).reshape(q.shape))
    mixed, without = str(root / "mixed.nc"), str(root / "without.nc")
    ds.to_netcdf(mixed)
    ds.drop_vars("aod553_quality").to_netcdf(without)
    return mixed, without


@pytest.mark.parametrize("min_quality", [0, 1, 2, 3])
def test_the_quality_screen_grids_that_quality_or_more(mixed_quality, min_quality):
    mixed, _ = mixed_quality
    px = pixels([mixed])
    with netCDF4.Dataset(mixed) as nc:
        quality = nc["aod553_quality"][...].ravel()
    px["status"] = np.where(quality >= min_quality, px["status"], 1)
    mean, _, count, _ = direct(px, 0)
    g = landaod.grid([mixed], resolution_deg=RES, extent=EXTENT, min_quality=min_quality)
    assert count.sum() > 100
    np.testing.assert_array_equal(g["aod553_count"].values, count)
    np.testing.assert_allclose(g["aod553_mean"].values, mean.astype(np.float32), rtol=2e-6,
                               atol=1e-7, equal_nan=True)
    assert g.attrs["min_quality"] == min_quality
    assert (f"aod553_quality {min_quality} or more" in g["aod553_mean"].long_name) == (
        min_quality > 0)


def test_the_default_screen_is_medium_and_needs_the_quality(outputs, mixed_quality):
    mixed, without = mixed_quality
    assert landaod.grid([mixed], resolution_deg=RES, extent=EXTENT).attrs["min_quality"] == 2
    with pytest.raises(ValueError, match="no aod553_quality .*--min-quality 0"):
        landaod.grid([without], resolution_deg=RES, extent=EXTENT)
    every = landaod.grid([without], resolution_deg=RES, extent=EXTENT, min_quality=0)
    assert every["aod553_count"].values.sum() > 0
    for bad in (4, -1, True, 2.5):
        with pytest.raises(ValueError, match="min_quality must be"):
            landaod.grid(outputs, resolution_deg=RES, extent=EXTENT, min_quality=bad)
