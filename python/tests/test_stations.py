"""landaod.stations: the network's text format (levels 1.5 and 2.0, all
points and daily averages, trailing commas, the closing </br>, extra
columns), the plain CSV form, the optical depth at 0.55 um by each method
against values worked by hand, and bad files (one error naming the file and
the line)."""

import math

import numpy as np
import pytest

import landaod
from landaod import stations
from station_fixture import column_names, header_lines, network_rows, write_network, write_plain

TIMES = np.array(["2023-09-15T08:00:00", "2023-09-15T08:15:00", "2023-09-15T08:30:00"],
                 dtype="datetime64[s]")
TAU = np.array([0.2, 0.3, 0.25])


@pytest.mark.parametrize("level, daily, trailing_comma, closing_br, extra", [
    ("2.0", False, False, False, True),
    ("1.5", False, True, True, True),
    ("2.0", True, True, False, False),
    ("1.5", True, False, True, True),
])
def test_network_files_of_both_levels_and_kinds(tmp_path, level, daily, trailing_comma,
                                                closing_br, extra):
    path = write_network(tmp_path / "site.lev", "Skukuza_Test", -24.99, 31.587, TIMES, TAU,
                         level=level, daily=daily, trailing_comma=trailing_comma,
                         closing_br=closing_br, extra=extra)
    r = stations.read(path)
    assert (r.name, r.latitude, r.longitude, r.elevation_m) == ("Skukuza_Test", -24.99, 31.587,
                                                                500.0)
    assert r.level == "lev" + level.replace(".", "")
    assert r.daily == daily
    assert r.bands_nm == stations_bands()
    np.testing.assert_allclose(r.aod550, TAU, rtol=2e-5)
    assert set(r.method) == {"angstrom 500 (500-870)"}
    if daily:  # a daily average stands for its day
        assert list(r.times) == [np.datetime64("2023-09-15T00:00:00")] * 3
    else:
        assert list(r.times) == list(TIMES)


def stations_bands():
    from station_fixture import ALL_BANDS

    return tuple(sorted(ALL_BANDS))


def test_the_header_may_have_other_line_counts_and_the_site_may_come_from_it(tmp_path):
    names = [n for n in column_names(False) if n != "AERONET_Site_Name"]
    rows = [",".join(f for k, f in enumerate(row.split(",")) if k != len(names) - 3)
            for row in network_rows("X", 10.0, 20.0, TIMES, TAU, extra=False)]
    lines = header_lines("Banizoumbou")[:2] + [",".join(names)] + rows
    path = tmp_path / "short_header.lev20"
    path.write_text("\n".join(lines) + "\n")
    r = stations.read(path)
    assert r.name == "Banizoumbou"
    assert len(r) == 3
    assert r.level == "lev20"


# Angstrom: tau(550) = tau(l0) (550 / l0) ** -alpha, l0 the nearest band and
# alpha of a pair with l0 at one end, else the narrowest bracketing pair.
@pytest.mark.parametrize("bands, pairs, expected, method", [
    # 500 nm measured: 0.3 (550/500)^-1.5 = 0.3 / 1.1^1.5
    ({500: 0.3, 870: 0.15, 440: 0.4}, {(500, 870): 1.5, (440, 870): 1.2},
     0.3 / 1.1 ** 1.5, "angstrom 500 (500-870)"),
    # 500 missing: 440 nearest; 440-675 narrower than 440-870
    ({440: 0.4, 675: 0.25, 870: 0.15}, {(440, 675): 1.0, (440, 870): 2.0},
     0.4 * (550 / 440) ** -1.0, "angstrom 440 (440-675)"),
    # 675 nearest (no 500, 440 further away): the pair that ends at it
    ({675: 0.2, 380: 0.5}, {(440, 675): 1.3, (500, 870): 0.1},
     0.2 * (550 / 675) ** -1.3, "angstrom 675 (440-675)"),
    # a pair that does not bracket 550 nm is no help
    ({500: 0.3}, {(380, 500): 1.0, (340, 440): 1.0}, math.nan, ""),
    # nothing measured
    ({500: math.nan}, {(500, 870): 1.0}, math.nan, ""),
])
def test_angstrom_method(bands, pairs, expected, method):
    nm = sorted(bands)
    aod = np.array([[bands[b] for b in nm]])
    value, how = stations.aod550(nm, aod, {p: np.array([a]) for p, a in pairs.items()})
    np.testing.assert_allclose(value, [expected], rtol=1e-12)
    assert list(how) == [method]


