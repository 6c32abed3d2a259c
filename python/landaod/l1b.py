"""A sensor's L1B granule as the retrieval's input: the files the sensor
teams deliver, read by the batch program's readers.

    import landaod
    ds = landaod.open_l1b(["VNP02MOD....nc", "VNP03MOD....nc"],
                          cloud_mask="CLDMSK_L2_VIIRS_SNPP....nc")
    data = landaod.load("demo/VIIRS", "VIIRS")
    result = landaod.retrieve_l1b(data, ds)

``open_l1b`` gives a lazy Dataset (Dask chunks of lines) of the pixels'
inputs as the batch program hands them to the retrieval (reflectances
divided by the cosine of the solar zenith, heights in km) and of each
pixel's screening ``status`` (``missing_input``, ``not_land``, ``cloudy``,
or 0 for a pixel to retrieve).  ``retrieve_scene`` does the same from a
satpy ``Scene`` loaded with the ``viirs_l1b`` or the ``modis_l1b`` reader.
"""

from __future__ import annotations

import os
import threading
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from . import INPUT_FIELDS, STATUS_NAMES, _core

if TYPE_CHECKING:
    import xarray

    from . import DataSet

__all__ = ["open_l1b", "retrieve_l1b", "retrieve_scene", "FileFormatError", "SceneReaderError",
           "SCENE_READERS"]

#: A file that is not the L1B product it should be: ``landaod.GranuleError``
#: (a ValueError) under the name this module has always raised.
FileFormatError = _core.FileFormatError

# The planes the core's read() stacks: the real inputs, then the status and
# the masks' classes.
_PLANES = tuple(_core.L1B_PLANES)
_REALS = tuple(f for f in INPUT_FIELDS if not f["integer"])

# Scenes opened in this process, by their files: a Dask task opens each
# granule once.
_scenes = {}
_scenes_lock = threading.Lock()


def _scene(key):
    with _scenes_lock:
        s = _scenes.get(key)
        if s is None:
            files, cloud_mask, instrument, trusted_input = key
            s = _core.L1bScene(list(files), cloud_mask, instrument, trusted_input)
            _scenes[key] = s
        return s


def _read(key, first, count):
    return _scene(key).read(first, count)


def _cloud_warning(scene, stacklevel):
    if not scene.cloud_screened:
        warnings.warn(
            "no cloud mask given (cloud_mask=FILE): the results include cloudy pixels; "
            "every pixel carries the qa flag not_cloud_screened",
            stacklevel=stacklevel,
        )


