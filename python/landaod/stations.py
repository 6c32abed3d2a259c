"""Sun-photometer station records: the ground truth of a validation.

    import landaod.stations
    site = landaod.stations.read("Skukuza.lev20")
    site.name, site.latitude, site.times, site.aod550, site.method

Two forms are read:

The network's text format (direct-sun optical depth, version 3), all
points or daily averages, levels 1.5 and 2.0
    A few free-text header lines (the site, the level, a line that begins
    with ``Daily`` or names daily averages in the daily files), then the
    column names, the line whose first field is ``Date(dd:mm:yyyy)``, then
    one line per measurement (or day).  The columns used are
    ``Date(dd:mm:yyyy)``, ``Time(hh:mm:ss)`` (UTC), every ``AOD_NNNnm``,
    the ``AAA-BBB_Angstrom_Exponent`` columns, ``Data_Quality_Level``, the
    site's name (a column whose name ends in ``Site_Name``), latitude
    (``Site_Latitude(Degrees)``), longitude and elevation
    (``Site_Elevation(m)``).  Other columns are ignored; -999 is a missing
    value; a trailing comma on each line and a last line ``</br>`` are
    accepted.  A file is of daily averages when a header line says
    ``daily`` (in any case).

A plain CSV form
    A first line of column names, then one line per measurement:
    ``site``, ``latitude`` (degrees north), ``longitude`` (degrees east),
    ``time`` (ISO 8601 UTC, ``2023-09-15T08:30:00Z``) and ``aod550`` (the
    optical depth at 0.55 um) are required; ``elevation_m`` (metres),
    ``aod_NNNnm`` (the optical depth measured at NNN nm) and
    ``angstrom_AAA_BBB`` (the Angstrom exponent between AAA and BBB nm) are
    optional.  An empty ``aod550`` is found from the measured bands, as for
    the network's files; a given one is used as it is (method ``given``).
    A file holds one site.

The optical depth at 0.55 um
----------------------------
The network does not measure 0.55 um.  The default method,
``"angstrom"``, takes the measured band nearest 550 nm and the site's own
Angstrom exponent over a pair of bands that brackets 550 nm (440-870,
500-870 or 440-675 nm; the pair with the nearest band at one end first,
then the narrower): tau(550) = tau(l0) (550 / l0) ** -alpha.  The option
``"quadratic"`` fits ln tau against ln lambda with a second-order
polynomial over the measured bands from 340 to 1020 nm (tau > 0, at least
three bands, which bracket 550 nm) and evaluates it at 550 nm.  A
measurement where the method finds no value has NaN.  Each measurement
records the method it took (``method``): ``angstrom 500 (500-870)``,
``quadratic 440,500,675,870``, or ``given``.

A malformed file raises ``StationFileError`` (a ``landaod.DataError``),
naming the file and the line, and nothing is returned.
"""

from __future__ import annotations

import csv
import dataclasses
import datetime
import math
import os
import re
import warnings
from collections.abc import Iterable

import numpy as np

from ._core import DataError

__all__ = ["StationFileError", "StationRecord", "read", "read_all", "aod550",
           "METHODS", "FILL", "BRACKETING_PAIRS_NM"]

#: The network's value of a missing measurement.
FILL = -999.0
#: The methods of the optical depth at 0.55 um: the nearest band and an
#: Angstrom exponent over a bracketing pair (the default), or a quadratic
#: fit of ln tau against ln lambda.
METHODS = ("angstrom", "quadratic")
#: The pairs of bands (nm) whose Angstrom exponent brackets 550 nm.
BRACKETING_PAIRS_NM = ((440, 870), (500, 870), (440, 675))

# The wavelength (nm) of the optical depth a validation compares.
_TARGET_NM = 550.0
# The bands of the quadratic fit: the visible and near infrared, where the
# spectral curvature of ln tau is that of the fine and coarse modes (1640 nm
# and beyond have their own detector and larger calibration error).
_FIT_RANGE_NM = (340.0, 1020.0)
_DATE_FIELD = "Date(dd:mm:yyyy)"
_TIME_FIELD = "Time(hh:mm:ss)"
_AOD_COLUMN = re.compile(r"^AOD_(\d+)nm$")
_ANGSTROM_COLUMN = re.compile(r"^(\d+)-(\d+)_Angstrom_Exponent$")
_CSV_AOD_COLUMN = re.compile(r"^aod_(\d+)nm$")
_CSV_ANGSTROM_COLUMN = re.compile(r"^angstrom_(\d+)_(\d+)$")
_CSV_REQUIRED = ("site", "latitude", "longitude", "time", "aod550")


