"""Many granules on local worker processes or a Dask cluster, each retrieved
and written where it runs.

    landaod-process [--instrument MODIS] --data DIR --out OUTDIR INPUT...

or, from Python, ``landaod.process_granules(INPUTS, instrument=..., data=...,
out=...)``.  The inputs (granule files, or directories of them) are grouped
into granules; each granule is one task: on ``workers`` local worker
processes by default (started at once, without Dask), on a Dask
``LocalCluster`` started for the run with ``scheduler="local"``, or on the
Dask cluster at ``scheduler``.  A worker loads the data set once, runs the
C++ granule pipeline of ``retrieve_land_aod_batch`` on its granule with its
own threads, writes its output in OUTDIR itself (the file appears only when
complete) and sends back only a small record.  The output is named by
``OUTPUT_PATTERN`` from what the granule says of its platform, sensor and
time (``EOS_Terra-modis-20230915083000-20230915083600.nc``), so that
satpy's CF reader (``satpy_cf_nc``) opens it; a granule that does not say
its platform and times gets ``<granule>.aod.nc``.  Without ``instrument``
each granule's own is taken (its attributes, band centres or products);
one that contradicts the instrument given fails.  No result arrays go
through the scheduler, so the data directory and OUTDIR must be on a file
system every worker sees.

A granule whose output exists and checks out is skipped unless ``force``:
the output's size and SHA-256 are those a manifest of OUTDIR recorded when
it was written, its provenance is what this run would give it (the SHA-256
of its input files and of the data files, and the program version), and
it holds every variable the run writes.  Anything else is redone; so the
same command, run again after a crash or an interrupt, does only what is
left.  One run at a time writes into OUTDIR: it holds the lock file
``OUTDIR/.landaod-process.lock``, and a second run is refused.  A file that
is no granule by its content (an output of this project, a grid, a demo's
truth file, or a file of no input variable) is skipped, with the reason.  A
missing input, one that is no regular file (a FIFO, a device), or an
output directory that cannot be used is a usage error (exit status 2)
before anything is created.  A granule that fails does not stop the
others.  Every run writes a manifest, ``OUTDIR/landaod-run-<UTC>.jsonl``:
one JSON record per granule with its inputs, output (with its size and
SHA-256), status (``done``, ``skipped`` or ``failed``), pixel counts by
retrieval status, seconds and error message, then an end record: the run
completed, or was interrupted by a signal (SIGINT, SIGTERM), or failed,
with the counts.  The command exits with status 1 when a granule failed
and names it, 128 + the signal's number when stopped by one.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import datetime
import fcntl
import functools
import importlib
import json
import os
import re
import signal
import stat
import sys
import threading
import time
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from . import _core, _digests
from ._commands import command_name, shown_message, shown_name, usable_cpus

__all__ = ["Granule", "Interrupted", "OutputInUse", "ProcessRun", "group_granules", "output_path",
           "process_granules"]

#: What an output file's name ends with, after its granule's name, when
#: the granule does not say its platform and times.
OUTPUT_SUFFIX = ".aod.nc"
#: The name of an output whose granule says its platform and times: the
#: file name pattern of satpy's CF reader, with the output's attributes
#: platform_name (its "-" written "_", so that the pattern's fields split
#: only where they end), sensor, start_time and end_time (UTC).
OUTPUT_PATTERN = "{platform_name}-{sensor}-{start_time:%Y%m%d%H%M%S}-{end_time:%Y%m%d%H%M%S}.nc"
# An output named by OUTPUT_PATTERN, which a directory of inputs skips.
_PATTERN_NAME = re.compile(r"^[^-]+-[a-z]+-\d{14}-\d{14}\.nc$")
#: The manifest of a run: OUTDIR/<MANIFEST_PREFIX><UTC start>.jsonl.
MANIFEST_PREFIX = "landaod-run-"
#: The source attribute of the outputs this module writes; part of their
#: provenance.
SOURCE = "landaod.process " + _core.VERSION

# The netCDF and HDF5 libraries are not thread-safe: a worker process runs
# one granule, or one reading of an output's attributes, at a time.
_library_lock = threading.Lock()

# ------------------------------------------------------------ grouping

# The roles of the files of a sensor granule (observation, geolocation,
# cloud mask), told by the product name at the start of the file name.  A
# file of no role is a granule by itself (a NetCDF granule whose variables
# carry the batch program's input names).
_ROLES = (
    ("geolocation", re.compile(r"^(MOD03|MYD03|VNP03|VJ103)", re.IGNORECASE)),
    ("cloud_mask", re.compile(r"^(MOD35|MYD35|CLDMSK)", re.IGNORECASE)),
    ("observation", re.compile(r"^(MOD02|MYD02|VNP02|VJ102)", re.IGNORECASE)),
)
# Where the observation time is in a file name: ".AYYYYDDD.HHMM." (day of
# the year) or "_dYYYYMMDD_tHHMMSS" or "YYYYMMDDTHHMMSS".
_TIMES = (
    (re.compile(r"\.A(\d{4})(\d{3})\.(\d{2})(\d{2})(?=\.)"), "%Y%j%H%M"),
    (re.compile(r"_d(\d{8})_t(\d{6})"), "%Y%m%d%H%M%S"),
    (re.compile(r"(\d{8})T(\d{6})"), "%Y%m%d%H%M%S"),
)


def _file_time(name):
    """The observation time in a file name (a naive UTC datetime), or None."""
    for pattern, fmt in _TIMES:
        m = pattern.search(name)
        if m:
            try:
                return datetime.datetime.strptime("".join(m.groups()), fmt)
            except ValueError:
                return None
    return None


@dataclass
class Granule:
    """One granule: its name (the output is ``<name>.aod.nc``), its files by
    role (``granule`` for a self-contained one), and its time when the file
    names give one."""

    name: str
    files: dict[str, str]
    time: datetime.datetime | None = None
    problem: str | None = None  # why it cannot be retrieved, found while grouping

    @property
    def inputs(self) -> list[str]:
        """The files, the observation (or the granule file) first."""
        order = ("granule", "observation", "geolocation", "cloud_mask")
        return [self.files[r] for r in order if r in self.files]


# The extensions of granule files, which a directory is read for.
_EXTENSIONS = (".nc", ".nc4", ".hdf", ".h5")


def _stem(path):
    name = os.path.basename(path)
    for ext in _EXTENSIONS:
        if name.lower().endswith(ext):
            return name[: -len(ext)]
    return name


def _listed(directory):
    """The entries of `directory` named like granule files (by extension;
    not hidden ones nor outputs), sorted."""
    return [
        os.path.join(directory, name)
        for name in sorted(os.listdir(directory))
        if not (
            name.startswith(".")
            or name.endswith(OUTPUT_SUFFIX)
            or _PATTERN_NAME.match(name)
            or not name.lower().endswith(_EXTENSIONS)
        )
    ]


def _expand(inputs):
    """The files of `inputs`: files as given, directories by the regular
    files among their granule files (``_listed``), sorted."""
    files = []
    for item in inputs:
        item = os.fspath(item)
        if os.path.isdir(item):
            files.extend(p for p in _listed(item) if os.path.isfile(p))
        else:
            files.append(item)
    return files


def group_granules(inputs: Iterable[str | os.PathLike[str]],
                   cloud_mask: Iterable[str | os.PathLike[str]] | None = ()) -> list[Granule]:
    """Groups the files of `inputs` (files or directories) into granules:
    a sensor observation file with the geolocation and cloud-mask files of
    the same time, and every other file as a granule by itself.  The files
    of `cloud_mask` (files or directories) are cloud masks whatever their
    names, each joined to the granule of its time.  Returns them by time,
    then name."""
    granules = []
    sensor = {}  # time -> Granule
    masks = [(p, "cloud_mask") for p in _expand([] if cloud_mask is None else cloud_mask)]
    for path, given in [(p, None) for p in _expand(inputs)] + masks:
        name = os.path.basename(path)
        role = given or next((r for r, pattern in _ROLES if pattern.match(name)), None)
        when = _file_time(name)
        if role is None:
            granules.append(Granule(_stem(path), {"granule": path}, when))
            continue
        if when is None:
            granules.append(
                Granule(_stem(path), {role: path}, None, f"{name}: no observation time in its name")
            )
            continue
        g = sensor.get(when)
        if g is None:
            g = sensor[when] = Granule(None, {}, when)
            granules.append(g)
        if role in g.files:
            g.problem = f"two {role} files of one time: {g.files[role]} and {path}"
        g.files[role] = path
    for g in sensor.values():
        if "observation" in g.files:
            g.name = _stem(g.files["observation"])
        else:
            g.name = _stem(next(iter(g.files.values())))
            g.problem = g.problem or "no observation file of this time"
    granules.sort(key=lambda g: (g.time or datetime.datetime.min, g.name))
    return granules


# ------------------------------------------------------------ recognising

# The source attribute of the files this project writes: the batch
# program's outputs, the runner's, the xarray front end's and the grids.
_OWN_SOURCE = re.compile(r"^(retrieve_land_aod_batch|landaod)(\.[\w.]+)?(\s|$)")


def _not_a_granule(path: str | os.PathLike[str]) -> str | None:
    """Why the NetCDF file `path` is not a granule, from its content, or
    None when it may be one: a product of this project (its ``source``
    attribute names one of its programs, or it holds the retrieval's
    outputs such as ``aod553``), the truth file of a demo L1B granule (its
    ``l1b_files`` attribute), or a file of none of the input variables
    (``INPUT_FIELDS``).  A file that cannot be opened is left to its run,
    which says what is wrong with it."""
    import netCDF4

    inputs = [f["name"] for f in _core.INPUT_FIELDS]
    outputs = [v["name"] for v in _core.OUTPUT_VARIABLES if v["name"] not in inputs]
    try:
        with _library_lock:
            with netCDF4.Dataset(path) as nc:
                attributes = {a: nc.getncattr(a) for a in nc.ncattrs()}
                names = set(nc.variables)
    except OSError:
        return None
    source = attributes.get("source")
    if isinstance(source, str) and _OWN_SOURCE.match(source):
        return f"not a granule: an output of {source.split()[0]} (its source attribute)"
    held = [n for n in outputs if n in names]
    if held:
        return "not a granule: it holds the retrieval's outputs (" + ", ".join(held) + ")"
    if "l1b_files" in attributes:
        return (f"not a granule: the truth of the L1B files {attributes['l1b_files']} "
                "(its l1b_files attribute)")
    if not any(n in names for n in inputs):
        return "not a granule: none of the input variables (" + ", ".join(inputs) + ")"
    return None


def output_path(out_dir: str | os.PathLike[str], granule: Granule,
                attributes: dict[str, str] | None = None) -> str:
    """Where the output of `granule` is written: by ``OUTPUT_PATTERN`` from
    the output's global `attributes` (platform_name, sensor, start_time and
    end_time, ISO 8601) where they are all there, else
    ``<granule>.aod.nc``."""
    a = attributes or {}
    times = [_iso_time(a.get(k)) for k in ("start_time", "end_time")]
    if a.get("platform_name") and a.get("sensor") and None not in times:
        name = OUTPUT_PATTERN.format(platform_name=a["platform_name"].replace("-", "_"),
                                     sensor=a["sensor"], start_time=times[0], end_time=times[1])
    else:
        name = granule.name + OUTPUT_SUFFIX
    return os.path.join(os.fspath(out_dir), name)


def _iso_time(text):
    """A time "YYYY-MM-DDTHH:MM:SSZ" as a naive UTC datetime, or None."""
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
    except (TypeError, ValueError):
        return None


# ------------------------------------------------------------ on a worker

# Data sets loaded in this worker process, by (directory, instrument):
# (the stat of their files, the DataSet, their digests).  A data file that
# changes between two granules is read again.
_data_sets = {}
_data_sets_lock = threading.Lock()


def _digest(path):
    """(path, size, SHA-256) of the regular file `path`; a FIFO or a device
    put in its place is refused rather than read for ever."""
    return (path,) + _digests.file_digest(path)


def _stat_key(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return (path, None)
    return (path, st.st_size, st.st_mtime_ns, st.st_ino)


def _data_set(directory, instrument):
    """The data set of `directory` and its files' digests, loaded once per
    process and again when one of its files changed."""
    from . import load

    key = (directory, instrument)
    with _data_sets_lock:
        held = _data_sets.get(key)
        if held is not None:
            stats, data, digests = held
            if tuple(_stat_key(p) for p, _ in stats) == tuple(s for _, s in stats):
                return data, digests
        import warnings

        with warnings.catch_warnings():
            # A missing urban grid is said once, by the client.
            warnings.simplefilter("ignore")
            data = load(directory, instrument)
        files = list(data.files)
        watched = files + ([_core.urban_file(directory)] if data.urban_missing else [])
        stats = [(p, _stat_key(p)) for p in watched]
        digests = [_digest(p) for p in files]
        _data_sets[key] = (stats, data, digests)
        return data, digests


def _provenance_matches(output, instrument, input_digests, data_digests):
    """Whether the file `output` was written by this program version from
    the same input and data file contents for `instrument`."""
    with _library_lock:
        attrs = _core.provenance_attributes(output)

    def listed(prefix):
        n = attrs.get(prefix + "_count")
        if not isinstance(n, int):
            return None
        return [
            (attrs.get(f"{prefix}_{i}_size"), attrs.get(f"{prefix}_{i}_sha256"))
            for i in range(1, n + 1)
        ]

    return (
        attrs.get("source") == SOURCE
        and attrs.get("instrument") == instrument
        and listed("input_file") == [(s, h) for _, s, h in input_digests]
        and listed("data_file") == [(s, h) for _, s, h in data_digests]
    )


def _holds_every_variable(output, uncertainty):
    """Whether the output holds every retrieved variable, and the optical
    depth's uncertainty exactly when the run asks for it."""
    import netCDF4

    expected = {v["name"] for v in _core.OUTPUT_VARIABLES}
    with _library_lock:
        with netCDF4.Dataset(output) as nc:
            names = set(nc.variables)
    return expected <= names and ("aod553_uncertainty" in names) == uncertainty


