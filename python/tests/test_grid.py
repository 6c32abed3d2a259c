"""landaod.grid: cell statistics of the screened pixels of retrieval outputs
against a direct numpy computation on the same pixels, the quality screen,
the minimum count, the grid's edges, the day; the CF level-3 file as xarray,
cdo, GDAL and rasterio read it; composites against numpy on the demo day
split in two; the GeoTIFF; the command and its quicklook."""

import datetime
import glob
import importlib
import json
import os
import shutil
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

import landaod
from conftest import REPO, program
from picture import assert_picture

RES = 0.5
EXTENT = (10.0, -30.0, 40.0, -2.0)  # around the demo day's first orbit
DAY = "2026-09-15"
DEFAULT = ("aod553_negative", "aod553_extrapolated", "fit_err_large")
COMMAND = os.path.join(os.environ.get("LANDAOD_COMMANDS") or REPO / "build" / "python" / "bin",
                       "landaod-grid")


def tool(name):
    """A reader of others that the checks need: missing, it fails."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} not installed (scripts/install_deps.sh installs it)", pytrace=False)
    return path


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


def mask_of(names):
    bits = dict(zip(landaod.QA_FLAG_NAMES, landaod.QA_FLAG_BITS))
    return sum(bits[n] for n in names)


def direct(px, excluded, extent=EXTENT, res=RES, min_count=1):
    """Cell statistics by numpy: rows from the north, edges to the south and
    east cell, the grid's own south and east edges to its last row and
    column; the sample std."""
    west, south, east, north = extent
    ny, nx = round((north - south) / res), round((east - west) / res)
    ok = (px["status"] == 0) & ((px["qa_flags"].astype(np.int64) & excluded) == 0)
    ok &= np.isfinite(px["aod553"])
    row = np.floor((north - px["latitude"]) / res).astype(np.int64)
    col = np.floor((px["longitude"] - west) / res).astype(np.int64)
    row[px["latitude"] == south] = ny - 1
    col[px["longitude"] == east] = nx - 1
    ok &= (row >= 0) & (row < ny) & (col >= 0) & (col < nx)
    cells = {}
    for r, c, a, e in zip(row[ok], col[ok], px["aod553"][ok], px["eta"][ok]):
        cells.setdefault((r, c), ([], []))
        cells[(r, c)][0].append(a)
        if np.isfinite(e):
            cells[(r, c)][1].append(e)
    out = {n: np.full((ny, nx), np.nan) for n in ("aod553_mean", "aod553_std", "aod553_sem",
                                                   "eta_mean")}
    out["aod553_count"] = np.zeros((ny, nx), np.int64)
    out["eta_count"] = np.zeros((ny, nx), np.int64)
    for (r, c), (a, e) in cells.items():
        out["aod553_count"][r, c], out["eta_count"][r, c] = len(a), len(e)
        if len(a) < min_count:
            continue
        out["aod553_mean"][r, c] = np.mean(a)
        if len(a) > 1:
            out["aod553_std"][r, c] = np.std(a, ddof=1)
            out["aod553_sem"][r, c] = np.std(a, ddof=1) / np.sqrt(len(a))
        if e:
            out["eta_mean"][r, c] = np.mean(e)
    return out


def assert_grid_equals(g, want):
    for name, values in want.items():
        got = g[name].values
        assert got.shape == (1,) + values.shape, name
        got = got[0]
        if name.endswith("_count"):
            assert got.dtype == np.int32
            np.testing.assert_array_equal(got, values, err_msg=name)
            continue
        assert got.dtype == np.float32
        np.testing.assert_array_equal(np.isnan(got), np.isnan(values), err_msg=name)
        np.testing.assert_allclose(got, values.astype(np.float32), rtol=3e-6, atol=2e-7,
                                   err_msg=name, equal_nan=True)


@pytest.mark.parametrize("exclude, excluded, min_count", [
    (None, DEFAULT, 1),            # the default screen
    ((), (), 1),                   # every ok pixel
    (("eta_clamped",), ("eta_clamped",), 1),
    (None, DEFAULT, 12),           # cells of few pixels have no statistics
])
def test_cells_hold_the_statistics_of_their_screened_pixels(outputs, exclude, excluded,
                                                            min_count):
    px = pixels(outputs)
    ok = px["status"] == 0
    # The screen of a flag that these pixels have (the default screen's
    # flags: test_the_default_screen_leaves_out_the_flagged_pixels).
    assert (ok & ((px["qa_flags"].astype(np.int64) & mask_of(["eta_clamped"])) != 0)).any()
    want = direct(px, mask_of(excluded), min_count=min_count)
    # The flags' screen alone: the quality's is test_the_quality_screen_...
    g = landaod.grid(outputs, resolution_deg=RES, extent=EXTENT, exclude_qa_flags=exclude,
                     min_count=min_count, date=DAY, min_quality=0)
    assert (want["aod553_count"] > 1).sum() > 50  # a real test of the statistics
    if min_count > 1:
        few = (want["aod553_count"] > 0) & (want["aod553_count"] < min_count)
        assert few.any() and np.isnan(g["aod553_mean"].values[0][few]).all()
    assert_grid_equals(g, want)
    screen = g.attrs["quality_screen"]
    assert screen == "status ok" + ("; none of the quality flags " + " ".join(excluded)
                                    if excluded else "")
    assert g.attrs["min_count"] == min_count


def fake_output(path, lat, lon, aod, start="2026-09-15T07:10:00Z", wavelength=0.554, qa=None,
                **attrs):
    """A retrieval output of a few pixels of status ok and high quality,
    without quality flags unless `qa` gives them, with the global
    attributes `attrs`."""
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("pixel", len(lat))
        for name, values, kind in (("latitude", lat, "f4"), ("longitude", lon, "f4"),
                                   ("aod553", aod, "f4"), ("eta", np.full(len(lat), 0.5), "f4"),
                                   ("status", np.zeros(len(lat)), "i1"),
                                   ("aod553_quality", np.full(len(lat), 3), "i1"),
                                   ("qa_flags", np.zeros(len(lat)) if qa is None else qa, "u4")):
            nc.createVariable(name, kind, ("pixel",))[:] = values
        nc.createVariable("radiation_wavelength", "f4", ())[...] = wavelength
        if start is not None:
            nc.time_coverage_start = start
        nc.setncatts(attrs)
    return path


@pytest.mark.parametrize("flags, kept_by_default", [
    ((), True),
    (("aod553_negative",), False),
    (("aod553_extrapolated",), False),
    (("fit_err_large",), False),
    (("eta_clamped",), True),
    (("not_cloud_screened", "fit_err_large"), False),
])
def test_the_default_screen_leaves_out_the_flagged_pixels(tmp_path, flags, kept_by_default):
    # One clean pixel and one with `flags` in the same cell.
    path = fake_output(tmp_path / "p.nc", [1.2, 1.3], [1.2, 1.3], [0.2, -0.05 if flags else 0.3],
                       qa=[0, mask_of(flags)])
    for exclude, count in ((None, 2 if kept_by_default else 1), ((), 2)):
        g = landaod.grid(path, 1.0, exclude_qa_flags=exclude)
        assert g["aod553_count"].values.sum() == count, exclude
    assert landaod.grid(path, 1.0).attrs["excluded_qa_flags"] == " ".join(DEFAULT)


@pytest.mark.parametrize("lat, lon, cell", [
    (-90.0, 0.0, (179, 180)),      # the south pole: the last row
    (90.0, 0.0, (0, 180)),
    (0.0, 180.0, (90, 359)),       # the antimeridian east: the last column
    (0.0, -180.0, (90, 0)),
    (0.0, 0.0, (90, 180)),         # an inner edge: the cell south and east of it
    (-89.5, 179.5, (179, 359)),
    (-90.0, 180.0, (179, 359)),
])
def test_every_pixel_of_the_globe_has_a_cell(tmp_path, lat, lon, cell):
    path = fake_output(tmp_path / "p.nc", [lat], [lon], [0.25])
    g = landaod.grid(path, 1.0)
    count = g["aod553_count"].values[0]
    assert count.sum() == 1 and count[cell] == 1
    assert np.isnan(g["aod553_std"].values[0][cell])  # one pixel has no spread
    assert g["aod553_mean"].values[0][cell] == np.float32(0.25)


def test_the_day_comes_from_the_outputs_or_the_date(tmp_path):
    a = fake_output(tmp_path / "a.nc", [1.0], [1.0], [0.1], start="2026-09-15T23:59:00Z")
    b = fake_output(tmp_path / "b.nc", [1.0], [1.0], [0.1], start="2026-09-16T00:01:00+00:00")
    none = fake_output(tmp_path / "n.nc", [1.0], [1.0], [0.1], start=None)
    for paths, date, bounds in (([a], None, ("2026-09-15", "2026-09-16")),
                                ([b], None, ("2026-09-16", "2026-09-17")),
                                ([none], "2026-02-28", ("2026-02-28", "2026-03-01"))):
        g = landaod.grid(paths, 1.0, date=date)
        # Days since 1970 in the Dataset (decoded dates once read from a file).
        days = g["time_bnds"].values[0]
        assert [(datetime.date(1970, 1, 1) + datetime.timedelta(days=float(d))).isoformat()
                for d in days] == list(bounds)
        assert g.attrs["time_coverage_start"] == bounds[0] + "T00:00:00Z"
        assert g.attrs["time_coverage_end"] == bounds[1] + "T00:00:00Z"
    with pytest.raises(ValueError, match="more than one day: 2026-09-15 .*, 2026-09-16"):
        landaod.grid([a, b], 1.0)
    with pytest.raises(ValueError, match="no time_coverage_start: give the day"):
        landaod.grid([none], 1.0)
    # What observed the pixels: kept where every output says the same.
    terra = dict(instrument="MODIS", platform="Terra", sensor="modis")
    c = fake_output(tmp_path / "c.nc", [1.0], [1.0], [0.1], **terra)
    d = fake_output(tmp_path / "d.nc", [1.0], [1.0], [0.1], **dict(terra, platform="Aqua"))
    c2 = fake_output(tmp_path / "c2.nc", [1.0], [1.0], [0.1], **terra)
    for paths, want in (([c], terra), ([c, c2], terra),
                        ([c, d], dict(instrument="MODIS", sensor="modis")), ([c, a], {})):
        attrs = landaod.grid(paths, 1.0).attrs
        got = {k: attrs[k] for k in ("instrument", "platform", "sensor") if k in attrs}
        assert got == want, paths
        composite = landaod.grid.composite([landaod.grid(paths, 1.0)]).attrs
        assert {k: composite[k] for k in got} == want
    other = fake_output(tmp_path / "v.nc", [1.0], [1.0], [0.1], wavelength=0.555)
    with pytest.raises(ValueError, match="different wavelengths"):
        landaod.grid([a, other], 1.0)


@pytest.fixture(scope="module")
def grid_file(outputs, tmp_path_factory):
    """The command's grid of the demo outputs, its quicklook and GeoTIFF."""
    root = tmp_path_factory.mktemp("gridfile")
    path, png, tif = root / "grid.nc", root / "grid.png", root / "grid.tif"
    p = subprocess.run(
        [COMMAND,
         "--resolution", str(RES), "--extent", *map(str, EXTENT), "--date", DAY,
         "-o", str(path), "--quicklook", str(png), "--geotiff", str(tif), *outputs],
        capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "" and p.stderr == ""
    return path, png, tif


def test_the_file_is_cf_level_3_with_time_crs_bounds_and_fills(grid_file):
    path, png, _ = grid_file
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
        assert nc["time"].bounds == "time_bnds"
        t = netCDF4.num2date(nc["time_bnds"][:], nc["time"].units, nc["time"].calendar)
        assert [str(x) for x in t[0]] == [f"{DAY} 00:00:00", "2026-09-16 00:00:00"]
        assert nc["time"][:] == nc["time_bnds"][:].mean()
        assert nc["crs"].grid_mapping_name == "latitude_longitude"
        assert nc["radiation_wavelength"][...] == np.float32(0.554)
        assert nc["radiation_wavelength"].standard_name == "radiation_wavelength"
        methods = {v: nc[v].cell_methods for v in ("aod553_mean", "aod553_count")}
        assert methods == {"aod553_mean": "time: mean area: mean where land",
                           "aod553_count": "time: sum area: sum where land"}
        for v in ("aod553_mean", "aod553_std", "aod553_sem", "eta_mean", "aod553_count"):
            assert nc[v].dimensions == ("time", "lat", "lon") and nc[v].grid_mapping == "crs"
        assert nc.quality_screen == ("status ok; none of the quality flags " + " ".join(DEFAULT)
                                     + "; aod553_quality 2 or more")
        count = nc["aod553_count"][0]
        empty = count == 0
        assert empty.any() and (~empty).any()
        for v in ("aod553_mean", "aod553_std", "aod553_sem", "eta_mean"):
            assert nc[v]._FillValue == np.float32(-9999.0)
            assert (nc[v][0][empty] == np.float32(-9999.0)).all(), v
        assert (nc["aod553_mean"][0][~empty] != np.float32(-9999.0)).all()
    assert_picture(png, 1200, 520)


def test_cdo_gdal_rasterio_and_xarray_read_its_grid_time_and_crs(grid_file):
    import rioxarray
    import xarray as xr

    path = str(grid_file[0])
    west, south, east, north = EXTENT
    cdo = tool("cdo")
    assert subprocess.run([cdo, "-s", "showdate", path], capture_output=True, text=True,
                          check=True).stdout.split() == [DAY]
    griddes = subprocess.run([cdo, "-s", "griddes", path], capture_output=True, text=True,
                             check=True).stdout
    for line in ("gridtype  = lonlat", f"xsize     = {round((east - west) / RES)}",
                 f"xfirst    = {west + RES / 2}", f"yfirst    = {north - RES / 2}",
                 f"yinc      = -{RES}"):
        assert line in griddes, line
    # cdo's sum over the field is the count of the screened pixels.
    with xr.open_dataset(path) as ds:
        assert str(ds["time"].values[0])[:19] == f"{DAY}T12:00:00"
        want = int(ds["aod553_count"].sum())
        assert ds["aod553_mean"].attrs["grid_mapping"] == "crs"
    got = subprocess.run([cdo, "-s", "outputf,%.10g", "-fldsum", "-selname,aod553_count", path],
                         capture_output=True, text=True, check=True).stdout
    assert want > 1000 and float(got) == want
    sub = f"NETCDF:{path}:aod553_mean"
    srs = subprocess.run([tool("gdalsrsinfo"), "-o", "epsg", sub], capture_output=True,
                         text=True, check=True).stdout
    assert "EPSG:4326" in srs
    info = json.loads(subprocess.run([tool("gdalinfo"), "-json", sub], capture_output=True,
                                     text=True, check=True).stdout)
    assert info["geoTransform"] == [west, RES, 0.0, north, 0.0, -RES]
    assert info["bands"][0]["noDataValue"] == -9999.0
    with rioxarray.open_rasterio(sub) as r:
        assert r.rio.crs.to_epsg() == 4326
        assert r.rio.bounds() == pytest.approx((west, south, east, north))
    header = subprocess.run([tool("ncdump"), "-h", path], capture_output=True, text=True,
                            check=True).stdout
    for line in ("time = 1 ;", "double time_bnds(time, nv) ;",
                 "float aod553_mean(time, lat, lon) ;", 'aod553_mean:grid_mapping = "crs" ;',
                 'crs:grid_mapping_name = "latitude_longitude" ;'):
        assert line in header, line


def test_the_geotiff_has_the_crs_nodata_and_values_of_the_grid(grid_file, tmp_path):
    import rioxarray
    import xarray as xr

    path, _, tif = grid_file
    info = subprocess.run([tool("gdalinfo"), str(tif)], capture_output=True, text=True,
                          check=True).stdout
    assert 'ID["EPSG",4326]' in info and "NoData Value=-9999" in info
    with xr.open_dataset(path) as ds:
        want = ds["aod553_mean"].values[0]
        count = ds["aod553_count"].values[0]
    counts_tif = tmp_path / "count.tif"
    landaod.grid.to_geotiff(path, counts_tif, "aod553_count")
    with rioxarray.open_rasterio(tif) as r, rioxarray.open_rasterio(counts_tif) as c:
        assert r.rio.crs.to_epsg() == 4326 and r.rio.nodata == -9999.0
        values = r.values[0]
        np.testing.assert_array_equal(values[np.isfinite(want)], want[np.isfinite(want)])
        assert (values[~np.isfinite(want)] == -9999.0).all()
        np.testing.assert_array_equal(c.values[0], count)
        assert c.rio.nodata is None
        with netCDF4.Dataset(path) as nc:  # north up, rows as the grid's
            np.testing.assert_allclose(r.y.values, nc["lat"][:])
    with pytest.raises(ValueError, match="no grid variable 'aod'"):
        landaod.grid.to_geotiff(path, tmp_path / "x.tif", "aod")


def test_a_composite_of_the_day_split_in_two_is_the_grid_of_all_its_pixels(outputs, tmp_path):
    # The two halves as two days, pooled: every statistic that of the
    # pixels of both, as numpy computes it; the span is the two days.
    px = pixels(outputs)
    want = direct(px, mask_of(DEFAULT))
    halves = []
    for i, (part, day) in enumerate(((outputs[:2], "2026-09-15"), (outputs[2:], "2026-09-16"))):
        g = landaod.grid(part, RES, extent=EXTENT, date=day)
        halves.append(tmp_path / f"half{i}.nc")
        landaod.grid.write(g, halves[-1])
    assert (want["aod553_count"] > 1).sum() > 50
    shared = ((direct(pixels(outputs[:2]), mask_of(DEFAULT))["aod553_count"] > 0)
              & (direct(pixels(outputs[2:]), mask_of(DEFAULT))["aod553_count"] > 0))
    assert shared.sum() > 20  # cells that pool two days
    c = landaod.grid.composite(halves)
    assert_grid_equals(c, want)
    assert c.attrs["time_coverage_start"] == "2026-09-15T00:00:00Z"
    assert c.attrs["time_coverage_end"] == "2026-09-17T00:00:00Z"
    month = tmp_path / "month.nc"
    p = subprocess.run(
        [COMMAND, "--composite",
         "--span", "2026-09-01", "2026-09-30", "-o", str(month), *map(str, halves)],
        capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    cdo = tool("cdo")
    assert subprocess.run([cdo, "-s", "showdate", str(month)], capture_output=True, text=True,
                          check=True).stdout.split() == ["2026-09-16"]
    with netCDF4.Dataset(month) as nc:
        t = netCDF4.num2date(nc["time_bnds"][0], nc["time"].units, nc["time"].calendar)
        assert [str(x) for x in t] == ["2026-09-01 00:00:00", "2026-10-01 00:00:00"]
        np.testing.assert_array_equal(nc["aod553_count"][0], want["aod553_count"])


@pytest.mark.parametrize("case, message", [
    ("same day twice", "overlaps"),
    ("other cells", "its cells are not those of"),
    ("other screen", "its quality_screen"),
    ("outside the span", "outside the span"),
])
def test_a_composite_refuses_grids_it_cannot_pool(outputs, tmp_path, case, message):
    first = landaod.grid(outputs[:1], RES, extent=EXTENT, date=DAY)
    span = None
    if case == "same day twice":
        second = first
    elif case == "other cells":
        second = landaod.grid(outputs[1:2], RES, extent=(10.0, -30.0, 40.0, -1.0), date="2026-09-16")
    elif case == "other screen":
        second = landaod.grid(outputs[1:2], RES, extent=EXTENT, exclude_qa_flags=(),
                              date="2026-09-16")
    else:
        second = landaod.grid(outputs[1:2], RES, extent=EXTENT, date="2026-10-01")
        span = ("2026-09-01", "2026-09-30")
    with pytest.raises(ValueError, match=message):
        landaod.grid.composite([first, second], span=span)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"resolution_deg": 0.7}, "does not divide"),
        ({"resolution_deg": 0.0}, "positive"),
        ({"resolution_deg": 1.0, "exclude_qa_flags": ["no_such_flag"]}, "unknown quality flag"),
        ({"resolution_deg": 1.0, "extent": (10, 5, 0, 20)}, "extent"),
        ({"resolution_deg": 1.0, "min_count": 0}, "minimum pixel count"),
        ({"resolution_deg": 1.0, "date": "15/09/2026"}, "YYYY-MM-DD"),
    ],
)
def test_bad_arguments_are_refused(outputs, kwargs, message):
    with pytest.raises(ValueError, match=message):
        landaod.grid(outputs, **{"date": DAY, **kwargs})


