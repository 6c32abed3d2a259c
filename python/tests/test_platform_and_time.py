"""What the input says of its observation, in every output: the batch
program's of a granule, of each instrument's L1B files and of CSV rows, and
the Python package's of L1B files, read back by xarray, ncdump, cdo, GDAL
and satpy's CF reader (the output named by its pattern)."""

import glob
import os
import shutil
import subprocess

import numpy as np
import pytest
import xarray as xr

import landaod

SCENE_TIMES = dict(time_coverage_start="2023-09-15T08:30:00Z",
                   time_coverage_end="2023-09-15T08:36:00Z",
                   start_time="2023-09-15T08:30:00Z", end_time="2023-09-15T08:36:00Z")
EXPECTED = {
    "MODIS": dict(SCENE_TIMES, platform="Terra", platform_name="EOS-Terra", sensor="modis"),
    "VIIRS": dict(SCENE_TIMES, platform="Suomi-NPP", platform_name="Suomi-NPP", sensor="viirs"),
}
ATTRIBUTES = ("platform", "sensor", "time_coverage_start", "time_coverage_end", "platform_name",
              "start_time", "end_time")


def l1b_files(root):
    files = sorted(glob.glob(str(root / "*.A2023*")))
    mask = [f for f in files if os.path.basename(f).startswith(("MOD35", "CLDMSK"))]
    return [f for f in files if f not in mask], mask


def batch(program, demo_root, instrument, kind, out):
    data = demo_root / instrument
    if kind == "granule":
        inputs = [str(data / "granule.nc")]
    elif kind == "l1b":
        files, mask = l1b_files(data)
        inputs = files + ["--cloud-mask", *mask]
    else:  # CSV rows, with --instrument: they say none
        rows = out.parent / "rows.csv"
        rows.write_text("refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
                        "view_azimuth,longitude,latitude,height_km,month\n"
                        "0.11475,0.0862,0.12,35.0,150.0,20.0,30.0,-60.3,-10.2,0.2,8\n")
        inputs = ["--instrument", instrument, str(rows)]
    subprocess.run([program, "--data", str(data), "-q", "--format", "netcdf", "-o", str(out),
                    *inputs], check=True)
    return out


def python_l1b(datasets, demo_root, instrument, out):
    files, mask = l1b_files(demo_root / instrument)
    ds = landaod.open_l1b(files, cloud_mask=mask[0])
    landaod.retrieve_l1b(datasets[instrument], ds).to_netcdf(out)


def write_output(kind, instrument, demo_root, batch_program, datasets, tmp_path):
    """The output of `kind` (batch inputs, or "python_l1b") as tmp_path/out.nc."""
    out = tmp_path / "out.nc"
    if kind == "python_l1b":
        python_l1b(datasets, demo_root, instrument, out)
    else:
        batch(batch_program, demo_root, instrument, kind, out)
    return out
    return out


CASES = [("MODIS", "granule"), ("VIIRS", "granule"), ("MODIS", "l1b"), ("VIIRS", "l1b"),
         ("MODIS", "csv"), ("VIIRS", "python_l1b")]


@pytest.mark.parametrize("instrument, kind", CASES)
def test_every_output_says_platform_sensor_and_time_to_every_reader(
        instrument, kind, demo_root, batch_program, datasets, tmp_path):
    out = write_output(kind, instrument, demo_root, batch_program, datasets, tmp_path)
    expected = EXPECTED[instrument] if kind != "csv" else dict(sensor=instrument.lower())

    with xr.open_dataset(out) as ds:
        assert {k: v for k, v in ds.attrs.items() if k in ATTRIBUTES} == expected
    header = subprocess.run(["ncdump", "-h", str(out)], check=True, capture_output=True,
                            text=True).stdout
    gdal = subprocess.run(["gdalinfo", str(out)], check=True, capture_output=True,
                          text=True).stdout
    for key, value in expected.items():
        assert f'\t\t:{key} = "{value}" ;' in header, key
        assert f"NC_GLOBAL#{key}={value}" in gdal, key
        cdo = subprocess.run(["cdo", "-s", f"showattribute,{key}", str(out)], check=True,
                             capture_output=True, text=True).stdout
        assert f'   {key} = "{value}"' in cdo, key
    for key in set(ATTRIBUTES) - set(expected):
        assert f":{key} =" not in header, key
    if kind == "csv":
        return

    # satpy's CF reader, with the output named by its pattern.
    import satpy
    import datetime

    named = tmp_path / (f"{expected['platform_name'].replace('-', '_')}-{expected['sensor']}-"
                        "20230915083000-20230915083600.nc")
    shutil.copy(out, named)
    scene = satpy.Scene(filenames=[str(named)], reader="satpy_cf_nc")
    scene.load(["aod553"])
    attrs = scene["aod553"].attrs
    assert (attrs["platform_name"], attrs["sensor"]) == (expected["platform_name"],
                                                         expected["sensor"])
    times = (datetime.datetime(2023, 9, 15, 8, 30), datetime.datetime(2023, 9, 15, 8, 36))
    assert (scene.start_time, scene.end_time) == times
    assert np.isfinite(scene["aod553"].values).any()