def _checks_out(output, recorded, instrument, input_digests, data_digests, uncertainty):
    """Whether the existing `output` may be kept: its content is the one a
    manifest recorded when it was written (`recorded`: size and SHA-256),
    its provenance is this run's (program version, instrument, input and
    data file contents) and it holds every variable the run writes.  An
    output that cannot be read, or of which nothing was recorded, does not."""
    if recorded is None:
        return False
    try:
        if _digest(output)[1:] != tuple(recorded):
            return False
        return (_provenance_matches(output, instrument, input_digests, data_digests)
                and _holds_every_variable(output, uncertainty))
    except Exception:  # unreadable: it is redone
        return False


def _uncertainty_of(uncertainty, reflectance, height, surface):
    """run_granule's uncertainty (relative reflectance sigmas, the core's
    value for the instrument's; height sigma in km; surface relative sigma), or None
    when none is asked for."""
    if not (uncertainty or reflectance is not None or height is not None or surface is not None):
        return None
    from . import _uncertainty

    relative, height, surface = _uncertainty.settings(reflectance, height, surface)
    return (list(relative), height, surface)


def _status_counts(output):
    """Pixels by retrieval status of an existing output."""
    import numpy as np
    import netCDF4

    from . import STATUS_NAMES

    with _library_lock:
        with netCDF4.Dataset(output) as nc:
            var = nc.variables["status"]
            var.set_auto_mask(False)
            status = np.asarray(var[...]).ravel()
    counts = np.bincount(status.astype(np.int64) & 0xFF, minlength=len(STATUS_NAMES))
    return {STATUS_NAMES[i]: int(n) for i, n in enumerate(counts[: len(STATUS_NAMES)]) if n}


