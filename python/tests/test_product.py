"""One product from both front ends: a granule through the batch program's
NetCDF output and through landaod.retrieve_dataset gives the same statuses
and values bit for bit, the two NetCDF files have the same variables,
dimensions, types and attributes, and the Dataset is the output table's."""

import os
import subprocess

import netCDF4
import numpy as np
import pytest
import xarray as xr
from conftest import assert_same
from product_layout import raw_layout, same_attribute

import landaod

CODES = [v["name"] for v in landaod.OUTPUT_VARIABLES if v["fill"] is None]
STATUS = {name: code for code, name in enumerate(landaod.STATUS_NAMES)}


def batch_netcdf(program, demo_root, granule, target):
    subprocess.run([program, "--instrument", "MODIS", "--data", str(demo_root / "MODIS"),
                    "--quiet", "-o", str(target), str(granule)], check=True)
    return target


def assert_same_product(batch, python):
    """Every variable of the batch program's output (xarray Datasets) in
    the Python one, with the same dimensions, type and values."""
    assert set(batch.variables) == set(python.variables)
    for name in batch.variables:
        a, b = batch[name], python[name]
        assert a.dims == b.dims, name
        assert_same(b.values, a.values, name)


@pytest.fixture(scope="module")
def demo_products(demo_root, batch_program, datasets, tmp_path_factory):
    """The demo granule through the batch program and through Python, both
    written to NetCDF."""
    out = tmp_path_factory.mktemp("product")
    granule = demo_root / "MODIS" / "granule.nc"
    batch = batch_netcdf(batch_program, demo_root, granule, out / "batch.nc")
    with xr.open_dataset(granule) as ds:
        python = landaod.retrieve_dataset(datasets["MODIS"], ds)
        python.to_netcdf(out / "python.nc")
        python.load()
    return batch, python, out / "python.nc"


def test_demo_granule_gives_the_batch_programs_product(demo_products):
    batch_path, python, python_path = demo_products
    with xr.open_dataset(batch_path) as batch, xr.open_dataset(python_path) as back:
        assert_same_product(batch, python)
        assert_same_product(batch, back)
        # The granule's fills and its reflectances outside valid_range are
        # missing inputs in both, not outside the gate.
        counts = np.bincount(python["status"].values.ravel(), minlength=len(STATUS))
        assert counts[STATUS["missing_input"]] == 6827 and counts[STATUS["outside_gate"]] == 0
        assert counts[STATUS["ok"]] > 75000
        # Codes and flags read back as integers from both files, and the
        # README's uses of them work.
        for ds in (batch, back):
            for name in CODES:
                assert ds[name].dtype.kind in "iu", name
            assert ds["status"].dtype == np.int8 and ds["qa_flags"].dtype == np.uint32
            assert landaod.STATUS_NAMES[ds["status"].values[0, 0]] == "ok"
            assert int((ds["qa_flags"] & 4 != 0).sum()) > 0
            assert ds["aod553"].coords["radiation_wavelength"].values == np.float32(0.554)


def test_both_files_have_the_same_layout_and_attributes(demo_products, datasets):
    batch_path, _, python_path = demo_products
    batch_vars, batch_globals = raw_layout(batch_path)
    python_vars, python_globals = raw_layout(python_path)
    assert batch_vars.keys() == python_vars.keys()
    for name, (dims, dtype, attrs) in batch_vars.items():
        p_dims, p_dtype, p_attrs = python_vars[name]
        assert (p_dims, p_dtype) == (dims, dtype), name
        assert p_attrs.keys() == attrs.keys(), name
        for key, value in attrs.items():
            assert same_attribute(p_attrs[key], value), (name, key, p_attrs[key], value)
    # The run's own history and program differ; the files named are the
    # same ones, named by another path.
    assert batch_globals.keys() == python_globals.keys()
    assert python_globals["source"] == "landaod " + batch_globals["source"].split()[-1]
    for key, value in batch_globals.items():
        if key in ("history", "source"):
            continue
        got = python_globals[key]
        if key == "input_file" or (key.startswith("data_file_") and key[10:].isdigit()):
            assert os.path.realpath(got) == os.path.realpath(value), key
        else:
            assert same_attribute(got, value), (key, got, value)
    assert batch_globals["data_file_count"] == len(datasets["MODIS"].files)


