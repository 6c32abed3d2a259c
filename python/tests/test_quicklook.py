"""The quick-look maps of a result granule: a PNG of the expected size that
is not blank, with a retrieved-against-true panel exactly when the file
carries aod553_true."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from granule_fixture import write_granule  # noqa: E402
from landaod import quicklook as ql  # noqa: E402


from picture import assert_picture  # noqa: E402


def titles(fig):
    return [ax.get_title() for ax in fig.axes if ax.get_visible()]


@pytest.mark.parametrize("truth", [True, False])
def test_quicklook_draws_every_panel(tmp_path, truth):
    granule = write_granule(tmp_path / "result.nc", truth=truth)
    out = tmp_path / "quicklook.png"
    assert ql.main([str(granule), "-o", str(out)]) == 0
    assert_picture(out, 1920, 1000)

    fig = ql.quicklook(str(granule))
    shown = titles(fig)
    for title in ["optical depth at 0.55 µm (aod553)", "outcome (status)", "fine-mode weight (eta)",
                  "Ångström exponent (angstrom)", "quality flags of the retrieved pixels"]:
        assert title in shown
    assert ("retrieved against true" in shown) == truth


def test_truth_from_the_input_file_or_named(tmp_path):
    # The demo granule's truth stays in the input granule the result names.
    granule = write_granule(tmp_path / "result.nc", truth=False,
                            input_file=tmp_path / "granule.nc")
    assert "retrieved against true" in titles(ql.quicklook(str(granule)))
    # Named on the command line; the input file is not needed then.
    (tmp_path / "granule.nc").rename(tmp_path / "truth.nc")
    assert "retrieved against true" not in titles(ql.quicklook(str(granule)))
    out = tmp_path / "q.png"
    assert ql.main([str(granule), "--truth", str(tmp_path / "truth.nc"), "-o", str(out)]) == 0
    assert "retrieved against true" in titles(ql.quicklook(str(granule), truth=tmp_path / "truth.nc"))


def test_categories_are_named_from_the_flag_attributes(tmp_path):
    import xarray as xr

    granule = write_granule(tmp_path / "result.nc")
    with xr.open_dataset(granule) as ds:
        codes, labels = ql._status_categories(ds["status"])
        assert codes == [0, 1, 2, 3, 4]
        assert labels[0] == "ok" and labels[2] == "outside_gate"
        # One category a flag, named after flag_masks and flag_meanings, and
        # counting the retrieved pixels that carry it; "none" first.
        labels, colours, counts, painted = ql._qa_categories(ds["qa_flags"], ql._retrieved_qa(ds))
        assert labels[0] == "none" and colours[0] == ql.NO_FLAG_COLOUR
        assert sorted(labels[1:]) == sorted(["eta_clamped", "extrapolated_low",
                                             "extrapolated_high", "urban"])
        ok = ds["status"].values == 0
        qa = ds["qa_flags"].values
        assert counts[0] == int((qa[ok] == 0).sum())
        for name, bit in (("eta_clamped", 1), ("extrapolated_low", 2), ("extrapolated_high", 4),
                          ("urban", 8)):
            assert counts[labels.index(name)] == int(((qa[ok] & bit) != 0).sum()), name
        # A flag the package knows has its colour; the others colours of
        # their own.
        assert colours[labels.index("eta_clamped")] == ql.FLAG_COLOURS["eta_clamped"]
        unknown = [c for n, c in zip(labels, colours) if n not in ql.FLAG_COLOURS and n != "none"]
        assert len(set(unknown)) == len(unknown) == 3
        assert not set(unknown) & (set(ql.FLAG_COLOURS.values()) | {ql.NO_FLAG_COLOUR})
        # A pixel with two flags is drawn as the one that lowers its quality
        # most: a known flag before the unknown.
        both = ok & (qa == 5)
        assert both.any()
        assert (painted[both] == labels.index("eta_clamped")).all()
        assert np.isnan(painted[~ok]).all()


def real_flags(path, qa, truth=False, uncertainty=False, quality=False):
    """The fixture granule with the product's flag table, the flags `qa`
    (a list of flag names a pixel, cycled over the retrieved pixels), and
    aod553_uncertainty and aod553_quality when asked."""
    import xarray as xr

    import landaod

    source = write_granule(path.with_suffix(".src.nc"), truth=truth)
    with xr.open_dataset(source) as ds:
        ds = ds.load()
    ok = ds["status"].values == 0
    bits = dict(zip(landaod.QA_FLAG_NAMES, landaod.QA_FLAG_BITS))
    codes = [sum(bits[n] for n in names) for names in qa]
    values = np.zeros(ok.shape, np.uint32)
    values[ok] = np.resize(codes, int(ok.sum()))
    ds["qa_flags"] = (ds["qa_flags"].dims, values,
                      {"flag_masks": np.array(landaod.QA_FLAG_BITS, np.uint32),
                       "flag_meanings": " ".join(landaod.QA_FLAG_NAMES)})
    if uncertainty:
        sigma = np.where(ok, 0.02 + 0.1 * np.abs(ds["aod553"].values), -9999.0)
        ds["aod553_uncertainty"] = (ds["aod553"].dims, sigma.astype(np.float32),
                                    {"units": "1", "_FillValue": np.float32(-9999.0)})
    if quality:
        q = np.where(ok, np.arange(ok.size).reshape(ok.shape) % 4, 0).astype(np.int8)
        ds["aod553_quality"] = (ds["aod553"].dims, q,
                                {"flag_values": np.arange(4, dtype=np.int8),
                                 "flag_meanings": "no_confidence low medium high"})
    ds.to_netcdf(path)
    return path


def legend_colours(ax):
    from matplotlib.colors import to_rgba

    legend = ax.get_legend()
    return {t.get_text().rsplit(" (", 1)[0]: to_rgba(p.get_facecolor())
            for t, p in zip(legend.get_texts(), legend.get_patches())}


def test_every_flag_has_one_fixed_colour_in_every_picture(tmp_path):
    from matplotlib.colors import to_rgb

    import landaod

    # One colour a flag of the product, none of them that of "no flag" or
    # of a pixel without a value.
    assert set(ql.FLAG_COLOURS) == set(landaod.QA_FLAG_NAMES)
    known = [to_rgb(c) for c in ql.FLAG_COLOURS.values()]
    assert len(set(known)) == len(known)
    assert to_rgb(ql.NO_FLAG_COLOUR) not in known and to_rgb(ql.FILL_GREY) not in known
    assert not {to_rgb(c) for c in ql.OTHER_FLAG_COLOURS} & (set(known) | {to_rgb(ql.NO_FLAG_COLOUR)})
    # The same flag in the same colour whatever else a picture holds.
    title = "quality flags of the retrieved pixels"
    seen = {}
    for k, qa in enumerate([[["uncertainty_nonlinear"], ["eta_clamped"], []],
                            [["uncertainty_nonlinear"], ["aod553_negative", "fit_err_large"]],
                            [["fit_err_large"], ["not_cloud_screened"], ["uncertainty_large"]]]):
        fig = ql.quicklook(str(real_flags(tmp_path / f"r{k}.nc", qa)))
        ax = next(a for a in fig.axes if a.get_title() == title)
        for name, colour in legend_colours(ax).items():
            if name in ql.FLAG_COLOURS:
                assert colour[:3] == to_rgb(ql.FLAG_COLOURS[name]), name
                seen[name] = True
            elif name == "none":
                assert colour[:3] == to_rgb(ql.NO_FLAG_COLOUR)
    assert len(seen) == 6


def test_uncertainty_and_quality_get_their_panels(tmp_path):
    from matplotlib.colors import to_rgb

    path = real_flags(tmp_path / "full.nc", [["eta_clamped"], []], truth=True,
                      uncertainty=True, quality=True)
    out = tmp_path / "full.png"
    assert ql.main([str(path), "-o", str(out)]) == 0
    assert_picture(out, 1920, 1500)
    fig = ql.quicklook(str(path))
    panels = {ax.get_title(): ax for ax in fig.axes if ax.get_visible()}
    sigma = panels["uncertainty of the optical depth at 0.55 µm (aod553_uncertainty)"]
    assert sigma.collections[0].colorbar.ax.get_ylabel().startswith("median ")
    colours = legend_colours(panels["quality of the optical depth (aod553_quality)"])
    for q, name in enumerate(["no_confidence", "low", "medium", "high"]):
        assert colours[name][:3] == to_rgb(ql.QUALITY_COLOURS[q]), name
    assert to_rgb(ql.FILL_GREY) == colours["not retrieved"][:3]
    # Without them, neither panel.
    plain = set(titles(ql.quicklook(str(real_flags(tmp_path / "plain.nc", [[]])))))
    assert not any("aod553_uncertainty" in t or "aod553_quality" in t for t in plain)


def test_nothing_hides_in_the_maps(tmp_path):
    """Negative optical depths are counted and coloured apart, pixels
    without a retrieval are not "none" in the flags, the title names the
    instrument and the time, and each colour bar shows the limits its
    values can pass."""
    import xarray as xr

    source = write_granule(tmp_path / "source.nc", truth=False)
    with xr.open_dataset(source) as ds:
        ds = ds.load()
    aod = ds["aod553"].values
    ok = ds["status"].values == 0
    negative = np.flatnonzero(ok.ravel())[:7]
    aod.ravel()[negative] = -0.25 - 0.1 * np.arange(7)
    ds["aod553"].values = aod
    ds.attrs.update(instrument="VIIRS", time_coverage_start="2026-09-15T08:47:00Z",
                    time_coverage_end="2026-09-15T08:54:00Z")
    ds.to_netcdf(tmp_path / "result.nc")
    fig = ql.quicklook(str(tmp_path / "result.nc"))

    assert fig._suptitle.get_text().startswith(
        "test granule, VIIRS, 2026-09-15 08:47:00 to 08:54:00 UTC")
    panels = {ax.get_title(): ax for ax in fig.axes}
    aod_ax = panels["optical depth at 0.55 µm (aod553)"]
    mesh = aod_ax.collections[0]
    assert mesh.colorbar.extend == "both"
    assert tuple(mesh.cmap.get_under()) != tuple(mesh.cmap(0.0))
    assert mesh.colorbar.ax.get_ylabel().startswith("7 values below 0 (down to -0.85)")
    assert panels["fine-mode weight (eta)"].collections[0].colorbar.extend == "neither"
    assert panels["Ångström exponent (angstrom)"].collections[0].cmap.name.startswith("cividis")

    legend = [t.get_text() for t in panels["quality flags of the retrieved pixels"].get_legend().get_texts()]
    qa = ds["qa_flags"].values
    assert f"none ({int((qa[ok] == 0).sum())})" in legend
    assert f"not retrieved ({int((~ok).sum())})" in legend


def test_a_file_without_geolocation_is_drawn_by_pixel_index(tmp_path):
    import xarray as xr

    granule = write_granule(tmp_path / "result.nc", truth=False)
    with xr.open_dataset(granule) as ds:
        bare = ds.drop_vars(["latitude", "longitude"]).load()
    bare.to_netcdf(tmp_path / "bare.nc")
    fig = ql.quicklook(str(tmp_path / "bare.nc"))
    assert "x (pixel index; no latitude and longitude in the file)" in [a.get_xlabel() for a in fig.axes]
    # Its input file, when named, gives them back.
    bare.attrs["input_file"] = str(granule)
    bare.to_netcdf(tmp_path / "named.nc")
    fig = ql.quicklook(str(tmp_path / "named.nc"))
    assert "longitude (°E)" in [a.get_xlabel() for a in fig.axes]


def test_a_file_without_results_is_refused(tmp_path, capsys):
    import xarray as xr

    path = tmp_path / "empty.nc"
    xr.Dataset({"other": ("x", np.zeros(3))}).to_netcdf(path)
    assert ql.main([str(path), "-o", str(tmp_path / "q.png")]) == 1
    assert "holds none of" in capsys.readouterr().err
    assert not (tmp_path / "q.png").exists()


def test_names_in_other_case_and_flag_tables_as_text(tmp_path):
    import xarray as xr

    granule = write_granule(tmp_path / "result.nc")
    with xr.open_dataset(granule) as ds:
        renamed = ds.rename({"aod553": "AOD553", "eta": "ETA", "angstrom": "Angstrom"}).load()
    renamed["status"].attrs["flag_values"] = "0 1 2 3 4"
    renamed.to_netcdf(tmp_path / "csv_names.nc")
    fig = ql.quicklook(str(tmp_path / "csv_names.nc"))
    shown = titles(fig)
    assert "optical depth at 0.55 µm (aod553)" in shown and "retrieved against true" in shown
    assert "fine-mode weight (eta)" in shown and "Ångström exponent (angstrom)" in shown


def test_scattered_rows_are_dots_that_hide_none(batch_program, demo_root, tmp_path):
    """A CSV run's NetCDF output: a few rows far apart are dots of a fixed
    size on the page, not squares of degrees, and three rows at one position
    (one retrieved, two not) are concentric dots, the largest drawn first,
    so each shows; the CSV named as the input is no file to draw from."""
    import subprocess

    rows = ["id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
            "longitude,latitude,height_km,month",
            "demo,0.11475,0.0862,0.12,35,150,20,30,-60.3,-10.2,0.2,8",
            "dark,0.05,0.03,0.005,35,150,20,30,-60.3,-10.2,0.2,8",
            "low_sun,0.11475,0.0862,0.12,86,150,20,30,-60.3,-10.2,0.2,8",
            "bright,0.20,0.22,0.30,50,40,40,130,10.3,15.2,0.4,7",
            "north,0.11475,0.0862,0.12,35,150,20,30,20,45,0.2,8"]
    (tmp_path / "five.csv").write_text("\n".join(rows) + "\n")
    subprocess.run([batch_program, "--instrument", "MODIS", "--data", str(demo_root / "MODIS"),
                    "-q", "-o", "five.nc", "five.csv"], cwd=tmp_path, check=True)
    fig = ql.quicklook(str(tmp_path / "five.nc"))
    fig.canvas.draw()  # the dots take their colours when drawn
    status = {ax.get_title(): ax for ax in fig.axes}["outcome (status)"]
    dots = [c for c in status.collections if len(c.get_offsets()) == 5]
    assert len(dots) == 1
    offsets = np.asarray(dots[0].get_offsets())
    sizes = np.asarray(dots[0].get_sizes())
    colours = [tuple(c) for c in dots[0].get_facecolors()]
    # Points squared: the same on the page whatever the map's extent.
    assert sizes.max() <= 4 * ql._POINT_AREA
    here = np.flatnonzero((offsets[:, 0] == np.float32(-60.3)) & (offsets[:, 1] == np.float32(-10.2)))
    assert len(here) == 3
    assert list(sizes[here]) == sorted(sizes[here], reverse=True)
    assert len(set(sizes[here])) == 3 and len({colours[i] for i in here}) == 3
    apart = np.setdiff1d(np.arange(5), here)
    assert (sizes[apart] == ql._POINT_AREA).all()
