"""landaod.retrieve: broadcasting, threads, input conversion, the statuses
of unusable inputs, and the data set's pickling."""

import math
import pickle

import numpy as np
import pytest
from conftest import assert_same_results, random_pixels

import landaod

STATUS = {name: code for code, name in enumerate(landaod.STATUS_NAMES)}


def one_pixel(**changes):
    """The demo pixel (procedure 1 under MODIS), with changes."""
    p = dict(refw466=0.11475, refw644=0.08620, refw212=0.12, solar_zenith=35.0,
             solar_azimuth=150.0, view_zenith=20.0, view_azimuth=30.0, longitude=-60.30,
             latitude=-10.20, height_km=0.20, month=8)
    p.update(changes)
    return p


def test_granule_with_scalar_month_is_pixel_by_pixel(datasets):
    data = datasets["MODIS"]
    ny, nx = 6, 35
    flat = random_pixels(ny * nx, seed=3)
    flat["month"][:] = 7
    granule = {k: v.reshape(ny, nx) for k, v in flat.items() if k != "month"}
    # One latitude per row and one longitude per column broadcast as well.
    granule["latitude"] = granule["latitude"][:, :1]
    granule["longitude"] = granule["longitude"][:1, :]
    flat["latitude"] = np.repeat(granule["latitude"][:, 0], nx)
    flat["longitude"] = np.tile(granule["longitude"][0], ny)
    r = landaod.retrieve(data, **granule, month=7)
    s = landaod.retrieve(data, **flat)
    assert r["status"].shape == (ny, nx) and r["aod"].shape == (4, ny, nx)  # band first
    assert (r["status"] == 0).sum() > ny * nx // 2
    assert_same_results({k: v.reshape(s[k].shape) for k, v in r.items()}, s)
    # Scalars in, 0-d arrays out; transposed (non-contiguous) input views.
    one = landaod.retrieve(data, **one_pixel())
    assert one["status"].shape == () and one["aod"].shape == (4,)
    t = landaod.retrieve(data, **{k: np.asarray(v).T for k, v in granule.items()}, month=7)
    assert_same_results({k: np.swapaxes(v, -2, -1) for k, v in t.items()}, r)


def test_threads_do_not_change_the_result(datasets):
    pixels = random_pixels(3000, seed=5)
    for data in datasets.values():
        r1 = landaod.retrieve(data, **pixels, threads=1)
        # Counts above the hardware's run on every hardware thread.
        for threads in (2, 7, None, 1024):
            assert_same_results(landaod.retrieve(data, **pixels, threads=threads), r1)
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="threads"):
            landaod.retrieve(datasets["MODIS"], **pixels, threads=bad)


def test_a_data_set_loaded_on_one_thread_retrieves_the_same(datasets, demo_root):
    pixels = random_pixels(2000, seed=8)
    for instrument, data in datasets.items():
        serial = landaod.load(demo_root / instrument, instrument, threads=1)
        assert serial.urban_missing == data.urban_missing
        assert_same_results(landaod.retrieve(serial, **pixels), landaod.retrieve(data, **pixels))
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="threads"):
            landaod.load(demo_root / "MODIS", "MODIS", threads=bad)


def test_reals_are_converted_once_to_float32(datasets):
    # float64 values that float32 rounds: the float64 call equals the call
    # with numpy's float32 rounding of them; integer heights likewise.
    p = random_pixels(500, seed=9)
    wide = {k: (v.astype(np.float64) * (1 + 1e-9) if k != "month" else v) for k, v in p.items()}
    narrow = {k: (v.astype(np.float32) if k != "month" else v) for k, v in wide.items()}
    data = datasets["VIIRS"]
    assert_same_results(landaod.retrieve(data, **wide), landaod.retrieve(data, **narrow))
    ints = landaod.retrieve(data, **{**p, "height_km": np.zeros(500, np.int16)})
    zeros = landaod.retrieve(data, **{**p, "height_km": np.float32(0)})
    assert_same_results(ints, zeros)
    # Integers that float32 rounds (an azimuth is taken modulo 360).
    big = np.arange(500, dtype=np.int64) * 1234567 + 2**24 + 1
    assert_same_results(landaod.retrieve(data, **{**p, "solar_azimuth": big}),
                        landaod.retrieve(data, **{**p, "solar_azimuth": big.astype(np.float32)}))


@pytest.mark.parametrize(
    "changes, status",
    [
        (dict(refw466=math.nan), "reflectance_guard"),
        (dict(refw644=math.inf), "reflectance_guard"),
        (dict(refw466=99999.0), "reflectance_guard"),
        (dict(refw212=math.nan), "outside_gate"),
        (dict(refw212=-math.inf), "outside_gate"),
        (dict(solar_zenith=math.nan), "outside_window"),
        (dict(view_azimuth=math.inf), "outside_window"),
        (dict(view_zenith=-math.inf), "outside_window"),
        (dict(latitude=math.nan), "outside_map"),
        (dict(longitude=-math.inf), "outside_map"),
        (dict(height_km=math.nan), "height_outside_range"),
    ],
)
def test_non_finite_inputs(datasets, changes, status):
    r = landaod.retrieve(datasets["MODIS"], **one_pixel(**changes))
    assert landaod.STATUS_NAMES[r["status"]] == status
    assert np.isnan(r["aod"]).all() and r["aer_type"] == -127 and r["eta_flag"] == -127