@pytest.mark.parametrize("c, bands, ok", [
    # ln tau = c0 + c1 x + c2 x^2, x = ln(lambda / um): the fit is exact
    ((-1.5, -1.4, 0.0), (440, 500, 675, 870), True),
    ((-1.2, -1.0, -0.6), (340, 440, 675, 870, 1020, 1640), True),
    # two bands: too few for a quadratic
    ((-1.5, -1.4, 0.0), (440, 870), False),
    # not bracketing 550 nm
    ((-1.5, -1.4, 0.0), (675, 870, 1020), False),
])
def test_quadratic_method(c, bands, ok):
    x = np.log(np.array(bands) / 1000.0)
    aod = np.exp(c[0] + c[1] * x + c[2] * x ** 2)[np.newaxis]
    value, how = stations.aod550(bands, aod, {}, "quadratic")
    x550 = math.log(0.55)
    expected = math.exp(c[0] + c[1] * x550 + c[2] * x550 ** 2) if ok else math.nan
    np.testing.assert_allclose(value, [expected], rtol=1e-9)
    used = ",".join(str(b) for b in bands if b <= 1020)
    assert list(how) == ([f"quadratic {used}"] if ok else [""])


def test_file_methods_are_recorded(tmp_path):
    path = write_network(tmp_path / "s.lev20", "S", 1.0, 2.0, TIMES, TAU, alpha=1.1)
    r = stations.read(path, method="quadratic")
    np.testing.assert_allclose(r.aod550, TAU, rtol=1e-4)
    assert set(r.method) == {"quadratic 340,380,440,500,675,870,1020"}


def test_plain_csv_form(tmp_path):
    path = write_plain(tmp_path / "s.csv", "Site A", -10.5, 179.5, TIMES, TAU)
    r = stations.read(path)
    assert (r.name, r.latitude, r.longitude, r.daily, r.level) == ("Site A", -10.5, 179.5, False,
                                                                   "")
    np.testing.assert_array_equal(r.aod550, TAU)
    assert set(r.method) == {"given"}
    # An empty aod550 is found from the measured bands.
    p = tmp_path / "bands.csv"
    p.write_text("site,latitude,longitude,elevation_m,time,aod550,aod_500nm,angstrom_500_870\n"
                 "B,1,2,300,2023-09-15T08:00:00Z,,0.3,1.5\n"
                 "B,1,2,300,2023-09-15 09:00:00,0.25,0.3,1.5\n")
    r = stations.read(p)
    np.testing.assert_allclose(r.aod550, [0.3 / 1.1 ** 1.5, 0.25])
    assert list(r.method) == ["angstrom 500 (500-870)", "given"]
    assert r.elevation_m == 300.0
    assert list(r.times) == [np.datetime64("2023-09-15T08:00:00"),
                             np.datetime64("2023-09-15T09:00:00")]


def _network_text(extra_line=None, at=None, replace=None):
    lines = header_lines("Bad_Site") + [",".join(column_names())]
    lines += network_rows("Bad_Site", 1.0, 2.0, TIMES, TAU)
    if replace is not None:
        k, old, new = replace
        lines[k] = lines[k].replace(old, new, 1)
    if extra_line is not None:
        lines.insert(at, extra_line)
    return "\n".join(lines) + "\n"


