"""The optical-depth uncertainty in Python: the batch program's figures to
the bit, from the same per-pixel and relative uncertainties, and nothing
new in the dict unless asked for."""

import csv
import subprocess

import numpy as np
import pytest

import landaod
import landaod.process
from conftest import assert_same, random_pixels

NAMES = ("aod553_uncertainty", "daod553_drefw466", "daod553_drefw644", "daod553_drefw212",
         "daod553_dheight")


def text(v):
    return "NaN" if np.isnan(v) else "%.9g" % v


@pytest.mark.parametrize(
    "instrument,options,own",
    [
        ("MODIS", ["--uncertainty"], False),
        ("VIIRS", ["--reflectance-uncertainty", "0.03,0.01,0.02", "--height-uncertainty", "0.05",
                   "--surface-uncertainty", "0.1"], True),
    ],
)
def test_same_bits_as_the_batch_program(instrument, options, own, demo_root, datasets,
                                        batch_program, tmp_path):
    px = random_pixels(400, seed=22)
    n = len(px["month"])
    given = np.where(np.arange(n) % 3 == 0, np.float32(0.003), np.float32(np.nan)).astype(
        np.float32)
    source = tmp_path / "pixels.csv"
    with open(source, "w") as f:
        f.write(",".join(landaod.INPUTS) + (",refw466_uncertainty" if own else "") + "\n")
        for i in range(n):
            row = [str(px[k][i]) if k == "month" else text(px[k][i]) for k in landaod.INPUTS]
            if own:
                row.append("" if np.isnan(given[i]) else text(given[i]))
            f.write(",".join(row) + "\n")
    target = tmp_path / "out.csv"
    subprocess.run([batch_program, "--instrument", instrument, "--data",
                    str(demo_root / instrument), "--quiet", "--threads", "2", *options,
                    "-o", str(target), str(source)], check=True)
    with open(target, newline="") as f:
        rows = list(csv.DictReader(f))
    kw = dict(uncertainty=True)
    if len(options) > 1:
        kw.update(reflectance_uncertainty=(0.03, 0.01, 0.02), height_uncertainty=0.05,
                  surface_uncertainty=0.1)
    if own:
        kw.update(refw466_uncertainty=given)
    r = landaod.retrieve(datasets[instrument], **px, threads=2, **kw)
    ok = r["status"] == 0
    assert ok.sum() > 200
    for name in NAMES:
        batch = np.array([np.float32(row[name]) if row[name] else np.float32(np.nan)
                          for row in rows], np.float32)
        assert_same(r[name], batch, name)
    qa = np.array([int(row["qa_flags"]) if row["qa_flags"] else 0 for row in rows], np.uint32)
    assert_same(np.where(r["status"] == 9, np.uint32(0), r["qa_flags"]), qa, "qa_flags")
    # Both kinds of pixel occur: with and without the nonlinear bit.
    nonlinear = (r["qa_flags"] & 64) != 0
    assert nonlinear[ok].any() and not nonlinear[ok].all()
    assert not nonlinear[~ok].any()
    assert np.all(np.isnan(r["aod553_uncertainty"][~ok]))


def test_nothing_new_unless_asked(datasets):
    # Enough pixels that the uncertainty lowers some pixel's quality.
    px = random_pixels(200, seed=3)
    plain = landaod.retrieve(datasets["MODIS"], **px)
    assert not set(NAMES) & set(plain)
    asked = landaod.retrieve(datasets["MODIS"], **px, uncertainty=True)
    # The uncertainty adds its flags, and the quality they lower; nothing
    # else moves.
    for k, v in plain.items():
        if k not in ("qa_flags", "aod553_quality"):
            assert_same(v, asked[k], k)
    own = np.uint32(int(landaod.QaFlag.uncertainty_nonlinear | landaod.QaFlag.uncertainty_large))
    assert_same(plain["qa_flags"], asked["qa_flags"] & ~own, "qa_flags")
    assert (asked["aod553_quality"] <= plain["aod553_quality"]).all()
    assert (asked["aod553_quality"] < plain["aod553_quality"]).any()


