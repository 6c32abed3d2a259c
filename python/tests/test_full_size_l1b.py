"""The demo granule's L1B files at the products' real size (MODIS 2,030 x
1,354 HDF-EOS swaths, VIIRS 3,232 x 3,200 with bow-tie-deleted pixels), read
by readers written against real files: satpy's modis_l1b and viirs_l1b and
GDAL's HDF-EOS driver give the values our readers hand the retrieval."""

import ctypes
import glob
import os
import warnings

import numpy as np
import pytest

import landaod
from conftest import assert_same

# satpy's Dask chunks, read when satpy is first imported: chunks of 256
# lines let the blocks compared be read without the rest of the granule.
os.environ.setdefault("PYTROLL_CHUNK_SIZE", "256")

# The retrieval's degrees-to-radians factor, a float32 (interp_primitives.h).
DEG_TO_RAD = np.float32(0.017453292)
_libm = ctypes.CDLL("libm.so.6")
_libm.cosf.restype = ctypes.c_float
_libm.cosf.argtypes = [ctypes.c_float]

CASES = {
    "MODIS": dict(
        products=("MOD021KM", "MOD03", "MOD35_L2"), reader="modis_l1b",
        bands=(("refw466", "3"), ("refw644", "1"), ("refw212", "7")),
        shape=(2030, 1354), rows_per_scan=10, query=dict(resolution=1000),
        # MOD03 gives its angles' scale as a float64 0.01, which satpy rounds
        # to float32 before multiplying; our readers multiply in double
        # precision and round once (the correctly rounded hundredths).
        angle_ulps=1,
    ),
    "VIIRS": dict(
        products=("VNP02MOD", "VNP03MOD", "CLDMSK_L2_VIIRS_SNPP"), reader="viirs_l1b",
        bands=(("refw466", "M03"), ("refw644", "M05"), ("refw212", "M11")),
        shape=(3232, 3200), rows_per_scan=16, query={},
        angle_ulps=0,  # a float32 scale: both products are correctly rounded
    ),
}
ANGLES = (("solar_zenith_angle", "solar_zenith"), ("solar_azimuth_angle", "solar_azimuth"),
          ("satellite_zenith_angle", "view_zenith"), ("satellite_azimuth_angle", "view_azimuth"))
# Scans of 16 lines in a VIIRS granule, and the M-band pixels deleted in
# each: the outer aggregation zones (2 x 640 pixels) lose 4 lines, the
# middle zones (2 x 368 pixels) 2 lines.
VIIRS_SCANS = 202
VIIRS_DELETED_PER_SCAN = 2 * 640 * 4 + 2 * 368 * 2


def cosf(x):
    """The C library's single-precision cosine, as the readers call it (on
    the distinct values only: the angles are hundredths of a degree)."""
    u, inverse = np.unique(np.asarray(x, dtype=np.float32), return_inverse=True)
    c = np.array([_libm.cosf(float(v)) for v in u], dtype=np.float32)
    return c[inverse].reshape(np.shape(x))


def ulps(a, b):
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)
    return np.abs(a.view(np.int32).astype(np.int64) - b.view(np.int32))


def granule_files(root, instrument):
    out = []
    for p in CASES[instrument]["products"]:
        found = glob.glob(str(root / instrument / "full_size" / f"{p}.*"))
        assert len(found) == 1, (p, found)
        out.append(found[0])
    return out


def stored_factors(instrument, obs):
    """Each band's reflectance factor as the product defines it from its
    stored integers (double precision, rounded once), read with pyhdf or
    netCDF4, and the stored integers."""
    out = {}
    if instrument == "MODIS":
        from pyhdf.SD import SD
        f = SD(obs)
        for _, band in CASES[instrument]["bands"]:
            name = "EV_250_Aggr1km_RefSB" if band == "1" else "EV_500_Aggr1km_RefSB"
            sds = f.select(name)
            attrs = sds.attributes()
            k = attrs["band_names"].split(",").index(band)
            raw = sds[k, :, :].astype(np.float64)
            scale = np.float64(np.float32(attrs["reflectance_scales"][k]))
            offset = np.float64(np.float32(attrs["reflectance_offsets"][k]))
            out[band] = ((scale * (raw - offset)).astype(np.float32), raw, None)
        f.end()
        return out
    import netCDF4
    with netCDF4.Dataset(obs) as f:
        for _, band in CASES[instrument]["bands"]:
            v = f["observation_data"][band]
            v.set_auto_maskandscale(False)
            raw = np.asarray(v[:], dtype=np.float64)
            factor = (raw * np.float64(v.scale_factor) + np.float64(v.add_offset)).astype(np.float32)
            codes = dict(zip(v.flag_meanings.split(), (int(c) for c in v.flag_values)))
            out[band] = (factor, raw, codes)
    return out


