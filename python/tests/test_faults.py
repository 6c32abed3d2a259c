"""Regressions of a fault campaign against the Python package: thread
counts the thread library cannot take, masked arrays, and a pickled data
set unpickled where the tables have changed."""

import os
import pickle
import shutil

import numpy as np
import pytest
from test_retrieve import one_pixel

import landaod


@pytest.mark.parametrize("threads", [0, 1025, 100_000, 2**32 + 1, -1, 1.5, True])
def test_thread_counts_outside_the_rule_are_value_errors(datasets, threads):
    with pytest.raises(ValueError, match="from 1 to 1024"):
        landaod.retrieve(datasets["MODIS"], **one_pixel(), threads=threads)


def test_more_threads_than_the_machine_has_give_the_same_values(datasets):
    data = datasets["MODIS"]
    pixel = one_pixel(refw466=np.full(64, 0.11475, dtype=np.float32))
    one = landaod.retrieve(data, **pixel, threads=1)
    many = landaod.retrieve(data, **pixel, threads=1024)
    np.testing.assert_array_equal(one["aod553"], many["aod553"])


MISSING = landaod.STATUS_NAMES.index("missing_input")


# (input masked, its values, mask): the masked pixels must be missing
# input, the others retrieved as without a mask.
@pytest.mark.parametrize(
    "name,values,mask",
    [
        ("refw466", [0.11475, 0.11475, 0.11475], [False, True, False]),
        ("month", [8, 8, 8], [True, False, False]),
        ("latitude", [-10.2, -10.2, -10.2], [True, True, True]),
        ("height_km", [0.2, 0.2, 0.2], [False, False, False]),
    ],
)
def test_masked_pixels_are_missing_input(datasets, name, values, mask):
    data = datasets["MODIS"]
    masked = np.ma.masked_array(values, mask=mask)
    r = landaod.retrieve(data, **one_pixel(**{name: masked}))
    plain = landaod.retrieve(data, **one_pixel(**{name: np.asarray(values)}))
    mask = np.asarray(mask)
    assert (r["status"][mask] == MISSING).all()
    assert np.isnan(r["aod553"][mask]).all()
    np.testing.assert_array_equal(r["status"][~mask], plain["status"][~mask])
    np.testing.assert_array_equal(r["aod553"][~mask], plain["aod553"][~mask])


def test_a_mask_broadcasts_with_the_other_inputs(datasets):
    refl = np.ma.masked_array([[0.11475], [0.11475]], mask=[[True], [False]])
    r = landaod.retrieve(datasets["MODIS"], **one_pixel(refw466=refl, longitude=[-60.3, -60.2]))
    assert r["status"].shape == (2, 2)
    assert (r["status"][0] == MISSING).all()
    assert (r["status"][1] != MISSING).all()


def test_a_pickled_data_set_refuses_changed_tables(demo_root, tmp_path):
    work = tmp_path / "MODIS"
    shutil.copytree(demo_root / "MODIS", work)
    data = landaod.load(work, "MODIS")
    blob = pickle.dumps(data)
    # The same files: the data set comes back (from this process's cache on
    # later unpickles).
    again = pickle.loads(blob)
    assert again.digests == data.digests
    # One changed table, of the same size: refused, naming it.
    table = work / "lookup_land_w0466.v4"
    text = bytearray(table.read_bytes())
    at = text.index(b".", 2000)
    text[at + 1] = ord("9") if text[at + 1] != ord("9") else ord("8")
    table.write_bytes(bytes(text))
    landaod._cache.clear()  # a fresh worker process
    with pytest.raises(landaod.DataError, match="checksums differ"):
        pickle.loads(blob)



def test_a_data_set_loaded_after_its_tables_changed_pickles_as_itself(demo_root, tmp_path):
    work = tmp_path / "MODIS"
    work.mkdir()
    for path in landaod.load(demo_root / "MODIS", "MODIS").files:
        (work / os.path.basename(path)).symlink_to(path)
    table = work / "lookup_land_w0466.v4"
    text = bytearray(table.read_bytes())
    table.unlink()
    table.write_bytes(bytes(text))
    v1 = landaod.load(work, "MODIS")
    blob1 = pickle.dumps(v1)
    assert pickle.loads(blob1).digests == v1.digests
    at = text.index(b".", 2000)
    text[at + 1] = ord("9") if text[at + 1] != ord("9") else ord("8")
    table.write_bytes(bytes(text))
    v2 = landaod.load(work, "MODIS")
    assert v2.digests != v1.digests
    # In the process that loaded both, and in a worker that unpickled v1
    # before the tables changed: v2 comes back as v2.
    for worker in (False, True):
        if worker:
            landaod._cache.clear()
            landaod._remember(v1)
        again = pickle.loads(pickle.dumps(v2))
        assert again.digests == v2.digests
        assert pickle.loads(pickle.dumps(again)).digests == v2.digests
    # v1's files are no longer there.
    with pytest.raises(landaod.DataError, match="checksums differ"):
        pickle.loads(blob1)
