"""Aerosol optical depth over land, retrieved by the project's C++ core::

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
of it; ``landaod-quicklook RESULT.nc`` draws a granule's maps.
"""

from __future__ import annotations

# The modules this one uses go by private names, so that the package's
# namespace is its public names and its submodules only.
import enum as _enum
import errno as _errno
import hashlib as _hashlib
import os as _os
import threading as _threading
import typing as _typing
import warnings as _warnings

import numpy as _np

from . import _core, _digests
from ._core import DataError, Error, GranuleError, OutputError
#: The package's version, the project's.
from ._version import __version__

if _typing.TYPE_CHECKING:
    import os
    from collections.abc import Mapping
    from typing import Any

    import numpy as np
    import xarray
    from numpy.typing import ArrayLike

    from .explanation import Explanation

# The future import binds a name of its own, which is no name of the
# package's.
del annotations

__all__ = [
    "__version__",
    "Error",
    "DataError",
    "GranuleError",
    "OutputError",
    "DataSet",
    "Explanation",
    "FileFormatError",
    "SceneReaderError",
    "SCENE_READERS",
    "MissingDataFile",
    "Status",
    "QaFlag",
    "INPUTS",
    "INPUT_FIELDS",
    "OUTPUT_VARIABLES",
    "QA_FLAG_NAMES",
    "QA_FLAG_BITS",
    "QA_FLAG_DESCRIPTIONS",
    "QUALITY_RULES",
    "STATUS_NAMES",
    "STATUS_DESCRIPTIONS",
    "explain",
    "grid",
    "load",
    "open_l1b",
    "process_granules",
    "retrieve",
    "retrieve_dataset",
    "retrieve_l1b",
    "retrieve_scene",
    "validate",
]

# The largest thread count (the batch program's --threads limit).
_MAX_THREADS = _core.MAX_THREADS


class _Described:
    """What a status or a quality flag means, in a sentence, from the
    core's table."""

    _sentences: dict[int, str]  # code -> sentence, set once below

    @property
    def description(self) -> str:
        """What this code means, in a sentence."""
        return type(self)._sentences[int(self)]


class _StatusTable(_Described, _enum.IntEnum):
    pass


class _QaFlagTable(_Described, _enum.IntFlag):
    pass


# The members come from the core's tables, which a type checker cannot read:
# it sees the classes with their methods, and members by value or name
# (``Status(code)``, ``Status["ok"]``).
Status: type[_StatusTable] = _StatusTable(
    "Status", [(code, i) for i, code in enumerate(_core.STATUS_CODES)], module=__name__)
Status.__doc__ = (
    "The outcome of a pixel, the ``status`` column and variable of every output: "
    "``Status(r['status'][i])``, ``Status.ok == 0``; ``.description`` says it in a sentence.")
Status._sentences = dict(enumerate(_core.STATUS_SENTENCES))

QaFlag: type[_QaFlagTable] = _QaFlagTable(
    "QaFlag", list(zip(_core.QA_FLAG_CODES, _core.QA_FLAG_BITS)), module=__name__)
QaFlag.__doc__ = (
    "The quality flags, bits of the ``qa_flags`` column and variable: "
    "``QaFlag(r['qa_flags'][i])`` is the flags of a pixel, "
    "``QaFlag.uncertainty_nonlinear in QaFlag(q)`` tests one; ``.description`` of one flag "
    "says when it is set.")
QaFlag._sentences = dict(zip(_core.QA_FLAG_BITS, _core.QA_FLAG_MEANINGS))

