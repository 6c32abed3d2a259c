"""Shared fixtures: demo data of both instruments generated once per test
run, the programs of the build under test, and random pixels."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import landaod

REPO = pathlib.Path(__file__).resolve().parents[2]


def program(env_name, default):
    """A program of the build under test: CTest names it in the environment.
    A missing program fails the tests that need it: it is never a skip."""
    path = os.environ.get(env_name) or str(REPO / "build" / default)
    if not os.path.exists(path):
        pytest.fail(f"{path} not built (set {env_name})", pytrace=False)
    return path


def pytest_sessionfinish(session, exitstatus):
    """Under CTest, a run that failed nothing but skipped a test on purpose
    exits with the status that CTest counts as a skip (its SKIP_RETURN_CODE),
    so the run's summary shows it."""
    skip_status = os.environ.get("LAND_AOD_SKIP_STATUS")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if skip_status and exitstatus == 0 and reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = int(skip_status)


@pytest.fixture(scope="session")
def batch_program():
    return program("LANDAOD_BATCH", "retrieve_land_aod_batch")


@pytest.fixture(scope="session")
def demo_root(tmp_path_factory):
    """root/MODIS and root/VIIRS: the demo data of seed 1 with the demo
    granule; under CTest the build's shared copy (LAND_AOD_DEMO_DATA), read
    only, else made here."""
    shared = os.environ.get("LAND_AOD_DEMO_DATA")
    if shared:
        root = pathlib.Path(shared) / "seed1_granule"
        for instrument in ("MODIS", "VIIRS"):
            if not (root / instrument / "granule.nc").exists():
                pytest.fail(f"{root / instrument} lacks the shared demo data: "
                            "the demo_data fixture of CTest did not make it", pytrace=False)
        return root
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("demo")
    for instrument in ("MODIS", "VIIRS"):
        subprocess.run(
            [generator, "--instrument", instrument, "--seed", "1", "--out", str(root / instrument)],
            check=True,
            capture_output=True,
        )
    return root


@pytest.fixture(scope="session")
def full_size_root(tmp_path_factory):
    """root/MODIS/full_size and root/VIIRS/full_size: the demo granule's L1B
    files at the products' real size (make_demo_data --full-size); under
    CTest the build's shared copy (LAND_AOD_DEMO_DATA/full_size), read
    only, else made here."""
    shared = os.environ.get("LAND_AOD_DEMO_DATA")
    if shared:
        root = pathlib.Path(shared) / "full_size"
        for instrument in ("MODIS", "VIIRS"):
            if len(list((root / instrument / "full_size").glob("*"))) != 3:
                pytest.fail(f"{root / instrument / 'full_size'} lacks the full-size L1B files: "
                            "the demo_full_size fixture of CTest did not make them", pytrace=False)
        return root
    generator = program("LANDAOD_MAKE_DEMO_DATA", "tools/make_demo_data")
    root = tmp_path_factory.mktemp("full_size")
    for instrument in ("MODIS", "VIIRS"):
        subprocess.run([generator, "--instrument", instrument, "--seed", "1", "--full-size",
                        "--out", str(root / instrument)], check=True, capture_output=True)
    return root


@pytest.fixture(scope="session")
def datasets(demo_root):
    return {i: landaod.load(demo_root / i, i) for i in ("MODIS", "VIIRS")}


def random_pixels(n, seed):
    """n pixels as float32 arrays (month int64): dark surfaces (procedure 1)
    and brighter ones (procedure 2) at random geometry inside the window,
    over land-like latitudes, in every month."""
    rng = np.random.default_rng(seed)
    f = np.float32
    dark = np.arange(n) % 2 == 0
    sza = np.where(dark, rng.uniform(5, 70, n), rng.uniform(40, 70, n)).astype(f)
    vza = np.where(dark, rng.uniform(0, 60, n), rng.uniform(30, 60, n)).astype(f)
    g = f(0.5) * (f(1) / np.sqrt(np.cos(np.radians(sza))) + f(1) / np.cos(np.radians(vza)))
    r212 = np.where(
        dark, rng.uniform(0.02, 0.24, n), 0.25 + rng.uniform(0.05, 0.95, n) * (0.25 * g - 0.25)
    ).astype(f)
    return dict(
        refw466=(r212 * rng.uniform(0.25, 0.5, n) + rng.uniform(0.04, 0.12, n)).astype(f),
        refw644=(r212 * rng.uniform(0.4, 0.7, n) + rng.uniform(0.01, 0.05, n)).astype(f),
        refw212=r212,
        solar_zenith=sza,
        solar_azimuth=rng.uniform(0, 360, n).astype(f),
        view_zenith=vza,
        view_azimuth=rng.uniform(0, 360, n).astype(f),
        longitude=rng.uniform(-179, 179, n).astype(f),
        latitude=rng.uniform(-55, 70, n).astype(f),
        height_km=rng.uniform(0, 3, n).astype(f),
        month=(1 + np.arange(n) % 12).astype(np.int64),
    )


def assert_same(a, b, what=""):
    """Equal arrays, bit for bit; any NaN matches any NaN."""
    a = np.asarray(a)
    b = np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape, what
    if a.dtype.kind == "f":
        nan_a, nan_b = np.isnan(a), np.isnan(b)
        bits = np.uint32 if a.itemsize == 4 else np.uint64
        bad = (nan_a != nan_b) | (~nan_a & (a.view(bits) != b.view(bits)))
    else:
        bad = a != b
    assert not bad.any(), f"{what}: {bad.sum()} differ, first at {np.argwhere(bad)[0]}"


def assert_same_results(r, s):
    assert r.keys() == s.keys()
    for k in r:
        assert_same(r[k], s[k], k)