class StationFileError(DataError):
    """A station file that cannot be read: the message names the file and,
    where one is at fault, the line (from 1)."""


@dataclasses.dataclass
class StationRecord:
    """The measurements of one site, in time order.

    ``times`` are numpy datetime64[s] in UTC (a daily average's: the day's
    start), ``aod550`` the optical depth at 0.55 um (float64, NaN where the
    method found none), ``method`` how each was found, ``bands_nm`` and
    ``aod`` the measured bands (nm) and their optical depths (one column a
    band, NaN where missing), ``angstrom`` the exponents by pair
    ``(AAA, BBB)`` in nm.  ``daily`` is true for daily averages, which
    match an overpass of their UTC day.  ``level`` is the data quality
    level (``lev20``, ``lev15``; empty when the file does not say)."""

    name: str
    latitude: float  # degrees north
    longitude: float  # degrees east
    elevation_m: float  # metres above sea level; NaN when not given
    times: np.ndarray
    aod550: np.ndarray
    method: np.ndarray  # str per measurement
    bands_nm: tuple[int, ...]
    aod: np.ndarray  # (measurements, bands)
    angstrom: dict[tuple[int, int], np.ndarray]
    daily: bool
    level: str
    path: str

    def __len__(self) -> int:
        return int(self.times.size)


def _fail(path, line, what):
    where = f"{path}:{line}" if line else path
    raise StationFileError(f"{where}: {what}")


def _number(text, path, line, column):
    """A measured value: NaN for the fill or an empty field."""
    text = text.strip()
    if not text:
        return math.nan
    try:
        value = float(text)
    except ValueError:
        _fail(path, line, f"{column} is not a number: {text!r}")
    if value == FILL or not math.isfinite(value):
        return math.nan
    return value


def _three(text):
    """The three whole numbers of dd:mm:yyyy or hh:mm:ss."""
    parts = text.split(":")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise ValueError(text)
    return int(parts[0]), int(parts[1]), int(parts[2])


def _aod550_angstrom(bands, aod, angstrom):
    """tau(550) of each measurement from the nearest measured band and a
    bracketing pair's exponent, and the method of each."""
    n = aod.shape[0]
    out = np.full(n, np.nan)
    method = np.full(n, "", dtype=object)
    if not bands:
        return out, method
    measured = np.isfinite(aod) & (aod > 0)
    distance = np.where(measured, np.abs(np.asarray(bands, dtype=float) - _TARGET_NM), np.inf)
    nearest = np.argmin(distance, axis=1)
    has_band = measured.any(axis=1)
    pairs = [p for p in BRACKETING_PAIRS_NM if p in angstrom]
    for j in np.unique(nearest[has_band]):
        band = bands[j]
        rows = has_band & (nearest == j)
        # The pairs with the nearest band at one end first, then the
        # narrowest; each row takes the first whose exponent it has.
        for pair in sorted(pairs, key=lambda p: (band not in p, p[1] - p[0])):
            alpha = angstrom[pair]
            use = rows & np.isfinite(alpha)
            out[use] = aod[use, j] * (_TARGET_NM / band) ** (-alpha[use])
            method[use] = f"angstrom {band} ({pair[0]}-{pair[1]})"
            rows &= ~use
    return out, method


def _aod550_quadratic(bands, aod):
    n = aod.shape[0]
    out = np.full(n, np.nan)
    method = np.full(n, "", dtype=object)
    if not bands:
        return out, method
    bands_arr = np.asarray(bands, dtype=float)
    in_range = (bands_arr >= _FIT_RANGE_NM[0]) & (bands_arr <= _FIT_RANGE_NM[1])
    use = in_range & np.isfinite(aod) & (aod > 0)
    # One least-squares solve per set of measured bands (a site measures the
    # same few sets).
    patterns, which = np.unique(use, axis=0, return_inverse=True)
    x550 = math.log(_TARGET_NM / 1000.0)
    for k, pattern in enumerate(patterns):
        lam = bands_arr[pattern]
        if lam.size < 3 or not (lam.min() <= _TARGET_NM <= lam.max()):
            continue
        rows = np.flatnonzero(which.ravel() == k)
        x = np.log(lam / 1000.0)
        design = np.stack([np.ones_like(x), x, x * x], axis=1)
        coef = np.linalg.lstsq(design, np.log(aod[np.ix_(rows, np.flatnonzero(pattern))]).T,
                               rcond=None)[0]
        out[rows] = np.exp(coef[0] + coef[1] * x550 + coef[2] * x550 * x550)
        method[rows] = "quadratic " + ",".join(str(int(b)) for b in lam)
    return out, method


