"""landaod.validate: the statistics against values worked by hand; the
collocation (radius, time window, minimum counts, the date line, a site at
a swath's edge, the granules of one pass, the quality screen, the times of
the pixels, a daily grid, daily station records) on small products written
here; the matchup files as xarray, ncdump and csv read them; the command;
and the demo day's retrievals against stations made from its truth."""

import csv
import glob
import json
import math
import os
import shutil
import subprocess

import numpy as np
import pytest
import xarray as xr

import landaod
from conftest import REPO, program
from station_fixture import demo_sites, write_network

validate_module = __import__("landaod.validate", fromlist=["validate"])
EARTH_KM = 6371.0088
SITE = (-20.0, 30.0)  # latitude, longitude of the test site
T0 = np.datetime64("2023-09-15T08:30:00", "s")
COMMAND = os.path.join(os.environ.get("LANDAOD_COMMANDS") or REPO / "build" / "python" / "bin",
                       "landaod-validate")


def north_of(site, km):
    """(lat, lon) km north of the site along its meridian: a great circle."""
    return site[0] + math.degrees(km / EARTH_KM), site[1]


def write_product(path, lat, lon, aod, *, times=None, coverage=None, quality=None, qa=None,
                  status=None, sigma=None, iproce=None, rhosfc=None):
    """A retrieval output laid out as the batch program writes it, of one
    line of pixels; `times` per pixel (the L1B outputs' time) or `coverage`
    (start, end) as global attributes."""
    n = len(aod)
    dims = ("y", "x")
    shape = (1, n)

    def v(values, dtype):
        return (dims, np.asarray(values, dtype=dtype).reshape(shape))

    ds = xr.Dataset(
        {"aod553": v(aod, np.float32), "eta": v(np.full(n, 0.5), np.float32),
         "status": v(np.zeros(n) if status is None else status, np.int8),
         "qa_flags": v(np.zeros(n) if qa is None else qa, np.uint32),
         "iproce": v(np.ones(n) if iproce is None else iproce, np.int8)},
        coords={"latitude": v(lat, np.float32), "longitude": v(lon, np.float32),
                "radiation_wavelength": ((), np.float32(0.554))})
    if quality is not False:
        ds["aod553_quality"] = v(np.full(n, 3) if quality is None else quality, np.int8)
    if sigma is not None:
        ds["aod553_uncertainty"] = v(sigma, np.float32)
    if rhosfc is not None:
        ds["rhosfc"] = (("band",) + dims, np.tile(np.asarray(rhosfc, np.float32), (4, 1))
                        .reshape((4,) + shape))
    if times is not None:
        ds = ds.assign_coords(time=(dims, np.asarray(times, "datetime64[ns]").reshape(shape)))
    if coverage is not None:
        ds.attrs["time_coverage_start"] = str(coverage[0]) + "Z"
        ds.attrs["time_coverage_end"] = str(coverage[1]) + "Z"
    ds.to_netcdf(path)
    return str(path)


def station(tmp_path, offsets_min=(-20, -10, 0, 10, 20), tau=0.3, site=SITE, name="Site_A",
            daily=False, start=T0):
    times = start + np.array(offsets_min, dtype="timedelta64[m]")
    taus = np.broadcast_to(np.asarray(tau, dtype=float), times.shape)
    return write_network(tmp_path / f"{name}.lev20", name, site[0], site[1], times, taus,
                         daily=daily)


def near_pixels(distances_km, site=SITE):
    lat, lon = zip(*(north_of(site, d) for d in distances_km))
    return np.array(lat), np.array(lon)


# ---- the statistics ------------------------------------------------------