def _temporary_prefix(output):
    """The start of the names of the temporary files written beside
    `output` (pipeline/output_file.cpp): ``.NAME.tmp-PID-N``."""
    directory, name = os.path.split(output)
    return os.path.join(directory, "." + name + ".tmp-")


def _lock_path(output):
    directory, name = os.path.split(output)
    return os.path.join(directory, "." + name[:240] + ".lock")


@contextlib.contextmanager
def _writing(output, wait=True):
    """Held while `output` is written: a lock on ``.NAME.lock`` beside it,
    so that two writers of one output (two granules of one platform and
    time) take turns and neither removes the other's temporary file.  The
    lock file is removed by its holder; a writer that finds the file it
    locked removed tries again.  Without `wait`, BlockingIOError when
    another holds it."""
    path = _lock_path(output)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
            held = os.fstat(fd)
            try:
                now = os.stat(path)
            except FileNotFoundError:
                now = None
        except BaseException:
            os.close(fd)
            raise
        if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
            break
        os.close(fd)
    try:
        yield
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)


def _boot_time():
    """The system's boot time (seconds since the epoch), from /proc/stat."""
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise OSError("/proc/stat: no btime")


def _writer_alive(pid, written_s):
    """Whether the process `pid` of this machine may still be the writer of
    a file last written at `written_s` (seconds since the epoch): it exists
    and started before then.  A process that started later only reuses the
    pid of a dead writer."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        started = _boot_time() + int(fields[19]) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return False
    # A second's grace for the clock ticks' rounding: a doubt keeps the file.
    return started <= written_s + 1.0


def _remove_dead_temporaries(output, pid=None):
    """Removes the temporary files that writers of `output` now dead left
    beside it (all of them when `pid` is None, else only those of the
    process `pid`).  Called by a writer of `output`, which holds its lock:
    no other writer of this package is then at work on it."""
    prefix = _temporary_prefix(output)
    directory, start = os.path.split(prefix)
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return
    for n in names:
        if not n.startswith(start):
            continue
        writer = n[len(start):].split("-")[0]
        if not writer.isdigit() or (pid is not None and int(writer) != pid):
            continue
        path = os.path.join(directory, n)
        try:
            if pid is None and _writer_alive(int(writer), os.stat(path).st_mtime):
                continue
            os.unlink(path)
        except OSError:
            pass


def _named_for_user(message, output):
    """`message` with the temporary files of `output` named as `output`."""
    if not output:
        return message
    prefix = re.escape(_temporary_prefix(output))
    message = re.sub(prefix + r"\d+-\d+", lambda _: output, message)
    return re.sub(re.escape("." + os.path.basename(output) + ".tmp-") + r"\d+-\d+",
                  lambda _: os.path.basename(output), message)


def _quiet_libraries():
    """Silences the HDF5 library's own diagnostics on this thread (its error
    stacks, "HDF5-DIAG"; the run's messages say what failed), and its
    complaints when the process exits with a file it could not close (after
    a failed write)."""
    hdf5 = _hdf5_library()
    if hdf5 is not None:
        hdf5.H5Eset_auto2(ctypes.c_int64(0), None, None)  # H5E_DEFAULT
    _stderr_closed_at_exit()


@functools.cache
def _hdf5_library():
    """The HDF5 library this process has loaded (through netCDF), or None."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            paths = {line.split()[-1] for line in f if "/libhdf5" in line}
        path = next(p for p in sorted(paths) if "_hl" not in os.path.basename(p))
        return ctypes.CDLL(path)
    except (OSError, StopIteration, AttributeError):
        return None