def test_the_dataset_is_the_output_table(datasets):
    data = datasets["VIIRS"]
    ds = xr.Dataset({name: ("p", np.full(3, v, np.float32)) for name, v in zip(
        landaod.INPUTS, (0.11, 0.09, 0.12, 35, 150, 20, 30, -60.3, -10.2, 0.2, 8))})
    out = landaod.retrieve_dataset(data, ds)
    assert list(out.data_vars) == [v["name"] for v in landaod.OUTPUT_VARIABLES]
    for v in landaod.OUTPUT_VARIABLES:
        da = out[v["name"]]
        assert da.dtype == np.dtype(v["dtype"]), v["name"]
        assert da.dims == (("band", "p") if v["per_band"] else ("p",)), v["name"]
        expected = {"long_name": v["long_name"]}
        expected.update({k: v[k] for k in ("standard_name", "units") if v[k]})
        for key in ("flag_values", "flag_masks"):
            if key in v:
                expected[key] = np.array(v[key], dtype=v["dtype"])
        if "flag_meanings" in v:
            expected["flag_meanings"] = " ".join(v["flag_meanings"])
        if v["name"] == "aod553":
            expected["ancillary_variables"] = "status qa_flags aod553_quality"
        assert da.attrs.keys() == expected.keys(), v["name"]
        for key, value in expected.items():
            assert same_attribute(da.attrs[key], value), (v["name"], key)
        # Codes and flags hold a value of their flag table for every pixel.
        if v["fill"] is None:
            assert da.encoding["_FillValue"] is None
            table = v.get("flag_values")
            if table is not None:
                assert np.isin(da.values, table).all(), v["name"]
        else:
            assert da.encoding["_FillValue"] == np.float32(v["fill"])
    assert out["band"].values.tolist() == list(np.float32(data.band_centres_um))
    # With the uncertainty, aod553 names its sigma among its ancillaries.
    sigma = landaod.retrieve_dataset(data, ds, uncertainty=True)
    assert sigma["aod553"].attrs["ancillary_variables"] == (
        "status qa_flags aod553_quality aod553_uncertainty")
    assert out.attrs["Conventions"] == landaod._core.CONVENTIONS


# ------------------------------------------------------------ the granule rules

NY, NX = 12, 16
X0 = 120  # the window's first column: over land (the granule's first ones are the Atlantic)


def small_granule(demo, path, edits):
    """NY x NX pixels of the demo granule's inputs as stored (its first
    rows, from column X0), with `edits`: variable -> function of (stored
    values, attributes) returning (dtype, stored values, attributes)."""
    with netCDF4.Dataset(demo) as src, netCDF4.Dataset(path, "w") as dst:
        src.set_auto_maskandscale(False)
        dst.createDimension("y", NY)
        dst.createDimension("x", NX)
        for name in landaod.INPUTS:
            var = src[name]
            values = var[...] if var.ndim == 0 else var[:NY, X0:X0 + NX]
            attrs = {a: var.getncattr(a) for a in var.ncattrs() if a != "coordinates"}
            dtype = var.dtype
            if name in edits:
                dtype, values, attrs = edits[name](values, attrs)
            fill = attrs.pop("_FillValue", None)
            v = dst.createVariable(name, dtype, var.dimensions, fill_value=fill)
            v.set_auto_maskandscale(False)
            v.setncatts(attrs)
            v[...] = values
    return path


def at(values, where, value):
    values = np.array(values)
    values[where] = value
    return values


ROWS = np.s_[0:3]  # the pixels an edit makes missing


def packed(offset, scale, dtype, units=None):
    """A real input repacked as `dtype` with this offset and scale."""
    def edit(values, attrs):
        stored = np.round((np.asarray(values, np.float64) - offset) / scale).astype(dtype)
        new = dict(scale_factor=np.float32(scale), add_offset=np.float32(offset))
        if units:
            new["units"] = units
        return dtype, stored, new
    return edit


GRANULE_CASES = {
    # A range of the stored type is in packed units.
    "valid_range_stored": ({"refw644": lambda v, a: (v.dtype, at(v, ROWS, 31000), a)}, True),
    # A valid_max of another type than the stored one puts the whole range
    # (valid_range's minimum too) in unpacked units.
    "valid_max_unpacked": (
        {"refw466": lambda v, a: (v.dtype, at(v, ROWS, 4000), {**a, "valid_max": np.float32(0.15)})},
        True),
    "missing_value": (
        {"refw212": lambda v, a: (v.dtype, at(v, ROWS, -2), {**a, "missing_value": np.int16(-2)})},
        True),
    "float_fill_and_valid_min": (
        {"solar_zenith": lambda v, a: (v.dtype, at(at(v, ROWS, -999.0), np.s_[3:4], -1.0),
                                       {**a, "_FillValue": np.float32(-999.0),
                                        "valid_min": np.float32(0.0)})},
        True),
    # Integers with a fill and no packing: xarray makes them float NaN.
    "integer_fill": (
        {"view_zenith": lambda v, a: (np.int16, at(np.round(v), ROWS, -1),
                                      {"units": "degrees", "_FillValue": np.int16(-1)})},
        True),
    # Packed with an offset: xarray's float32 unpacking, which rounds
    # twice, is often an ulp off the batch reader's; a height in metres.
    "packed_offset": ({"refw644": packed(0.05, 2e-5, np.int16)}, False),
    "packed_offset_metres": ({"height_km": lambda v, a: packed(
        -500.0, 0.1, np.int16, "m")(np.asarray(v) * 1000.0, a)}, False),
    "packed_int32_latitude": ({"latitude": packed(-30.0, 1e-5, np.int32)}, False),
    "float_month": ({"month": lambda v, a: (np.float64, np.float64(v), a)}, False),
}