@pytest.mark.parametrize("args, message", [
    (["--composite", "--resolution", "1"], "--resolution: not with --composite"),
    (["--resolution", "1", "--span", "2026-09-01", "2026-09-30"], "--span is for --composite"),
    ([], "--resolution is required"),
    (["--resolution", "1", "--no-quality-screen", "--exclude-qa", "eta_clamped"], "choose one"),
])
def test_the_command_refuses_options_that_do_not_go_together(outputs, tmp_path, args, message):
    p = subprocess.run([sys.executable, "-m", "landaod.grid", "-o", str(tmp_path / "g.nc"),
                        *args, *outputs], capture_output=True, text=True)
    assert p.returncode == 2 and message in p.stderr
    assert not (tmp_path / "g.nc").exists()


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
    ds = landaod.grid(outputs, RES, extent=EXTENT, date=DAY)
    with pytest.raises(landaod.OutputError, match=f"^{path}: cannot be written: "):
        landaod.grid.write(ds, path)
    p = subprocess.run(
        [sys.executable, "-m", "landaod.grid", "--resolution", str(RES), "--extent",
         *map(str, EXTENT), "--date", DAY, "-o", str(path), *outputs],
        capture_output=True, text=True)
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr.startswith(f"landaod-grid: {path}: cannot be written: ")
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
    want = direct(px, mask_of(DEFAULT))
    g = landaod.grid([mixed], resolution_deg=RES, extent=EXTENT, min_quality=min_quality)
    assert want["aod553_count"].sum() > 100
    assert_grid_equals(g, want)
    assert g.attrs["min_quality"] == min_quality
    assert (f"aod553_quality {min_quality} or more" in g.attrs["quality_screen"]) == (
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


def run_command(argv, capsys):
    """landaod-grid in this process: its exit status and its standard error
    (a traceback would raise here instead)."""
    status = importlib.import_module("landaod.grid").main([str(a) for a in argv])
    return status, capsys.readouterr().err


@pytest.mark.parametrize("case, status, message", [
    ("output is the input", 2, "the output {a} is the input {a}: refusing to write over it"),
    ("output is a hard link to the input", 2, "the output {link} is the input {a}"),
    ("an input twice", 1, "{a} is the same file as {a}: each output is read once"),
    ("an input twice by two names", 1, "{link} is the same file as {a}"),
    ("a resolution of 1e-6", 1, "has 360000000 x 180000000 cells"),
    ("not a NetCDF file", 1, "{text}: not a NetCDF file"),
    ("no such file", 1, "{missing}: no such file"),
    ("two instruments", 1, "of more than one instrument: MODIS ({a}), VIIRS ({v})"),
    ("a name with a terminal escape", 1, "a\\x1b[31m.nc: not a NetCDF file"),
    ("a composite of one grid twice", 1, "{g} is the same file as {g}: each grid is read once"),
    ("a composite over its own input", 2, "the output {g} is the input {g}"),
])
def test_the_command_refuses_in_one_line(tmp_path, capsys, case, status, message):
    a = fake_output(tmp_path / "a.nc", [1.2], [1.2], [0.2], instrument="MODIS")
    v = fake_output(tmp_path / "v.nc", [1.2], [1.2], [0.2], instrument="VIIRS")
    link = tmp_path / "link.nc"
    os.link(a, link)
    text = tmp_path / "notes.nc"
    text.write_text("not a grid\n")
    escaped = tmp_path / "a\x1b[31m.nc"
    escaped.write_text("not a grid\n")
    g = tmp_path / "g.nc"
    landaod.grid.write(landaod.grid([a], 1.0), g)
    out = tmp_path / "out.nc"
    argv = {
        "output is the input": ["--resolution", 1, "-o", a, a],
        "output is a hard link to the input": ["--resolution", 1, "-o", link, a],
        "an input twice": ["--resolution", 1, "-o", out, a, a],
        "an input twice by two names": ["--resolution", 1, "-o", out, a, link],
        "a resolution of 1e-6": ["--resolution", 1e-6, "-o", out, a],
        "not a NetCDF file": ["--resolution", 1, "-o", out, text],
        "no such file": ["--resolution", 1, "-o", out, tmp_path / "missing.nc"],
        "two instruments": ["--resolution", 1, "-o", out, a, v],
        "a name with a terminal escape": ["--resolution", 1, "-o", out, escaped],
        "a composite of one grid twice": ["--composite", "-o", out, g, g],
        "a composite over its own input": ["--composite", "-o", g, g],
    }[case]
    before = {p: p.read_bytes() for p in (a, g)}
    got, err = run_command(argv, capsys)
    assert got == status
    said = message.format(a=a, v=v, link=link, text=text, missing=tmp_path / "missing.nc", g=g)
    assert err.startswith("landaod-grid: ") and said in err, err
    assert err.count("\n") == 1 and "\x1b" not in err, err
    assert not out.exists()
    assert {p: p.read_bytes() for p in (a, g)} == before


def test_a_grid_is_not_written_over_a_file_it_was_made_from(tmp_path):
    a = fake_output(tmp_path / "a.nc", [1.2], [1.2], [0.2])
    before = a.read_bytes()
    with pytest.raises(ValueError, match="is the input"):
        landaod.grid.write(landaod.grid([a], 1.0), a)
    g = tmp_path / "g.nc"
    landaod.grid.write(landaod.grid([a], 1.0), g)
    with pytest.raises(ValueError, match="is the input"):
        landaod.grid.write(landaod.grid.composite([g]), g)
    assert a.read_bytes() == before


def test_several_instruments_when_allowed_are_recorded(tmp_path, capsys):
    a = fake_output(tmp_path / "a.nc", [1.2], [1.2], [0.2], instrument="MODIS")
    v = fake_output(tmp_path / "v.nc", [1.3], [1.3], [0.4], instrument="VIIRS")
    g = landaod.grid([a, v], 1.0, allow_mixed_instruments=True)
    assert g.attrs["instrument"] == "MODIS, VIIRS"
    assert int(g["aod553_count"].values.sum()) == 2
    grids = []
    for i, p in enumerate((a, v)):
        grids.append(tmp_path / f"g{i}.nc")
        landaod.grid.write(landaod.grid([p], 1.0, date=f"2026-09-1{5 + i}"), grids[-1])
    with pytest.raises(ValueError, match="more than one instrument"):
        landaod.grid.composite(grids)
    pooled = landaod.grid.composite(grids, allow_mixed_instruments=True)
    assert pooled.attrs["instrument"] == "MODIS, VIIRS"
    status, err = run_command(["--resolution", 1, "--allow-mixed-instruments", "--date",
                               "2026-09-15", "-o", tmp_path / "mixed.nc", a, v], capsys)
    assert status == 0, err
    with netCDF4.Dataset(tmp_path / "mixed.nc") as nc:
        assert nc.instrument == "MODIS, VIIRS"


@pytest.mark.parametrize("res, extent", [(0.05, (-20.0, -40.0, 60.0, 10.0)),
                                         (0.25, (10.0, -30.0, 40.0, -2.0))])
def test_a_fine_grid_bins_the_cells_of_its_pixels_into_the_whole_extent(tmp_path, res, extent):
    # Pixels at two corners of their block of cells and one outside the
    # extent: the grid covers the extent, its cells hold the pixels where
    # they fall.
    lat, lon = [-3.01, -29.9, 45.0], [10.01, 39.9, 100.0]
    path = fake_output(tmp_path / "p.nc", lat, lon, [0.1, 0.3, 0.5])
    g = landaod.grid(path, res, extent=extent)
    west, south, east, north = extent
    count = g["aod553_count"].values[0]
    assert count.shape == (round((north - south) / res), round((east - west) / res))
    for la, lo, aod in zip(np.float32(lat[:2]), np.float32(lon[:2]), (0.1, 0.3)):
        cell = (int(np.floor((north - np.float64(la)) / res)),
                int(np.floor((np.float64(lo) - west) / res)))
        assert count[cell] == 1, (la, lo)
        assert g["aod553_mean"].values[0][cell] == np.float32(aod)
    assert count.sum() == 2
