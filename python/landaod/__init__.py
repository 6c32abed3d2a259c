"""Aerosol optical depth over land, retrieved by the project's C++ core.

    import landaod
    data = landaod.load("demo/MODIS", "MODIS")
    r = landaod.retrieve(data, refw466=..., refw644=..., refw212=...,
                         solar_zenith=..., solar_azimuth=..., view_zenith=...,
                         view_azimuth=..., longitude=..., latitude=...,
                         height_km=..., month=8)
    r["aod553"], r["status"]

Every value is the batch program's (retrieve_land_aod_batch) for the same
float32 inputs, to the last bit.  ``retrieve_dataset`` does the same for an
xarray Dataset, chunk by chunk when it is backed by Dask.  ``explain``
retrieves one pixel and returns what each stage computed, with a picture
of it; ``python3 -m landaod.quicklook RESULT.nc`` draws a granule's maps.
"""

import hashlib
import os
import threading
import warnings

import numpy as np

from . import _core
from ._core import DataError

__all__ = [
    "DataError",
    "DataSet",
    "Explanation",
    "INPUTS",
    "QA_FLAG_NAMES",
    "QA_FLAG_DESCRIPTIONS",
    "STATUS_NAMES",
    "STATUS_DESCRIPTIONS",
    "explain",
    "load",
    "retrieve",
    "retrieve_dataset",
]

#: Status code -> name, the batch program's ``status`` column
#: (``STATUS_NAMES[0] == "ok"``).
# The largest thread count (the batch program's --threads limit).
_MAX_THREADS = _core.MAX_THREADS

STATUS_NAMES = tuple(_core.STATUS_CODES)
#: Status code -> what it means, in a sentence.
STATUS_DESCRIPTIONS = tuple(_core.STATUS_SENTENCES)
#: Quality flag names by bit: ``qa_flags & (1 << i)`` is QA_FLAG_NAMES[i],
#: the bits of the batch program's ``qa_flags`` column.
QA_FLAG_NAMES = tuple(_core.QA_FLAG_CODES)
#: What each quality flag states, in a sentence.
QA_FLAG_DESCRIPTIONS = tuple(_core.QA_FLAG_MEANINGS)

#: The inputs of a pixel, in the batch program's column order; reflectances
#: are top-of-atmosphere, angles in degrees, longitude and latitude in
#: degrees east and north, the surface height in km, the month 1 to 12.
INPUTS = (
    "refw466",
    "refw644",
    "refw212",
    "solar_zenith",
    "solar_azimuth",
    "view_zenith",
    "view_azimuth",
    "longitude",
    "latitude",
    "height_km",
    "month",
)


class DataSet:
    """The band tables, the four-season aerosol-type map and, for MODIS, the
    urban grid of one instrument, read once (see ``load``).

    It pickles as its directory, instrument and one SHA-256 over the
    checksums of the files it read (``digests``); unpickling loads the files at most once per
    process, so a Dask worker reads them for its first task only, and
    raises ``DataError`` when the files there are not the ones pickled.
    """

    def __init__(self, directory, instrument, core, digests=()):
        self.directory = directory  # absolute, symbolic links resolved
        self.instrument = instrument  # "MODIS" or "VIIRS"
        self._core = core
        # (file name, size in bytes, SHA-256) of each file read, in reading
        # order: the provenance the batch program writes into its NetCDF.
        self.digests = tuple(digests)

    @property
    def files(self):
        """The data files read, in reading order."""
        return list(self._core.files)

    @property
    def urban_missing(self):
        """MODIS without an urban grid file: every urban percentage is 0."""
        return self._core.urban_missing

    def __reduce__(self):
        return (_cached, (self.directory, self.instrument, _fingerprint(self.digests)))

    def __repr__(self):
        return f"landaod.DataSet({self.directory!r}, {self.instrument!r})"