def opened(path, how):
    """The granule as xarray decodes it by default, undecoded
    (mask_and_scale=False: the attributes not applied), or with packed
    values of up to 16 bits unpacked in float32 arithmetic, as some xarray
    versions do."""
    if how == "default":
        return xr.open_dataset(path)
    raw = xr.open_dataset(path, mask_and_scale=False)
    if how == "undecoded":
        return raw
    for name in list(raw.data_vars):
        v = raw[name]
        attrs = dict(v.attrs)
        if "scale_factor" not in attrs and "add_offset" not in attrs:
            continue
        scale = np.float32(attrs.pop("scale_factor", 1))
        offset = np.float32(attrs.pop("add_offset", 0))
        fills = [attrs.pop(k) for k in ("_FillValue", "missing_value") if k in attrs]
        stored = v.values
        # Integers of up to 16 bits in float32, wider ones in float64.
        real = np.float32 if stored.dtype.itemsize <= 2 else np.float64
        x = stored.astype(real) * real(scale) + real(offset)
        x[np.isin(stored, fills)] = np.nan
        encoding = dict(dtype=stored.dtype, scale_factor=scale, add_offset=offset)
        if fills:
            encoding["_FillValue"] = fills[0]
        raw[name] = xr.Variable(v.dims, x, attrs, encoding)
    return raw


@pytest.mark.parametrize("case", GRANULE_CASES)
def test_granule_rules_are_the_batch_readers(case, demo_root, batch_program, datasets, tmp_path):
    edits, makes_missing = GRANULE_CASES[case]
    granule = small_granule(demo_root / "MODIS" / "granule.nc", tmp_path / "in.nc", edits)
    batch_path = batch_netcdf(batch_program, demo_root, granule, tmp_path / "batch.nc")
    with xr.open_dataset(batch_path) as batch:
        for how in ("default", "undecoded", "float32_unpacking"):
            with opened(granule, how) as ds:
                python = landaod.retrieve_dataset(datasets["MODIS"], ds)
                assert_same_product(batch, python.load())
            status = python["status"].values
            missing = status == STATUS["missing_input"]
            if makes_missing:
                assert missing[ROWS].all(), how
            else:
                assert not missing.any(), how
            assert (status == STATUS["ok"]).sum() > NY * NX // 2, how


def test_values_that_are_not_the_packed_integers_are_an_error(demo_root, datasets):
    with xr.open_dataset(demo_root / "MODIS" / "granule.nc") as ds:
        ds = ds.isel(y=slice(0, 4), x=slice(0, 4))
        changed = ds.copy()
        changed["refw466"] = ds["refw466"] + np.float32(1e-5)
        changed["refw466"].encoding = ds["refw466"].encoding
        with pytest.raises(ValueError, match="refw466.*packed int16"):
            landaod.retrieve_dataset(datasets["MODIS"], changed).load()
        wrong_units = ds.copy()
        wrong_units["height_km"] = ds["height_km"].assign_attrs(units="ft")
        with pytest.raises(ValueError, match="height_km.*units 'ft'"):
            landaod.retrieve_dataset(datasets["MODIS"], wrong_units)


# What the input says of its observation reaches both front ends' outputs
# in the same words: platform, sensor and time coverage (ISO 8601), and the
# names satpy's readers give them; nothing else of the input's attributes.
ACQUIRED = ("platform", "sensor", "time_coverage_start", "time_coverage_end", "platform_name",
            "start_time", "end_time")
ACQUISITION_CASES = {
    "acdd": (dict(platform="Terra", time_coverage_start="2023-09-15T08:30:00.000Z",
                  time_coverage_end="2023-09-15T08:35:00.000Z"),
             dict(platform="Terra", sensor="modis", time_coverage_start="2023-09-15T08:30:00Z",
                  time_coverage_end="2023-09-15T08:35:00Z", platform_name="EOS-Terra",
                  start_time="2023-09-15T08:30:00Z", end_time="2023-09-15T08:35:00Z")),
    "satpy": (dict(platform_name="EOS-Aqua", sensor="modis", start_time="2023-09-15 13:30:00",
                   end_time="20230915T133500Z"),
              dict(platform="EOS-Aqua", sensor="modis", time_coverage_start="2023-09-15T13:30:00Z",
                   time_coverage_end="2023-09-15T13:35:00Z", platform_name="EOS-Aqua",
                   start_time="2023-09-15T13:30:00Z", end_time="2023-09-15T13:35:00Z")),
    "none": ({}, dict(sensor="modis")),
    "not_times": (dict(time_coverage_start="2023-09-15", start_time=np.int32(1694766600),
                       time_coverage_end="15 Sep 2023 08:35"),
                  dict(sensor="modis")),
}


