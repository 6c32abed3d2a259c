"""The batch program's CSV as pandas reads it: the fixed form as it always
was (asterisks and -9999 make text columns of some), the plain form with
every value a number equal to the NetCDF output's float32, and a missing
value as an empty field."""

import subprocess

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import landaod
from conftest import random_pixels

# Columns that are words, not numbers, in both forms.
WORD_COLUMNS = {"status", "reason"}


@pytest.fixture(scope="module")
def outputs(batch_program, demo_root, tmp_path_factory):
    """The fixed CSV, the plain CSV and the NetCDF output of the same
    pixels (both procedures, so that fills and asterisks occur), with the
    uncertainty's columns."""
    d = tmp_path_factory.mktemp("csv_numbers")
    pd.DataFrame(random_pixels(400, 11)).to_csv(d / "in.csv", index=False)
    runs = {"fixed.csv": [], "plain.csv": ["--csv-numbers", "plain"], "out.nc": []}
    for name, extra in runs.items():
        subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(demo_root / "MODIS"),
                        "-q", "--uncertainty", *extra, "-o", str(d / name), str(d / "in.csv")],
                       check=True, capture_output=True)
    return d


def netcdf_column(ds, column):
    """The float32 values of a CSV column in the NetCDF output, fills as NaN."""
    for v in landaod.OUTPUT_VARIABLES:
        if v["per_band"] and column[:-1] == v["csv_name"] and column[-1] in "1234":
            return ds[v["name"]].values[int(column[-1]) - 1]
        if not v["per_band"] and column == v["csv_name"]:
            return ds[v["name"]].values
    return ds[column].values


def test_the_plain_csv_is_numbers_equal_to_the_netcdf_float32s(outputs):
    plain = pd.read_csv(outputs / "plain.csv", keep_default_na=False, na_values=[""])
    with xr.open_dataset(outputs / "out.nc") as ds:
        checked = 0
        for column in plain.columns:
            if column in WORD_COLUMNS or column == "id":
                continue
            assert pd.api.types.is_numeric_dtype(plain[column]), column
            want = np.asarray(netcdf_column(ds, column))
            got = plain[column].to_numpy(dtype=np.float64)
            if want.dtype.kind == "f":
                assert want.dtype == np.float32, column
                # The text reads back as the very float32: no rounding.
                assert np.array_equal(got.astype(np.float32), want, equal_nan=True), column
            else:
                # Codes: the NetCDF output's none value is an empty field
                # only where the pixel has no value; the others are equal.
                present = ~np.isnan(got)
                assert np.array_equal(got[present], want[present].astype(np.float64)), column
            checked += 1
    assert checked >= 30
    # The fixture holds what the plain form removes.
    assert plain["AODFine"].isna().any() and plain["Angstrom"].isna().any()


def test_the_fixed_csv_keeps_its_fill_and_asterisks(outputs):
    fixed = pd.read_csv(outputs / "fixed.csv", keep_default_na=False, na_values=[""])
    plain = pd.read_csv(outputs / "plain.csv", keep_default_na=False, na_values=[""])
    assert list(fixed.columns) == list(plain.columns)
    assert not pd.api.types.is_numeric_dtype(fixed["ETA"])
    assert (fixed["ETA"] == "*******").any()
    assert (fixed["aodf1"] == -9999).any()
    # Where both are numbers, they are the same value to the fixed
    # field's four decimals.
    eta = pd.to_numeric(fixed["ETA"], errors="coerce")
    both = eta.notna() & plain["ETA"].notna()
    assert both.any()
    assert np.allclose(eta[both], plain["ETA"][both], rtol=0, atol=5e-5)


@pytest.mark.parametrize("args, message", [
    (["--csv-numbers", "short"], "unknown --csv-numbers 'short' (fixed or plain)"),
    (["--csv-numbers", "plain", "-o", "x.nc"], "--csv-numbers is for a CSV output"),
    (["--csv-numbers", "plain", "--format", "netcdf", "-o", "x"],
     "--csv-numbers is for a CSV output"),
])
def test_csv_numbers_usage_errors(batch_program, tmp_path, args, message):
    r = subprocess.run([batch_program, "--instrument", "MODIS", *args, "in.csv"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 2
    assert message in r.stderr
    assert not list(tmp_path.iterdir())