@functools.cache
def _stderr_closed_at_exit():
    """Closes standard error when the interpreter exits, before the C
    libraries' exit handlers run (HDF5's "infinite loop closing library")."""
    import atexit

    def close_stderr():
        try:
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)

    atexit.register(close_stderr)


def _run_granule(task, announce=None):
    """Runs one granule on this worker and returns its record (never
    raises for a problem of the granule: the record says it).  `announce`,
    when given, is called with the output's name and the identity of the
    file there (or None) before the output is written."""
    from . import STATUS_NAMES

    start = time.monotonic()
    record = {
        "granule": task["name"],
        "inputs": task["inputs"],
        "output": task["output"],
        "status": "failed",
        "counts": {},
        "seconds": 0.0,
        "error": None,
        "reason": None,
    }
    output = None
    try:
        if task.get("problem"):
            raise ValueError(task["problem"])
        # A file of no sensor product's name is told by its content, here
        # rather than in the client, which then only hands out the files.
        reason = _not_a_granule(task["inputs"][0]) if task.get("told_by_content") else None
        if reason is not None:
            record.update(output=None, status="skipped", reason=reason)
            return record
        # A sensor granule's cloud mask is given as such, as the batch
        # program's --cloud-mask: the scene checks that it is one.
        inputs, cloud_mask = task["inputs"], task.get("cloud_mask")
        if cloud_mask is not None:
            inputs = [p for p in inputs if p != cloud_mask]
        # What the granule says of its instrument (refused when it
        # contradicts the one given), platform and time, which name the output.
        with _library_lock:
            said = _core.describe_input(inputs, cloud_mask, task["instrument"])
        instrument = said["instrument"]
        output = output_path(os.path.dirname(task["output"]), Granule(task["name"], {}), said)
        record["output"] = output
        data, data_digests = _data_set(task["data"], instrument)
        input_digests = [_digest(p) for p in task["inputs"]]
        recorded = (task.get("recorded") or {}).get(output)
        if not task["force"] and _checks_out(output, recorded, instrument, input_digests,
                                             data_digests, task.get("uncertainty") is not None):
            record["counts"] = _status_counts(output)
            record.update(status="skipped", reason="up to date", size=recorded[0],
                          sha256=recorded[1])
        else:
            if announce is not None:
                announce(output, _file_id(output))
            threads = task["threads"] or usable_cpus()
            with _writing(output):
                _remove_dead_temporaries(output)
                with _library_lock:
                    counts = _core.run_granule(
                        data._core,
                        inputs,
                        output,
                        threads,
                        input_digests,
                        data_digests,
                        task["command"],
                        cloud_mask=cloud_mask,
                        uncertainty=task.get("uncertainty"),
                    )
                _, size, sha256 = _digest(output)
            record.update(status="done", size=size, sha256=sha256, threads=threads, counts={
                STATUS_NAMES[i]: int(n) for i, n in enumerate(counts.by_status) if n})
    except Exception as e:  # the granule's failure, reported in its record
        record["status"] = "failed"
        record["counts"] = {}
        record.pop("size", None)
        record.pop("sha256", None)
        record["error"] = _named_for_user(str(e) or type(e).__name__, output)
    record["seconds"] = round(time.monotonic() - start, 3)
    return record


def _dask_granule(task):
    """_run_granule on a Dask worker, the libraries' diagnostics silenced."""
    _quiet_libraries()
    return _run_granule(task)


def _file_id(path):
    """The identity (device, inode) of the file `path`, or None."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


# ------------------------------------------------------------ the client


def _parallelism(workers, threads, local):
    """The worker processes of a local run and the threads of each granule,
    given or by default from the CPUs this process may run on (its
    affinity); with a running scheduler (``local`` false) 0 threads: every
    CPU the worker may run on."""
    if not local:
        return None, int(threads) if threads is not None else 0
    cpus = usable_cpus()
    n_workers = int(workers) if workers is not None else min(4, cpus)
    return n_workers, int(threads) if threads is not None else max(1, cpus // n_workers)


@dataclass
class ProcessRun:
    """What a run did: one record per granule (as in the manifest), in the
    order they finished, the manifest's path, and its end record (how the
    run ended, with the counts)."""

    records: list[dict[str, Any]] = field(default_factory=list)
    manifest: str | None = None
    end: dict[str, Any] | None = None

    def _with(self, status: str) -> list[dict[str, Any]]:
        return [r for r in self.records if r["status"] == status]

    @property
    def done(self) -> list[dict[str, Any]]:
        """The records of the granules retrieved."""
        return self._with("done")

    @property
    def skipped(self) -> list[dict[str, Any]]:
        """The records of the granules whose output was up to date and of
        the files that are no granule, each with its ``reason``."""
        return self._with("skipped")

    @property
    def failed(self) -> list[dict[str, Any]]:
        """The records of the granules that failed, each with its ``error``."""
        return self._with("failed")

    @property
    def ok(self) -> bool:
        """No granule failed."""
        return not self.failed


class _Bar:
    """A progress bar over granules on a terminal; nothing elsewhere."""

    def __init__(self, total, stream, show):
        self.total, self.stream, self.show = total, stream, show
        self.n = self.failed = 0
        self._draw()

    def step(self, record):
        self.n += 1
        self.failed += record["status"] == "failed"
        self._draw()

    def _draw(self):
        if not self.show:
            return
        width = 30
        filled = width * self.n // max(self.total, 1)
        failed = f", {self.failed} failed" if self.failed else ""
        self.stream.write(
            f"\r[{'#' * filled}{'.' * (width - filled)}] {self.n}/{self.total} granules{failed}"
        )
        self.stream.flush()

    def close(self):
        if self.show:
            self.stream.write("\n")
            self.stream.flush()


class Interrupted(KeyboardInterrupt):
    """The run was stopped by the signal `signum` (SIGINT or SIGTERM)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _failed_record(task, error):
    return {
        "granule": task["name"],
        "inputs": task["inputs"],
        "output": task["output"],
        "status": "failed",
        "counts": {},
        "seconds": None,
        "error": error,
        "reason": None,
    }