def viirs_bowtie(lines, pixels):
    k = np.arange(lines)[:, None] % 16
    p = np.arange(pixels)[None, :]
    outer = (p < 640) | (p >= 2560)
    middle = ~outer & ((p < 1008) | (p >= 2192))
    return (outer & ((k < 2) | (k > 13))) | (middle & ((k == 0) | (k == 15)))


def windows(lines, rows_per_scan):
    """The blocks of lines compared pixel for pixel: the first two scans,
    two in the middle and the last two (every scan boundary and bow-tie zone
    of a scan is in each), read alone from the lazy arrays of both sides."""
    two = 2 * rows_per_scan
    middle = (lines // rows_per_scan // 2) * rows_per_scan
    return [slice(0, two), slice(middle, middle + two), slice(lines - two, lines)]


@pytest.fixture(scope="module", params=sorted(CASES))
def granule(request, full_size_root):
    instrument = request.param
    obs, geo, cm = granule_files(full_size_root, instrument)
    ds = landaod.open_l1b([obs, geo], cloud_mask=cm, chunk_lines=CASES[instrument]["rows_per_scan"])
    return instrument, obs, geo, ds


def test_satpy_gives_the_inputs_our_readers_hand_over(granule):
    import satpy  # installed: a missing reader is a failure, not a skip
    from satpy.dataset import DataQuery

    instrument, obs, geo, lazy = granule
    case = CASES[instrument]
    names = [band for _, band in case["bands"]] + [a for a, _ in ANGLES]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scn = satpy.Scene(reader=case["reader"], filenames=[obs, geo])
        scn.load(names, **case["query"])

    def get(name):
        return scn[DataQuery(name=name, **case["query"])] if case["query"] else scn[name]

    assert lazy.status.shape == case["shape"]
    first = get(case["bands"][0][1])
    assert first.shape == case["shape"]
    assert first.attrs["rows_per_scan"] == case["rows_per_scan"]
    for _, band in case["bands"]:
        assert get(band).shape == case["shape"], band
    lons_all, lats_all = first.attrs["area"].get_lonlats(chunks=(case["rows_per_scan"], -1))
    stored = stored_factors(instrument, obs)
    compared = 0
    for rows in windows(case["shape"][0], case["rows_per_scan"]):
        ds = lazy.isel(y=rows).compute()
        status = ds.status.values
        ok = status == 0
        missing = status == landaod.STATUS_NAMES.index("missing_input")
        # The scene's last scans reach the sea, so a quarter at least.
        assert ok.sum() > 0.25 * ok.size, rows
        compared += ok.size

        # Positions: the same floats.
        lons = np.asarray(lons_all[rows], dtype=np.float32)
        lats = np.asarray(lats_all[rows], dtype=np.float32)
        assert_same(lons[ok], ds.longitude.values[ok], "longitude")
        assert_same(lats[ok], ds.latitude.values[ok], "latitude")
        # Angles: the same sense and scale, to the last place but for the
        # rounding of the scale.
        for sat, ours in ANGLES:
            u = ulps(get(sat)[rows].values[ok], ds[ours].values[ok])
            assert u.max() <= case["angle_ulps"], (sat, np.bincount(u))

        # Reflectances: satpy gives the reflectance factor in percent (not
        # divided by the cosine of the solar zenith), through float32
        # arithmetic; ours is refw = factor / cosf(solar zenith), the factor
        # from the stored integer in double precision, rounded once.
        mu0 = cosf(DEG_TO_RAD * ds.solar_zenith.values[ok])
        for ours, band in case["bands"]:
            factor = stored[band][0][rows]
            assert_same(factor[ok] / mu0, ds[ours].values[ok], band)
            percent = get(band)[rows].values
            masked = np.isnan(percent)
            # What satpy masks (a fill, a flag code, an uncertainty index of
            # 15) we do not retrieve, and what we retrieve satpy gives.
            assert not (masked & ~missing).any(), band
            assert not (masked & ok).any(), band
            satpy_factor = (percent[ok].astype(np.float64) / 100.0).astype(np.float32)
            u = ulps(satpy_factor, factor[ok])
            assert u.max() <= 2, (band, np.bincount(u))

        if instrument == "VIIRS":
            # The bow-tie-deleted pixels: the product's Bowtie_Deleted code
            # in every band, masked by satpy, missing inputs for us, no
            # cloud determination.
            deleted = viirs_bowtie(*case["shape"])[rows]
            assert deleted.sum() == 2 * VIIRS_DELETED_PER_SCAN
            assert missing[deleted].all()
            assert (ds.cloud_mask.values[deleted] == -1).all()
            for _, band in case["bands"]:
                _, raw, codes = stored[band]
                assert (raw[rows][deleted] == codes["Bowtie_Deleted"]).all(), band
                assert np.isnan(get(band)[rows].values[deleted]).all(), band
    assert compared == 6 * case["rows_per_scan"] * case["shape"][1]
    if instrument == "VIIRS":
        # Over the whole granule, the code is where the instrument deletes
        # pixels and nowhere else.
        deleted = viirs_bowtie(*case["shape"])
        assert deleted.sum() == VIIRS_SCANS * VIIRS_DELETED_PER_SCAN
        for _, band in case["bands"]:
            _, raw, codes = stored[band]
            assert_same(raw == codes["Bowtie_Deleted"], deleted, band)


def test_gdal_reads_the_modis_swaths(full_size_root):
    from osgeo import gdal

    gdal.UseExceptions()
    obs, geo, cm = granule_files(full_size_root, "MODIS")
    swaths = {obs: "MODIS_SWATH_Type_L1B", geo: "MODIS_Swath_Type_GEO"}
    for path, swath in swaths.items():
        subs = gdal.Open(path).GetSubDatasets()
        assert len(subs) >= 4, subs
        for name, _ in subs:
            assert name.startswith(f'HDF4_EOS:EOS_SWATH:"{path}":{swath}:'), name
    ds = landaod.open_l1b([obs, geo], cloud_mask=cm, chunk_lines=512).compute()
    ok = ds.status.values == 0

    def field(path, name):
        return gdal.Open(f'HDF4_EOS:EOS_SWATH:"{path}":{swaths[path]}:{name}')

    sz = field(geo, "SolarZenith")
    sza = (sz.ReadAsArray().astype(np.float64) * float(sz.GetMetadata()["scale_factor"]))
    sza = sza.astype(np.float32)
    assert_same(sza[ok], ds.solar_zenith.values[ok])
    mu0 = cosf(DEG_TO_RAD * sza[ok])
    for name, band in CASES["MODIS"]["bands"]:
        d = field(obs, "EV_250_Aggr1km_RefSB" if band == "1" else "EV_500_Aggr1km_RefSB")
        m = d.GetMetadata()
        k = m["band_names"].split(",").index(band)
        scale = np.float32(m["reflectance_scales"].replace(",", " ").split()[k])
        offset = np.float32(m["reflectance_offsets"].replace(",", " ").split()[k])
        raw = d.GetRasterBand(k + 1).ReadAsArray().astype(np.float64)
        factor = (np.float64(scale) * (raw - np.float64(offset))).astype(np.float32)
        assert_same(factor[ok] / mu0, ds[name].values[ok], name)

    # GDAL places the swath by the 5 km tie points of the 1 km file through
    # the dimension maps (pixel = 2 + 5 k): each control point is the
    # position of its pixel.
    gcps = field(obs, "EV_500_Aggr1km_RefSB").GetGCPs()
    assert len(gcps) > 50
    lon = ds.longitude.values
    lat = ds.latitude.values
    for g in gcps:
        x, y = int(g.GCPPixel), int(g.GCPLine)
        assert (x - 2) % 5 == 0 and (y - 2) % 5 == 0, (g.GCPPixel, g.GCPLine)
        assert (np.float32(g.GCPX), np.float32(g.GCPY)) == (lon[y, x], lat[y, x]), (x, y)
