"""What landaod.load and landaod.retrieve raise, with the batch program's
messages for the data files."""

import errno
import os
import pickle
import shutil
import subprocess
import warnings

import numpy as np
import pytest
from conftest import random_pixels
from test_retrieve import one_pixel

import landaod


def batch_message(program, data_dir, instrument, tmp_path):
    """The message of the batch program that fails to load `data_dir`."""
    source = tmp_path / "one.csv"
    source.write_text(",".join(landaod.INPUTS) + "\n" +
                      ",".join(str(v) for v in one_pixel().values()) + "\n")
    r = subprocess.run([program, "--instrument", instrument, "--data", str(data_dir), "--quiet",
                        "-o", str(tmp_path / "out.csv"), str(source)],
                       capture_output=True, text=True)
    assert r.returncode == 1
    prefix = "retrieve_land_aod_batch: "
    assert r.stderr.startswith(prefix) and r.stderr.endswith("\n")
    return r.stderr[len(prefix):-1]


def copy_demo(demo_root, instrument, tmp_path):
    target = tmp_path / instrument
    shutil.copytree(demo_root / instrument, target)
    return target


def truncate(path, keep_lines):
    lines = path.read_text().splitlines(keepends=True)
    path.write_text("".join(lines[:keep_lines]))


@pytest.mark.parametrize(
    "instrument, damage, error, names",
    [
        ("MODIS", lambda d: shutil.rmtree(d), FileNotFoundError, "lookup_land_w0466.v4"),
        ("VIIRS", lambda d: (d / "aerosol_land_map.v3").unlink(), FileNotFoundError,
         "aerosol_land_map.v3"),
        ("MODIS", lambda d: truncate(d / "lookup_land_w0645.v4", 500), landaod.DataError,
         "lookup_land_w0645.v4"),
        ("VIIRS", lambda d: truncate(d / "aerosol_land_map.v3", 30), landaod.DataError,
         "aerosol_land_map.v3"),
        ("MODIS", lambda d: ((d / "lookup_land_w2113.v4").unlink(),
                             (d / "lookup_land_w2113.v4").mkdir()), landaod.DataError,
         "lookup_land_w2113.v4"),
    ],
    ids=["no_directory", "no_map", "short_table", "short_map", "table_is_directory"],
)
def test_data_file_errors_carry_the_batch_message(demo_root, batch_program, tmp_path,
                                                  instrument, damage, error, names):
    data_dir = copy_demo(demo_root, instrument, tmp_path)
    damage(data_dir)
    with pytest.raises(error) as caught:
        landaod.load(data_dir, instrument)
    message = str(caught.value)
    assert names in message
    assert message == batch_message(batch_program, data_dir, instrument, tmp_path)
    # Both name the file as OSError and DataError users read it.
    assert caught.value.filename.endswith(names)
    if error is landaod.DataError:
        assert isinstance(caught.value, ValueError)
        assert caught.value.line >= 0
    else:
        assert caught.value.errno == errno.ENOENT


def test_a_missing_urban_grid_is_warned_once_at_the_callers_line(demo_root, tmp_path):
    data_dir = copy_demo(demo_root, "MODIS", tmp_path)
    (data_dir / "urban_global.dat").unlink()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data = landaod.load(data_dir, "MODIS")
        again = pickle.loads(pickle.dumps(data))
    assert again is data
    assert [str(w.message).count("urban_global.dat not found") for w in caught] == [1]
    assert caught[0].filename == __file__


def test_missing_urban_grid_is_no_error(demo_root, tmp_path):
    data_dir = copy_demo(demo_root, "MODIS", tmp_path)
    (data_dir / "urban_global.dat").unlink()
    with pytest.warns(UserWarning, match="urban_global.dat not found"):
        assert landaod.load(data_dir, "MODIS").urban_missing


def test_a_truncated_map_is_warned_about(demo_root, tmp_path):
    data_dir = copy_demo(demo_root, "VIIRS", tmp_path)
    map_file = data_dir / "aerosol_land_map.v3"
    map_file.write_bytes(map_file.read_bytes()[:-6])
    with pytest.warns(UserWarning, match="aerosol_land_map.v3, line 724: .*looks truncated"):
        landaod.load(data_dir, "VIIRS")


def test_urban_grid_cut_short_after_loading_raises_data_error(demo_root, tmp_path):
    # The grid's rows are read as the pixels need them, on the worker
    # threads: one that is gone from the file is a DataError naming it, on
    # any number of threads, and the data set stays usable for the rows
    # read before.
    data_dir = copy_demo(demo_root, "MODIS", tmp_path)
    data = landaod.load(data_dir, "MODIS")
    urban = data_dir / "urban_global.dat"
    first = landaod.retrieve(data, **one_pixel())
    os.truncate(urban, 1000)
    for threads in (1, 4, None):
        with pytest.raises(landaod.DataError) as caught:
            landaod.retrieve(data, **random_pixels(2000, seed=11), threads=threads)
        assert caught.value.filename == str(urban) and caught.value.line == 0
        assert str(caught.value).startswith(f"{urban}: ends before latitude row ")
    again = landaod.retrieve(data, **one_pixel())
    assert again.keys() == first.keys()
    for k in first:
        np.testing.assert_array_equal(again[k], first[k])