def _salvaged_record(task, output, before):
    """The record of a granule whose worker died: done when a new output
    was put in place under `output` (there was `before` when it began:
    outputs appear whole, so a new one is complete), else None."""
    if output is None or _file_id(output) in (None, before):
        return None
    try:
        _, size, sha256 = _digest(output)
        counts = _status_counts(output)
    except Exception:
        return None
    record = _failed_record(task, None)
    record.update(output=output, status="done", counts=counts, size=size, sha256=sha256)
    return record


class _Worker:
    """A worker process of a local run and the granule it is on."""

    def __init__(self, context, warm, keep_fds):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_pool_worker, args=(child, warm, keep_fds),
                                       daemon=True)
        sys.stdout.flush()
        sys.stderr.flush()
        self.process.start()
        child.close()
        self.task = None
        self.writing = (None, None)  # the output being written, and what was there before


def _pool_worker(conn, warm, close_fds):
    """A local worker process: granules from `conn`, one at a time, each
    record sent back as soon as it is made."""
    # The client stops the workers: Ctrl-C on the terminal goes to it, and
    # a worker dies with the client, or at once by SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    for fd in close_fds:  # the client's run lock stays the client's
        try:
            os.close(fd)
        except OSError:
            pass
    # The libraries' own diagnostics (HDF5-DIAG, and its complaints at exit
    # after a failed write) are not the run's: its records say what failed.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)
    if warm is not None:
        try:
            _data_set(*warm)
        except Exception:  # the first granule says what is wrong
            pass
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):
            break
        if task is None:
            break
        record = _run_granule(task, lambda output, before: conn.send(("writing", output, before)))
        conn.send(("record", record))
    conn.close()


def _how_it_died(exitcode):
    if exitcode is not None and exitcode < 0:
        try:
            return f"killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"ended with status {exitcode}"


def _run_local(make_tasks, n_granules, n_workers, warm, keep_fds, take):
    """Runs the tasks of `make_tasks()` (`n_granules` of them) on
    `n_workers` local worker processes, started first so that they load
    the data set (`warm`) while the tasks are made, calling `take` with
    each granule's record as it comes.  A granule whose worker dies is
    failed with the reason (or done, when its output was put in place
    before); the worker is replaced.  On an interrupt the records that
    came are taken, the workers are killed and their temporary files
    removed, and the interrupt goes on."""
    import multiprocessing
    from multiprocessing.connection import wait

    # Forked from this process when it runs no other thread (fast: the
    # package is loaded), else started afresh.
    context = multiprocessing.get_context("fork" if threading.active_count() == 1 else "spawn")
    pending = []
    workers = []

    def give(worker):
        if pending:
            worker.task = pending.pop()
            worker.writing = (None, None)
            worker.conn.send(worker.task)
        else:
            worker.task = None

    def receive(worker):
        """Takes what `worker` sent; False when it is gone."""
        try:
            while worker.conn.poll():
                message = worker.conn.recv()
                if message[0] == "writing":
                    worker.writing = message[1:]
                else:
                    worker.task = None
                    take(message[1])
        except (EOFError, OSError):
            return False
        return True

    def lost(worker, why):
        task, (output, before) = worker.task, worker.writing
        worker.task = None
        if output is not None:
            # What the dead worker left: its temporary file, and the lock
            # file of its output unless another writer holds it now.
            _remove_dead_temporaries(output, worker.process.pid)
            if os.path.exists(_lock_path(output)):
                with contextlib.suppress(OSError), _writing(output, wait=False):
                    pass
        record = _salvaged_record(task, output, before)
        if record is None and why is not None:
            record = _failed_record(task, f"its worker process was {why} while retrieving it; "
                                          "no output was written")
        if record is not None:
            take(record)

    try:
        for _ in range(min(n_workers, n_granules)):
            workers.append(_Worker(context, warm, keep_fds))
        pending = list(reversed(make_tasks()))
        for w in workers:
            give(w)
        while any(w.task is not None for w in workers):
            busy = [w for w in workers if w.task is not None]
            ready = set(wait([w.conn for w in busy] + [w.process.sentinel for w in busy]))
            for i, w in enumerate(workers):
                if w.task is None or (w.conn not in ready and w.process.sentinel not in ready):
                    continue
                alive = receive(w)
                if alive and w.process.sentinel not in ready:
                    if w.task is None:
                        give(w)
                    continue
                w.process.join()
                if w.task is not None:
                    lost(w, _how_it_died(w.process.exitcode))
                w.conn.close()
                if pending:  # a new worker takes the granules left
                    workers[i] = _Worker(context, warm, keep_fds)
                    give(workers[i])
        for w in workers:
            with contextlib.suppress(OSError):
                w.conn.send(None)
        for w in workers:
            w.process.join()
    except BaseException:
        # Interrupted (or failed): what came is kept, the rest is stopped.
        for w in workers:
            if w.task is not None:
                receive(w)
            if w.process.is_alive():
                w.process.kill()
        for w in workers:
            w.process.join()
            if w.task is not None:
                lost(w, None)
        raise
    finally:
        for w in workers:
            w.conn.close()


def _run_dask(tasks, scheduler, n_workers, stamp, take):
    """Runs `tasks` as Dask tasks on the cluster at `scheduler` (an address
    or a ``distributed.Client``; "local": a LocalCluster of `n_workers`
    processes started for the run), calling `take` with each record.  On
    an interrupt, once the tasks are cancelled (and the LocalCluster is
    closed), the outputs of the granules left that were put in place in the
    meantime are taken as done."""
    since_ns = time.time_ns()
    left = {id(t): t for t in tasks}

    def taken(record, task):
        left.pop(id(task), None)
        take(record)

    try:
        _run_dask_tasks(tasks, scheduler, n_workers, stamp, taken)
    except BaseException:
        _take_unlisted_outputs(list(left.values()), since_ns, take)
        raise


def _take_unlisted_outputs(tasks, since_ns, take):
    """Takes as done the outputs of `tasks` written since `since_ns` (the
    epoch's nanoseconds), told by their provenance: this program's source
    and the task's input files."""
    by_inputs = {tuple(t["inputs"]): t for t in tasks}
    for directory in sorted({os.path.dirname(t["output"]) for t in tasks}):
        try:
            names = sorted(os.listdir(directory))
        except OSError:
            continue
        for name in names:
            path = os.path.join(directory, name)
            try:
                if name.startswith(".") or not name.endswith(".nc") or (
                        os.stat(path).st_mtime_ns < since_ns):
                    continue
                with _library_lock:
                    attrs = _core.provenance_attributes(path)
            except Exception:
                continue
            n = attrs.get("input_file_count")
            if attrs.get("source") != SOURCE or not isinstance(n, int):
                continue
            task = by_inputs.pop(tuple(attrs.get(f"input_file_{i}") for i in range(1, n + 1)),
                                 None)
            record = _salvaged_record(task, path, None) if task is not None else None
            if record is not None:
                take(record)