def test_a_pixel_is_propagated_alone(datasets):
    """A pixel's figures do not depend on the block it travels in, nor on
    where its own sigmas sit in the arrays: the pixels at once (several
    blocks) give those of slices that each start a block, and a masked
    pixel, missing_input, has none."""
    d = datasets["VIIRS"]
    n = 9000
    px = random_pixels(n, seed=31)
    own = np.where(np.arange(n) % 4 == 0, np.nan,
                   np.linspace(0.0005, 0.006, n)).astype(np.float32)
    kw = dict(uncertainty=True, height_uncertainty=0.01, refw644_uncertainty=own)
    whole = landaod.retrieve(d, **px, threads=3, **kw)
    for first in range(0, n, 1500):
        part = slice(first, first + 1500)
        r = landaod.retrieve(d, **{k: v[part] for k, v in px.items()}, threads=2,
                             uncertainty=True, height_uncertainty=0.01,
                             refw644_uncertainty=own[part])
        for name in NAMES + ("qa_flags",):
            assert_same(r[name], whole[name][part], f"{name} from {first}")
    plain = landaod.retrieve(d, **px, threads=3, uncertainty=True, height_uncertainty=0.01)
    ok = whole["status"] == 0
    assert (plain["daod553_drefw644"][ok] != whole["daod553_drefw644"][ok]).any()

    masked = dict(px)
    hide = ok & (np.arange(n) % 3 == 0)
    masked["refw466"] = np.ma.masked_array(px["refw466"], mask=hide)
    m = landaod.retrieve(d, **masked, threads=3, **kw)
    assert hide.sum() > 100
    assert (m["status"][hide] == landaod.STATUS_NAMES.index("missing_input")).all()
    for name in NAMES:
        assert np.isnan(m[name][hide]).all(), name
        assert_same(m[name][~hide], whole[name][~hide], name)
    assert not (m["qa_flags"][hide] & 64).any()


BAD_SETTINGS = [
    (dict(reflectance_uncertainty=(0.02, 0.02)), "three"),
    (dict(reflectance_uncertainty=(0.02, -0.1, 0.02)), "-0.1"),
    # The core's own word for the instrument's default is no user's value.
    (dict(reflectance_uncertainty=(-1, -1, -1)), "-1.0"),
    (dict(reflectance_uncertainty=(1e30, 0.02, 0.02)), "1e+30"),
    (dict(reflectance_uncertainty=(3e38, 0.02, 0.02)), "3e+38"),
    (dict(reflectance_uncertainty=(2, 2, 2)), "2.0"),
    (dict(reflectance_uncertainty=(1.0, 0.02, 0.02)), "1.0"),
    (dict(reflectance_uncertainty=(float("inf"), 0.02, 0.02)), "inf"),
    (dict(height_uncertainty=-1.0), "-1.0"),
    (dict(height_uncertainty=float("inf")), "inf"),
    (dict(surface_uncertainty=float("nan")), "nan"),
    (dict(surface_uncertainty=1.5), "1.5"),
]


@pytest.mark.parametrize("kw,named", BAD_SETTINGS)
def test_bad_settings_are_refused(kw, named, datasets, tmp_path):
    with pytest.raises(ValueError, match=named.replace("+", r"\+")):
        landaod.retrieve(datasets["MODIS"], **random_pixels(4, seed=1), **kw)
    one = {k: v[0] for k, v in random_pixels(1, seed=1).items()}
    with pytest.raises(ValueError, match=named.replace("+", r"\+")):
        landaod.explain(datasets["MODIS"], **one, **kw)
    # landaod.process refuses them before it reads a file.
    granule = tmp_path / "g.nc"
    granule.write_bytes(b"")
    with pytest.raises(ValueError, match=named.replace("+", r"\+")):
        landaod.process.process_granules([granule], data=tmp_path, out=tmp_path / "out", **kw)


def test_pixel_sigmas_no_step_can_take_leave_the_pixel_without_uncertainty(datasets):
    px = random_pixels(60, seed=8)
    n = len(px["month"])
    own = np.full(n, np.nan, dtype=np.float32)
    own[0::4] = 1e30
    own[1::4] = -0.002
    own[2::4] = np.inf
    bad = ~np.isnan(own)
    r = landaod.retrieve(datasets["MODIS"], **px, refw466_uncertainty=own)
    ok = r["status"] == 0
    assert (ok & bad).sum() > 5 and (ok & ~bad).sum() > 5
    for name in NAMES:
        assert not np.isinf(r[name]).any(), name
        assert np.isnan(r[name][bad]).all(), name
    assert np.isfinite(r["aod553_uncertainty"][ok & ~bad]).all()
    large = int(landaod.QaFlag.uncertainty_large)
    assert (r["qa_flags"][ok & bad] & large).all()


def test_explain_shows_the_figures_of_retrieve(datasets, tmp_path):
    px = random_pixels(40, seed=5)
    d = datasets["MODIS"]
    r = landaod.retrieve(d, **px, uncertainty=True, height_uncertainty=0.02)
    done = 0
    for i in np.flatnonzero(r["status"] == 0)[:6]:
        one = {k: v[i] for k, v in px.items()}
        t = landaod.explain(d, **one, uncertainty=True, height_uncertainty=0.02)
        u = t.uncertainty
        assert_same(np.float32(u["aod553_uncertainty"]), r["aod553_uncertainty"][i], "sigma")
        for k, name in enumerate(NAMES[1:]):
            assert u["inputs"][k]["sensitivity_name"] == name
            assert_same(np.float32(u["inputs"][k]["sensitivity"]), r[name][i], name)
        shares = np.array([x["share"] for x in u["inputs"]], np.float64)
        assert abs(shares.sum() - 1) < 1e-5
        assert ("uncertainty_nonlinear" in t.results["qa_flag_codes"]) == bool(
            r["qa_flags"][i] & 64)
        # The trace's outputs carry the uncertainty's flags and the quality
        # they weigh in, as the arrays do.
        for name in ("qa_flags", "aod553_quality"):
            assert int(t.outputs[name]) == int(r[name][i]), name
        # The picture's last panel holds one bar per input, as high as its share.
        fig = t.plot(tmp_path / f"p{i}.png")
        (ax,) = [a for a in fig.axes if a.get_ylabel().startswith("share")]
        bars = [p.get_height() for p in ax.patches]
        assert np.allclose(bars, shares)
        done += 1
    assert done == 6
    plain = landaod.explain(d, **{k: v[0] for k, v in px.items()})
    assert "uncertainty" not in plain.keys()