@pytest.mark.parametrize("instrument", ["modis", "MODIS ", "OLCI", ""])
def test_unknown_instrument(demo_root, instrument):
    with pytest.raises(ValueError, match="instrument"):
        landaod.load(demo_root / "MODIS", instrument)


@pytest.mark.parametrize(
    "value", [np.array(["0.1"]), "0.1", np.array([1 + 2j]), np.array([True]), [None],
              np.array(["2026-01-01"], dtype="datetime64[D]")],
    ids=["str_array", "str", "complex", "bool", "object", "datetime"],
)
@pytest.mark.parametrize("name", ["refw466", "month"])
def test_non_numeric_input_is_a_type_error(datasets, name, value):
    with pytest.raises(TypeError, match=name):
        landaod.retrieve(datasets["MODIS"], **one_pixel(**{name: value}))


def test_shapes_that_do_not_broadcast_are_named(datasets):
    with pytest.raises(ValueError, match=r"refw644 of shape \(3,\) and latitude of shape \(4,\)"):
        landaod.retrieve(datasets["MODIS"],
                         **one_pixel(refw644=np.zeros(3), latitude=np.zeros(4)))
    with pytest.raises(TypeError, match="DataSet"):
        landaod.retrieve("demo/MODIS", **one_pixel())


def truncate_copy(data_dir, tmp_path, name):
    target = shutil.copytree(data_dir, tmp_path / "data")
    truncate(target / name, 100)
    return target


def _run_granule(data, inputs, output):
    landaod._core.run_granule(data._core, [str(p) for p in inputs], str(output), 1)


# (failing call, the class it raises, the other classes it is, what its text names)
@pytest.mark.parametrize(
    "call, error, also, names",
    [
        (lambda d, demo, tmp: landaod.load(tmp / "nowhere", "MODIS"),
         landaod.MissingDataFile, (FileNotFoundError,), "nowhere/lookup_land_w0466.v4"),
        (lambda d, demo, tmp: landaod.load(
            truncate_copy(demo / "MODIS", tmp, "lookup_land_w0554.v4"), "MODIS"),
         landaod.DataError, (ValueError,), "lookup_land_w0554.v4"),
        (lambda d, demo, tmp: _run_granule(d, [demo / "MODIS" / "land_input.dat"], tmp / "o.nc"),
         landaod.GranuleError, (ValueError,), "land_input.dat: cannot be read as NetCDF"),
        (lambda d, demo, tmp: landaod.open_l1b([demo / "MODIS" / "land_input.dat"]),
         landaod.FileFormatError, (landaod.GranuleError, ValueError), "land_input.dat"),
        (lambda d, demo, tmp: _run_granule(d, [demo / "MODIS" / "granule.nc"],
                                           tmp / "no_such_dir" / "o.nc"),
         landaod.OutputError, (OSError,), "no_such_dir/o.nc: cannot create"),
        (lambda d, demo, tmp: _run_granule(d, [demo / "MODIS" / "granule.nc"],
                                           demo / "MODIS" / "granule.nc" / "o.nc"),
         landaod.OutputError, (OSError,), "granule.nc/o.nc: cannot create: Not a directory"),
        (lambda d, demo, tmp: _run_granule(d, [demo / "MODIS" / "granule.nc"], tmp),
         landaod.OutputError, (OSError,), ": is a directory"),
        (lambda d, demo, tmp: landaod.process_granules(
            [demo / "MODIS" / "granule.nc"], instrument="MODIS", data=demo / "MODIS",
            out=demo / "MODIS" / "granule.nc" / "out"),
         landaod.OutputError, (OSError,), "granule.nc/out: the output directory cannot be created"),
    ],
    ids=["missing_data_file", "short_table", "not_a_granule", "not_l1b",
         "output_directory_missing", "output_under_a_file", "output_is_a_directory",
         "process_output_under_a_file"],
)
def test_every_error_is_a_landaod_error_of_its_kind(datasets, demo_root, tmp_path, call, error,
                                                    also, names):
    with pytest.raises(landaod.Error) as caught:
        call(datasets["MODIS"], demo_root, tmp_path)
    e = caught.value
    assert type(e) is error
    assert all(isinstance(e, c) for c in also)
    assert names in str(e)
    # Dask sends a worker's error to the client pickled: the class, the
    # text and the file stay.
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), str(back), getattr(back, "filename", None)) == (
        type(e), str(e), getattr(e, "filename", None))


@pytest.mark.parametrize("name, bases", [
    ("Error", (Exception,)),
    ("DataError", (landaod.Error, ValueError)),
    ("GranuleError", (landaod.Error, ValueError)),
    ("OutputError", (landaod.Error, OSError)),
    ("MissingDataFile", (landaod.Error, FileNotFoundError)),
])
def test_error_classes_are_landaods_own(name, bases):
    cls = getattr(landaod, name)
    assert name in landaod.__all__
    assert cls.__module__ == "landaod" and cls.__name__ == name
    assert all(issubclass(cls, b) for b in bases)
    assert cls.__doc__