def load(data_dir, instrument):
    """Reads the data files of ``instrument`` ("MODIS" or "VIIRS") from
    ``data_dir`` with the batch program's loader and returns a ``DataSet``.

    Raises FileNotFoundError when a file is missing, ``DataError`` (a
    ValueError) when one cannot be read, with the batch program's message
    naming the file (and line), and ValueError for another instrument.
    A missing urban grid is not an error: the batch program's warning is
    issued (a UserWarning) and ``urban_missing`` is true; so are the
    batch program's warnings of data files that look truncated.
    """
    if instrument not in ("MODIS", "VIIRS"):
        raise ValueError(f"instrument must be 'MODIS' or 'VIIRS', not {instrument!r}")
    directory = os.path.realpath(os.fspath(data_dir))
    core = _core.load(os.fspath(data_dir), instrument)
    for message in core.warnings:  # data files that look truncated
        warnings.warn(message, stacklevel=2)
    if core.urban_missing:
        warnings.warn(
            f"{_core.urban_file(os.fspath(data_dir))} not found: every urban "
            "percentage is 0, as in the single-pixel program",
            stacklevel=2,
        )
    return DataSet(directory, instrument, core, _digests(core.files))


def _digests(paths):
    """(base name, size, SHA-256) of each file, read in blocks."""
    out = []
    for path in paths:
        h = hashlib.sha256()
        size = 0
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
                size += len(block)
        out.append((os.path.basename(path), size, h.hexdigest()))
    return tuple(out)


# Data sets unpickled in this process, by (resolved directory, instrument).
_cache = {}
_cache_lock = threading.Lock()


def _fingerprint(digests):
    """One SHA-256 (32 bytes) over the files' sizes and SHA-256s, in reading
    order: what a pickle carries, so that it stays a few hundred bytes."""
    h = hashlib.sha256()
    for _, size, sha in digests:
        h.update(f"{size}:{sha};".encode())
    return h.digest()


def _cached(directory, instrument, fingerprint=None):
    key = (directory, instrument)
    with _cache_lock:
        data = _cache.get(key)
        if data is None:
            data = load(directory, instrument)
            _cache[key] = data
    if fingerprint is not None and fingerprint != _fingerprint(data.digests):
        # Other tables would give other values without a word.
        names = ", ".join(name for name, _, _ in data.digests)
        raise DataError(
            f"the data files in {directory} are not those the pickled data set was "
            f"loaded from (their SHA-256 checksums differ; the files are {names}): "
            "load the data set again where the tables are the same"
        )
    return data


def _input_array(name, value):
    a = np.asarray(value)
    kind = a.dtype.kind
    if kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, not {a.dtype}")
    if kind == "f" and a.dtype.itemsize not in (4, 8):
        # float16 and long double: one conversion by numpy's rounding (a
        # month in float64, which holds every integer month exactly).
        return a.astype(np.float64 if name == "month" else np.float32)
    if not a.dtype.isnative:
        return a.astype(a.dtype.newbyteorder("="))
    # float32 as it is; float64 and integers round to float32 in the core's
    # gathering, as numpy's conversion would.
    return a


def _broadcast_shape(arrays):
    try:
        return np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        pass
    # Name the first array that does not fit the ones before it.
    seen = {}
    for name, a in arrays.items():
        for other, b in seen.items():
            try:
                np.broadcast_shapes(a.shape, b.shape)
            except ValueError:
                raise ValueError(
                    f"{other} of shape {b.shape} and {name} of shape {a.shape} "
                    "do not broadcast together"
                ) from None
        seen[name] = a
    raise ValueError(
        "the shapes do not broadcast together: "
        + ", ".join(f"{n} {a.shape}" for n, a in arrays.items())
    )