def aod550(bands_nm: Iterable[int], aod: np.ndarray,
           angstrom: dict[tuple[int, int], np.ndarray],
           method: str = "angstrom") -> tuple[np.ndarray, np.ndarray]:
    """The optical depth at 0.55 um of each measurement, and the method of
    each (a str array): `aod` is (measurements, bands) at `bands_nm`, NaN
    where not measured; `angstrom` maps a pair (AAA, BBB) of nm to the
    exponents.  `method` is one of ``METHODS``."""
    if method not in METHODS:
        raise ValueError(f"the method must be one of {', '.join(METHODS)}, not {method!r}")
    bands = tuple(int(b) for b in bands_nm)
    aod = np.atleast_2d(np.asarray(aod, dtype=float))
    if method == "angstrom":
        return _aod550_angstrom(bands, aod, angstrom)
    return _aod550_quadratic(bands, aod)


def _lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise StationFileError(f"{path}: cannot be read: {e.strerror or e}") from None
    # The network's files are ASCII; Latin-1 reads any byte, so a stray one
    # shows in the message of the field it spoils.
    return data.decode("latin-1").splitlines()


def _fields(line):
    fields = next(csv.reader([line]))
    # A trailing comma on every line: an empty last field.
    while fields and not fields[-1].strip():
        fields.pop()
    return [f.strip() for f in fields]


def _network(path, lines, method):
    header_end = next((i for i, line in enumerate(lines)
                       if line.split(",", 1)[0].strip() == _DATE_FIELD), None)
    if header_end is None:
        _fail(path, 0, f"no line of column names beginning with {_DATE_FIELD}: "
                       "not a station file of the network's text format")
    header = lines[:header_end]
    daily = any(re.search(r"\bdaily\b", h, re.IGNORECASE) for h in header)
    names = _fields(lines[header_end])
    column = {}
    for k, name in enumerate(names):
        column.setdefault(name, k)
    bands = sorted((int(m.group(1)), column[n]) for n in column
                   if (m := _AOD_COLUMN.match(n)))
    if not bands:
        _fail(path, header_end + 1, "no AOD_NNNnm column")
    pairs = {(int(m.group(1)), int(m.group(2))): column[n] for n in column
             if (m := _ANGSTROM_COLUMN.match(n))}
    site_col = next((column[n] for n in column if n.lower().endswith("site_name")), None)
    lat_col = next((column[n] for n in column if n.lower().startswith("site_latitude")), None)
    lon_col = next((column[n] for n in column if n.lower().startswith("site_longitude")), None)
    elev_col = next((column[n] for n in column if n.lower().startswith("site_elevation")), None)
    level_col = column.get("Data_Quality_Level")
    if _TIME_FIELD not in column and not daily:
        _fail(path, header_end + 1, f"no {_TIME_FIELD} column")
    if lat_col is None or lon_col is None:
        _fail(path, header_end + 1, "no Site_Latitude(Degrees) or Site_Longitude(Degrees) column")
    time_col = column.get(_TIME_FIELD)

    times, aod, levels = [], [], []
    alphas = {p: [] for p in pairs}
    site = latitude = longitude = None
    elevation = math.nan
    closed = False  # after the closing line of HTML
    for i in range(header_end + 1, len(lines)):
        line = lines[i]
        number = i + 1
        if not line.strip():
            continue
        if line.strip().lower() in ("</br>", "<br>", "<br/>"):
            closed = True
            continue
        if closed:
            _fail(path, number, "a measurement after the closing </br> line")
        fields = _fields(line)
        if len(fields) < len(names):
            # Missing trailing values of the extra columns are no harm; the
            # used columns must be there.
            needed = max([c for _, c in bands] + list(pairs.values())
                         + [c for c in (time_col, lat_col, lon_col) if c is not None])
            if len(fields) <= needed:
                _fail(path, number, f"{len(fields)} fields, the column line has {len(names)}")
        elif len(fields) > len(names):
            _fail(path, number, f"{len(fields)} fields, the column line has {len(names)}")
        try:
            d, m, y = _three(fields[0])
            hh, mm, ss = _three(fields[time_col]) if time_col is not None and not daily \
                else (0, 0, 0)
            day = datetime.datetime(y, m, d, hh, mm, ss)
        except ValueError:
            shown = fields[0] + (f" {fields[time_col]}" if time_col is not None else "")
            _fail(path, number, f"not a date dd:mm:yyyy and a time hh:mm:ss: {shown!r}")
        times.append(np.datetime64(day, "s"))
        aod.append([_number(fields[c], path, number, f"AOD_{b}nm") for b, c in bands])
        for p, c in pairs.items():
            alphas[p].append(_number(fields[c], path, number, f"{p[0]}-{p[1]}_Angstrom_Exponent"))
        lat = _number(fields[lat_col], path, number, "Site_Latitude(Degrees)")
        lon = _number(fields[lon_col], path, number, "Site_Longitude(Degrees)")
        if not (-90.0 <= lat <= 90.0) or not (-180.0 <= lon <= 360.0):
            _fail(path, number, f"the site's latitude {lat} or longitude {lon} is not one")
        if latitude is None:
            latitude, longitude = lat, lon
            if site_col is not None and site_col < len(fields):
                site = fields[site_col]
            if elev_col is not None and elev_col < len(fields):
                elevation = _number(fields[elev_col], path, number, "Site_Elevation(m)")
        if level_col is not None and level_col < len(fields):
            levels.append(fields[level_col])
    if not times:
        _fail(path, 0, "no measurement after the line of column names")
    if not site:
        # The site's name is the header's second line in the network's files.
        site = header[1].strip().strip(",") if len(header) > 1 else os.path.basename(path)
    level = _level(levels, header)
    band_nm = tuple(b for b, _ in bands)
    aod_arr = np.array(aod, dtype=float)
    alpha_arr = {p: np.array(v, dtype=float) for p, v in alphas.items()}
    value, how = aod550(band_nm, aod_arr, alpha_arr, method)
    return _record(site, latitude, longitude, elevation, np.array(times), value, how, band_nm,
                   aod_arr, alpha_arr, daily, level, path)


