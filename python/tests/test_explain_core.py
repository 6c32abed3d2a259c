"""landaod.explain against the core: the trace's results are
landaod.retrieve's, bit for bit, for a few hundred random pixels of both
procedures; the batch program's --explain JSON reads back as the same
float32 arrays; the trace draws."""

import os
import subprocess
import sys

import numpy as np

import landaod
from conftest import assert_same, random_pixels

sys.path.insert(0, os.path.dirname(__file__))
from picture import assert_picture  # noqa: E402

FILL = np.float32(-9999.0)


def filled_as_nan(v):
    v = np.asarray(v, dtype=np.float32)
    return np.where(v == FILL, np.float32(np.nan), v)


def pixel(inputs, i):
    return {k: v[i] for k, v in inputs.items()}


def test_trace_results_are_retrieves_for_random_pixels(datasets):
    for instrument, data in datasets.items():
        inputs = random_pixels(300, seed=13)
        r = landaod.retrieve(data, **inputs)
        procedures = set()
        for i in range(300):
            t = landaod.explain(data, **pixel(inputs, i))
            what = f"{instrument} pixel {i}"
            assert t.outcome["value"] == r["status"][i], what
            assert (-1 if t.iproce is None else t.iproce) == r["iproce"][i], what
            if t.outcome["code"] != "ok":
                continue
            procedures.add(t.iproce)
            res = t.results
            for key in ("aod", "aodf", "aodc", "rhosfc"):  # band first
                assert_same(filled_as_nan(res[key]), r[key][:, i], f"{what} {key}")
            for key in ("masscon", "err644"):
                assert_same(filled_as_nan(res[key]), r[key][i], f"{what} {key}")
            assert res["eta_flag"] == r["eta_flag"][i], what
            assert res["aer_type"] == r["aer_type"][i], what
        assert procedures == {1, 2}, instrument


def shortest(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="-")


def test_batch_json_reads_back_as_the_core_trace(datasets, batch_program, demo_root, tmp_path):
    data = datasets["MODIS"]
    inputs = random_pixels(40, seed=5)
    names = list(inputs)
    rows = ["id," + ",".join(names)]
    for i in range(40):
        rows.append(f"p{i}," + ",".join(
            str(int(inputs[n][i])) if n == "month" else shortest(inputs[n][i]) for n in names))
    csv = tmp_path / "pixels.csv"
    csv.write_text("\n".join(rows) + "\n")
    compared = 0
    for i in range(40):
        core = landaod.explain(data, **pixel(inputs, i))
        if not core.inverted:
            continue
        out = subprocess.run([batch_program, "--instrument", "MODIS", "--data",
                              str(demo_root / "MODIS"), "--explain", f"p{i}", str(csv)],
                             check=True, capture_output=True, text=True).stdout
        batch = landaod.Explanation.from_json(out)
        assert batch.id == f"p{i}"
        for section in ("slots", "mixture", "trials", "solution", "results"):
            a, b = getattr(core, section), getattr(batch, section)
            if a is None:
                assert b is None
                continue
            for key, value in a.items():
                if isinstance(value, np.ndarray) or isinstance(value, np.floating):
                    assert_same(np.asarray(b[key]), np.asarray(value), f"p{i} {section}.{key}")
                else:
                    assert b[key] == value
        compared += 1
    assert compared >= 20


def test_explain_plots_a_pixel_of_each_procedure(datasets, tmp_path):
    data = datasets["VIIRS"]
    inputs = random_pixels(20, seed=3)
    drawn = set()
    for i in range(20):
        t = landaod.explain(data, **pixel(inputs, i))
        if t.inverted and t.iproce not in drawn:
            out = tmp_path / f"p{t.iproce}.png"
            t.plot(str(out))
            assert_picture(out, *((1300, 520) if t.iproce == 1 else (750, 520)))
            drawn.add(t.iproce)
    assert drawn == {1, 2}


def test_batch_explains_a_granule_pixel_by_its_indices(batch_program, demo_root, tmp_path):
    import xarray as xr

    granule = demo_root / "MODIS" / "granule.nc"
    data = str(demo_root / "MODIS")
    out = tmp_path / "granule_aod.nc"
    subprocess.run([batch_program, "--instrument", "MODIS", "--data", data, "-q", "-o", str(out),
                    str(granule)], check=True)
    with xr.open_dataset(out) as ds:
        status = ds["status"].values
        aod = ds["aod"].values  # (band, y, x)
        ok = np.argwhere(status == 0)
        missing = np.argwhere(status == landaod.STATUS_NAMES.index("missing_input"))
    rng = np.random.default_rng(2)
    for y, x in ok[rng.choice(len(ok), 12, replace=False)]:
        text = subprocess.run([batch_program, "--instrument", "MODIS", "--data", data,
                               "--explain", f"{y},{x}", str(granule)],
                              check=True, capture_output=True, text=True).stdout
        t = landaod.Explanation.from_json(text)
        assert t.id == f"{y},{x}" and t.inverted
        assert_same(t.results["aod"], aod[:, y, x].astype(np.float32), f"pixel {y},{x}")
    # A pixel with an input at its fill value, and indices of no pixel.
    y, x = missing[0]
    for index, message in ((f"{y},{x}", "fill value"), ("320,0", "names no pixel"),
                           ("5", "names no pixel")):
        r = subprocess.run([batch_program, "--instrument", "MODIS", "--data", data,
                            "--explain", index, str(granule)], capture_output=True, text=True)
        assert r.returncode == 1 and r.stdout == "" and message in r.stderr, index