#: Status code -> name, the batch program's ``status`` column
#: (``STATUS_NAMES[0] == "ok"``); the names of ``Status``.
STATUS_NAMES = tuple(s.name for s in Status)
#: Status code -> what it means, in a sentence.
STATUS_DESCRIPTIONS = tuple(s.description for s in Status)
#: Quality flag names: ``qa_flags & QA_FLAG_BITS[i]`` is QA_FLAG_NAMES[i],
#: the bits of the batch program's ``qa_flags`` column; the names of ``QaFlag``.
QA_FLAG_NAMES = tuple(f.name for f in QaFlag)
#: The bit (a power of 2) of each quality flag, in the order of QA_FLAG_NAMES.
QA_FLAG_BITS = tuple(int(f) for f in QaFlag)
#: What each quality flag states, in a sentence.
QA_FLAG_DESCRIPTIONS = tuple(f.description for f in QaFlag)
#: The rules of ``aod553_quality`` (0 no confidence to 3 high), in order:
#: dicts of ``test`` ("flag": the quality flag ``flag`` is set;
#: "fit_err_above": ``err644`` is above ``fit_err``), ``highest`` (the
#: highest quality a pixel meeting the rule keeps) and ``why``.  A pixel's
#: quality is the lowest ``highest`` of the rules it meets, 3 when none,
#: and 0 when its status is not ``ok``.
QUALITY_RULES = tuple(dict(r) for r in _core.QUALITY_RULES)

#: The inputs of a pixel, in the batch program's column order, from the
#: product's input table (``INPUT_FIELDS``): reflectances are
#: top-of-atmosphere, angles in degrees, longitude and latitude in degrees
#: east and north, the surface height in km, the month 1 to 12.
INPUTS = tuple(f["name"] for f in _core.INPUT_FIELDS)
#: The input table: one dict per input (name, unit_kind, units,
#: accepted_units, retrieval_min, retrieval_max, scalar_allowed, integer,
#: long_name), in the order of ``INPUTS``.
INPUT_FIELDS = tuple(_core.INPUT_FIELDS)
#: The output table, every front end's: one dict per result variable (name,
#: csv_name, dtype, per_band, long_name, units, standard_name, flag_values
#: or flag_masks with flag_meanings, fill, none_value), in the product's
#: order.
OUTPUT_VARIABLES = tuple(_core.OUTPUT_VARIABLES)


class DataSet:
    """The band tables, the four-season aerosol-type map and, for MODIS, the
    urban grid of one instrument, read once (see ``load``).

    It pickles as its directory, instrument and one SHA-256 over the
    checksums of the files it read (``digests``); unpickling loads the files at most once per
    process and content, so a Dask worker reads them for its first task only (and again only
    when a task brings a data set of changed tables), and raises ``DataError`` when the files
    there are not the ones pickled.
    """

    def __init__(self, directory: str, instrument: str, core: Any,
                 digests: tuple[tuple[str, int, str], ...] = ()) -> None:
        self.directory = directory  # absolute, symbolic links resolved
        self.instrument = instrument  # "MODIS" or "VIIRS"
        self._core = core
        # Or a _digests.Pending, as load leaves it.
        self._digests: Any = tuple(digests)

    @property
    def digests(self) -> tuple[tuple[str, int, str], ...]:
        """(file name, size in bytes, SHA-256) of each file read, in
        reading order: the provenance the batch program writes into its
        NetCDF.  Computed beside the first use of the data set, from its
        load on; raises DataError when a file changed since it was read."""
        if isinstance(self._digests, _digests.Pending):
            try:
                self._digests = self._digests.result()
            except _digests.ChangedFile as e:
                raise DataError(f"{e.path}: changed since the data set was loaded from it: "
                                "load the data set again") from None
        return self._digests

    @property
    def files(self) -> list[str]:
        """The data files read, in reading order."""
        return list(self._core.files)

    @property
    def band_centres_um(self) -> tuple[float, ...]:
        """The centres in um of the tables' four bands, the ``band``
        coordinate of the per-band results (MODIS: 0.466, 0.554, 0.645,
        2.113)."""
        return tuple(self._core.band_centres_um)

    @property
    def urban_missing(self) -> bool:
        """MODIS without an urban grid file: every urban percentage is 0."""
        return self._core.urban_missing

    def __reduce__(self) -> tuple:
        return (_cached, (self.directory, self.instrument, _fingerprint(self.digests)))

    def __repr__(self) -> str:
        return f"landaod.DataSet({self.directory!r}, {self.instrument!r})"


