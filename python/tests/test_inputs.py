"""Every reader takes the inputs by one rule: the same pixels, written as a
CSV file, as a NetCDF granule, as numpy arrays and as an xarray Dataset,
give the same statuses and the same values, bit for bit.

Each case changes how one input is written (units, month spellings, fills,
valid ranges, masks, NaN, one value standing for every pixel) on a granule
of four pixels.  The readers compared:

- csv:     the batch program on a CSV file (NetCDF output, full values);
- granule: the batch program on the case's NetCDF granule;
- xarray:  landaod.retrieve_dataset on the granule opened by xarray, its CF
           attributes applied (fills decoded into NaN, packing undone);
- raw:     the same with the attributes left in ``attrs``;
- numpy:   landaod.retrieve on arrays in the canonical units, a fill as a
           masked value.

A CSV has no units and no scalars: it writes the same pixels in the
canonical units, the value in every row.  A reader that cannot express a
case says why in the table: a CSV has no fill; a granule holds a scalar only
where the schema allows one, and the batch program must refuse another.
"""

import math
import subprocess
from dataclasses import dataclass, field

import netCDF4
import numpy as np
import pytest
import xarray as xr

import landaod

INSTRUMENT = "MODIS"
SHAPE = (2, 2)
F32 = np.float32

# Four pixels inside the geometry window, on land of the demo map, in the
# canonical units of kInputFields.
BASE = dict(
    refw466=[0.11475, 0.09, 0.2, 0.15],
    refw644=[0.0862, 0.07, 0.18, 0.12],
    refw212=[0.12, 0.1, 0.22, 0.18],
    solar_zenith=[35.0, 40.0, 30.0, 50.0],
    solar_azimuth=[150.0, 120.0, 200.0, 100.0],
    view_zenith=[20.0, 10.0, 40.0, 30.0],
    view_azimuth=[30.0, 60.0, 10.0, 300.0],
    longitude=[-60.3, 10.0, 25.0, 100.0],
    latitude=[-10.2, 14.0, -10.0, 18.0],
    height_km=[0.2, 0.5, 1.25, 0.0],
    month=[8, 8, 8, 8],
)

NO_FILL = "a CSV has no fill, valid range or mask"
NO_SCALAR = "a granule holds one value for every pixel only of height_km and month"


@dataclass
class Case:
    name: str
    input: str
    # The values as the granule stores them: four, or one for a scalar
    # variable.
    stored: list
    attrs: dict = field(default_factory=dict)
    dtype: str = "f4"
    # The values in the canonical units (numpy's and the CSV's), where they
    # are not the stored ones; NaN where a fill stands.
    canonical: list = None
    # The CSV fields, where they are not the canonical values' text.
    csv: list = None
    masked: list = None  # numpy: the pixels that are masked
    # Status of each pixel every reader must give.
    want: list = ("ok", "ok", "ok", "ok")
    # Readers that cannot express the case, and why.
    cannot: dict = field(default_factory=dict)


def _ok(n_bad, status):
    return [status] * n_bad + ["ok"] * (4 - n_bad)


