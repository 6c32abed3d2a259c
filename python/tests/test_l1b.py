"""A sensor's L1B granule from Python, checked against readers others wrote:
satpy's viirs_l1b reader on the VIIRS demo files, GDAL's HDF4 driver on the
MODIS demo files, and the batch program on both."""

import ctypes
import glob
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import xarray as xr

import landaod
from conftest import assert_same
from product_layout import assert_same_variables, raw_layout, same_attribute

# The retrieval's degrees-to-radians factor, a float32 (interp_primitives.h).
DEG_TO_RAD = np.float32(0.017453292)
_libm = ctypes.CDLL("libm.so.6")
_libm.cosf.restype = ctypes.c_float
_libm.cosf.argtypes = [ctypes.c_float]


def cosf(x):
    """The C library's single-precision cosine, as the readers call it."""
    flat = np.asarray(x, dtype=np.float32).ravel()
    return np.array([_libm.cosf(float(v)) for v in flat], dtype=np.float32).reshape(np.shape(x))


def ulps(a, b):
    return np.abs(a.astype(np.float32).view(np.int32).astype(np.int64) - b.view(np.int32))


def files(demo_root, instrument, *products):
    d = demo_root / instrument
    out = []
    for p in products:
        found = glob.glob(str(d / f"{p}.*"))
        assert len(found) == 1, (p, found)
        out.append(found[0])
    return out


@pytest.fixture(scope="module")
def viirs(demo_root):
    obs, geo, cm = files(demo_root, "VIIRS", "VNP02MOD", "VNP03MOD", "CLDMSK_L2_VIIRS_SNPP")
    ds = landaod.open_l1b([obs, geo], cloud_mask=cm).compute()
    return obs, geo, cm, ds


def test_satpy_reflectances_are_what_the_reader_hands_over(viirs):
    satpy = pytest.importorskip("satpy")
    netCDF4 = pytest.importorskip("netCDF4")
    obs, geo, _, ds = viirs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scn = satpy.Scene(reader="viirs_l1b", filenames=[obs, geo])
        scn.load(["M03", "M05", "M11", "solar_zenith_angle", "solar_azimuth_angle",
                  "satellite_zenith_angle", "satellite_azimuth_angle"])
    ok = ds.status.values == 0
    assert ok.sum() > 0.9 * ok.size
    # The masks' classes say why a pixel is screened out.
    code = landaod.STATUS_NAMES.index
    assert ((ds.land_water_mask.values != 1) == (ds.status.values == code("not_land"))).all()
    cloudy = (ds.cloud_mask.values < 2) & (ds.land_water_mask.values == 1)
    assert cloudy.sum() > 10
    missing = ds.status.values == code("missing_input")
    assert_same(cloudy & ~missing, ds.status.values == code("cloudy"))

    # Angles: satpy's unpacking gives the reader's floats, bit for bit.
    for sat, ours in (("solar_zenith_angle", "solar_zenith"), ("solar_azimuth_angle", "solar_azimuth"),
                      ("satellite_zenith_angle", "view_zenith"),
                      ("satellite_azimuth_angle", "view_azimuth")):
        assert_same(scn[sat].values.astype(np.float32)[ok], ds[ours].values[ok], sat)
    lons, lats = scn["M03"].attrs["area"].get_lonlats()
    assert_same(np.asarray(lons, dtype=np.float32)[ok], ds.longitude.values[ok])
    assert_same(np.asarray(lats, dtype=np.float32)[ok], ds.latitude.values[ok])

    # Reflectances: satpy's percent / 100 is the reflectance factor within one
    # unit in the last place of float32 (satpy multiplies by the float32
    # scale x 100, the reader by the scale itself); divided by the cosine of
    # the solar zenith as the reader does it, it gives the reader's value
    # exactly where the two factors agree, and otherwise that factor's step.
    mu0 = cosf(DEG_TO_RAD * scn["solar_zenith_angle"].values.astype(np.float32))
    with netCDF4.Dataset(obs) as f:
        for band, name in (("M03", "refw466"), ("M05", "refw644"), ("M11", "refw212")):
            v = f["observation_data"][band]
            v.set_auto_maskandscale(False)
            stored = np.asarray(v[:], dtype=np.float64)
            own_factor = (stored * np.float64(v.scale_factor) + np.float64(v.add_offset)).astype(
                np.float32
            )
            satpy_factor = (scn[band].values / 100.0).astype(np.float32)
            assert ulps(satpy_factor[ok], own_factor[ok]).max() <= 1, band
            satpy_refl = satpy_factor / mu0
            same = ok & (satpy_factor == own_factor)
            assert same.sum() > 0.3 * ok.sum(), band
            assert_same(satpy_refl[same], ds[name].values[same], band)
            assert_same((own_factor / mu0)[ok], ds[name].values[ok], band)