def granule_saying(demo_root, path, attrs, edits=None):
    granule = small_granule(demo_root / "MODIS" / "granule.nc", path, edits or {})
    with netCDF4.Dataset(granule, "a") as f:
        f.setncatts(attrs)
    return granule


@pytest.mark.parametrize("case", ACQUISITION_CASES)
def test_what_the_input_says_of_its_observation_reaches_both_outputs(case, demo_root,
                                                                     batch_program, datasets,
                                                                     tmp_path):
    given, expected = ACQUISITION_CASES[case]
    granule = granule_saying(demo_root, tmp_path / "in.nc", dict(given, comment="not passed on"))
    _, batch_globals = raw_layout(batch_netcdf(batch_program, demo_root, granule,
                                               tmp_path / "batch.nc"))
    with xr.open_dataset(granule) as ds:
        python = landaod.retrieve_dataset(datasets["MODIS"], ds)
    for attrs in (batch_globals, python.attrs):
        assert "comment" not in attrs
        assert {k: v for k, v in attrs.items() if k in ACQUIRED} == expected


def wavelength(um):
    def edit(values, attrs):
        return values.dtype, values, dict(attrs, wavelength=np.float32(um))
    return edit


# A MODIS run refuses a granule that says it is of another instrument, in
# one line naming the file and both instruments, and writes nothing.
REFUSED = {
    "instrument": (dict(instrument="VIIRS"), None, "VIIRS"),
    "sensor": (dict(sensor="viirs"), None, "VIIRS"),
    "platform": (dict(platform="NOAA-20"), None, "VIIRS"),
    "platform_name": (dict(platform_name="Suomi-NPP"), None, "VIIRS"),
    "other_instrument": (dict(instrument="OLCI"), None, "OLCI"),
    "band_centre": ({}, {"refw212": wavelength(2.257)}, "VIIRS"),
    "band_of_neither": ({}, {"refw644": wavelength(0.865)}, "neither instrument"),
    "attributes_disagree": (dict(instrument="MODIS", platform="Suomi-NPP"), None, "VIIRS"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_granule_of_another_instrument_is_refused(case, demo_root, batch_program, datasets,
                                                    tmp_path):
    attrs, edits, named = REFUSED[case]
    granule = granule_saying(demo_root, tmp_path / "in.nc", attrs, edits)
    out = tmp_path / "out.nc"
    r = subprocess.run([batch_program, "--instrument", "MODIS", "--data",
                        str(demo_root / "MODIS"), "-o", str(out), str(granule)],
                       capture_output=True, text=True)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert str(granule) in lines[0] and named in lines[0] and "MODIS" in lines[0], lines[0]
    assert not out.exists()
    with xr.open_dataset(granule) as ds:
        with pytest.raises(landaod.GranuleError, match=named):
            landaod.retrieve_dataset(datasets["MODIS"], ds)
    with pytest.raises(landaod.GranuleError, match=named):
        landaod._core.run_granule(datasets["MODIS"]._core, [str(granule)], str(out), 1)
    assert not out.exists()


def no_wavelength(values, attrs):
    return values.dtype, values, {k: v for k, v in attrs.items() if k != "wavelength"}


SAYS_NO_BAND = {name: no_wavelength for name in ("refw466", "refw644", "refw212")}


# Where the granule says its instrument, --instrument may be left out; where
# it does not, the run says so and writes nothing.
@pytest.mark.parametrize("attrs, edits, status", [(dict(instrument="MODIS"), SAYS_NO_BAND, 0),
                                                  (dict(platform="Aqua"), SAYS_NO_BAND, 0),
                                                  ({}, None, 0),  # its band centres say
                                                  ({}, SAYS_NO_BAND, 1)])
def test_the_instrument_is_taken_from_the_granule(attrs, edits, status, demo_root, batch_program,
                                                  tmp_path):
    granule = granule_saying(demo_root, tmp_path / "in.nc", attrs, edits)
    out = tmp_path / "out.nc"
    r = subprocess.run([batch_program, "--data", str(demo_root / "MODIS"), "-q", "-o", str(out),
                        str(granule)], capture_output=True, text=True)
    assert r.returncode == status, r.stderr
    if status == 0:
        assert r.stderr == ""
        with xr.open_dataset(out) as ds:
            assert ds.attrs["instrument"] == "MODIS"
    else:
        assert "does not say its instrument" in r.stderr and "--instrument" in r.stderr
        assert not out.exists()