def matchup_set(x, y, sigma=None, procedure=1, quality=3, season="SON", site="A",
                surface="rhosfc212 < 0.10"):
    n = len(x)
    data = {"station_aod550_mean": ("matchup", np.asarray(x, float)),
            "aod553_mean": ("matchup", np.asarray(y, float)),
            "procedure": ("matchup", np.broadcast_to(procedure, n).astype(np.int8)),
            "quality": ("matchup", np.broadcast_to(quality, n).astype(np.int8)),
            "season": ("matchup", np.array(np.broadcast_to(season, n), dtype=object)),
            "site": ("matchup", np.array(np.broadcast_to(site, n), dtype=object)),
            "surface_class": ("matchup", np.array(np.broadcast_to(surface, n), dtype=object))}
    if sigma is not None:
        data["aod553_uncertainty"] = ("matchup", np.asarray(sigma, float))
    return xr.Dataset(data, attrs={"radius_km": 25.0})


nan = math.nan
# x (station), y (retrieved), sigma, and the numbers worked by hand.
STATISTICS = [
    # y = 2x: R 1, both slopes 2 through 0; d = 1, 2, 3: RMSE sqrt(14/3);
    # every point above its envelope a + b x = 0.2, 0.35, 0.5.
    ("double", [1, 2, 3], [2, 4, 6], None,
     dict(n=3, r=1.0, ols_slope=2.0, ols_intercept=0.0, rma_slope=2.0, rma_intercept=0.0,
          rmse=math.sqrt(14 / 3), mae=2.0, bias_mean=2.0, bias_median=2.0, within_ee=0.0,
          above_ee=1.0, below_ee=0.0, n_sigma=0)),
    # y = 4 - x: R -1, both slopes -1 through 4.
    ("reversed", [1, 2, 3], [3, 2, 1], None,
     dict(r=-1.0, ols_slope=-1.0, ols_intercept=4.0, rma_slope=-1.0, rma_intercept=4.0,
          bias_mean=0.0, bias_median=0.0, mae=4 / 3)),
    # means 1 and 1; Sxx = Syy = 2, Sxy = 1: R 0.5, OLS slope 0.5 through
    # 0.5, RMA slope sy/sx = 1 through 0; d = 0, 1, -1.
    ("scatter", [0, 1, 2], [0, 2, 1], None,
     dict(r=0.5, ols_slope=0.5, ols_intercept=0.5, rma_slope=1.0, rma_intercept=0.0,
          rmse=math.sqrt(2 / 3), mae=2 / 3, bias_mean=0.0, bias_median=0.0)),
    # envelopes 0.065, 0.08, 0.095, 0.11; d = 0.07, -0.09, 0, 0.11 (on
    # the edge counts within).
    ("envelope", [0.1, 0.2, 0.3, 0.4], [0.17, 0.11, 0.3, 0.51], None,
     dict(within_ee=0.5, above_ee=0.25, below_ee=0.25, bias_median=0.035)),
    # z = 0.5, -1.5, 0.5, 2: within one sigma 2 of 4; sample std of z
    # sqrt(6.1875 / 3).
    ("sigma", [0.5, 0.5, 0.5, 0.5], [0.6, 0.2, 0.55, 0.7], [0.2, 0.2, 0.1, 0.1],
     dict(n_sigma=4, within_sigma=0.5, z_std=math.sqrt(6.1875 / 3), r=nan, ols_slope=nan)),
    # one matchup: no correlation nor regression, the rest as for any set
    ("single", [0.2], [0.25], [0.1],
     dict(n=1, r=nan, rma_slope=nan, rmse=0.05, bias_mean=0.05, within_ee=1.0, within_sigma=1.0,
          z_std=nan)),
]


@pytest.mark.parametrize("x, y, sigma, expected", [s[1:] for s in STATISTICS],
                         ids=[s[0] for s in STATISTICS])
def test_statistics_against_hand_computed_values(x, y, sigma, expected):
    stats = validate_module.statistics(matchup_set(x, y, sigma))
    got = stats["overall"]
    for key, value in expected.items():
        if isinstance(value, float) and math.isnan(value):
            assert math.isnan(got[key]), key
        else:
            assert got[key] == pytest.approx(value, abs=1e-12), key
    # One procedure, quality, season, site and surface: each split is the whole.
    for split in ("by_procedure", "by_quality", "by_season", "by_site", "by_surface"):
        (only,) = stats[split].values()
        assert only["n"] == got["n"]