@pytest.mark.parametrize(
    "month",
    [0, 13, -1, 2**40, np.uint64(2**63), 7.5, math.nan, math.inf, -math.inf, 1e10, np.float32(0.999)],
)
def test_a_bad_month_is_a_bad_row_of_its_pixel(datasets, month):
    data = datasets["MODIS"]
    months = np.array([8, month, 8], dtype=np.asarray(month).dtype)
    r = landaod.retrieve(data, **one_pixel(month=months))
    assert [landaod.STATUS_NAMES[s] for s in r["status"]] == ["ok", "bad_row", "ok"]
    assert r["iproce"][1] == -1 and np.isnan(r["aod553"][1])
    # An integral month of any numeric type is that month.
    for m in (np.int8(8), np.uint16(8), 8.0, np.float32(8)):
        assert_same_results(landaod.retrieve(data, **one_pixel(month=m)),
                            landaod.retrieve(data, **one_pixel()))


def test_row_values_are_the_full_values_the_row_prints(datasets):
    r = landaod.retrieve(datasets["MODIS"], **one_pixel())
    row = ("0.4738", "1.0000", "0.4738", "1.9577", "0.0005")
    names = ("aod553", "eta", "aod_fine", "angstrom", "fit_err")
    assert ["%.4f" % r[k] for k in names] == list(row)
    assert all(r[k].dtype == np.float32 for k in names)
    assert r["aod553"] == r["aod"][1] == np.float32("0.473781914")
    assert r["fit_err"] == r["err644"] and r["aod_fine"] == r["aodf"][1]
    assert r["aer_type"] == 3 and r["iproce"] == 1 and r["eta_flag"] == -1


def test_quality_flags(datasets):
    def names(mask):
        return {n for n, bit in zip(landaod.QA_FLAG_NAMES, landaod.QA_FLAG_BITS) if int(mask) & bit}

    data = datasets["MODIS"]
    assert names(landaod.retrieve(data, **one_pixel())["qa_flags"]) == {"eta_clamped"}
    # The height is a fact of the input, flagged whatever the outcome.
    high = landaod.retrieve(data, **one_pixel(height_km=[12.0, 12.0], solar_zenith=[35.0, 89.0]))
    assert [landaod.STATUS_NAMES[s] for s in high["status"]][1] == "outside_window"
    assert all("height_above_9km" in names(m) for m in high["qa_flags"])
    assert high["qa_flags"].dtype == np.uint32


def test_pickles_as_directory_and_instrument_loaded_once(datasets, demo_root):
    data = datasets["VIIRS"]
    blob = pickle.dumps(data)
    assert len(blob) < 300 and b"lookup" not in blob
    a, b = pickle.loads(blob), pickle.loads(pickle.dumps(data))
    # Loaded once per process: the data set load() returned serves them.
    assert a is b and a is data
    assert (a.directory, a.instrument) == (str((demo_root / "VIIRS").resolve()), "VIIRS")
    p = random_pixels(200, seed=2)
    assert_same_results(landaod.retrieve(a, **p), landaod.retrieve(data, **p))


@pytest.mark.parametrize(
    "masked, status",
    [
        (dict(refw466=np.ma.masked_array([0.11475, 0.11475], mask=[False, True])), "missing_input"),
        (dict(refw212=np.ma.masked_array([0.12, 0.12], mask=[False, True])), "missing_input"),
        # A mask over the month: the pixel is missing, not a bad row.
        (dict(month=np.ma.masked_array([8, 0], mask=[False, True])), "missing_input"),
        # Under the mask, a value the retrieval would fail on.
        (dict(refw212=np.ma.masked_array([0.12, np.nan], mask=[False, True])), "missing_input"),
        # A masked array without masked values, or masked with nomask.
        (dict(latitude=np.ma.masked_array([-10.2, -10.2])), "ok"),
        (dict(latitude=np.ma.masked_array([-10.2, -10.2], mask=[False, False])), "ok"),
    ],
)
def test_masked_values_are_missing_inputs(datasets, masked, status):
    data = datasets["MODIS"]
    r = landaod.retrieve(data, **one_pixel(**masked))
    expected = landaod.retrieve(data, **one_pixel())
    assert landaod.STATUS_NAMES[r["status"][0]] == "ok"
    assert landaod.STATUS_NAMES[r["status"][1]] == status
    for k in r:
        assert_same_results({k: r[k][..., 0]}, {k: expected[k]})
    if status == "missing_input":
        assert np.isnan(r["aod"][:, 1]).all() and r["qa_flags"][1] == 0
        assert r["iproce"][1] == -1 and r["aer_type"][1] == -127


def test_retrieve_takes_the_inputs_of_the_table():
    import inspect

    keywords = [p.name for p in inspect.signature(landaod.retrieve).parameters.values()
                if p.kind == p.KEYWORD_ONLY]
    assert keywords == list(landaod.INPUTS) + ["threads", "uncertainty",
                                               "reflectance_uncertainty", "height_uncertainty",
                                               "surface_uncertainty", "refw466_uncertainty",
                                               "refw644_uncertainty", "refw212_uncertainty"]