def _level(levels, header):
    if levels:
        return max(set(levels), key=levels.count)
    for h in header:
        m = re.search(r"level\s*(\d)\.(\d)", h, re.IGNORECASE)
        if m:
            return f"lev{m.group(1)}{m.group(2)}"
    return ""


def _record(site, latitude, longitude, elevation, times, value, how, bands, aod, alphas, daily,
            level, path):
    order = np.argsort(times, kind="stable")
    if longitude > 180.0:
        longitude -= 360.0
    return StationRecord(
        name=site, latitude=float(latitude), longitude=float(longitude),
        elevation_m=float(elevation), times=times[order], aod550=value[order],
        method=np.asarray(how, dtype=object)[order], bands_nm=tuple(bands), aod=aod[order],
        angstrom={p: a[order] for p, a in alphas.items()}, daily=daily, level=level, path=path)


def _iso_time(text, path, line):
    try:
        t = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        _fail(path, line, f"time is not ISO 8601: {text!r}")
    if t.tzinfo is not None:
        t = t.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return np.datetime64(t, "s")


def _plain(path, lines, method):
    names = _fields(lines[0])
    column = {n: k for k, n in enumerate(names)}
    missing = [n for n in _CSV_REQUIRED if n not in column]
    if missing:
        _fail(path, 1, f"no column {', '.join(missing)} (a station CSV needs "
                       f"{', '.join(_CSV_REQUIRED)})")
    bands = sorted((int(m.group(1)), column[n]) for n in column
                   if (m := _CSV_AOD_COLUMN.match(n)))
    pairs = {(int(m.group(1)), int(m.group(2))): column[n] for n in column
             if (m := _CSV_ANGSTROM_COLUMN.match(n))}
    rows = [(i + 1, _fields(line)) for i, line in enumerate(lines[1:], start=1) if line.strip()]
    if not rows:
        _fail(path, 0, "no measurement after the line of column names")
    site = latitude = longitude = None
    elevation = math.nan
    times, given, aod = [], [], []
    alphas = {p: [] for p in pairs}
    for number, fields in rows:
        if len(fields) != len(names):
            if len(fields) > len(names) or len(fields) <= max(column[n] for n in _CSV_REQUIRED):
                _fail(path, number, f"{len(fields)} fields, the column line has {len(names)}")
            fields = fields + [""] * (len(names) - len(fields))
        name = fields[column["site"]]
        lat = _number(fields[column["latitude"]], path, number, "latitude")
        lon = _number(fields[column["longitude"]], path, number, "longitude")
        if not name or not (-90.0 <= lat <= 90.0) or not (-180.0 <= lon <= 360.0):
            _fail(path, number, "a site needs a name, a latitude and a longitude")
        if site is None:
            site, latitude, longitude = name, lat, lon
            if "elevation_m" in column:
                elevation = _number(fields[column["elevation_m"]], path, number, "elevation_m")
        elif name != site:
            _fail(path, number, f"a second site {name!r} (the file is of {site!r}): one site a file")
        times.append(_iso_time(fields[column["time"]], path, number))
        given.append(_number(fields[column["aod550"]], path, number, "aod550"))
        aod.append([_number(fields[c], path, number, f"aod_{b}nm") for b, c in bands])
        for p, c in pairs.items():
            alphas[p].append(_number(fields[c], path, number, f"angstrom_{p[0]}_{p[1]}"))
    band_nm = tuple(b for b, _ in bands)
    aod_arr = np.array(aod, dtype=float).reshape(len(rows), len(band_nm))
    alpha_arr = {p: np.array(v, dtype=float) for p, v in alphas.items()}
    value, how = aod550(band_nm, aod_arr, alpha_arr, method)
    given = np.array(given, dtype=float)
    has = np.isfinite(given)
    value = np.where(has, given, value)
    how = np.where(has, "given", how).astype(object)
    return _record(site, latitude, longitude, elevation, np.array(times), value, how, band_nm,
                   aod_arr, alpha_arr, False, "", path)


