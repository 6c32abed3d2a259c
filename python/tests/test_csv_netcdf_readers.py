"""The batch program's NetCDF output of a CSV input as others' readers see
it: cdo reads the pixels as an unstructured grid of latitude and longitude
with the values xarray reads, GDAL lists the variables, and the values are
those of the CSV output, for inputs shorter and longer than a chunk."""

import os
import shutil
import subprocess

import netCDF4
import numpy as np
import pytest
import xarray as xr

from conftest import program


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} not installed (scripts/install_deps.sh installs it)", pytrace=False)
    return path


@pytest.mark.parametrize("rows", [37, 4096, 5000])  # under, at and over a chunk of 4,096
def test_cdo_gdal_and_xarray_read_the_pixels(demo_root, batch_program, tmp_path, rows):
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    make_rows = os.path.join(os.path.dirname(generator), "make_random_rows")
    csv = tmp_path / "rows.csv"
    with open(csv, "w") as f:
        subprocess.run([make_rows, str(rows), "1"], stdout=f, check=True)
    out, table = tmp_path / "rows.nc", tmp_path / "rows.out.csv"
    data = str(demo_root / "MODIS")
    for o in (out, table):
        subprocess.run([batch_program, "--instrument", "MODIS", "--data", data, "-q",
                        "-o", str(o), str(csv)], check=True)

    with netCDF4.Dataset(out) as nc:
        assert not nc.dimensions["pixel"].isunlimited() and len(nc.dimensions["pixel"]) == rows
        assert nc["aod553"].chunking() == [min(rows, 4096)]
        assert nc["aod553"].filters()["zlib"]
    with xr.open_dataset(out) as ds:
        aod = ds["aod553"].values
        aod2 = ds["aod"].values[1]
        ids = ds["id"].values
        reasons = ds["reason"].values
    # The values of the CSV output, row by row.
    with open(table) as f:
        header = f.readline().rstrip("\n").split(",")
        lines = [line.rstrip("\n").split(",") for line in f]
    assert len(lines) == rows
    col = header.index("aod2")  # 0.55 um, to 9 significant digits
    assert list(ids) == [line[0] for line in lines]
    want = np.array([float(line[col] or "nan") for line in lines], dtype=np.float32)
    want[want == np.float32(-9999.0)] = np.nan
    np.testing.assert_array_equal(aod2, want)
    assert list(reasons) == [line[header.index("reason")] for line in lines]
    assert np.isfinite(aod).sum() > rows // 10

    cdo = tool("cdo")
    griddes = subprocess.run([cdo, "-s", "griddes", str(out)], capture_output=True, text=True,
                             check=True).stdout
    assert "gridtype  = unstructured" in griddes and f"gridsize  = {rows}" in griddes
    got = subprocess.run([cdo, "-s", "outputf,%.9g", "-selname,aod553", str(out)],
                         capture_output=True, text=True, check=True).stdout.split()
    got = np.array([float(v) for v in got])
    np.testing.assert_array_equal(np.isclose(got, -9999.0), ~np.isfinite(aod))
    np.testing.assert_allclose(got[np.isfinite(aod)], aod[np.isfinite(aod)], rtol=1e-7)

    info = subprocess.run([tool("gdalinfo"), str(out)], capture_output=True, text=True,
                          check=True).stdout
    for name in ("aod", "rhosfc"):
        assert f'NETCDF:"{out}":{name}' in info
    assert subprocess.run([tool("ncdump"), "-h", str(out)], capture_output=True, text=True,
                          check=True).stdout.count(f"pixel = {rows} ;") == 1