def open_l1b(files: Sequence[str | os.PathLike[str]],
             cloud_mask: str | os.PathLike[str] | None = None, *, instrument: str | None = None,
             chunk_lines: int = 64, trusted_input: bool = False) -> xarray.Dataset:
    """Opens a sensor's L1B granule: ``files`` are its observation and
    geolocation files in any order (VIIRS VNP02MOD/VJ102MOD with
    VNP03MOD/VJ103MOD, or MODIS MOD021KM/MYD021KM with MOD03/MYD03);
    ``cloud_mask`` optionally its cloud mask (CLDMSK_L2_VIIRS_*,
    MOD35_L2/MYD35_L2).  Roles come from the files' content.  With
    ``instrument`` the files must be of it.

    Returns an xarray Dataset on (y, x), lazy in chunks of ``chunk_lines``
    lines: the ten real inputs of ``landaod.INPUTS`` (float32), ``month``
    and ``status`` (uint8, a status code of ``STATUS_NAMES``: 0 for a pixel
    to retrieve, else the outcome its screening gives it), and the masks'
    classes ``land_water_mask`` and (with a cloud mask) ``cloud_mask``; where
    the observation file gives scan times, a ``time`` coordinate on (y, x):
    the start of each line's scan (float64, CF units, UTC).  Raises
    ``FileFormatError`` (a ValueError) with the batch program's message
    naming the file and the problem.  Warns (UserWarning) when no cloud mask
    is given.

    The files are parsed by the HDF4 and netCDF libraries in a reader
    process (``retrieve_land_aod_reader``, installed in the package), not in
    this interpreter: a damaged file that crashes the libraries, makes them
    hang (no answer in ``LANDAOD_READ_TIMEOUT`` seconds, 60 by default) or
    allocate without end (over ``LANDAOD_READER_MEMORY_MB``, 4096 by
    default) raises ``FileFormatError`` naming it, and this process goes on.
    ``trusted_input=True`` (or ``LANDAOD_TRUSTED_INPUT=1``) parses them in
    this process instead, for files a pipeline has already checked.
    """
    import dask
    import dask.array as da
    import xarray as xr

    paths = tuple(os.fspath(f) for f in ([files] if isinstance(files, (str, os.PathLike)) else files))
    mask = None if cloud_mask is None else os.fspath(cloud_mask)
    key = (paths, mask, instrument, bool(trusted_input))
    scene = _scene(key)  # opened now, so that a bad file is refused at once
    _cloud_warning(scene, 2)
    lines, pixels = scene.lines, scene.pixels
    chunk_lines = max(1, int(chunk_lines))
    blocks = []
    for first in range(0, lines, chunk_lines):
        count = min(chunk_lines, lines - first)
        delayed = dask.delayed(_read, pure=True)(key, first, count)
        blocks.append(
            da.from_delayed(delayed, shape=(len(_PLANES), count, pixels), dtype=np.float32))
    stack = da.concatenate(blocks, axis=1)
    plane = {name: stack[k] for k, name in enumerate(_PLANES)}
    ds = xr.Dataset()
    for field in _REALS:
        name = field["name"]
        ds[name] = xr.DataArray(plane[name], dims=("y", "x"), attrs=dict(units=field["units"]))
    for name in ("refw466", "refw644", "refw212"):
        ds[name].attrs["long_name"] = (
            "top-of-atmosphere reflectance: the stored reflectance factor divided by the cosine "
            "of the solar zenith"
        )
    ds["height_km"].attrs["long_name"] = "surface height above sea level (the file's metres / 1000)"
    ds["status"] = xr.DataArray(
        plane["status"].astype(np.uint8),
        dims=("y", "x"),
        attrs=dict(
            long_name="screening status: 0 to retrieve, or the outcome the screening gives",
            flag_values=np.arange(len(STATUS_NAMES), dtype=np.uint8),
            flag_meanings=" ".join(STATUS_NAMES),
        ),
    )
    ds["land_water_mask"] = xr.DataArray(
        plane["land_water_mask"].astype(np.int8),
        dims=("y", "x"),
        attrs=dict(
            long_name="land/water class of the geolocation file (-1: a fill value, or a stored "
            "value that is no class 0-7)",
            flag_values=np.arange(8, dtype=np.int8),
            flag_meanings="shallow_ocean land coastline shallow_inland_water ephemeral_water "
            "deep_inland_water moderate_or_continental_ocean deep_ocean",
        ),
    )
    if scene.cloud_screened:
        ds["cloud_mask"] = xr.DataArray(
            plane["cloud_mask"].astype(np.int8),
            dims=("y", "x"),
            attrs=dict(
                long_name="cloud mask class of the cloud mask file (-1: no determination, or a "
                "stored value that is no class 0-3)",
                flag_values=np.arange(4, dtype=np.int8),
                flag_meanings="cloudy probably_cloudy probably_clear confident_clear",
            ),
        )
    ds["month"] = xr.DataArray(np.int32(scene.month), attrs=dict(long_name="month of the granule"))
    # The start of each line's scan, where the observation file gives scan
    # times (the retrieval's output keeps it as its `time` coordinate).
    from ._xarray import row_coordinates
    ds = ds.assign_coords(row_coordinates(("y", "x"), (lines, pixels), scene.row_times))
    ds.attrs = dict(
        instrument=scene.instrument,
        **scene.acquisition,
        input_files=" ".join(scene.files),
        products=" ".join(scene.products),
        cloud_screened=int(scene.cloud_screened),
        qa_flags_of_every_pixel=int(scene.qa_flags_of_every_pixel),
    )
    # The files as a list, whatever their names hold (the attribute joins them
    # with blanks).
    ds.encoding["input_files"] = list(scene.files)
    return ds