def _run_dask_tasks(tasks, scheduler, n_workers, stamp, take):
    """_run_dask's tasks on the cluster; `take(record, task)`."""
    import logging

    import distributed

    cluster = None
    client = None
    own_client = not isinstance(scheduler, distributed.Client)
    futures = {}
    import multiprocessing
    from multiprocessing import resource_tracker

    before = set(multiprocessing.active_children())
    tracker = getattr(resource_tracker, "_resource_tracker", None)
    tracker_was_running = getattr(tracker, "_fd", None) is not None
    try:
        if scheduler == "local":
            cluster = distributed.LocalCluster(
                n_workers=n_workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                scheduler_port=0,
                silence_logs=logging.ERROR,
            )
            client = distributed.Client(cluster)
        elif own_client:
            client = distributed.Client(scheduler)
        else:
            client = scheduler
        # By its module's name, not by value, when this module runs as the
        # main program.
        run_one = importlib.import_module("landaod.process")._dask_granule
        futures = {
            client.submit(run_one, t, pure=False, key=f"granule-{i}-{t['name']}-{stamp}"): t
            for i, t in enumerate(tasks)
        }
        for future in distributed.as_completed(futures):
            task = futures.pop(future)
            try:
                record = future.result()
            except Exception as e:  # the worker died, again and again
                record = _failed_record(task, f"its worker processes died while retrieving it "
                                              f"({type(e).__name__}: {e})")
            future.release()
            take(record, task)
    except BaseException:
        # The records of the granules that finished are kept; the others
        # are cancelled (a granule already running on a cluster that goes
        # on ends on its worker, and is redone by the next run: no manifest
        # lists its output).
        for future, task in list(futures.items()):
            if future.status == "finished":
                take(future.result(), task)
        if futures:
            client.cancel(list(futures))
        raise
    finally:
        if own_client and client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
            # No process of the cluster outlives the run.
            for child in set(multiprocessing.active_children()) - before:
                child.join(10)
                if child.is_alive():
                    child.kill()
                    child.join()
            # Nor the resource tracker its processes started.
            if not tracker_was_running and hasattr(tracker, "_stop"):
                tracker._stop()


@contextlib.contextmanager
def _stopped_by_signals():
    """SIGTERM raises Interrupted, as SIGINT raises KeyboardInterrupt, while
    the run goes (on the main thread only, where Python takes signals)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum, frame):
        raise Interrupted(signum)

    before = signal.signal(signal.SIGTERM, stop)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, before)


@contextlib.contextmanager
def _signals_held():
    """Holds SIGINT and SIGTERM back while a record is written, so that an
    interrupt never leaves one listed in the run and not in its manifest."""
    held = {signal.SIGINT, signal.SIGTERM}
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


#: The lock file of OUTDIR that one run at a time holds.
LOCK_NAME = ".landaod-process.lock"


class OutputInUse(OSError):
    """Another run holds the output directory."""


@contextlib.contextmanager
def _run_lock(out, shown_out):
    """Holds OUTDIR's lock file for the run: a second run on one OUTDIR is
    refused, naming the run that holds it.  The holder removes the file at
    the end; a run that locked a file so removed tries again.  Yields the
    lock's descriptor."""
    path = os.path.join(out, LOCK_NAME)
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
        except OSError as e:
            raise _core.OutputError(f"{shown_name(shown_out)}: the output directory cannot be "
                                    f"locked: {e.strerror or e}") from e
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 200, 0).decode("ascii", "replace").strip()
            os.close(fd)
            raise OutputInUse(f"{shown_name(shown_out)}: another run is writing into it"
                              + (f" ({shown_name(holder)})" if holder else "")
                              + "; wait for it to end, or give another --out") from None
        if _file_id(path) == (os.fstat(fd).st_dev, os.fstat(fd).st_ino):
            break
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"pid {os.getpid()} on {os.uname().nodename}\n".encode(), 0)
        yield fd
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass
        os.close(fd)


def _recorded_outputs(out):
    """What the manifests in `out` recorded of the outputs they list as
    written or kept, by the granule's inputs: {inputs: {output: (size,
    SHA-256)}}, the latest record of each output.  A damaged line (a run
    killed as it wrote it) is passed over."""
    import glob

    recorded = {}
    for path in sorted(glob.glob(os.path.join(glob.escape(out), MANIFEST_PREFIX + "*.jsonl"))):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for line in lines:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if (
                isinstance(r, dict)
                and r.get("status") in ("done", "skipped")
                and isinstance(r.get("output"), str)
                and isinstance(r.get("size"), int)
                and isinstance(r.get("sha256"), str)
                and isinstance(r.get("inputs"), list)
            ):
                key = tuple(str(i) for i in r["inputs"])
                recorded.setdefault(key, {})[r["output"]] = (r["size"], r["sha256"])
    return recorded


def _refused_inputs(paths):
    """One line for each of `paths` that is missing, or neither a regular
    file nor a directory (a FIFO, a device, a socket), which a run would
    wait on for ever or misread; and for each entry of a directory among
    them named like a granule file that is not a regular file (a FIFO, or
    a directory where a file is expected)."""
    kinds = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
             (stat.S_ISDIR, "a directory"))
    lines = []

    def refuse(p, mode):
        kind = next((k for test, k in kinds if test(mode)), "not a regular file")
        lines.append(f"{shown_name(p)}: {kind}, not a granule file: refused")

    for p in paths:
        try:
            mode = os.stat(p).st_mode
            if stat.S_ISDIR(mode):
                for entry in _listed(p):
                    entry_mode = os.stat(entry).st_mode
                    if not stat.S_ISREG(entry_mode):
                        refuse(entry, entry_mode)
            elif not stat.S_ISREG(mode):
                refuse(p, mode)
        except FileNotFoundError:
            lines.append(f"{shown_name(p)}: no such file or directory")
        except OSError as e:
            lines.append(f"{shown_name(p)}: cannot be read: {e.strerror or e}")
    return lines