def test_statistics_split_and_envelope_setting():
    ds = xr.concat([matchup_set([0.1, 0.2], [0.1, 0.2], procedure=1, season="DJF", site="A"),
                    matchup_set([0.3], [0.5], procedure=2, quality=1, season="JJA", site="B",
                                surface="rhosfc212 >= 0.30")], dim="matchup")
    stats = validate_module.statistics(ds, envelope=(0.1, 0.5))
    assert stats["by_procedure"]["dark_surface"]["n"] == 2
    assert stats["by_procedure"]["bright_surface"]["bias_mean"] == pytest.approx(0.2)
    assert set(stats["by_quality"]) == {"high", "low"}
    assert set(stats["by_season"]) == {"DJF", "JJA"}
    assert stats["by_surface"]["rhosfc212 >= 0.30"]["n"] == 1
    # 0.2 within 0.1 + 0.5 * 0.3: all three within the wider envelope.
    assert stats["overall"]["within_ee"] == 1.0
    assert (stats["settings"]["envelope_a"], stats["settings"]["envelope_b"]) == (0.1, 0.5)


# ---- the collocation -----------------------------------------------------

def one(products, stations, **kw):
    ds, _ = landaod.validate(products, stations, **kw)
    return ds


@pytest.mark.parametrize("radius, count, mean", [
    (25.0, 4, 0.25),        # 0, 10, 20, 24.9 km
    (15.0, 2, 0.15),        # 0, 10 km
    (40.0, 6, (0.1 + 0.2 + 0.3 + 0.4 + 0.9 + 0.9) / 6),
])
def test_radius(tmp_path, radius, count, mean):
    lat, lon = near_pixels([0, 10, 20, 24.9, 25.1, 30])
    p = write_product(tmp_path / "p.nc", lat, lon, [0.1, 0.2, 0.3, 0.4, 0.9, 0.9],
                      coverage=(T0, T0))
    # One station file, and the product named twice, count once.
    ds = one([p, p], station(tmp_path), radius_km=radius, min_pixels=1)
    assert ds.sizes["matchup"] == 1
    assert int(ds["aod553_count"]) == count
    assert float(ds["aod553_mean"]) == pytest.approx(mean, rel=1e-6)
    assert ds.attrs["radius_km"] == radius


@pytest.mark.parametrize("window, count, mean", [
    (30.0, 3, 0.3),                    # -29, 0, +29 min
    (45.0, 5, (0.1 + 0.2 + 0.3 + 0.4 + 0.5) / 5),
    (10.0, 1, None),                   # below the 2 measurements needed
])
def test_time_window(tmp_path, window, count, mean):
    lat, lon = near_pixels([0, 1, 2, 3, 4])
    p = write_product(tmp_path / "p.nc", lat, lon, [0.3] * 5, coverage=(T0, T0))
    s = station(tmp_path, offsets_min=(-40, -29, 0, 29, 40), tau=[0.1, 0.2, 0.3, 0.4, 0.5])
    ds = one([p], [s], time_window_minutes=window)
    if mean is None:
        assert ds.sizes["matchup"] == 0
        assert ds.attrs["dropped_too_few_station"] == 1
        ds = one([p], [s], time_window_minutes=window, min_station=1)
        assert int(ds["station_count"]) == 1
        return
    assert int(ds["station_count"]) == count
    assert float(ds["station_aod550_mean"]) == pytest.approx(mean, rel=1e-5)