def retrieve_l1b(data: DataSet, ds: xarray.Dataset, *,
                 threads: int | None = None) -> xarray.Dataset:
    """Retrieves the pixels of ``open_l1b``'s Dataset (or of one with the
    same variables) as the batch program does: a pixel screened out keeps
    its screening status and gets no values; every pixel carries the
    Dataset's ``qa_flags_of_every_pixel`` (not_cloud_screened without a
    cloud mask).  Returns ``retrieve_dataset``'s Dataset."""
    import xarray as xr

    from ._xarray import retrieve_dataset
    if ds.attrs.get("instrument", data.instrument) != data.instrument:
        raise ValueError(
            f"the granule is {ds.attrs['instrument']} but the data set is {data.instrument}"
        )
    # The pipeline gives a screened pixel its screening's status and every
    # pixel the flags of the swath, as it does in the batch program.
    out = retrieve_dataset(data, ds, threads=threads, caller="landaod.retrieve_l1b",
                           input_files=_input_files(ds), screen=ds["status"],
                           qa_flags_of_every_pixel=int(ds.attrs.get("qa_flags_of_every_pixel", 0)))

    def keep(name, values):
        # The variable's attributes and encoding (its `coordinates`) stay
        # the product's.
        old = out[name].variable
        return xr.Variable(old.dims, values.data, old.attrs, old.encoding)

    # The positions as the granule has them (read without the retrieval).
    return out.assign_coords(latitude=keep("latitude", ds["latitude"]),
                             longitude=keep("longitude", ds["longitude"]))


def _input_files(ds):
    """The files ``open_l1b`` read the Dataset from, as given."""
    files = ds.encoding.get("input_files")
    if files is None:
        named = ds.attrs.get("input_files", "")
        files = named.split(" ") if named else []
    return list(files)


class SceneReaderError(_core.Error, ValueError):
    """A satpy ``Scene`` that ``retrieve_scene`` cannot serve: loaded with
    none of the readers of ``SCENE_READERS``."""


#: The satpy readers whose Scenes ``retrieve_scene`` serves, by name: the
#: instrument, the Scene's datasets of refw466, refw644 and refw212
#: (reflectance factors in percent), and the resolution they are loaded at.
SCENE_READERS = {
    "viirs_l1b": dict(instrument="VIIRS", bands=("M03", "M05", "M11"), resolution=None),
    "modis_l1b": dict(instrument="MODIS", bands=("3", "1", "7"), resolution=1000),
}
_SCENE_ANGLES = ("solar_zenith_angle", "solar_azimuth_angle", "satellite_zenith_angle",
                 "satellite_azimuth_angle")


def _scene_reader(scene):
    """The name of the reader of ``SCENE_READERS`` the Scene was loaded
    with, and its files."""
    readers = getattr(scene, "_readers", {})
    served = [name for name in readers if name in SCENE_READERS]
    if len(served) != 1:
        given = ", ".join(sorted(readers)) or "none"
        raise SceneReaderError(
            "retrieve_scene serves a Scene of one of satpy's readers "
            f"{', '.join(SCENE_READERS)}; this Scene's readers: {given}"
        )
    name = served[0]
    files = []
    for handlers in readers[name].file_handlers.values():
        files.extend(h.filename for h in handlers)
    return name, files