def process_granules(
    inputs: Iterable[str | os.PathLike[str]],
    *,
    instrument: str | None = None,
    data: str | os.PathLike[str],
    out: str | os.PathLike[str],
    workers: int | None = None,
    scheduler: Any = None,
    threads: int | None = None,
    force: bool = False,
    progress: bool | None = None,
    command: str | None = None,
    cloud_mask: Iterable[str | os.PathLike[str]] | None = None,
    uncertainty: bool = False,
    reflectance_uncertainty: tuple[float, float, float] | None = None,
    height_uncertainty: float | None = None,
    surface_uncertainty: float | None = None,
) -> ProcessRun:
    """Retrieves every granule of `inputs` (files or directories; see
    ``group_granules``) into `out`, one task per granule.

    ``instrument``  "MODIS" or "VIIRS"; a granule that says another fails.
                    None: each granule's own (one that says none fails)
    ``data``        the directory of the data files (as ``landaod.load``)
    ``out``         the directory of the outputs and manifests (created)
    ``workers``     local worker processes (default: 4, at most the CPUs
                    this process may run on, its affinity); ignored with
                    a running ``scheduler``
    ``scheduler``   None: local worker processes of this machine; the
                    address of a running Dask scheduler
                    (``tcp://host:8786``) or a ``distributed.Client``; or
                    "local": a Dask ``LocalCluster`` of ``workers`` processes
                    started for the run
    ``threads``     threads each granule's retrieval runs on (default: the
                    CPUs this process may run on shared out among the
                    local workers; with a running scheduler, all those of
                    the worker)
    ``force``       redo granules whose output is up to date
    ``progress``    draw a progress bar on standard error (default: when it
                    is a terminal)
    ``cloud_mask``  cloud mask files (or directories of them), each joined
                    to the sensor granule of its time, as the batch
                    program's ``--cloud-mask``; files among ``inputs`` named
                    like a cloud mask product are joined alike
    ``uncertainty`` each output also holds the optical depth's standard
                    uncertainty and sensitivities, as the batch program's
                    ``--uncertainty``; ``reflectance_uncertainty`` (three
                    relative sigmas), ``height_uncertainty`` (km) and
                    ``surface_uncertainty`` (relative) set its inputs' sigmas
                    and ask for it too.  An output without it is not up to
                    date for a run that asks for it, nor the other way round

    A file of no sensor product's name is a granule when its content says
    so: it holds input variables and is no product of this project; any
    other file (an output, a grid, a demo's truth) is recorded as skipped
    with its ``reason``, and not run.

    An existing output is kept (skipped) only when it checks out: its
    size and SHA-256 are those a manifest of OUTDIR recorded when it was
    written, its provenance is this run's and it holds every variable.
    One run at a time writes into OUTDIR (its lock file ``LOCK_NAME``).

    Returns a ``ProcessRun``.  Raises ValueError for a bad argument or an
    input that is no file (a FIFO, a device), FileNotFoundError for an
    input or a data directory that is not there and ``landaod.OutputError``
    (an OSError) for an output directory that cannot be created or written,
    naming it, all before anything is created; ``OutputInUse`` (an
    OSError) when another run holds OUTDIR.  A granule's own problem, an
    output that cannot be written among them, is only recorded as its
    failure.  An interrupt (KeyboardInterrupt; ``Interrupted`` for SIGTERM)
    goes on once the manifest lists what was done and ends with the
    interrupt's record.
    """
    if instrument not in ("MODIS", "VIIRS", None):
        raise ValueError(f"instrument must be 'MODIS' or 'VIIRS', not {instrument!r}")
    inputs = [os.fspath(i) for i in inputs]
    cloud_mask = [os.fspath(m) for m in cloud_mask or ()]
    refused = _refused_inputs(inputs + cloud_mask)
    missing = [p for p in inputs + cloud_mask if not os.path.lexists(p)]
    if missing and len(refused) == len(missing):
        raise FileNotFoundError("\n".join(refused))
    if refused:
        raise ValueError("\n".join(refused))
    if not os.path.isdir(data):
        raise FileNotFoundError(f"data directory {shown_name(data)} does not exist")
    data = os.path.realpath(os.fspath(data))
    shown_out = os.fspath(out)
    out = os.path.abspath(shown_out)
    _check_output_directory(out, shown_out)
    if workers is not None and (isinstance(workers, bool) or int(workers) != workers or workers < 1):
        raise ValueError(f"workers must be a positive integer, not {workers!r}")
    if threads is not None and (isinstance(threads, bool) or int(threads) != threads or threads < 1):
        raise ValueError(f"threads must be a positive integer, not {threads!r}")
    asked = _uncertainty_of(uncertainty, reflectance_uncertainty, height_uncertainty,
                            surface_uncertainty)
    granules = group_granules(inputs, cloud_mask)
    if not granules:
        raise ValueError("no granule files in " + ", ".join(shown_name(i) for i in inputs))
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise _core.OutputError(f"{shown_name(shown_out)}: the output directory cannot be "
                                f"created: {e.strerror or e}") from e
    if not os.access(out, os.W_OK | os.X_OK):
        raise _core.OutputError(f"{shown_name(shown_out)}: the output directory is not writable")
    local = scheduler is None
    n_workers, per_granule = _parallelism(workers, threads, local or scheduler == "local")
    with _run_lock(out, shown_out) as lock_fd, _stopped_by_signals():
        return _run(granules, instrument=instrument, data=data, out=out, local=local,
                    n_workers=n_workers, per_granule=per_granule, scheduler=scheduler,
                    lock_fd=lock_fd, force=force, progress=progress,
                    command=command or "landaod.process_granules", asked=asked)