def load(data_dir: str | os.PathLike[str], instrument: str, *,
         threads: int | None = None) -> DataSet:
    """Reads the data files of ``instrument`` ("MODIS" or "VIIRS") from
    ``data_dir`` with the batch program's loader and returns a ``DataSet``.
    ``threads`` counts as in ``retrieve``: 1 reads the files one after the
    other on the calling thread, any other count (None: every hardware
    thread) side by side.  The data set is the same either way.

    Raises ``MissingDataFile`` (a FileNotFoundError) when a file is missing,
    ``DataError`` (a ValueError) when one cannot be read, with the batch program's message
    naming the file (and line), and ValueError for another instrument or a
    bad ``threads``.
    A missing urban grid is not an error: the batch program's warning is
    issued (a UserWarning) and ``urban_missing`` is true; so are the
    batch program's warnings of data files that look truncated.
    """
    if instrument not in ("MODIS", "VIIRS"):
        raise ValueError(f"instrument must be 'MODIS' or 'VIIRS', not {instrument!r}")
    threads = _thread_count(threads)
    directory = _os.path.realpath(_os.fspath(data_dir))
    data = _load(_os.fspath(data_dir), directory, instrument, threads)
    # A later unpickling of this data set in this process finds it loaded.
    _remember(data)
    return data


def _caller_stacklevel():
    """The stacklevel of warnings.warn that names the first frame outside
    this package: the user's line, not one of ours."""
    import sys

    package = _os.path.dirname(_os.path.abspath(__file__))
    frame, level = sys._getframe(1), 1
    while frame is not None and _os.path.dirname(_os.path.abspath(frame.f_code.co_filename)) == package:
        frame, level = frame.f_back, level + 1
    return level


class MissingDataFile(Error, FileNotFoundError):
    """A data file that does not exist: a ``landaod.Error`` and a
    FileNotFoundError whose text is the batch program's message and whose
    ``filename`` names the file."""

    def __init__(self, message: str, filename: str) -> None:
        super().__init__(_errno.ENOENT, _os.strerror(_errno.ENOENT), filename)
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> tuple:
        return (MissingDataFile, (self.message, self.filename))


def _load(path, directory, instrument, threads=0):
    try:
        core = _core.load(path, instrument, threads)
    except FileNotFoundError as e:
        if not hasattr(e, "data_file"):
            raise
        raise MissingDataFile(str(e), e.data_file) from None
    level = _caller_stacklevel()
    for message in core.warnings:  # data files that look truncated
        _warnings.warn(message, stacklevel=level)
    if core.urban_missing:
        _warnings.warn(
            f"{_core.urban_file(path)} not found: every urban "
            "percentage is 0, as in the single-pixel program",
            stacklevel=level,
        )
    data = DataSet(directory, instrument, core)
    data._digests = _digests.Pending(core.files)
    return data


# Data sets loaded or unpickled in this process, by (resolved directory,
# instrument, _fingerprint of their files): keyed by what the files hold,
# so that a data set loaded after its tables changed is found as itself,
# never taken for the one loaded before.
_cache = {}
_cache_lock = _threading.Lock()


def _fingerprint(digests):
    """One SHA-256 (32 bytes) over the files' sizes and SHA-256s, in reading
    order: what a pickle carries, so that it stays a few hundred bytes."""
    h = _hashlib.sha256()
    for _, size, sha in digests:
        h.update(f"{size}:{sha};".encode())
    return h.digest()


def _remember(data):
    """Keeps `data` in the cache.  The others of its directory and
    instrument go: the files there are no longer theirs, so no unpickling
    can be given them."""
    key = (data.directory, data.instrument, _fingerprint(data.digests))
    with _cache_lock:
        for other in [k for k in _cache if k[:2] == key[:2] and k != key]:
            del _cache[other]
        return _cache.setdefault(key, data)


