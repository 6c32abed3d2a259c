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
        codes, labels = ql._qa_categories(ds["qa_flags"], ql._retrieved_qa(ds))
        named = dict(zip(codes, labels))
        assert named[0] == "none"
        assert named[5] == "eta_clamped+extrapolated_high"
        assert named[8] == "urban"
        # No flag first, then the most frequent combination.
        assert codes[0] == 0
        ok = ds["status"].values == 0
        counts = [int((ds["qa_flags"].values[ok] == c).sum()) for c in codes[1:]]
        assert counts == sorted(counts, reverse=True)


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