@pytest.mark.parametrize("pixels, min_pixels, min_station, matched, dropped", [
    (5, None, None, True, None),
    (4, None, None, False, "dropped_too_few_pixels"),   # 5 by default
    (4, 4, None, True, None),
    (5, None, 6, False, "dropped_too_few_station"),     # the station has 5
])
def test_minimum_counts(tmp_path, pixels, min_pixels, min_station, matched, dropped):
    lat, lon = near_pixels(range(pixels))
    p = write_product(tmp_path / "p.nc", lat, lon, [0.3] * pixels, coverage=(T0, T0))
    ds = one([p], [station(tmp_path)], min_pixels=min_pixels, min_station=min_station)
    assert ds.sizes["matchup"] == int(matched)
    if dropped:
        assert ds.attrs[dropped] == 1


@pytest.mark.parametrize("site_lon, pixel_lons, count", [
    (179.95, [-179.95, 179.9, -179.85, 179.0], 3),   # 11.1, 5.6, 22.2 km; 105 km
    (-180.0, [180.0, 179.9, -179.9, 178.0], 3),
    (-179.99, [179.99, 0.0], 1),
])
def test_the_date_line(tmp_path, site_lon, pixel_lons, count):
    site = (0.0, site_lon)
    p = write_product(tmp_path / "p.nc", np.zeros(len(pixel_lons)), pixel_lons,
                      [0.2] * len(pixel_lons), coverage=(T0, T0))
    ds = one([p], [station(tmp_path, site=site)], min_pixels=1)
    assert int(ds["aod553_count"]) == count
    assert float(ds["distance_min_km"]) < 12.0


@pytest.mark.parametrize("edge_km, count", [
    (0.0, 13),     # the site on the edge: the pixels of half the circle
    (-10.0, 9),    # the site 10 km outside the swath: a cap of the circle
    (-30.0, 0),    # beyond the radius: no matchup
])
def test_a_site_at_a_swath_edge(tmp_path, edge_km, count):
    # A swath of pixels every 4 km north and east of its west edge.
    step = 4.0
    lat0 = SITE[0]
    kx, ky = np.meshgrid(np.arange(0, 20), np.arange(-10, 11))
    lat = lat0 + np.degrees(ky * step / EARTH_KM)
    west = SITE[1] - math.degrees(edge_km / (EARTH_KM * math.cos(math.radians(lat0))))
    lon = west + np.degrees(kx * step / (EARTH_KM * np.cos(np.radians(lat))))
    p = write_product(tmp_path / "p.nc", lat.ravel(), lon.ravel(), np.full(lat.size, 0.2),
                      coverage=(T0, T0))
    ds = one([p], [station(tmp_path)], min_pixels=1)
    d = validate_module._distance_km(SITE[0], SITE[1], lat.ravel(), lon.ravel())
    assert (d <= 25.0).sum() >= count  # the table's counts are of this swath
    if count == 0:
        assert ds.sizes["matchup"] == 0
        return
    assert int(ds["aod553_count"]) == (d <= 25.0).sum()
    assert float(ds["distance_min_km"]) == pytest.approx(max(0.0, -edge_km), abs=0.5)


def test_the_granules_of_one_pass_make_one_matchup_two_passes_two(tmp_path):
    lat, lon = near_pixels([0, 2, 4, 6])
    minute = np.timedelta64(60, "s")
    a = write_product(tmp_path / "a.nc", lat[:2], lon[:2], [0.2, 0.2],
                      times=[T0, T0 + minute])
    b = write_product(tmp_path / "b.nc", lat[2:], lon[2:], [0.4, 0.4],
                      times=[T0 + 5 * minute, T0 + 5 * minute])
    c = write_product(tmp_path / "c.nc", lat, lon, [0.3] * 4, times=[T0 + 100 * minute] * 4)
    s = station(tmp_path, offsets_min=range(-30, 140, 10))
    ds = one([a, b, c], [s], min_pixels=1)
    assert ds.sizes["matchup"] == 2
    first, second = ds.isel(matchup=0), ds.isel(matchup=1)
    assert str(first["product"].values) == "a.nc b.nc"
    assert int(first["aod553_count"]) == 4
    assert float(first["aod553_mean"]) == pytest.approx(0.3, rel=1e-6)
    # The overpass time is the mean of the pixels' times.
    assert first["overpass_time"].values == np.datetime64("2023-09-15T08:32:45")
    assert str(second["product"].values) == "c.nc"
    # A gap of 2 minutes starts another overpass when asked.
    assert one([a, b], [s], min_pixels=1, overpass_gap_minutes=2).sizes["matchup"] == 2