def _cached(directory, instrument, fingerprint=None):
    if fingerprint is not None:
        with _cache_lock:
            data = _cache.get((directory, instrument, fingerprint))
        if data is not None:
            return data
    data = _remember(_load(directory, directory, instrument))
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
    """The array of one input as the core takes it, and its mask (None when
    it has none): a masked value is a missing input."""
    mask = None
    if _np.ma.isMaskedArray(value):
        mask = _np.ma.getmask(value)
        if mask is _np.ma.nomask or not mask.any():
            mask = None
        value = _np.ma.getdata(value)
    a = _np.asarray(value)
    kind = a.dtype.kind
    if kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, not {a.dtype}")
    if kind == "f" and a.dtype.itemsize not in (4, 8):
        # float16 and long double: one conversion by numpy's rounding (a
        # month in float64, which holds every integer month exactly).
        a = a.astype(_np.float64 if name == "month" else _np.float32)
    elif not a.dtype.isnative:
        a = a.astype(a.dtype.newbyteorder("="))
    # float32 as it is; float64 and integers round to float32 in the core's
    # gathering, as numpy's conversion would.
    return a, mask


def _broadcast_shape(arrays):
    try:
        return _np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        pass
    # Name the first array that does not fit the ones before it.
    seen = {}
    for name, a in arrays.items():
        for other, b in seen.items():
            try:
                _np.broadcast_shapes(a.shape, b.shape)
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


def _thread_count(threads):
    """The count passed to the core, under the batch program's rule: None
    is every hardware thread, 1 to MAX_THREADS that many (a count above
    the hardware's runs as that many, ``_core.worker_threads``)."""
    if threads is None:
        return 0
    if (isinstance(threads, (bool, float)) or int(threads) != threads
            or not 1 <= threads <= _MAX_THREADS):
        raise ValueError(
            f"threads must be a whole number from 1 to {_MAX_THREADS} or None, not {threads!r}")
    return int(threads)


def _uncertainty_asked(uncertainty, reflectance, height, surface, own):
    """The uncertainty options of retrieve's keywords, or None when none is
    asked for."""
    if not (uncertainty or reflectance is not None or height is not None
            or surface is not None or any(v is not None for v in own.values())):
        return None
    return dict(relative=reflectance, height=height, surface=surface, own=own)


def _retrieve(data, values, masks, threads, uncertainty=None, screen=None, every_pixel=0):
    """Retrieves the inputs `values` (name -> array-like, the names of
    INPUTS); `masks` are boolean arrays, each broadcasting with them, true
    where an input is missing; `uncertainty`, from _uncertainty_asked, adds
    the optical depth's uncertainty and sensitivities.  `screen`, where
    given, is the status code a sensor's screening gives each pixel (0:
    retrieve it), and `every_pixel` the quality flags of every pixel read:
    the pipeline gives them, as it does to a sensor's swath."""
    if not isinstance(data, DataSet):
        raise TypeError("data must be a landaod.DataSet (see landaod.load)")
    arrays = {}
    masks = list(masks)
    for name in INPUTS:
        arrays[name], mask = _input_array(name, values[name])
        if mask is not None:
            masks.append(mask)
    shape = _broadcast_shape(arrays)
    threads = _thread_count(threads)
    views = [_np.broadcast_to(a, shape) for a in arrays.values()]
    # The outcome given to a pixel that is not retrieved: its screening's,
    # or missing_input where an input is missing.
    outcomes = None
    if masks:
        missing = _np.zeros(shape, dtype=bool)
        for mask in masks:
            missing |= mask
        outcomes = _np.where(missing, _np.uint8(Status.missing_input), _np.uint8(0))
    if screen is not None:
        screen = _np.broadcast_to(_np.asarray(screen, dtype=_np.uint8), shape)
        outcomes = screen if outcomes is None else _np.where(screen != 0, screen, outcomes)
    asked, given = None, []
    if uncertainty is not None:
        from . import _uncertainty

        asked = _uncertainty.settings(uncertainty["relative"], uncertainty["height"],
                                      uncertainty["surface"])
        given = _uncertainty.given_arrays(uncertainty["own"], shape)
    return _core.retrieve(data._core, views, outcomes, list(shape), threads, asked, given,
                          int(every_pixel))