def test_gdal_reads_the_modis_raw_values_and_scaling(demo_root):
    gdal = pytest.importorskip("osgeo.gdal")
    obs, geo, cm = files(demo_root, "MODIS", "MOD021KM", "MOD03", "MOD35_L2")
    ds = landaod.open_l1b([geo, obs], cloud_mask=cm).compute()
    ok = ds.status.values == 0

    def subdataset(path, name):
        top = gdal.Open(path)
        for sub, description in top.GetSubDatasets():
            if description.split("] ", 1)[1].startswith(name + " ("):
                return gdal.Open(sub)
        raise AssertionError(f"GDAL finds no {name} in {path}: {top.GetSubDatasets()}")

    sz = subdataset(geo, "SolarZenith")
    meta = sz.GetMetadata()
    sza = (sz.ReadAsArray().astype(np.float64) * float(meta["scale_factor"])).astype(np.float32)
    assert_same(sza[ok], ds.solar_zenith.values[ok])
    mu0 = cosf(DEG_TO_RAD * sza)
    for sds, band, name in (("EV_500_Aggr1km_RefSB", 0, "refw466"),
                            ("EV_250_Aggr1km_RefSB", 0, "refw644"),
                            ("EV_500_Aggr1km_RefSB", 4, "refw212")):
        d = subdataset(obs, sds)
        m = d.GetMetadata()
        scales = [float(s) for s in m["reflectance_scales"].replace(",", " ").split()]
        offsets = [float(s) for s in m["reflectance_offsets"].replace(",", " ").split()]
        top = int(m["valid_range"].replace(",", " ").split()[1])
        raw = d.GetRasterBand(band + 1).ReadAsArray().astype(np.float64)
        factor = (np.float64(np.float32(scales[band])) *
                  (raw - np.float64(np.float32(offsets[band])))).astype(np.float32)
        assert_same((factor / mu0)[ok], ds[name].values[ok], name)
        # A stored value above the valid range is a flag: never retrieved.
        flagged = raw > top
        if name == "refw466":
            assert flagged.sum() > 0
        assert not (flagged & ok).any(), name
        assert (ds.status.values[flagged] == landaod.STATUS_NAMES.index("missing_input")).all()


def test_satpy_loads_the_modis_reflective_bands(demo_root):
    """satpy's modis_l1b reader loads bands 1, 3 and 7 of the MODIS demo
    files (it needs each band's ..._Uncert_Indexes beside it): its
    reflectance in percent is our reflectance factor, its masked pixels
    (an index of 15, a value beyond the valid range) our missing inputs."""
    import satpy  # installed: a missing reader is a failure, not a skip

    obs, geo, cm = files(demo_root, "MODIS", "MOD021KM", "MOD03", "MOD35_L2")
    ds = landaod.open_l1b([obs, geo], cloud_mask=cm).compute()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scn = satpy.Scene(reader="modis_l1b", filenames=[obs, geo])
        scn.load(["1", "3", "7"])
        mu0 = cosf(DEG_TO_RAD * ds.solar_zenith.values)
        missing = ds.status.values == landaod.STATUS_NAMES.index("missing_input")
        for band, name in (("1", "refw644"), ("3", "refw466"), ("7", "refw212")):
            percent = scn[band].values
            assert percent.shape == ds[name].shape, band
            masked = np.isnan(percent)
            assert not (masked & ~missing).any(), band
            if band == "3":
                assert masked.sum() > 0  # the demo's flagged 0.47 um values
            own = (ds[name].values * mu0)[~masked]
            np.testing.assert_allclose(percent[~masked] / 100.0, own, rtol=2e-6, err_msg=band)