CASES = [
    Case("plain", "refw466", BASE["refw466"]),
    # Units: every spelling the schema accepts, metres and km.
    Case("degrees", "solar_zenith", BASE["solar_zenith"], {"units": "degrees"}),
    Case("degree", "view_zenith", BASE["view_zenith"], {"units": "degree"}),
    Case("degrees_north", "latitude", BASE["latitude"], {"units": "degrees_north"}),
    Case("degree_N", "latitude", BASE["latitude"], {"units": "degree_N"}),
    Case("degrees_E", "longitude", BASE["longitude"], {"units": "degrees_E"}),
    Case("height km", "height_km", BASE["height_km"], {"units": "km"}),
    Case("height metres", "height_km", [200.0, 500.0, 1250.0, 0.0], {"units": "m"},
         canonical=BASE["height_km"]),
    Case("height metres, float64", "height_km", [200.0, 500.0, 1250.0, 0.0],
         {"units": "metres"}, dtype="f8", canonical=BASE["height_km"]),
    Case("reflectance units 1", "refw644", BASE["refw644"], {"units": "1"}),
    # Months.
    Case("month 8 as int8", "month", [8, 8, 8, 8], dtype="i1"),
    Case("month 8 as int64", "month", [8, 8, 8, 8], dtype="i8"),
    Case("month 8.0", "month", [8.0, 8.0, 8.0, 8.0], dtype="f8",
         csv=["8.0", "8.", "8e0", '"8"']),
    Case("month 8.5", "month", [8.5, 8.0, 12.0, 1.0], dtype="f4",
         want=["bad_row", "ok", "ok", "ok"]),
    Case("month out of range", "month", [13, 0, -1, 12], dtype="i2",
         want=["bad_row", "bad_row", "bad_row", "ok"]),
    Case("month scalar", "month", [8], dtype="i4"),
    Case("month scalar 8.0", "month", [8.0], dtype="f8"),
    Case("month scalar 8.5", "month", [8.5], dtype="f8", want=["bad_row"] * 4),
    Case("height scalar in metres", "height_km", [500.0], {"units": "m"},
         canonical=[0.5]),
    Case("angle scalar", "view_azimuth", [30.0], cannot={"granule": NO_SCALAR}),
    # Fills, ranges, masks.
    Case("_FillValue", "refw466", [-999.0] + BASE["refw466"][1:], {"_FillValue": -999.0},
         canonical=[math.nan] + BASE["refw466"][1:], masked=[True, False, False, False],
         want=_ok(1, "missing_input"), cannot={"csv": NO_FILL}),
    Case("missing_value", "solar_azimuth", [-1.0] + BASE["solar_azimuth"][1:],
         {"missing_value": -1.0}, canonical=[math.nan] + BASE["solar_azimuth"][1:],
         masked=[True, False, False, False], want=_ok(1, "missing_input"),
         cannot={"csv": NO_FILL}),
    Case("month fill", "month", [-1, 8, 8, 8], {"_FillValue": -1}, dtype="i2",
         canonical=[0, 8, 8, 8], masked=[True, False, False, False],
         want=_ok(1, "missing_input"), cannot={"csv": NO_FILL}),
    Case("valid_min", "refw212", [-0.05] + BASE["refw212"][1:], {"valid_min": 0.0},
         canonical=[math.nan] + BASE["refw212"][1:], masked=[True, False, False, False],
         want=_ok(1, "missing_input"), cannot={"csv": NO_FILL}),
    Case("valid_range", "view_azimuth", [400.0] + BASE["view_azimuth"][1:],
         {"valid_range": np.array([-180.0, 360.0], "f4")},
         canonical=[math.nan] + BASE["view_azimuth"][1:], masked=[True, False, False, False],
         want=_ok(1, "missing_input"), cannot={"csv": NO_FILL}),
    Case("valid_max on a height in metres", "height_km", [9000.0, 500.0, 1250.0, 0.0],
         {"units": "m", "valid_max": 8848.0}, canonical=[math.nan] + BASE["height_km"][1:],
         masked=[True, False, False, False], want=_ok(1, "missing_input"),
         cannot={"csv": NO_FILL}),
    Case("packed", "refw466", [1148, 900, 2000, 1500], {"scale_factor": 1e-4}, dtype="i2",
         canonical=[1148 * 1e-4, 900 * 1e-4, 2000 * 1e-4, 1500 * 1e-4]),
    # NaN: the fill where the variable declares one (xarray cannot tell
    # them apart), else a value like any other.
    Case("_FillValue NaN", "refw212", [math.nan] + BASE["refw212"][1:],
         {"_FillValue": math.nan}, masked=[True, False, False, False],
         want=_ok(1, "missing_input"), cannot={"csv": NO_FILL}),
    Case("NaN beside a _FillValue", "refw212", [math.nan, -999.0] + BASE["refw212"][2:],
         {"_FillValue": -999.0}, masked=[True, True, False, False],
         want=_ok(2, "missing_input"), cannot={"csv": NO_FILL}),
    Case("NaN", "refw212", [math.nan] + BASE["refw212"][1:],
         want=_ok(1, "outside_gate")),
]


def _f32_text(v):
    """The shortest text that reads back as float32 v."""
    return np.format_float_positional(F32(v), unique=True, trim="-") if math.isfinite(v) else str(v)


def _inputs(case):
    """{input: (stored values of the granule, canonical values)} of a case."""
    out = {}
    for name, values in BASE.items():
        out[name] = (values, values)
    canonical = case.canonical if case.canonical is not None else case.stored
    out[case.input] = (case.stored, canonical)
    return out


def _write_granule(case, path):
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("y", SHAPE[0])
        nc.createDimension("x", SHAPE[1])
        for name, (stored, _) in _inputs(case).items():
            ours = name == case.input
            dtype = case.dtype if ours else ("i4" if name == "month" else "f4")
            attrs = case.attrs if ours else {}
            scalar = len(stored) == 1
            fill = attrs.get("_FillValue")
            v = nc.createVariable(name, dtype, () if scalar else ("y", "x"),
                                  fill_value=False if fill is None else np.array(fill, dtype))
            v.set_auto_maskandscale(False)
            for key, value in attrs.items():
                if key == "_FillValue":
                    continue
                if key == "missing_value":
                    value = np.array(value, dtype)
                v.setncattr(key, value)
            a = np.array(stored, dtype=np.float64)
            v[...] = (a[0] if scalar else a.reshape(SHAPE)).astype(dtype)