def retrieve(
    data: DataSet,
    *,
    refw466: ArrayLike,
    refw644: ArrayLike,
    refw212: ArrayLike,
    solar_zenith: ArrayLike,
    solar_azimuth: ArrayLike,
    view_zenith: ArrayLike,
    view_azimuth: ArrayLike,
    longitude: ArrayLike,
    latitude: ArrayLike,
    height_km: ArrayLike,
    month: ArrayLike,
    threads: int | None = None,
    uncertainty: bool = False,
    reflectance_uncertainty: tuple[float, float, float] | None = None,
    height_uncertainty: float | None = None,
    surface_uncertainty: float | None = None,
    refw466_uncertainty: ArrayLike | None = None,
    refw644_uncertainty: ArrayLike | None = None,
    refw212_uncertainty: ArrayLike | None = None,
) -> dict[str, np.ndarray]:
    """Retrieves every pixel of the inputs, which broadcast together (a
    scalar month serves a whole granule).

    Reals are converted once to float32; the month must be of an integer or
    real dtype, and a pixel whose month is not an integer from 1 to 12 gets
    the status ``bad_row``.  A pixel where any input is masked (a numpy
    masked array) gets the status ``missing_input`` and is not retrieved,
    as a fill in a granule.  The loop runs in C++ without the interpreter
    lock on ``threads`` threads (default: one per CPU the process may run
    on, its affinity); the result
    does not depend on their number.

    ``uncertainty=True``, or any of ``reflectance_uncertainty`` (three
    relative sigmas), ``height_uncertainty`` (km), ``surface_uncertainty``
    (relative, of the surface relations) and the pixels' own
    ``refw466_uncertainty`` ... (absolute), also gives ``aod553_uncertainty``
    and the four sensitivities ``daod553_drefw466`` ... ``daod553_dheight``
    (float32), ``refw_uncertainty_source`` (int8 flag masks 1, 2, 4: the
    sigma of refw466, refw644, refw212 was the pixel's own), and sets the
    quality flag ``uncertainty_nonlinear`` where a pole or a far branch of
    the retrieval lies within the noise (docs/uncertainty.md).

    Returns a dict of numpy arrays, one per variable of
    ``OUTPUT_VARIABLES`` and named as there, of the broadcast shape; the
    per-band ones have the band first, ``(4,) + shape``, in the order of
    ``data.band_centres_um``:

    ``status``
        int8 code, ``STATUS_NAMES[code]`` its name
    ``iproce``
        int8 processing path 0, 1 or 2; -1 where the gate was not reached
    ``aer_type``
        int8 model of the fine-mode slot; -127 (no_retrieval) where the
        status is not ``ok``
    ``aod553``, ``eta``, ``aod_fine``, ``angstrom``, ``fit_err``
        float32, the full values of the row's fields; NaN where the row has
        asterisks or there is no row
    ``aod``, ``aodf``, ``aodc``, ``rhosfc``
        float32 per band: optical depth, its fine and coarse modes, surface
        reflectance
    ``masscon``
        float32 column mass concentration
    ``err644``
        float32 relative fitting error at 0.65 um
    ``eta_flag``
        int8, -1 where procedure 1 clamped the fine-mode weight, 0 where
        not, -127 where the status is not ``ok``
    ``qa_flags``
        uint32 quality flags, bit ``QA_FLAG_BITS[i]`` being
        ``QA_FLAG_NAMES[i]``; 0 for a bad row
    ``aod553_quality``
        int8 confidence in ``aod553``, 0 (none) to 3 (high), by the rules
        of ``QUALITY_RULES``; 0 where the status is not ``ok``.  With an
        uncertainty asked for, its flags ``uncertainty_nonlinear`` and
        ``uncertainty_large`` weigh in; without, only the other flags and
        the fit.

    The float values are NaN exactly where the batch program's CSV has no
    value (or asterisks) and its NetCDF output the fill value -9999; the
    codes have a value of their flag table for every pixel.

    Raises TypeError for an input of a non-numeric dtype and ValueError for
    shapes that do not broadcast (naming the arrays) or a bad ``threads``.
    """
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
    own = dict(refw466_uncertainty=refw466_uncertainty, refw644_uncertainty=refw644_uncertainty,
               refw212_uncertainty=refw212_uncertainty)
    asked = _uncertainty_asked(uncertainty, reflectance_uncertainty, height_uncertainty,
                               surface_uncertainty, own)
    return _retrieve(data, values, (), threads, asked)