def test_netcdf_output_read_by_xarray_matches_retrieve_dataset(demo_root, datasets,
                                                               batch_program, tmp_path):
    import xarray as xr

    src = xr.open_dataset(demo_root / "MODIS" / "granule.nc").isel(y=slice(100, 130),
                                                                    x=slice(60, 100))
    # Plain float32 inputs, so that both readers start from the same bits.
    ds = xr.Dataset({n: (src[n].dims, np.asarray(src[n].values, np.float32 if n != "month"
                                                 else np.int32)) for n in landaod.INPUTS})
    own = np.where((np.arange(ds.sizes["x"]) % 4 == 0)[None, :], np.float32(0.003),
                   np.float32(np.nan)) * np.ones((ds.sizes["y"], 1), np.float32)
    ds["refw466_uncertainty"] = (("y", "x"), own.astype(np.float32))
    granule = tmp_path / "in.nc"
    ds.to_netcdf(granule)
    out = tmp_path / "out.nc"
    subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(demo_root / "MODIS"),
                    "--quiet", "--uncertainty", "--height-uncertainty", "0.03", "-o", str(out),
                    str(granule)], check=True)
    written = xr.open_dataset(out, mask_and_scale=True)
    assert written["aod553_uncertainty"].attrs["standard_name"].endswith(" standard_error")
    r = landaod.retrieve_dataset(datasets["MODIS"], xr.open_dataset(granule),
                                 uncertainty=dict(height_uncertainty=0.03))
    ok = r["status"].values == 0
    assert ok.sum() > 600
    for name in NAMES:
        assert_same(written[name].values.astype(np.float32), r[name].values, name)
    qa = xr.open_dataset(out, mask_and_scale=False)["qa_flags"].values
    assert_same(qa, r["qa_flags"].values, "qa_flags")
    # The sigma holds through the discrete choices the noise reaches: the
    # bit is left to the few pixels near a pole or a far branch.
    assert ((qa & 64) != 0).sum() <= 0.1 * ok.sum()


def test_granule_to_csv_and_csv_to_netcdf_agree(demo_root, batch_program, tmp_path):
    """The two other routes through the batch program give the CSV route's
    figures: a granule written as CSV, and CSV rows written as NetCDF."""
    import xarray as xr

    src = xr.open_dataset(demo_root / "VIIRS" / "granule.nc").isel(y=slice(40, 60),
                                                                    x=slice(0, 30))
    ds = xr.Dataset({n: (src[n].dims, np.asarray(src[n].values, np.float32 if n != "month"
                                                 else np.int32)) for n in landaod.INPUTS})
    granule = tmp_path / "in.nc"
    ds.to_netcdf(granule)
    common = [batch_program, "--instrument", "VIIRS", "--data", str(demo_root / "VIIRS"),
              "--quiet", "--reflectance-uncertainty", "0.01,0.02,0.01"]
    subprocess.run(common + ["-o", str(tmp_path / "g.csv"), str(granule)], check=True)
    with open(tmp_path / "g.csv", newline="") as f:
        from_granule = list(csv.DictReader(f))
    # The same pixels as CSV rows (storage order), then to NetCDF.
    flat = {n: np.broadcast_to(ds[n].values, (ds.sizes["y"], ds.sizes["x"])).ravel()
            for n in landaod.INPUTS}
    rows = tmp_path / "rows.csv"
    with open(rows, "w") as f:
        f.write(",".join(landaod.INPUTS) + "\n")
        for i in range(flat["month"].size):
            f.write(",".join(str(flat[k][i]) if k == "month" else text(flat[k][i])
                             for k in landaod.INPUTS) + "\n")
    subprocess.run(common + ["-o", str(tmp_path / "r.nc"), str(rows)], check=True)
    nc = xr.open_dataset(tmp_path / "r.nc")
    assert len(from_granule) == nc.sizes["pixel"] == 600
    for name in NAMES:
        a = np.array([np.float32(r[name]) if r[name] else np.float32(np.nan)
                      for r in from_granule], np.float32)
        assert_same(a, nc[name].values.astype(np.float32), name)
    assert np.isfinite(nc["aod553_uncertainty"].values).sum() > 300
    qa = np.array([int(r["qa_flags"]) for r in from_granule], np.uint32)
    raw = xr.open_dataset(tmp_path / "r.nc", mask_and_scale=False)["qa_flags"].values
    assert_same(qa, raw, "qa_flags")
