"""The demo scenes against the world they claim: their retrieved pixels lie
on the land of the GSHHS shore polygons (read here with pyshp and
matplotlib, independently of make_demo_data's own reader), and the demo
day's ground-station files parse with a reader of their own and give back
the truth of the site's pixel at the overpass."""

import functools
import math
import pathlib
import subprocess

import numpy as np
import pytest
import xarray as xr

from conftest import program

GSHHS = pathlib.Path("/usr/share/cartopy/data/shapefiles/gshhs")
LAND = GSHHS / "c" / "GSHHS_c_L1.shp"
LAKES = GSHHS / "l" / "GSHHS_l_L2.shp"
FILL = -999.0


@functools.lru_cache(maxsize=None)
def _records(path):
    """Each record of the shapefile `path` as (bounding box, rings as
    matplotlib paths), the rings taken together under the even-odd rule."""
    import shapefile
    from matplotlib.path import Path

    out = []
    with shapefile.Reader(str(path)) as reader:
        for shape in reader.iterShapes():
            if shape.shapeType == shapefile.NULL:
                continue
            points = np.asarray(shape.points)
            ends = list(shape.parts) + [len(points)]
            out.append((shape.bbox, [Path(points[a:b]) for a, b in zip(ends[:-1], ends[1:])]))
    return out


def _polygons(path, box):
    """The records of `path` whose bounding box meets `box`."""
    return [rings for (x0, y0, x1, y1), rings in _records(path)
            if not (x1 < box[0] or x0 > box[1] or y1 < box[2] or y0 > box[3])]


def _inside(polygons, lat, lon):
    xy = np.column_stack([lon.ravel(), lat.ravel()])
    found = np.zeros(len(xy), bool)
    for rings in polygons:
        odd = np.zeros(len(xy), bool)
        for ring in rings:
            odd ^= ring.contains_points(xy)
        found |= odd
    return found.reshape(lat.shape)


def land_of(lat, lon, land=LAND, lakes=LAKES):
    """Whether each position is on land: in a level-1 polygon, in no lake."""
    box = (float(lon.min()), float(lon.max()), float(lat.min()), float(lat.max()))
    return _inside(_polygons(land, box), lat, lon) & ~_inside(_polygons(lakes, box), lat, lon)


def near_land(land):
    """Land, or next to land (the eight neighbours)."""
    padded = np.pad(land, 1)
    out = np.zeros_like(land)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            out |= padded[dy:dy + land.shape[0], dx:dx + land.shape[1]]
    return out


@pytest.fixture(scope="session")
def demo_day(tmp_path_factory):
    """A demo day of MODIS with its stations: two orbits (southern Africa,
    Madagascar), eight granules of 64 rows."""
    out = tmp_path_factory.mktemp("day") / "MODIS"
    subprocess.run([program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data"), "--instrument",
                    "MODIS", "--seed", "1", "--no-granule", "--day", "8", "--out", str(out)],
                   check=True, capture_output=True)
    return out


def _retrieved(batch_program, data, granule, tmp_path):
    """(retrieved, latitude, longitude, Angstrom exponent) of each pixel of
    `granule` retrieved with the data set in `data`."""
    out = tmp_path / (granule.stem + "_aod.nc")
    subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(data), "-q", "-o",
                    str(out), str(granule)], check=True, capture_output=True)
    with xr.open_dataset(out) as ds, xr.open_dataset(granule) as g:
        return (np.isfinite(ds["aod553"].values), g["latitude"].values.astype(float),
                g["longitude"].values.astype(float), ds["angstrom"].values.astype(float))


@pytest.fixture(scope="session")
def day_retrieved(demo_day, batch_program, tmp_path_factory):
    """The retrieval of each granule of the demo day, by path."""
    out = tmp_path_factory.mktemp("day_aod")
    return {g: _retrieved(batch_program, demo_day, g, out)
            for g in sorted((demo_day / "day").glob("demo_*.nc"))}