@pytest.mark.parametrize("quality, qa, min_quality, count, screen", [
    ([3, 2, 1, 0], None, 2, 2, "aod553_quality 2 or more"),
    ([3, 2, 1, 0], None, 3, 1, "aod553_quality 3 or more"),
    ([3, 2, 1, 0], None, 0, 4, "status ok"),
    # no aod553_quality: status ok and none of the flags negative (1),
    # extrapolated (2), fit_err_large (128)
    (False, [0, 1, 4, 128], 2, 2, "none of the quality flags aod553_negative"),
])
def test_the_quality_screen(tmp_path, quality, qa, min_quality, count, screen):
    lat, lon = near_pixels([0, 1, 2, 3, 4])
    # The fifth pixel, of quality 3 and no flag, is not ok.
    p = write_product(tmp_path / "p.nc", lat, lon, [0.3] * 5, coverage=(T0, T0),
                      quality=False if quality is False else quality + [3],
                      qa=None if qa is None else qa + [0], status=[0, 0, 0, 0, 2])
    ds = one([p], [station(tmp_path)], min_quality=min_quality, min_pixels=1)
    assert int(ds["aod553_count"]) == count
    assert screen in ds.attrs["quality_screen"]
    assert screen in str(ds["quality_screen"].values[0])


def test_pixel_times_from_the_scans_or_the_coverage_and_none_is_an_error(tmp_path):
    lat, lon = near_pixels([0, 1, 2, 3, 4])
    # Scan times of 09:30 match a station measuring around 09:30 only.
    late = T0 + np.timedelta64(3600, "s")
    scans = write_product(tmp_path / "scans.nc", lat, lon, [0.3] * 5, times=[late] * 5,
                          coverage=(T0, T0))
    s = station(tmp_path, start=late)
    ds = one([scans], [s])
    assert ds["overpass_time"].values[0] == late
    middle = write_product(tmp_path / "coverage.nc", lat, lon, [0.3] * 5,
                           coverage=(T0, T0 + np.timedelta64(600, "s")))
    ds = one([middle], [station(tmp_path)])
    assert ds["overpass_time"].values[0] == T0 + np.timedelta64(300, "s")
    timeless = write_product(tmp_path / "timeless.nc", lat, lon, [0.3] * 5)
    with pytest.raises(landaod.DataError, match=f"{timeless}: no time of its pixels"):
        one([timeless], [s])


def test_daily_station_records_match_the_overpass_day(tmp_path):
    lat, lon = near_pixels([0, 1, 2, 3, 4])
    p = write_product(tmp_path / "p.nc", lat, lon, [0.3] * 5, coverage=(T0, T0))
    days = np.datetime64("2023-09-14T00:00:00") + np.arange(3).astype("timedelta64[D]")
    path = write_network(tmp_path / "d.lev20", "Daily_Site", SITE[0], SITE[1], days,
                         np.array([0.1, 0.25, 0.4]), daily=True)
    ds = one([p], [path])
    assert int(ds["station_count"]) == 1
    assert float(ds["station_aod550_mean"]) == pytest.approx(0.25, rel=1e-5)
    assert str(ds["station_kind"].values[0]) == "daily"