def _write_csv(case, path):
    inputs = _inputs(case)
    names = list(landaod.INPUTS)
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for i in range(4):
            fields = []
            for name in names:
                values = inputs[name][1]
                v = values[i] if len(values) == 4 else values[0]
                if name == case.input and case.csv is not None:
                    fields.append(case.csv[i])
                elif name == "month":
                    fields.append(str(int(v)) if float(v).is_integer() else str(v))
                else:
                    fields.append(_f32_text(v))
            f.write(",".join(fields) + "\n")


def _batch(program, data_dir, source, target, case):
    """The batch program's output; its exit status 3 when every pixel is a
    bad row, else 0."""
    run = subprocess.run([program, "--instrument", INSTRUMENT, "--data", str(data_dir),
                          "--quiet", "--threads", "1", "-o", str(target), str(source)],
                         capture_output=True, text=True)
    all_bad = all(s == "bad_row" for s in case.want)
    assert run.returncode == (3 if all_bad else 0), run.stderr
    with xr.open_dataset(target, mask_and_scale=False) as ds:
        return _results(ds.load())


def _results(out):
    """{output: float64/int array of (bands, pixels) or (pixels,)}, a fill
    as NaN, from a dict of arrays or a Dataset."""
    res = {}
    for v in landaod._core.OUTPUT_VARIABLES:
        name = v["name"]
        a = out[name]
        if isinstance(a, xr.DataArray):
            if "band" in a.dims:
                a = a.transpose("band", ...)
            a = a.values
        a = np.asarray(a)
        a = a.reshape((4, -1) if v["per_band"] else (-1,))
        if a.dtype.kind == "f":
            a = np.where(a == F32(landaod._core.FILL_VALUE), np.nan, a).astype(F32)
        res[name] = a
    return res


def _numpy(data, case):
    arrays = {}
    for name, (stored, canonical) in _inputs(case).items():
        dtype = F32
        if name == "month":
            dtype = case.dtype if name == case.input else np.int64
        a = np.array(canonical, dtype=dtype)
        a = a[0] if len(canonical) == 1 else a.reshape(SHAPE)
        if name == case.input and case.masked is not None:
            a = np.ma.masked_array(a, mask=np.array(case.masked).reshape(SHAPE))
        arrays[name] = a
    return _results(landaod.retrieve(data, **arrays))


def _statuses(res):
    names = landaod.STATUS_NAMES
    return [names[s] for s in np.broadcast_to(res["status"], (4,))]


def _same(a, b):
    """Equal arrays, floats bit for bit, NaN where the other has NaN."""
    if a.shape != b.shape:
        return False
    if a.dtype.kind != "f":
        return np.array_equal(a, b)
    na, nb = np.isnan(a), np.isnan(b)
    return np.array_equal(na, nb) and np.array_equal(a[~na].view(np.uint32),
                                                     b[~nb].view(np.uint32))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_every_reader_gives_the_same_pixels(case, demo_root, datasets, batch_program, tmp_path):
    data = datasets[INSTRUMENT]
    granule = tmp_path / "granule.nc"
    _write_granule(case, granule)
    got = {}
    if "csv" not in case.cannot:
        _write_csv(case, tmp_path / "rows.csv")
        got["csv"] = _batch(batch_program, demo_root / INSTRUMENT, tmp_path / "rows.csv",
                            tmp_path / "from_csv.nc", case)
    if "granule" in case.cannot:
        refused = subprocess.run([batch_program, "--instrument", INSTRUMENT, "--data",
                                  str(demo_root / INSTRUMENT), "-o", str(tmp_path / "g.nc"),
                                  str(granule)], capture_output=True, text=True)
        assert refused.returncode == 1 and case.input in refused.stderr, refused.stderr
    else:
        got["granule"] = _batch(batch_program, demo_root / INSTRUMENT, granule,
                                tmp_path / "from_granule.nc", case)
    with xr.open_dataset(granule) as ds:
        got["xarray"] = _results(landaod.retrieve_dataset(data, ds.load()))
    with xr.open_dataset(granule, mask_and_scale=False) as ds:
        got["raw"] = _results(landaod.retrieve_dataset(data, ds.load()))
    if "numpy" not in case.cannot:
        got["numpy"] = _numpy(data, case)

    for reader, res in got.items():
        assert _statuses(res) == list(case.want), reader
    first, reference = next(iter(got.items()))
    for reader, res in got.items():
        for name in reference:
            assert _same(res[name], reference[name]), f"{name}: {reader} differs from {first}"