@pytest.mark.parametrize("which, least", [("granule", 70000), ("second orbit", 10000)])
def test_no_pixel_retrieved_off_the_coast(which, least, demo_root, day_retrieved, batch_program,
                                          tmp_path):
    # The demo granule spans the Atlantic and the Mozambique Channel; the
    # day's second orbit (its first granules by time) Madagascar and the
    # Indian Ocean.  A pixel may straddle the shore: one pixel off it is
    # allowed, not more.
    if which == "granule":
        parts = [_retrieved(batch_program, demo_root / "MODIS", demo_root / "MODIS" / "granule.nc",
                            tmp_path)]
    else:
        parts = [day_retrieved[g] for g in sorted(day_retrieved)[:4]]
    ok = np.concatenate([p[0] for p in parts])
    lat = np.concatenate([p[1] for p in parts])
    lon = np.concatenate([p[2] for p in parts])
    land = land_of(lat, lon)
    assert ok.sum() >= least
    astray = ok & ~near_land(land)
    assert not astray.any(), (f"{astray.sum()} pixels retrieved at sea or on a lake, first at "
                              f"{lat[astray][0]:.3f} N {lon[astray][0]:.3f} E")
    # Most land pixels are retrieved (clouds aside): the mask is not simply
    # everything.
    assert ok.sum() >= 0.97 * (land & ~near_land(~land)).sum()


def test_own_reader_takes_rings_holes_and_lakes(tmp_path):
    # Shore polygons drawn here over the day's first rows (4 to 5 S, 14 to
    # 36 E): a continent of two rings, the second a hole (an inland sea),
    # with an island inside the hole as a third ring and a lake; the
    # granule's simulated pixels are exactly the land that matplotlib finds.
    import shapefile

    gshhs = tmp_path / "gshhs"
    continent = [[(16, -3), (16, -6), (33, -6), (33, -3), (16, -3)],
                 [(20, -3.5), (26, -3.5), (26, -5.5), (20, -5.5), (20, -3.5)],
                 [(22, -4), (24, -4), (24, -5), (22, -5), (22, -4)]]
    lake = [[(28, -4.2), (30, -4.2), (31, -4.8), (28, -4.8), (28, -4.2)]]
    for sub, name, rings in (("c", "GSHHS_c_L1", continent), ("l", "GSHHS_l_L2", lake)):
        (gshhs / sub).mkdir(parents=True)
        with shapefile.Writer(str(gshhs / sub / name), shapeType=shapefile.POLYGON) as w:
            w.field("id", "N")
            w.null()
            w.record(0)
            w.poly(rings)
            w.record(1)
    out = tmp_path / "out"
    subprocess.run([program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data"), "--instrument",
                    "VIIRS", "--no-granule", "--day", "1", "--day-rows", "12", "--gshhs",
                    str(gshhs), "--out", str(out)], check=True, capture_output=True)
    with xr.open_dataset(next((out / "day").glob("demo_*.nc"))) as g:
        lat = g["latitude"].values.astype(float)
        lon = g["longitude"].values.astype(float)
        simulated = np.isfinite(g["aod553_true"].values)
    land = land_of(lat, lon, gshhs / "c" / "GSHHS_c_L1.shp", gshhs / "l" / "GSHHS_l_L2.shp")
    assert 0.2 * land.size < land.sum() < 0.8 * land.size
    assert (simulated == land).all(), f"{(simulated != land).sum()} pixels differ"


@pytest.mark.parametrize("content, said", [
    pytest.param(None, "cannot open", id="missing"),
    pytest.param(b"not a shapefile at all, but long enough to hold a header of one hundred bytes" * 2,
                 "not an ESRI shapefile", id="not-a-shapefile"),
    pytest.param(b"\x00\x00\x27\x0a" + b"\x00" * 24 + b"\xe8\x03\x00\x00" + b"\x01\x00\x00\x00"
                 + b"\x00" * 64, "not a polygon shapefile", id="points"),
    pytest.param("truncated", "truncated", id="truncated"),
])
def test_unreadable_shore_polygons_fail_in_one_line(content, said, tmp_path):
    gshhs = tmp_path / "gshhs"
    for sub, name in (("c", "GSHHS_c_L1.shp"), ("l", "GSHHS_l_L2.shp")):
        (gshhs / sub).mkdir(parents=True)
        source = GSHHS / sub / name
        if content == "truncated":
            (gshhs / sub / name).write_bytes(source.read_bytes()[:5000])
        elif content is not None:
            (gshhs / sub / name).write_bytes(content)
    r = subprocess.run([program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data"), "--instrument",
                        "VIIRS", "--gshhs", str(gshhs), "--out", str(tmp_path / "out")],
                       capture_output=True, text=True)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and said in lines[0] and "GSHHS_c_L1.shp" in lines[0], r.stderr
    assert r.stdout == ""
    # It fails before it writes anything.
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------------------
# The station files, read without the validation's reader.