@pytest.mark.parametrize("instrument", ["VIIRS", "MODIS"])
def test_retrieve_l1b_equals_the_batch_program(demo_root, datasets, batch_program, tmp_path,
                                               instrument):
    products = {"VIIRS": ("VNP02MOD", "VNP03MOD"), "MODIS": ("MOD021KM", "MOD03")}[instrument]
    obs, geo = files(demo_root, instrument, *products)
    out = tmp_path / "out.nc"
    subprocess.run([batch_program, "--instrument", instrument, "--data", str(demo_root / instrument),
                    "-q", "-o", str(out), obs, geo], check=True, capture_output=True)
    with pytest.warns(UserWarning, match="no cloud mask given"):
        ds = landaod.open_l1b([obs, geo], chunk_lines=50)
    assert ds.refw466.chunks[0][0] == 50
    r = landaod.retrieve_l1b(datasets[instrument], ds).compute()
    with xr.open_dataset(out) as b:
        assert_same(r.status.values, b.status.values)
        assert_same(r.qa_flags.values, b.qa_flags.values)
        assert_same(r.aod.values, b.aod.values)
        assert_same(r.latitude.values, b.latitude.values)
    flag = landaod.QA_FLAG_BITS[landaod.QA_FLAG_NAMES.index("not_cloud_screened")]
    assert (r.qa_flags.values & flag).all()
    # The same product: every variable's attributes (coordinates included),
    # and the global ones but for the run's own program and time.
    r.to_netcdf(tmp_path / "python.nc")
    assert_same_variables(out, tmp_path / "python.nc")
    _, batch_globals = raw_layout(out)
    _, python_globals = raw_layout(tmp_path / "python.nc")
    assert list(python_globals) == list(batch_globals)
    for key, value in batch_globals.items():
        if key not in ("history", "source"):
            assert same_attribute(python_globals[key], value), (key, python_globals[key], value)
    assert batch_globals["input_file_count"] == 2
    assert batch_globals["input_file"] == f"{obs}, {geo}"


def test_retrieve_scene_screens_and_adds_to_the_scene(viirs, datasets, batch_program, tmp_path):
    satpy = pytest.importorskip("satpy")
    obs, geo, cm, ds = viirs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scn = satpy.Scene(reader="viirs_l1b", filenames=[obs, geo])
    r = landaod.retrieve_scene(datasets["VIIRS"], scn, cloud_mask=cm, add=True).compute()
    assert_same(r.status.values, ds.status.values.astype(np.int8))
    for name in ("not_land", "cloudy"):
        assert (r.status.values == landaod.STATUS_NAMES.index(name)).sum() > 10
    assert "aod553" in scn
    assert scn["aod553"].attrs["area"] is scn["M03"].attrs["area"]
    ok = r.status.values == 0
    assert np.isfinite(r.aod553.values[ok]).all()
    assert np.isnan(r.aod553.values[~ok]).all()


def test_retrieve_scene_serves_modis_scenes(demo_root, datasets):
    import satpy  # installed: a missing reader is a failure, not a skip

    obs, geo, cm = files(demo_root, "MODIS", "MOD021KM", "MOD03", "MOD35_L2")
    ds = landaod.open_l1b([obs, geo], cloud_mask=cm).compute()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scn = satpy.Scene(reader="modis_l1b", filenames=[obs, geo])
    r = landaod.retrieve_scene(datasets["MODIS"], scn, cloud_mask=cm, add=True).compute()
    assert_same(r.status.values, ds.status.values.astype(np.int8))
    for name in ("not_land", "cloudy", "missing_input"):
        assert (r.status.values == landaod.STATUS_NAMES.index(name)).sum() > 10, name
    assert scn["aod553"].attrs["area"] is scn["1"].attrs["area"]
    assert scn["aod553"].attrs["sensor"] == "modis"
    assert scn["1"].attrs["resolution"] == 1000
    ok = r.status.values == 0
    assert np.isfinite(r.aod553.values[ok]).all()
    assert np.isnan(r.aod553.values[~ok]).all()


