"""landaod.retrieve against the batch program on the same float32 inputs:
every value and status, bit for bit."""

import csv
import subprocess

import numpy as np
import pytest
from conftest import assert_same_results, random_pixels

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


def from_batch(rows):
    """The batch program's rows as landaod.retrieve's dict."""
    n = len(rows)
    nan = F32(np.nan)
    out = dict(
        status=np.array([landaod.STATUS_NAMES.index(r["status"]) for r in rows], np.uint8),
        iproce=np.array([int(r["iproce"]) if r["iproce"] else -1 for r in rows], np.int8),
        aer_type=np.full(n, -1, np.int8),
        eta_flag=np.zeros(n, np.int8),
        qa_flags=np.array([int(r["qa_flags"]) if r["qa_flags"] else 0 for r in rows], np.uint32),
    )

    def real(field):
        # An empty field (no row), asterisks and the fill value carry no value.
        if field == "" or field.startswith("*") or field == "-9999":
            return nan
        return F32(field)

    for name, column in [("aod553", "AOD553"), ("eta", "ETA"), ("aod_fine", "AODFine"),
                         ("angstrom", "Angstrom"), ("fit_err", "FitErr"),
                         ("masscon", "masscon"), ("err644", "err644")]:
        out[name] = np.array([real(r[column]) for r in rows], F32)
    for name in ("aod", "aodf", "aodc", "rhosfc"):
        out[name] = np.array([[real(r[f"{name}{b}"]) for b in range(1, 5)] for r in rows], F32)
    for i, r in enumerate(rows):
        if r["status"] == "ok":
            out["aer_type"][i] = int(r["AER_TYPE"]) if not r["AER_TYPE"].startswith("*") else -1
            out["eta_flag"][i] = int(r["eta_flag"])
    return out


@pytest.mark.parametrize("instrument", ["MODIS", "VIIRS"])
def test_every_value_is_the_batch_programs(instrument, demo_root, datasets, batch_program,
                                           tmp_path):
    pixels = concat(random_pixels(300, seed=11), edge_pixels())
    expected = from_batch(run_batch(batch_program, demo_root / instrument, instrument, pixels,
                                    tmp_path))
    got = landaod.retrieve(datasets[instrument], **pixels, threads=3)
    # Both procedures and every early outcome are exercised.
    names = {landaod.STATUS_NAMES[s] for s in got["status"]}
    assert {"ok", "outside_window", "outside_gate", "reflectance_guard", "outside_map",
            "bad_row"} <= names
    assert {1, 2} <= set(got["iproce"][got["status"] == 0].tolist())
    # A bad row has no flags in the batch output; landaod still flags its
    # height.
    bad = got["status"] == landaod.STATUS_NAMES.index("bad_row")
    got["qa_flags"][bad] = 0
    assert_same_results({k: got[k] for k in expected}, expected)
    assert set(got) == set(expected)
    assert got["qa_flags"].any()
