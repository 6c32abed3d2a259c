"""The data files' checksums: each file's kept for the process only while
nothing could have changed it unseen, and never that of another version."""

import hashlib
import os
import time

import pytest

import landaod
from landaod import _digests


@pytest.fixture
def fresh_cache(monkeypatch):
    monkeypatch.setattr(_digests, "_kept", {})


def sha(data):
    return hashlib.sha256(data).hexdigest()


def rewrite_same_size(path, data):
    """`data` in place of the file's bytes (of the same length), its
    modification time put back as it was: a file whose size and mtime say
    nothing of the change."""
    st = os.stat(path)
    assert len(data) == st.st_size
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("settled", [False, True])
def test_a_same_size_rewrite_is_never_taken_for_the_file_checksummed(
        tmp_path, fresh_cache, monkeypatch, settled):
    path = tmp_path / "table.v4"
    path.write_bytes(b"0.12345E+01" * 100)
    if settled:
        # As if the checksum began long after the file's last change: it is
        # kept, and the rewrite a moment later moves the status-change time.
        time.sleep(0.05)  # beyond a tick of the kernel's clock
        real = time.time_ns
        monkeypatch.setattr(_digests.time, "time_ns", lambda: real() + 10 * _digests.SETTLED_NS)
    assert _digests.file_digest(path) == (1100, sha(b"0.12345E+01" * 100))
    assert len(_digests._kept) == (1 if settled else 0)
    if settled:
        time.sleep(0.05)
    # Unsettled: rewritten at once, within the same second (and perhaps the
    # same tick, its status-change time unmoved): never kept, so read again.
    rewrite_same_size(path, b"0.12346E+01" * 100)
    assert _digests.file_digest(path) == (1100, sha(b"0.12346E+01" * 100))


def test_a_kept_checksum_serves_the_same_file_and_not_a_replacement(
        tmp_path, fresh_cache, monkeypatch):
    path = tmp_path / "map.v3"
    path.write_bytes(b"1234" * 50)
    real = time.time_ns
    monkeypatch.setattr(_digests.time, "time_ns", lambda: real() + 10 * _digests.SETTLED_NS)
    first = _digests.file_digest(path)
    # Kept: the file is not read again.
    def no_reading(*args):
        raise AssertionError("read again")

    with monkeypatch.context() as m:
        m.setattr(_digests, "open", no_reading, raising=False)
        assert _digests.file_digest(path) == first
    # Another file renamed onto it (another inode; same size and mtime).
    other = tmp_path / "other"
    other.write_bytes(b"4321" * 50)
    st = os.stat(path)
    os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(other, path)
    assert _digests.file_digest(path) == (200, sha(b"4321" * 50))


def test_a_file_changed_since_it_was_read_is_refused(tmp_path, fresh_cache):
    path = tmp_path / "urban.dat"
    path.write_bytes(b"a" * 64)
    read = _digests.status(path)
    time.sleep(0.05)
    rewrite_same_size(path, b"b" * 64)
    with pytest.raises(_digests.ChangedFile):
        _digests.file_digest(path, read)


def test_a_data_set_gives_the_checksums_of_the_files_it_read(demo_root):
    data = landaod.load(demo_root / "MODIS", "MODIS")
    assert [d[0] for d in data.digests] == [os.path.basename(f) for f in data.files]
    for (name, size, digest), path in zip(data.digests, data.files):
        body = open(path, "rb").read()
        assert (size, digest) == (len(body), sha(body)), name