# (name, text, line in the message, words of the message)
BAD = [
    ("no_columns", "just a header\nand another line\n", None, "no line of column names"),
    ("empty", "\n\n", None, "empty file"),
    ("bad_date", _network_text(replace=(8, "15:09:2023", "32:09:2023")), 9, "not a date"),
    ("bad_time", _network_text(replace=(7, "08:00:00", "8h00")), 8, "not a date"),
    ("short_line", _network_text(extra_line="15:09:2023,09:00:00,258", at=8), 9, "3 fields"),
    ("not_a_number", _network_text(replace=(9, "0.1", "abc")), 10, "is not a number"),
    ("after_br", _network_text(extra_line="</br>", at=8), 10, "after the closing"),
    ("no_aod", "h\nDate(dd:mm:yyyy),Time(hh:mm:ss),Site_Latitude(Degrees)\n", 2, "no AOD_NNNnm"),
    ("no_rows", "\n".join(header_lines("S") + [",".join(column_names())]) + "\n", None,
     "no measurement"),
    ("csv_missing", "site,latitude,longitude,time\nA,1,2,2023-09-15T08:00:00Z\n", 1,
     "no column aod550"),
    ("csv_two_sites", "site,latitude,longitude,time,aod550\nA,1,2,2023-09-15T08:00:00Z,0.1\n"
                      "B,1,2,2023-09-15T08:00:00Z,0.1\n", 3, "a second site"),
    ("csv_time", "site,latitude,longitude,time,aod550\nA,1,2,15.9.2023,0.1\n", 2,
     "not ISO 8601"),
    ("csv_latitude", "site,latitude,longitude,time,aod550\nA,91,2,2023-09-15T08:00:00Z,0.1\n", 2,
     "a latitude"),
]


@pytest.mark.parametrize("name, text, line, words", BAD, ids=[b[0] for b in BAD])
def test_bad_files_give_one_error_naming_file_and_line(tmp_path, name, text, line, words):
    path = tmp_path / f"{name}.lev20"
    path.write_text(text)
    with pytest.raises(stations.StationFileError) as e:
        stations.read(path)
    message = str(e.value)
    where = f"{path}:{line}: " if line else f"{path}: "
    assert message.startswith(where), message
    assert words in message
    assert isinstance(e.value, landaod.DataError)


def test_read_all_merges_a_site_and_keeps_one_level_and_kind(tmp_path):
    a = write_network(tmp_path / "a.lev20", "S", 1.0, 2.0, TIMES[:2], TAU[:2])
    b = write_network(tmp_path / "b.lev20", "S", 1.0, 2.0, TIMES[2:], TAU[2:])
    merged = stations.read_all([tmp_path])
    assert len(merged) == 1 and len(merged[0]) == 3
    np.testing.assert_allclose(merged[0].aod550, TAU, rtol=2e-5)
    # The same site at level 1.5 and in daily averages: the all-points
    # record of level 2.0 is the one validated, the others left out aloud.
    c = write_network(tmp_path / "c.lev15", "S", 1.0, 2.0, TIMES, TAU, level="1.5")
    d = write_network(tmp_path / "d.daily", "S", 1.0, 2.0, TIMES, TAU, daily=True)
    with pytest.warns(UserWarning) as caught:
        (kept,) = stations.read_all([d, c, a, b])
    assert (kept.path, kept.level, kept.daily) == (f"{a} {b}", "lev20", False)
    assert sorted(str(w.message).split(":")[0] for w in caught) == sorted([str(c), str(d)])
    assert all("is left out" in str(w.message) for w in caught)
    with pytest.raises(stations.StationFileError, match="cannot be read"):
        stations.read(tmp_path / "missing.lev20")


def test_each_measurement_takes_its_own_band_and_pair():
    # Three measurements of one file: the first has all it needs; the
    # second lacks the 500-870 exponent and takes 440-675 (the narrower of
    # the two left); the third lacks the 500 nm band and takes 440.
    nm = (440, 500, 675, 870)
    aod = np.array([[0.4, 0.3, 0.2, 0.1], [0.4, 0.3, 0.2, 0.1], [0.4, np.nan, 0.2, 0.1]])
    pairs = {(500, 870): np.array([1.5, np.nan, 1.5]), (440, 675): np.array([1.0, 1.0, 1.0]),
             (440, 870): np.array([2.0, 2.0, 2.0])}
    value, how = stations.aod550(nm, aod, pairs)
    np.testing.assert_allclose(value, [0.3 / 1.1 ** 1.5, 0.3 / 1.1 ** 1.0,
                                       0.4 * (550 / 440) ** -1.0], rtol=1e-12)
    assert list(how) == ["angstrom 500 (500-870)", "angstrom 500 (440-675)",
                         "angstrom 440 (440-675)"]
    # The quadratic fit, one solve per set of bands, row by row the same.
    value, how = stations.aod550(nm, aod, pairs, "quadratic")
    assert list(how) == ["quadratic 440,500,675,870"] * 2 + ["quadratic 440,675,870"]
    np.testing.assert_array_equal(value[0], value[1])