def read(path: str | os.PathLike[str], method: str = "angstrom") -> StationRecord:
    """Reads one station file, of the network's text format or the plain
    CSV form (told by its first line: ``site,...`` is the CSV), and returns
    its ``StationRecord`` with the optical depth at 0.55 um by `method`
    (``"angstrom"`` or ``"quadratic"``).  Raises ``StationFileError``
    naming the file and line of the first fault."""
    if method not in METHODS:
        raise ValueError(f"the method must be one of {', '.join(METHODS)}, not {method!r}")
    path = os.fspath(path)
    lines = _lines(path)
    if not any(line.strip() for line in lines):
        _fail(path, 0, "empty file")
    first = next(line for line in lines if line.strip())
    if first.split(",", 1)[0].strip() == "site":
        lines = lines[lines.index(first):]
        return _plain(path, lines, method)
    return _network(path, lines, method)


def read_all(paths: Iterable[str | os.PathLike[str]],
             method: str = "angstrom") -> list[StationRecord]:
    """Reads every station file (directories: their files, sorted) and
    merges the files of one site, level and kind (all points or daily)
    into one record.  A site given at two levels or in both kinds is
    validated with one of them, all points before daily averages and then
    the higher level (2.0 before 1.5): the others are left out with a
    ``UserWarning`` naming their files."""
    files = []
    for p in paths:
        p = os.fspath(p)
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p)
                            if os.path.isfile(os.path.join(p, f)))
        else:
            files.append(p)
    if not files:
        raise StationFileError("no station file given")
    by_site: dict[str, dict[tuple[str, bool], StationRecord]] = {}
    for f in files:
        r = read(f, method)
        kinds = by_site.setdefault(r.name, {})
        key = (r.level, r.daily)
        kinds[key] = _merged(kinds[key], r) if key in kinds else r
    out = []
    for name, kinds in by_site.items():
        ranked = sorted(kinds.values(), key=lambda r: (r.daily, _level_rank(r.level)))
        out.append(ranked[0])
        for other in ranked[1:]:
            warnings.warn(
                f"{other.path}: the site {name!r} is also in {ranked[0].path} "
                f"({_kind_words(ranked[0])}): this one ({_kind_words(other)}) is left out",
                UserWarning, stacklevel=2)
    return out


def _level_rank(level):
    """Higher levels first: lev20 before lev15 before an unknown level."""
    m = re.fullmatch(r"lev(\d+)", level)
    return -int(m.group(1)) if m else 0


def _kind_words(r):
    return ("daily averages" if r.daily else "all points") + (f", {r.level}" if r.level else "")


def _merged(a, b):
    bands = tuple(sorted(set(a.bands_nm) | set(b.bands_nm)))

    def widen(r):
        out = np.full((len(r), len(bands)), np.nan)
        for k, band in enumerate(r.bands_nm):
            out[:, bands.index(band)] = r.aod[:, k]
        return out

    pairs = set(a.angstrom) | set(b.angstrom)
    alphas = {p: np.concatenate([r.angstrom.get(p, np.full(len(r), np.nan)) for r in (a, b)])
              for p in pairs}
    return _record(a.name, a.latitude, a.longitude, a.elevation_m,
                   np.concatenate([a.times, b.times]), np.concatenate([a.aod550, b.aod550]),
                   np.concatenate([a.method, b.method]), bands,
                   np.concatenate([widen(a), widen(b)]), alphas, a.daily, a.level,
                   f"{a.path} {b.path}")
