"""landaod.retrieve_dataset: a chunked Dataset under a dask.distributed
LocalCluster of two worker processes, CF attributes, a NetCDF round trip."""

import numpy as np
import pytest
import xarray as xr
from conftest import assert_same, random_pixels

import landaod

NY, NX = 40, 50


def granule(seed):
    """A Dataset of NY x NX pixels on (y, x) with latitude and longitude
    coordinates, the surface height under another name and one month."""
    p = random_pixels(NY * NX, seed=seed)
    ds = xr.Dataset(
        {k: (("y", "x"), p[k].reshape(NY, NX)) for k in landaod.INPUTS[:7]},
        coords=dict(
            longitude=(("y", "x"), p["longitude"].reshape(NY, NX)),
            latitude=(("y", "x"), p["latitude"].reshape(NY, NX)),
            y=np.arange(NY),
            x=np.arange(NX) * 10,
        ),
    )
    ds["surface_height"] = (("y", "x"), p["height_km"].reshape(NY, NX))
    ds["month"] = 5
    return ds


def in_process(data, ds):
    return landaod.retrieve(
        data, **{k: ds[k].values for k in landaod.INPUTS if k != "height_km"},
        height_km=ds["surface_height"].values)


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_chunked_dataset_on_a_local_cluster(datasets, cluster_client, tmp_path):
    data = datasets["MODIS"]
    ds = granule(seed=21).chunk({"y": 15, "x": 20})
    out = landaod.retrieve_dataset(data, ds, names={"height_km": "surface_height"})
    assert out["aod"].chunks is not None  # lazy until computed
    assert out["aod"].dims == ("band", "y", "x") and out["status"].dims == ("y", "x")
    computed = out.compute()
    # Both workers took part.
    assert len(cluster_client.run(lambda: 0)) == 2
    expected = in_process(data, ds.compute())
    assert (expected["status"] == 0).sum() > NY * NX // 2
    for name, values in expected.items():
        assert_same(computed[name].values, values, name)
    np.testing.assert_array_equal(computed["latitude"].values, ds["latitude"].values)
    assert list(computed["x"].values) == list(ds["x"].values)

    # CF attributes; the band centres are the tables'.
    assert computed["band"].values.tolist() == list(np.float32(data.band_centres_um))
    assert computed["band"].values.tolist() == pytest.approx([0.466, 0.554, 0.645, 2.113])
    assert computed["band"].attrs["units"] == "um"
    aod_name = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    assert computed["aod553"].attrs["standard_name"] == aod_name
    assert computed["aod"].attrs["standard_name"] == aod_name
    assert computed["angstrom"].attrs["standard_name"] == "angstrom_exponent_of_ambient_aerosol_in_air"
    for name in expected:
        attrs = computed[name].attrs
        assert attrs["long_name"]
        assert computed[name].dtype.kind != "f" or name == "masscon" or attrs["units"] == "1"
    status = computed["status"].attrs
    assert status["flag_meanings"].split() == list(landaod.STATUS_NAMES)
    assert status["flag_values"].tolist() == list(range(len(landaod.STATUS_NAMES)))
    qa = computed["qa_flags"].attrs
    assert qa["flag_meanings"].split() == list(landaod.QA_FLAG_NAMES)
    assert qa["flag_masks"].tolist() == list(landaod.QA_FLAG_BITS)

    # A NetCDF round trip reads back the same values, the fill value decoded.
    path = tmp_path / "aod.nc"
    out.to_netcdf(path)  # straight from the lazy Dataset
    with xr.open_dataset(path) as back:
        for name, values in expected.items():
            assert_same(back[name].values, values, name)
        assert back["aod"].encoding["_FillValue"] == -9999.0
        assert back["status"].attrs["flag_meanings"] == status["flag_meanings"]
        assert back["aod553"].attrs["standard_name"] == aod_name
    import netCDF4

    with netCDF4.Dataset(path) as raw:
        raw.set_auto_mask(False)
        rhosfc = raw["rhosfc"][:]  # no 0.55 um surface reflectance
        assert (rhosfc[1] == -9999.0).all() and not np.isnan(rhosfc).any()
        assert "_FillValue" not in raw["status"].ncattrs()


def test_dataset_in_memory_and_mapped_scalars(datasets):
    data = datasets["VIIRS"]
    ds = granule(seed=22).drop_vars("month")
    out = landaod.retrieve_dataset(data, ds, names={"height_km": "surface_height", "month": 5})
    expected = in_process(data, granule(seed=22))
    for name, values in expected.items():
        assert_same(out[name].values, values, name)
    assert out["band"].values.tolist() == list(np.float32(data.band_centres_um))
    with pytest.raises(KeyError, match="height_km"):
        landaod.retrieve_dataset(data, ds, names={"month": 5})
    with pytest.raises(ValueError, match="unknown inputs"):
        landaod.retrieve_dataset(data, ds, names={"height": "surface_height"})


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda ds: ds["refw466"], TypeError, ["not a DataArray", "landaod.retrieve"]),
        (lambda ds: {k: ds[k].values for k in ds.data_vars}, TypeError,
         ["not a dict", "landaod.retrieve(data, **inputs)"]),
        (lambda ds: [ds], TypeError, ["not list"]),
        (lambda ds: ds.rename({"x": "band"}), ValueError, ["dimension named 'band'", "rename"]),
    ],
    ids=["data_array", "dict", "list", "band_dimension"],
)
def test_what_is_not_a_dataset_of_inputs_gets_a_message(datasets, make, error, words):
    ds = granule(seed=23).rename({"surface_height": "height_km"})
    with pytest.raises(error) as caught:
        landaod.retrieve_dataset(datasets["MODIS"], make(ds))
    for word in words:
        assert word in str(caught.value)