def read_station(path):
    """(header lines, {column: array}) of a station file: the column names
    are the line that begins with Date(dd:mm:yyyy); numbers as floats with
    the fill as NaN, text columns as strings."""
    lines = path.read_text().splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith("Date(dd:mm:yyyy)"))
    names = lines[start].rstrip(",").split(",")
    rows = [line.rstrip(",").split(",") for line in lines[start + 1:]
            if line and not line.startswith("<")]
    assert all(len(r) == len(names) for r in rows), path
    columns = {}
    for k, name in enumerate(names):
        values = [r[k] for r in rows]
        try:
            numbers = np.array([float(v) for v in values])
            columns[name] = np.where(numbers == FILL, np.nan, numbers)
        except ValueError:
            columns[name] = np.array(values)
    return lines[:start], columns


def seconds(clock):
    h, m, s = (int(v) for v in clock.split(":"))
    return 3600 * h + 60 * m + s


def site_pixel(day_dir, lat, lon):
    """The day's pixel nearest to (lat, lon): (distance km, truth of
    aod553 and eta, UTC seconds of its row, granule, index)."""
    best = None
    for path in sorted((day_dir / "day").glob("demo_*.nc")):
        with xr.open_dataset(path) as g:
            plat = g["latitude"].values.astype(float)
            plon = g["longitude"].values.astype(float)
            d = np.hypot((plat - lat) * 111.2, (plon - lon) * 111.2 * np.cos(np.radians(lat)))
            i = np.unravel_index(np.argmin(d), d.shape)
            if best is None or d[i] < best[0]:
                t0 = seconds(g.attrs["time_coverage_start"][11:19])
                t1 = seconds(g.attrs["time_coverage_end"][11:19])
                best = (float(d[i]), float(g["aod553_true"].values[i]),
                        float(g["eta_true"].values[i]), t0 + (t1 - t0) * i[0] / d.shape[0],
                        path, i)
    return best


ANGSTROM = [(440, 870), (380, 500), (440, 675), (500, 870), (340, 440)]


def test_every_site_file_is_well_formed(demo_day):
    files = sorted((demo_day / "stations").glob("*.lev20"))
    assert len(files) >= 8, files
    without = {}
    for path in files:
        header, c = read_station(path)
        site = path.name.split(".")[0]
        assert header[0].endswith("Version 3;") and header[1] == site
        assert header[2] == "Version 3: AOD Level 2.0" and header[5].startswith("All Points")
        assert set(c["AERONET_Site_Name"]) == {site}
        assert set(c["Data_Quality_Level"]) == {"lev20"}
        assert set(c["Date(dd:mm:yyyy)"]) == {"15:09:2023"}
        t = np.array([seconds(v) for v in c["Time(hh:mm:ss)"]])
        assert (np.diff(t) > 0).all()
        # Every quarter of an hour with a few gaps, through the day.
        assert np.median(np.diff(t)) == pytest.approx(900, abs=90)
        assert 25 <= len(t) <= 50 and t[-1] - t[0] > 8 * 3600
        assert (np.diff(t) > 1800).any(), "no cloudy gap"
        frac = c["Day_of_Year(Fraction)"] - 258
        assert np.allclose(frac * 86400, t, atol=0.1)
        # The exponents are those of the optical depths printed.
        for lo, hi in ANGSTROM:
            expected = -np.log(c[f"AOD_{lo}nm"] / c[f"AOD_{hi}nm"]) / np.log(lo / hi)
            got = c[f"{lo}-{hi}_Angstrom_Exponent"]
            assert np.array_equal(np.isnan(got), np.isnan(expected)), (site, lo, hi)
            assert np.allclose(got, expected, rtol=0, atol=2e-4, equal_nan=True), (site, lo, hi)
        measured = {nm for nm in (340, 380, 440, 500, 675, 870, 1020, 1640)
                    if np.isfinite(c[f"AOD_{nm}nm"]).all()}
        for name, v in c.items():
            if name.startswith("AOD_") and int(name[4:-2]) not in measured:
                assert np.isnan(v).all(), (site, name)
        without[site] = {340, 380, 440, 500, 675, 870, 1020, 1640} - measured
    assert without["Lubumbashi"] == {340, 380} and without["Windhoek"] == {1640}
    assert without["Mongu"] == set()