@pytest.mark.parametrize(
    "readers, named",
    [
        ({}, "none"),
        ({"abi_l1b": None}, "abi_l1b"),
        ({"viirs_sdr": None}, "viirs_sdr"),
        ({"modis_l1b": None, "viirs_l1b": None}, "modis_l1b, viirs_l1b"),
    ],
)
def test_retrieve_scene_refuses_other_readers(datasets, readers, named):
    import types

    scene = types.SimpleNamespace(_readers=readers)
    with pytest.raises(landaod.SceneReaderError) as e:
        landaod.retrieve_scene(datasets["VIIRS"], scene)
    assert isinstance(e.value, landaod.Error) and isinstance(e.value, ValueError)
    message = str(e.value)
    assert "viirs_l1b, modis_l1b" in message
    assert message.endswith(f"this Scene's readers: {named}")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda obs, geo, cm: ([obs], None), "no geolocation file"),
        (lambda obs, geo, cm: ([obs, cm], geo), "given as the cloud mask, but it is a geolocation"),
    ],
)
def test_bad_files_raise_naming_the_file(demo_root, make, message):
    obs, geo, cm = files(demo_root, "VIIRS", "VNP02MOD", "VNP03MOD", "CLDMSK_L2_VIIRS_SNPP")
    paths, mask = make(obs, geo, cm)
    with pytest.raises(landaod.FileFormatError, match=message) as e:
        landaod.open_l1b(paths, cloud_mask=mask)
    assert "VNP0" in str(e.value)


def test_mask_values_that_are_no_class_read_as_missing(demo_root, tmp_path):
    # A land/water byte of 200 is no class (0-7): -1, as a fill value is,
    # never a wrapped-around -56; and its pixel is missing_input.
    import netCDF4

    obs, geo, cm = files(demo_root, "VIIRS", "VNP02MOD", "VNP03MOD", "CLDMSK_L2_VIIRS_SNPP")
    edited = tmp_path / os.path.basename(geo)
    shutil.copy(geo, edited)
    with netCDF4.Dataset(edited, "a") as f:
        mask = f["geolocation_data/land_water_mask"]
        mask.set_auto_maskandscale(False)
        mask[0, 0:2] = np.array([200, 1], dtype=np.uint8)
    ds = landaod.open_l1b([obs, str(edited)], cloud_mask=cm).isel(y=0, x=slice(0, 2)).compute()
    assert ds.land_water_mask.values.tolist() == [-1, 1]
    assert ds.status.values[0] == landaod.STATUS_NAMES.index("missing_input")


def _modis_copy(demo_root, folder):
    folder.mkdir()
    out = []
    for path in files(demo_root, "MODIS", "MOD021KM", "MOD03", "MOD35_L2"):
        target = folder / path.rsplit("/", 1)[-1]
        target.write_bytes(open(path, "rb").read())
        out.append(str(target))
    return out


def test_files_are_parsed_apart_from_the_interpreter(demo_root, tmp_path, monkeypatch):
    """Flipped bytes of the MODIS headers (where a flip crashes the HDF4
    library about once in twenty) raise FileFormatError naming a file or
    read as they read, and the interpreter goes on; a reader that dies is
    FileFormatError too; the files read apart are what they are in process.
    (Each case has files of its own names: open_l1b keeps a scene by its
    files' names.)"""
    obs, geo, cm = _modis_copy(demo_root, tmp_path / "good")
    apart = landaod.open_l1b([obs, geo], cloud_mask=cm).compute()
    trusted = landaod.open_l1b([obs, geo], cloud_mask=cm, trusted_input=True).compute()
    for name in apart.data_vars:
        assert_same(apart[name].values, trusted[name].values)
    monkeypatch.setenv("LANDAOD_READ_TIMEOUT", "10")  # a reader that hangs fails in 10 s
    rng = np.random.default_rng(5)
    failed = 0
    for k in range(24):
        obs, geo, cm = _modis_copy(demo_root, tmp_path / f"flip{k}")
        path = (obs, geo)[k % 2]
        damaged = bytearray(open(path, "rb").read())
        damaged[rng.integers(0, 2048)] ^= 0xFF
        open(path, "wb").write(bytes(damaged))
        try:
            landaod.open_l1b([obs, geo], cloud_mask=cm).compute()
        except landaod.FileFormatError as e:
            assert "MOD" in str(e), str(e)
            failed += 1
    assert failed > 0, "no flip was refused"
    obs, geo, cm = _modis_copy(demo_root, tmp_path / "dies")
    dies = tmp_path / "dies.sh"
    dies.write_text("#!/bin/sh\nkill -SEGV $$\n")
    dies.chmod(0o755)
    monkeypatch.setenv("LANDAOD_READER", str(dies))
    with pytest.raises(landaod.FileFormatError, match="crashed"):
        landaod.open_l1b([obs, geo], cloud_mask=cm)