def _run(granules, *, instrument, data, out, local, n_workers, per_granule, scheduler, lock_fd,
         force, progress, command, asked):
    """process_granules once OUTDIR is held."""
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")
    run = ProcessRun(manifest=os.path.join(out, f"{MANIFEST_PREFIX}{stamp}.jsonl"))
    show = sys.stderr.isatty() if progress is None else bool(progress)
    warm = (data, instrument) if instrument is not None else None
    with open(run.manifest, "w", encoding="utf-8") as manifest:

        def take(record):
            with _signals_held():
                # Two granules of one platform and time (a granule and the
                # L1B files it was made from) name one output.
                other = written.get(record["output"]) if record["output"] else None
                if other is not None and record["status"] != "failed":
                    record["status"] = "failed"
                    record["error"] = (f"its output {record['output']} is also that of "
                                       f"{other}: two granules of one platform and time")
                    record.pop("size", None)
                    record.pop("sha256", None)
                if record["status"] != "failed" and record["output"]:
                    written[record["output"]] = record["granule"]
                run.records.append(record)
                manifest.write(json.dumps(record) + "\n")
                manifest.flush()
                bar.step(record)

        written = {}  # output -> the granule that wrote it
        bar = _Bar(0, sys.stderr, False)
        end = {"end": "failed", "signal": None, "error": None}
        try:
            # Two granules of one name would write one file: both fail.
            by_output = {}
            for g in granules:
                by_output.setdefault(output_path(out, g), []).append(g)
            for same in by_output.values():
                if len(same) > 1:
                    for g in same:
                        g.problem = ("granules " + ", ".join(x.inputs[0] for x in same)
                                     + " have one output")

            def make_tasks():
                recorded = {} if force else _recorded_outputs(out)
                return [
                    {
                        "name": g.name,
                        "inputs": [os.path.abspath(p) for p in g.inputs],
                        "output": output_path(out, g),
                        "problem": g.problem,
                        "data": data,
                        "instrument": instrument,
                        "threads": per_granule,
                        "force": bool(force),
                        "command": command,
                        "cloud_mask": (os.path.abspath(g.files["cloud_mask"])
                                       if "cloud_mask" in g.files else None),
                        "uncertainty": asked,
                        "recorded": recorded.get(tuple(os.path.abspath(p) for p in g.inputs),
                                                 {}),
                        # Files that are no granule, told by their content, are
                        # listed with the reason rather than run.
                        "told_by_content": set(g.files) == {"granule"} and g.problem is None,
                    }
                    for g in granules
                ]

            bar = _Bar(len(granules), sys.stderr, show)
            if local:
                _run_local(make_tasks, len(granules), n_workers, warm,
                           [lock_fd, manifest.fileno()], take)
            else:
                _run_dask(make_tasks(), scheduler, n_workers, stamp, take)
            end["end"] = "completed"
        except KeyboardInterrupt as e:
            end["end"] = "interrupted"
            end["signal"] = signal.Signals(getattr(e, "signum", signal.SIGINT)).name
            raise
        except BaseException as e:
            end["error"] = str(e) or type(e).__name__
            raise
        finally:
            bar.close()
            end.update(granules=len(run.records), done=len(run.done),
                       skipped=len(run.skipped), failed=len(run.failed))
            run.end = end
            with _signals_held():
                manifest.write(json.dumps(end) + "\n")
                manifest.flush()
    return run


# ------------------------------------------------------------ the command


def _summary(run):
    n = len(run.records)
    text = (
        f"landaod.process: {n} granule{'s' if n != 1 else ''}: {len(run.done)} done, "
        f"{len(run.skipped)} skipped, {len(run.failed)} failed; manifest "
        f"{shown_name(run.manifest)}\n"
    )
    for r in run.skipped:
        if r["reason"] != "up to date":
            text += (f"  skipped: {shown_name(_shown(r['inputs'][0]))}: "
                     f"{shown_message(r['reason'])}\n")
    for r in run.failed:
        text += f"  failed: {shown_name(r['granule'])}: {shown_message(r['error'])}\n"
    return text


def _shown(path):
    """`path` as the user most likely wrote it: relative to the working
    directory when it is inside it."""
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def _check_output_directory(out, shown):
    """Refuses, before anything is created, an output directory `out` (as
    the user wrote it: `shown`) that is not a directory or could not be
    created or written."""
    existing = out
    while not os.path.exists(existing):
        parent = os.path.dirname(existing)
        if parent == existing:
            break
        existing = parent
    if not os.path.isdir(existing):
        raise _core.OutputError(f"{shown_name(shown)}: the output directory cannot be created: "
                                f"{shown_name(_shown(existing))} is not a directory")
    if not os.access(existing, os.W_OK | os.X_OK):
        if existing == out:
            raise _core.OutputError(f"{shown_name(shown)}: the output directory is not writable")
        raise _core.OutputError(f"{shown_name(shown)}: the output directory cannot be created: "
                                f"{shown_name(_shown(existing))} is not writable")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog=command_name("landaod.process", "landaod-process"),
        description="Retrieves many granules on local worker processes or a Dask cluster, each "
        "output written by the worker that retrieves it; skips granules whose output checks out "
        "as up to date.",
    )
    parser.add_argument("--instrument", choices=("MODIS", "VIIRS"),
                        help="the granules' instrument (default: each granule's own)")
    parser.add_argument("--data", required=True, metavar="DIR", help="directory of the data files")
    parser.add_argument("--out", required=True, metavar="OUTDIR", help="directory of the outputs")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="local worker processes (default: 4, or fewer when the process "
                        "may run on fewer CPUs)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the running Dask scheduler at ADDRESS instead, or 'local': a Dask "
                        "LocalCluster of --workers processes started for the run (default: "
                        "local worker processes without Dask)")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="threads per granule (default: the CPUs this process may run on "
                        "shared among the workers; with --scheduler, every CPU of its worker)")
    parser.add_argument("--force", action="store_true", help="redo granules that are up to date")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    parser.add_argument("--cloud-mask", action="append", metavar="FILE",
                        help="a cloud mask file or directory, joined to the granule of its time "
                        "(repeatable; default: only the masks among the inputs)")
    parser.add_argument("--uncertainty", action="store_true",
                        help="each output also holds the optical depth's uncertainty")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="granule files or directories")
    args = parser.parse_args(argv)
    command = parser.prog + " " + " ".join(sys.argv[1:] if argv is None else argv)
    try:
        run = process_granules(
            args.inputs,
            instrument=args.instrument,
            data=args.data,
            out=args.out,
            workers=args.workers,
            scheduler=args.scheduler,
            threads=args.threads,
            force=args.force,
            progress=False if args.quiet else None,
            command=command,
            cloud_mask=args.cloud_mask,
            uncertainty=args.uncertainty,
        )
    except (ValueError, OSError) as e:
        for line in str(e).splitlines() or [type(e).__name__]:
            sys.stderr.write(f"landaod.process: {line}\n")
        return 2
    except KeyboardInterrupt as e:
        signum = getattr(e, "signum", signal.SIGINT)
        sys.stderr.write(
            f"landaod.process: stopped by {signal.Signals(signum).name}; the manifest lists "
            "what was done, no output is left half-written, and the same command does the "
            "granules left\n"
        )
        return 128 + signum
    if not args.quiet or not run.ok:
        sys.stderr.write(_summary(run))
    return 0 if run.ok else 1


if __name__ == "__main__":
    sys.exit(main())