@pytest.mark.parametrize("site", ["Kananga", "Huambo", "Lubumbashi", "Mongu", "Lusaka", "Maun",
                                  "Windhoek", "Gaborone", "Antananarivo", "Toliara"])
def test_station_gives_back_the_truth_at_the_overpass(site, demo_day, day_retrieved):
    _, c = read_station(demo_day / "stations" / f"{site}.lev20")
    lat = float(c["Site_Latitude(Degrees)"][0])
    lon = float(c["Site_Longitude(Degrees)"][0])
    distance, truth, eta, overpass, granule, pixel = site_pixel(demo_day, lat, lon)
    assert distance < 20 and math.isfinite(truth), (site, distance, truth)
    assert land_of(np.array([lat]), np.array([lon]))[0], site
    # 0.55 um from 500 nm and the 440-870 nm exponent, over the half hour
    # either side of the overpass, a line through them in time taken at the
    # overpass.
    t = np.array([seconds(v) for v in c["Time(hh:mm:ss)"]])
    near = np.abs(t - overpass) <= 1800
    assert near.sum() >= 2, site
    tau = c["AOD_500nm"][near] * (550 / 500) ** -c["440-870_Angstrom_Exponent"][near]
    slope, at_overpass = np.polyfit(t[near] - overpass, tau, 1) if near.sum() > 2 else (0, tau.mean())
    # The noise (0.01 a point), the curvature of a two-model spectrum that
    # one exponent misses and 550 against the tables' 554 nm: a few percent.
    assert at_overpass == pytest.approx(truth, abs=0.02 + 0.03 * truth), (site, eta)
    # The spectrum is the truth's models' mixture: the 440-675 nm exponent
    # is the one the retrieval finds between its 0.47 and 0.65 um bands
    # (the noise of the exponent grows as the optical depth falls).
    ok, _, _, angstrom = day_retrieved[granule]
    assert ok[pixel], site
    exponent = np.mean(c["440-675_Angstrom_Exponent"][near])
    assert exponent == pytest.approx(angstrom[pixel], abs=0.1 + 0.05 / truth), (site, eta)


def test_level_15_and_daily_variants(demo_day):
    stations = demo_day / "stations"
    _, l20 = read_station(stations / "Mongu.lev20")
    header, l15 = read_station(stations / "Mongu.lev15")
    assert header[2] == "Version 3: AOD Level 1.5" and set(l15["Data_Quality_Level"]) == {"lev15"}
    assert (stations / "Mongu.lev15").read_text().splitlines()[-1].endswith(",")
    # Level 2.0 is level 1.5 less the points its quality control removed.
    t15 = list(l15["Time(hh:mm:ss)"])
    assert set(l20["Time(hh:mm:ss)"]) < set(t15)
    for k, clock in enumerate(l20["Time(hh:mm:ss)"]):
        assert l20["AOD_500nm"][k] == l15["AOD_500nm"][t15.index(clock)]
    header, daily = read_station(stations / "daily" / "Mongu.lev20")
    assert header[5].startswith("Daily Averages")
    assert (stations / "daily" / "Mongu.lev20").read_text().splitlines()[-1] == "</br>"
    for nm in (340, 500, 1020, 1640):
        assert daily[f"AOD_{nm}nm"][0] == pytest.approx(l20[f"AOD_{nm}nm"].mean(), abs=1e-6)
        assert daily[f"N[AOD_{nm}nm]"][0] == len(l20["AOD_500nm"])
    assert np.isnan(daily["AOD_555nm"][0]) and daily["N[AOD_555nm]"][0] == 0