def scan_starts_tai93(root, instrument):
    """The observation file's scan start times (TAI-93 seconds), as its
    product stores them, and the lines of a scan."""
    files, _ = l1b_files(root / instrument)
    if instrument == "VIIRS":
        import netCDF4
        [obs] = [f for f in files if os.path.basename(f).startswith("VNP02")]
        with netCDF4.Dataset(obs) as f:
            return np.asarray(f["scan_line_attributes/scan_start_time"][:], dtype=np.float64), 16
    from pyhdf.SD import SD, SDC
    [obs] = [f for f in files if os.path.basename(f).startswith("MOD021KM")]
    sd = SD(obs, SDC.READ)
    try:
        return np.asarray(sd.select("EV start time")[:], dtype=np.float64), 10
    finally:
        sd.end()


# The leap seconds inserted between 1993-01-01 and 2023 (the last at the
# end of 2016), which TAI-93 counts and UTC days do not.
LEAP_SECONDS_SINCE_1993 = 10


@pytest.mark.parametrize("instrument, kind", [("MODIS", "l1b"), ("VIIRS", "l1b"),
                                              ("MODIS", "python_l1b"), ("VIIRS", "python_l1b"),
                                              ("VIIRS", "granule")])
def test_l1b_outputs_give_each_row_the_time_of_its_scan(
        instrument, kind, demo_root, batch_program, datasets, tmp_path):
    out = write_output(kind, instrument, demo_root, batch_program, datasets, tmp_path)
    header = subprocess.run(["ncdump", "-h", str(out)], check=True, capture_output=True,
                            text=True).stdout
    if kind == "granule":  # the granule gives no scan times
        assert "time" not in xr.open_dataset(out).variables
        assert 'aod553:coordinates = "latitude longitude radiation_wavelength" ;' in header
        return

    starts, per_scan = scan_starts_tai93(demo_root, instrument)
    assert 'time:units = "seconds since 1993-01-01 00:00:00" ;' in header
    assert 'aod553:coordinates = "latitude longitude time radiation_wavelength" ;' in header
    with xr.open_dataset(out, decode_times=False) as raw, xr.open_dataset(out) as ds:
        lines = raw.sizes["y"]
        assert raw["time"].dims == ("y", "x") and raw["time"].dtype == np.float64
        for row in (0, per_scan - 1, per_scan, lines // 2, lines - 1):
            utc = starts[row // per_scan] - LEAP_SECONDS_SINCE_1993
            assert (raw["time"].values[row] == utc).all(), row
            expected = np.datetime64("1993-01-01T00:00:00", "ns") + np.timedelta64(
                int(round(utc * 1e9)), "ns")
            assert (ds["time"].values[row] == expected).all(), row
        # The first scan starts when the granule does.
        assert ds["time"].values[0, 0] == np.datetime64("2023-09-15T08:30:00", "ns")
        assert ds["time"].values[-1, 0] < np.datetime64("2023-09-15T08:36:00", "ns")

    # cdo reads the grid and every variable, the per-band ones too, with
    # the time as a coordinate, not as an axis of the along-track lines.
    cdo = subprocess.run(["cdo", "-s", "sinfon", str(out)], check=True, capture_output=True,
                         text=True).stdout
    assert "curvilinear" in cdo and "points=81920 (256x320)" in cdo
    for name in ("aod553", "aod", "rhosfc", "qa_flags"):
        assert f": {name} " in cdo, name


def test_a_csv_inputs_texts_and_numbers_read_back_in_every_reader(
        demo_root, batch_program, tmp_path):
    """A CSV input's NetCDF output: the ids, a pass-through column and the
    reasons as strings to xarray and netCDF4-python; the numbers to cdo and
    GDAL, which open it (a fixed pixel dimension)."""
    import netCDF4

    good = "0.11475,0.0862,0.12,35.0,150.0,20.0,30.0,-60.3,-10.2,0.2,8\n"
    rows = tmp_path / "rows.csv"
    rows.write_text("site,id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
                    "view_azimuth,longitude,latitude,height_km,month\n"
                    f"Lille,a1,{good}Paris,bb22,{good.replace('0.0862', 'x')}"
                    f"\"Lyon, FR\",c,{good}")
    out = tmp_path / "out.nc"
    subprocess.run([batch_program, "--data", str(demo_root / "MODIS"), "-q", "--instrument",
                    "MODIS", "-o", str(out), str(rows)], check=True)
    ids, sites = ["a1", "bb22", "c"], ["Lille", "Paris", "Lyon, FR"]
    with xr.open_dataset(out) as ds:
        assert list(ds["id"].values) == ids and list(ds["site"].values) == sites
        reasons = list(ds["reason"].values)
        assert reasons[0] == reasons[2] == "" and "refw644 is not a number" in reasons[1]
        statuses = ds["status"].values.tolist()
        aod = ds["aod553"].values
    with netCDF4.Dataset(out) as f:
        assert list(f["id"][:]) == ids and list(f["reason"][:]) == reasons
        assert f.dimensions["pixel"].size == 3 and not f.dimensions["pixel"].isunlimited()
    cdo = subprocess.run(["cdo", "-s", "outputtab,value", "-selname,status,aod553", str(out)],
                         check=True, capture_output=True, text=True).stdout.split()
    values = np.array([float(v) for v in cdo if v not in ("#", "value")])
    assert values[:3].tolist() == statuses
    # cdo prints seven digits, and the fill value as it is stored.
    np.testing.assert_allclose(np.where(values[3:] == -9999.0, np.nan, values[3:]), aod,
                               rtol=1e-6)
    assert np.isfinite(aod).sum() == 2
    gdal = subprocess.run(["gdalinfo", f'NETCDF:"{out}":aod553'], check=True,
                          capture_output=True, text=True).stdout
    assert "Size is 3, 1" in gdal