def test_a_daily_grid(tmp_path):
    # Pixels in the 0.5 degree cell that holds the site and its neighbour to
    # the north, gridded by landaod.grid: the site's cell counts although
    # its centre is 35 km away; the station side is the grid's day.
    lat = np.array([-20.3, -20.4, -19.8, -19.7])
    lon = np.array([30.1, 30.2, 30.3, 30.4])
    p = write_product(tmp_path / "p.nc", lat, lon, [0.2, 0.4, 0.5, 0.7], coverage=(T0, T0))
    g = landaod.grid([p], 0.5, extent=(29.0, -21.0, 31.0, -19.0), min_quality=0)
    landaod.grid.write(g, tmp_path / "grid.nc")
    s = station(tmp_path, site=(-20.05, 30.05), offsets_min=(-300, 0, 300))
    ds = one([str(tmp_path / "grid.nc")], [s], radius_km=10.0)
    assert ds.attrs["product_kind"] == "grid"
    assert int(ds["aod553_count"]) == 1
    assert float(ds["aod553_mean"]) == pytest.approx(0.3, rel=1e-6)
    assert int(ds["station_count"]) == 3
    assert ds["overpass_time"].values[0] == np.datetime64("2023-09-15T12:00:00")
    with pytest.raises(ValueError, match="mix daily grids and swaths"):
        one([str(tmp_path / "grid.nc"), p], [s])


# ---- outputs and the command ----------------------------------------------

@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("validate")
    paths = []
    for k in range(3):
        site = (SITE[0] + 2 * k, SITE[1] + 3 * k)
        lat, lon = near_pixels(range(0, 20, 2), site)
        paths.append(write_product(tmp / f"p{k}.nc", lat, lon, np.full(10, 0.2 + 0.1 * k),
                                   sigma=np.full(10, 0.05), rhosfc=np.full(10, 0.12),
                                   times=[T0 + np.timedelta64(300 * k, "s")] * 10))
        station(tmp, site=site, name=f"Site_{k}", tau=0.22 + 0.1 * k)
    stations = sorted(glob.glob(str(tmp / "Site_*.lev20")))
    return tmp, paths, stations


