"""landaod.retrieve against the batch program on the same float32 inputs:
every value and status, bit for bit."""

import csv
import subprocess

import numpy as np
import pytest
from conftest import assert_same, assert_same_results, random_pixels

import landaod

F32 = np.float32


def edge_pixels():
    """Pixels that stop at the window, the gate, the reflectance guard, the
    position check and the month."""
    p = random_pixels(24, seed=7)
    p["solar_zenith"][0] = 86.0  # outside the window
    p["view_zenith"][1] = np.nan
    p["refw212"][2] = 0.005  # outside the gate
    p["refw212"][3] = 0.9
    p["refw466"][4] = 99999.0  # the reflectance guard
    p["refw644"][5] = np.nan
    p["refw466"][6] = np.inf
    p["latitude"][8] = np.nan  # outside the map
    p["longitude"][10] = 200.0
    p["height_km"][12] = np.inf
    p["month"][14] = 13  # no such month
    p["month"][16] = 0
    p["height_km"][18] = 12.0  # metres taken for km: a quality flag
    return p


def concat(*parts):
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def text(v):
    """A float32 written so that the batch program reads back its bits."""
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "Inf" if v > 0 else "-Inf"
    return "%.9g" % v


def run_batch(program, data_dir, instrument, pixels, tmp_path):
    n = len(pixels["month"])
    source = tmp_path / "pixels.csv"
    with open(source, "w") as f:
        f.write(",".join(landaod.INPUTS) + "\n")
        for i in range(n):
            f.write(",".join(str(pixels[k][i]) if k == "month" else text(pixels[k][i])
                             for k in landaod.INPUTS) + "\n")
    target = tmp_path / "results.csv"
    subprocess.run(
        [program, "--instrument", instrument, "--data", str(data_dir), "--quiet",
         "--threads", "2", "-o", str(target), str(source)],
        check=True,
    )
    with open(target, newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == n
    return rows


# The row's own fields: (result, CSV column, the per-band result and band,
# or the result, that holds the same float32 value in nine digits).
ROW_FIELDS = [("aod553", "AOD553", ("aod", 1)), ("eta", "ETA", None),
              ("aod_fine", "AODFine", ("aodf", 1)), ("angstrom", "Angstrom", None),
              ("fit_err", "FitErr", ("err644", None))]


def from_batch(rows):
    """The batch program's rows as landaod.retrieve's dict, but for the
    row's own fields (see assert_row_fields)."""
    n = len(rows)
    nan = F32(np.nan)

    def real(field):
        # An empty field (no value) and the fill value are NaN.
        return nan if field in ("", "-9999") else F32(field)

    ok = np.array([r["status"] == "ok" for r in rows])
    out = dict(
        status=np.array([landaod.STATUS_NAMES.index(r["status"]) for r in rows], np.int8),
        iproce=np.array([int(r["iproce"]) if r["iproce"] else -1 for r in rows], np.int8),
        aer_type=np.array([int(r["AER_TYPE"]) if o else -127 for r, o in zip(rows, ok)], np.int8),
        eta_flag=np.array([int(r["eta_flag"]) if o else -127 for r, o in zip(rows, ok)], np.int8),
        qa_flags=np.array([int(r["qa_flags"]) if r["qa_flags"] else 0 for r in rows], np.uint32),
    )
    for name in ("masscon", "err644"):
        out[name] = np.array([real(r[name]) for r in rows], F32)
    for name in ("aod", "aodf", "aodc", "rhosfc"):  # band first
        out[name] = np.array([[real(r[f"{name}{b}"]) for r in rows] for b in range(1, 5)], F32)
    return out


def assert_row_fields(got, rows):
    """The full float32 values of the row's fields print as the batch
    program's f7.4 fields; where the row has asterisks or no value they are
    NaN; and they are the nine-digit values of the same quantity."""
    for name, column, same_as in ROW_FIELDS:
        values = got[name]
        assert values.dtype == F32
        for i, r in enumerate(rows):
            field, v = r[column], values[i]
            if field == "" or field.startswith("*"):
                assert np.isnan(v), (name, i, field, v)
            else:
                assert "%.4f" % v == field, (name, i, field, v)
        if same_as is not None:
            other, band = same_as
            full = got[other] if band is None else got[other][band]
            shown = ~np.isnan(values)
            assert_same(values[shown], full[shown], name)


def quality_of(status, qa_flags, err644):
    """aod553_quality by landaod.QUALITY_RULES, written out here."""
    q = np.full(status.shape, 3, np.int8)
    for rule in landaod.QUALITY_RULES:
        if rule["test"] == "flag":
            hit = (qa_flags & int(landaod.QaFlag[rule["flag"]])) != 0
        else:
            hit = err644 > np.float32(rule["fit_err"])
        q = np.where(hit, np.minimum(q, rule["highest"]), q).astype(np.int8)
    return np.where(status == 0, q, 0).astype(np.int8)


@pytest.mark.parametrize("instrument", ["MODIS", "VIIRS"])
def test_every_value_is_the_batch_programs(instrument, demo_root, datasets, batch_program,
                                           tmp_path):
    pixels = concat(random_pixels(300, seed=11), edge_pixels())
    rows = run_batch(batch_program, demo_root / instrument, instrument, pixels, tmp_path)
    expected = from_batch(rows)
    got = landaod.retrieve(datasets[instrument], **pixels, threads=3)
    # Both procedures and every early outcome are exercised.
    names = {landaod.STATUS_NAMES[s] for s in got["status"]}
    assert {"ok", "outside_window", "outside_gate", "reflectance_guard", "outside_map",
            "bad_row"} <= names
    assert {1, 2} <= set(got["iproce"][got["status"] == 0].tolist())
    assert_same_results({k: got[k] for k in expected}, expected)
    assert_row_fields(got, rows)
    # The quality is not a column of the default CSV: it is the rules' for
    # the pixel's status, flags and fit.
    assert set(got) == set(expected) | {name for name, _, _ in ROW_FIELDS} | {"aod553_quality"}
    assert np.array_equal(got["aod553_quality"],
                          quality_of(got["status"], got["qa_flags"], got["err644"]))
    assert set(got["aod553_quality"].tolist()) >= {0, 3}
    assert got["qa_flags"].any()