def retrieve_scene(data: DataSet, scene: Any, *, cloud_mask: str | os.PathLike[str] | None = None,
                   add: bool = False, threads: int | None = None) -> xarray.Dataset:
    """Retrieves a satpy ``Scene`` loaded with the ``viirs_l1b`` reader from
    a VIIRS moderate-resolution granule, or with the ``modis_l1b`` reader
    from a MODIS 1 km granule (their observation and geolocation files).
    The reflectances and angles are the Scene's (VIIRS M03, M05, M11 or
    MODIS bands 3, 1, 7 at 1 km, reflectance factors in percent, divided
    here by 100 and by the cosine of the solar zenith;
    ``solar_zenith_angle``, ``solar_azimuth_angle``,
    ``satellite_zenith_angle``, ``satellite_azimuth_angle``; positions from
    the first band's area); the height, the land/water mask and, with
    ``cloud_mask``, the cloud mask are read from the Scene's files, which
    satpy's readers do not offer.  The Scene's datasets are loaded when
    missing.  satpy unpacks in float32 (MODIS angles with their float64
    scale rounded to float32), so the Scene's inputs, and then the results,
    can differ from ``open_l1b``'s and the batch program's in the last
    place.  Raises ``SceneReaderError`` (a ``landaod.Error`` and a
    ValueError) for a Scene of another reader.

    Returns the results as ``retrieve_l1b`` does; with ``add=True`` they
    are also put into the Scene (as ``aod553``, ``status``, ...), on the
    first band's area."""
    import xarray as xr
    reader, files = _scene_reader(scene)
    served = SCENE_READERS[reader]
    bands = served["bands"]
    resolution = served["resolution"]
    at = {} if resolution is None else dict(resolution=resolution)
    missing = [n for n in (*bands, *_SCENE_ANGLES) if n not in scene]
    if missing:
        scene.load(missing, **at)

    def dataset(name):
        if not at:
            return scene[name]
        from satpy.dataset import DataQuery
        return scene[DataQuery(name=name, **at)]

    ds = open_l1b(files, cloud_mask, instrument=served["instrument"])
    sza = dataset("solar_zenith_angle").astype(np.float32)
    mu0 = np.cos(np.float32(np.pi / 180.0) * sza)

    def refl(name):
        r = dataset(name).astype(np.float32) / np.float32(100.0)
        return (r / mu0).astype(np.float32).data

    first = dataset(bands[0])
    lons, lats = first.attrs["area"].get_lonlats(chunks=ds["height_km"].data.chunksize)
    values = dict(
        refw466=refl(bands[0]),
        refw644=refl(bands[1]),
        refw212=refl(bands[2]),
        solar_zenith=sza.data,
        solar_azimuth=dataset("solar_azimuth_angle").astype(np.float32).data,
        view_zenith=dataset("satellite_zenith_angle").astype(np.float32).data,
        view_azimuth=dataset("satellite_azimuth_angle").astype(np.float32).data,
        longitude=lons.astype(np.float32),
        latitude=lats.astype(np.float32),
    )
    for name, v in values.items():
        arr = xr.DataArray(v, dims=("y", "x"))
        # Where satpy masks a value (fill or flag) it is NaN: the pixel is
        # missing, as in the batch program.
        ds[name] = arr.astype(np.float32).assign_attrs(ds[name].attrs)
    bad = np.zeros(ds["status"].shape, dtype=bool)
    for name in values:
        bad = bad | ~np.isfinite(ds[name])
    missing_code = STATUS_NAMES.index("missing_input")
    ds["status"] = xr.where(bad & (ds["status"] == 0), np.uint8(missing_code), ds["status"]).astype(
        np.uint8
    ).assign_attrs(ds["status"].attrs)
    out = retrieve_l1b(data, ds, threads=threads)
    if add:
        area = first.attrs["area"]
        for name in out.data_vars:
            if "band" in out[name].dims:
                continue
            da = out[name].drop_vars(["latitude", "longitude"], errors="ignore")
            da.attrs = dict(da.attrs, area=area, name=name, sensor=served["instrument"].lower(),
                            start_time=first.attrs["start_time"])
            scene[name] = da
    return out