def test_matchup_files_read_by_others(small_run):
    tmp, paths, stations = small_run
    ds, stats = landaod.validate(paths, stations)
    validate_module.to_netcdf(ds, tmp / "m.nc")
    validate_module.to_csv(ds, tmp / "m.csv")
    validate_module.to_json(stats, tmp / "s.json")
    back = xr.open_dataset(tmp / "m.nc")
    assert back.sizes["matchup"] == 3
    np.testing.assert_array_equal(back["aod553_mean"].values, ds["aod553_mean"].values)
    np.testing.assert_array_equal(back["overpass_time"].values, ds["overpass_time"].values)
    assert list(back["site"].values) == ["Site_0", "Site_1", "Site_2"]
    assert back.attrs["radius_km"] == 25.0
    header = subprocess.run([shutil.which("ncdump") or pytest.fail("ncdump not installed"), "-h",
                             str(tmp / "m.nc")], check=True, capture_output=True, text=True).stdout
    assert "string site(matchup)" in header and ":station_method = \"angstrom\"" in header
    with open(tmp / "m.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["site"] for r in rows] == ["Site_0", "Site_1", "Site_2"]
    assert float(rows[1]["aod553_mean"]) == float(ds["aod553_mean"].values[1])
    assert rows[0]["overpass_time"] == "2023-09-15T08:30:00Z"
    assert rows[0]["station_method"] == "angstrom 500 (500-870)"
    assert rows[0]["surface_class"] == "0.10 <= rhosfc212 < 0.20"
    summary = json.loads((tmp / "s.json").read_text())
    assert summary["overall"]["n"] == 3
    assert summary["overall"]["bias_mean"] == pytest.approx(-0.02, abs=1e-6)
    assert summary["by_site"]["Site_0"]["r"] is None  # NaN is null
    assert summary["overall"]["within_sigma"] == 1.0
    # No matchup: files of no rows, all numbers null.
    none, stats = landaod.validate(paths, stations, min_pixels=1000)
    validate_module.to_netcdf(none, tmp / "none.nc")
    validate_module.to_csv(none, tmp / "none.csv")
    validate_module.to_json(stats, tmp / "none.json")
    assert xr.open_dataset(tmp / "none.nc").sizes["matchup"] == 0
    assert (tmp / "none.csv").read_text().count("\n") == 1
    assert json.loads((tmp / "none.json").read_text())["overall"]["rmse"] is None
    assert none.attrs["dropped_too_few_pixels"] == 3


def test_the_command(small_run, capsys):
    tmp, paths, stations = small_run
    r = subprocess.run([COMMAND, "--stations", *stations, "--json", str(tmp / "c.json"),
                        "--", *paths], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Validation against sun photometers: radius 25 km")
    overall = next(line for line in lines if line.startswith("overall"))
    assert overall.split()[1] == "3" and "-0.020" in overall.split()
    assert json.loads((tmp / "c.json").read_text())["overall"]["n"] == 3
    # The pictures (in this process: the interpreter has matplotlib loaded).
    assert validate_module.main(["--stations", *stations, "--scatter", str(tmp / "s.png"),
                                 "--time-series", str(tmp / "t.png"), "--", *paths]) == 0
    assert capsys.readouterr().out == r.stdout
    assert (tmp / "s.png").stat().st_size > 10000 and (tmp / "t.png").stat().st_size > 10000
    bad = tmp / "bad.lev20"
    bad.write_text("header\nDate(dd:mm:yyyy),Time(hh:mm:ss),AOD_500nm,Site_Latitude(Degrees),"
                   "Site_Longitude(Degrees)\n15:09:2023,25:00:00,0.1,1,2\n")
    # An error: one line on standard error, nothing on standard output.
    assert validate_module.main(["--stations", str(bad), "--", *paths]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"landaod-validate: {bad}:3: not a date") and err.count("\n") == 1


def test_the_scatter_plot_colours_by_density_where_many(small_run):
    rng = np.random.default_rng(5)
    x = rng.uniform(0.05, 1.0, 200)
    ds = matchup_set(x, x + rng.normal(0, 0.05, 200))
    fig = validate_module.scatter_plot(ds, validate_module.statistics(ds))
    (collection,) = fig.axes[0].collections
    assert collection.get_array() is not None  # coloured by density
    assert len(fig.axes) == 2  # and its colour bar
    few = validate_module.scatter_plot(matchup_set(x[:10], x[:10]))
    assert few.axes[0].collections[0].get_array() is None


# ---- the demo day --------------------------------------------------------

@pytest.fixture(scope="module")
def demo_day(tmp_path_factory, batch_program):
    """Two demo granules of a day retrieved by the batch program, and
    station files at pixels of them made from their truth."""
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("validateday")
    subprocess.run([generator, "--instrument", "MODIS", "--out", str(root), "--no-granule",
                    "--day", "2", "--day-rows", "64"], check=True, capture_output=True)
    outputs = []
    for g in sorted(glob.glob(str(root / "day" / "*.nc"))):
        o = str(root / (os.path.basename(g)[:-3] + ".aod.nc"))
        subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(root), "-q",
                        "--uncertainty", "-o", o, g], check=True)
        outputs.append(o)
    sites = demo_sites(root / "day", sites_per_granule=3)
    assert len(sites) >= 4, sites
    return root, outputs, sites


@pytest.mark.parametrize("bias", [0.0, 0.05])
def test_demo_day_against_its_truth(demo_day, tmp_path, bias):
    root, outputs, sites = demo_day
    times = np.datetime64("2023-09-15T06:00:00") + np.arange(0, 5 * 3600, 600).astype(
        "timedelta64[s]")
    files = [write_network(tmp_path / f"{n}.lev20", n, la, lo, times,
                           np.full(times.size, truth + bias)) for n, la, lo, truth in sites]
    ds, stats = landaod.validate(outputs, files)
    o = stats["overall"]
    assert o["n"] == len(sites)
    # The retrieval finds its own truth; a station reading 0.05 high moves
    # the bias by -0.05 and leaves the pairs within the envelope.
    assert o["bias_mean"] == pytest.approx(-bias, abs=0.01)
    assert o["r"] > 0.99
    assert o["within_ee"] == 1.0
    assert o["n_sigma"] == len(sites)
