"""SHA-256 checksums of the files a run read, each file's computed once per
process while it stays as it was.

A checksum is kept for a file by its identity (device and inode), size and
modification and status-change times in nanoseconds, and only when the
file's status last changed at least ``SETTLED_NS`` before its checksum
began: any later write or rename onto it then moves its status-change
time past the one kept, so a changed file is never taken for the one
checksummed.  A file changed more recently could be written again within
one tick of the kernel's clock, at the same size, with nothing in its
status to show it: its checksum is computed again each time.  (A clock set
back, or times forged with the system's privileges, are outside this.)
"""

from __future__ import annotations

import hashlib
import os
import stat
import threading
import time

# Well beyond the kernel's clock tick (at most some 10 ms) and the lag of
# its coarse clock behind time.time_ns().
SETTLED_NS = 2_000_000_000

_kept: dict[tuple, tuple[int, str]] = {}
_kept_lock = threading.Lock()


def status(path) -> tuple[int, int, int, int, int]:
    """What a kept checksum is keyed by: (device, inode, size, mtime_ns,
    ctime_ns) of ``path``."""
    st = os.stat(path)
    return _key(st)


def _key(st) -> tuple[int, int, int, int, int]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def file_digest(path, expected=None) -> tuple[int, str]:
    """(size in bytes, SHA-256 in lower-case hexadecimal) of the file at
    ``path``, read in blocks.  With ``expected`` (a ``status``), raises
    ChangedFile when the file read is not the one of that status."""
    now = status(path)
    if expected is not None and now != expected:
        raise ChangedFile(path)
    with _kept_lock:
        kept = _kept.get(now)
    if kept is not None:
        return kept
    began = time.time_ns()
    h = hashlib.sha256()
    size = 0
    # Opened without waiting, so that a FIFO or a device put in the file's
    # place is refused rather than read for ever.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: not a regular file")
        before = _key(os.fstat(f.fileno()))
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
            size += len(block)
        after = _key(os.fstat(f.fileno()))
    if before != after or (expected is not None and after != expected):
        raise ChangedFile(path)
    result = (size, h.hexdigest())
    if size == after[2] and after[4] < began - SETTLED_NS:
        with _kept_lock:
            _kept[after] = result
    return result


class ChangedFile(Exception):
    """A file changed between the reads of a run: its checksum would not
    be that of what was read."""

    def __init__(self, path) -> None:
        super().__init__(os.fspath(path))
        self.path = os.fspath(path)


class Pending:
    """The (base name, size, SHA-256) of each of ``paths``, computed on a
    thread of its own from its start, so that what needs them waits only
    for what is left.  Each file must still be as ``status`` found it when
    this started (just after the files were read)."""

    def __init__(self, paths) -> None:
        self._paths = list(paths)
        self._statuses = [status(p) for p in self._paths]
        self._result = None
        self._error = None
        self._thread = threading.Thread(target=self._run, name="landaod-checksums", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            self._result = tuple(
                (os.path.basename(p),) + file_digest(p, s)
                for p, s in zip(self._paths, self._statuses))
        except BaseException as e:  # given to whoever asks for the result
            self._error = e

    def result(self) -> tuple[tuple[str, int, str], ...]:
        self._thread.join()
        if self._error is not None:
            raise self._error
        return self._result