def retrieve_dataset(
    data: DataSet,
    ds: xarray.Dataset,
    *,
    names: Mapping[str, Any] | None = None,
    threads: int | None = None,
    uncertainty: bool | Mapping[str, Any] | None = None,
) -> xarray.Dataset:
    """Retrieves every pixel of the xarray Dataset ``ds``.

    The inputs are the variables named as ``landaod.INPUTS`` (``refw466``,
    ..., ``month``), or as ``names`` maps them: ``{"solar_zenith": "sza"}``
    takes ``ds["sza"]``; a value that is not a string (a number, an array)
    is used as it is, so ``{"month": 7}`` serves a granule without a month
    variable.  The inputs broadcast by dimension name.

    An input variable is read as the batch program reads a granule: a pixel
    at its ``_FillValue`` or ``missing_value`` (NaN once xarray has decoded
    it), outside its ``valid_min``/``valid_max``/``valid_range``, or masked,
    gets the status ``missing_input``; packed values are unpacked in double
    precision and rounded once to float32; a height in metres is converted
    to km; units an input does not accept raise ValueError.

    Returns the batch program's NetCDF product as a Dataset: the variables
    of ``landaod.retrieve`` with the attributes of ``OUTPUT_VARIABLES``, the
    per-band ones on ``("band", *pixel dimensions)``, a ``band`` coordinate
    of the tables' band centres (um), the scalar ``radiation_wavelength``
    coordinate of ``aod553``, latitude and longitude, the inputs'
    coordinates, and the batch program's global attributes (``Conventions``,
    the data files with their sizes and SHA-256 digests, satpy's
    ``platform_name``, ``sensor``, ``start_time`` and ``end_time`` where
    ``ds`` has them).  ``to_netcdf`` writes the float results with the fill
    value -9999 and the codes and quality flags without a fill value, so
    that xarray reads them back as integers.

    Dask-backed inputs stay lazy: the retrieval runs chunk by chunk under
    whatever Dask scheduler is active (a ``dask.distributed`` cluster
    included; the data set travels as its directory and instrument, and each
    worker process loads it once).  ``threads`` is per chunk, as in
    ``retrieve``.

    ``uncertainty=True``, or a dict of the uncertainty keywords of
    ``retrieve`` (``{"reflectance_uncertainty": (0.03, 0.02, 0.02)}``),
    adds ``aod553_uncertainty``, the four sensitivities and
    ``refw_uncertainty_source``; variables ``refw466_uncertainty`` ... of
    ``ds`` are taken as the pixels' own.
    """
    from ._xarray import retrieve_dataset as impl

    return impl(data, ds, names=names, threads=threads, uncertainty=uncertainty)



def explain(data: DataSet, **pixel: Any) -> Explanation:
    """Retrieves one pixel (the inputs of ``retrieve``, as scalars) and
    returns what each stage computed, as numpy arrays, with a ``plot()``;
    see ``landaod.explanation``."""
    from .explanation import explain as impl

    return impl(data, **pixel)


def __dir__() -> list[str]:
    """The package's names, those made on first use among them."""
    return sorted(set(globals()) | set(__all__))


def __getattr__(name: str) -> Any:
    # landaod.Explanation without importing landaod.explanation with the
    # package, so that ``python3 -m landaod.explanation`` runs it afresh.
    if name == "Explanation":
        from .explanation import Explanation

        return Explanation
    if name == "process_granules":  # many granules on Dask (python3 -m landaod.process)
        from .process import process_granules

        return process_granules
    if name == "grid":  # a module that is called: landaod.grid(outputs, resolution_deg=...)
        import importlib

        return importlib.import_module(".grid", __name__)
    if name == "validate":  # a module that is called: landaod.validate(products, stations)
        import importlib

        return importlib.import_module(".validate", __name__)
    raise AttributeError(f"module 'landaod' has no attribute {name!r}")


#: The satpy readers whose Scenes ``retrieve_scene`` serves, by name: the
#: instrument, the Scene's datasets of refw466, refw644 and refw212, and
#: the resolution they are loaded at.
from .l1b import SCENE_READERS  # noqa: E402
from .l1b import (  # noqa: E402
    FileFormatError,
    SceneReaderError,
    open_l1b,
    retrieve_l1b,
    retrieve_scene,
)