def retrieve(
    data,
    *,
    refw466,
    refw644,
    refw212,
    solar_zenith,
    solar_azimuth,
    view_zenith,
    view_azimuth,
    longitude,
    latitude,
    height_km,
    month,
    threads=None,
):
    """Retrieves every pixel of the inputs, which broadcast together (a
    scalar month serves a whole granule).

    Reals are converted once to float32; the month must be of an integer or
    real dtype, and a pixel whose month is not an integer from 1 to 12 gets
    the status ``bad_row``.  A pixel masked in any input that is a numpy
    masked array gets the status ``missing_input`` and is not retrieved.  The loop runs in C++ without the interpreter
    lock on ``threads`` threads (default: all hardware threads); the result
    does not depend on their number.

    Returns a dict of numpy arrays of the broadcast shape:

    ``status``      uint8 code, ``STATUS_NAMES[code]`` its name
    ``iproce``      int8 processing path 0, 1 or 2; -1 where the gate was
                    not reached
    ``aer_type``    int8 model of the fine-mode slot, the row's AER_TYPE;
                    -1 where there is no row
    ``aod553``, ``eta``, ``aod_fine``, ``angstrom``, ``fit_err``
                    float32, the row's values as printed (4 decimals); NaN
                    where the row has asterisks or there is no row
    ``aod``, ``aodf``, ``aodc``, ``rhosfc``
                    float32 with a last axis of 4 (0.47, 0.55, 0.65, 2.1 um):
                    optical depth, its fine and coarse modes, surface
                    reflectance
    ``masscon``     float32 column mass concentration
    ``err644``      float32 relative fitting error at 0.65 um
    ``eta_flag``    int8, -1 where procedure 1 clamped the fine-mode weight
    ``qa_flags``    uint32 quality flags, bit i being ``QA_FLAG_NAMES[i]``:
                    facts about the values (set only where the status is
                    ``ok``) and the input height (set whatever the status)

    The extended float values are NaN where the status is not ``ok`` and
    where the batch program writes its fill value -9999.

    Raises TypeError for an input of a non-numeric dtype and ValueError for
    shapes that do not broadcast (naming the arrays) or a bad ``threads``.
    """
    if not isinstance(data, DataSet):
        raise TypeError("data must be a landaod.DataSet (see landaod.load)")
    values = dict(
        refw466=refw466,
        refw644=refw644,
        refw212=refw212,
        solar_zenith=solar_zenith,
        solar_azimuth=solar_azimuth,
        view_zenith=view_zenith,
        view_azimuth=view_azimuth,
        longitude=longitude,
        latitude=latitude,
        height_km=height_km,
        month=month,
    )
    masks = {n: np.ma.getmaskarray(v) for n, v in values.items() if np.ma.isMaskedArray(v)}
    arrays = {name: _input_array(name, np.ma.getdata(v)) for name, v in values.items()}
    shape = _broadcast_shape(arrays)
    if threads is None:
        threads = 0
    elif (
        isinstance(threads, (bool, float))
        or int(threads) != threads
        or not 1 <= threads <= _MAX_THREADS
    ):
        raise ValueError(
            f"threads must be a whole number from 1 to {_MAX_THREADS} or None, not {threads!r}"
        )
    # A masked pixel is missing input, as a fill value in a granule: its
    # month is made 0, so that the core does not retrieve it, and its status
    # says why.
    masked = np.zeros(shape, dtype=bool)
    for m in masks.values():
        masked |= np.broadcast_to(m, shape)
    if masked.any():
        arrays["month"] = np.where(masked, 0, np.broadcast_to(arrays["month"], shape))
    views = [np.broadcast_to(a, shape) for a in arrays.values()]
    result = _core.retrieve(data._core, views, list(shape), int(threads))
    if masked.any():
        result["status"][masked] = STATUS_NAMES.index("missing_input")
    return result


def retrieve_dataset(data, ds, *, names=None, threads=None):
    """Retrieves every pixel of the xarray Dataset ``ds``.

    The inputs are the variables named as ``landaod.INPUTS`` (``refw466``,
    ..., ``month``), or as ``names`` maps them: ``{"solar_zenith": "sza"}``
    takes ``ds["sza"]``; a value that is not a string (a number, an array)
    is used as it is, so ``{"month": 7}`` serves a granule without a month
    variable.  The inputs broadcast by dimension name.

    Returns a Dataset on the inputs' dimensions and coordinates holding the
    variables of ``landaod.retrieve``, with CF attributes; the per-band ones
    have a ``band`` dimension whose coordinate is the band centre in um.
    Dask-backed inputs stay lazy: the retrieval runs chunk by chunk under
    whatever Dask scheduler is active (a ``dask.distributed`` cluster
    included; the data set travels as its directory and instrument, and each
    worker process loads it once).  ``threads`` is per chunk, as in
    ``retrieve``.  ``to_netcdf`` writes the float results with the fill value
    -9999.
    """
    from ._xarray import retrieve_dataset as impl

    return impl(data, ds, names=names, threads=threads)



def explain(data, **pixel):
    """Retrieves one pixel (the inputs of ``retrieve``, as scalars) and
    returns what each stage computed, as numpy arrays, with a ``plot()``;
    see ``landaod.explanation``."""
    from .explanation import explain as impl

    return impl(data, **pixel)


def __getattr__(name):
    # landaod.Explanation without importing landaod.explanation with the
    # package, so that ``python3 -m landaod.explanation`` runs it afresh.
    if name == "Explanation":
        from .explanation import Explanation

        return Explanation
    raise AttributeError(f"module 'landaod' has no attribute {name!r}")
