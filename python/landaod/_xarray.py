"""The retrieval of an xarray Dataset, lazy when the Dataset is on Dask."""

import numpy as np
import xarray as xr

from . import INPUTS, QA_FLAG_BITS, QA_FLAG_NAMES, STATUS_NAMES, _uncertainty, retrieve

# Band centres in um of the four bands of the per-band results.
BAND_UM = {
    "MODIS": (0.47, 0.55, 0.65, 2.1),
    "VIIRS": (0.488, 0.554, 0.67, 2.257),
}

_AOD_NAME = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
# Fill value written to files for the float results: the batch program's.
_FILL = np.float32(-9999.0)

# Result variables in the order retrieve() is asked for them: dtype, whether
# they have the band axis, and their CF attributes.
_VARIABLES = {
    "status": (
        np.uint8,
        False,
        dict(
            long_name="retrieval status",
            flag_values=np.arange(len(STATUS_NAMES), dtype=np.uint8),
            flag_meanings=" ".join(STATUS_NAMES),
        ),
    ),
    "iproce": (
        np.int8,
        False,
        dict(
            long_name="processing path of the 2.1 um gate",
            flag_values=np.array([-1, 0, 1, 2], dtype=np.int8),
            flag_meanings="gate_not_reached outside_gate dark_surface_procedure bright_surface_procedure",
        ),
    ),
    "aer_type": (
        np.int8,
        False,
        dict(
            long_name="aerosol model of the fine-mode slot from the seasonal map",
            comment="-1 where the pixel was not inverted",
        ),
    ),
    "aod553": (
        np.float32,
        False,
        dict(
            standard_name=_AOD_NAME,
            long_name="aerosol optical depth at 0.55 um, as printed (4 decimals)",
            units="1",
        ),
    ),
    "eta": (
        np.float32,
        False,
        dict(long_name="fine-mode weight at 0.55 um, as printed (4 decimals)", units="1"),
    ),
    "aod_fine": (
        np.float32,
        False,
        dict(long_name="fine-mode aerosol optical depth at 0.55 um, as printed (4 decimals)", units="1"),
    ),
    "angstrom": (
        np.float32,
        False,
        dict(
            standard_name="angstrom_exponent_of_ambient_aerosol_in_air",
            long_name="Angstrom exponent ln(aod(0.47 um) / aod(0.65 um)) / ln(0.644 / 0.466), as "
                      "printed (4 decimals); for VIIRS, whose bands are 0.488 and 0.670 um, this "
                      "constant makes it 2.0 % lower than the exponent of its own bands",
            units="1",
        ),
    ),
    "fit_err": (
        np.float32,
        False,
        dict(long_name="relative fitting error at 0.65 um, as printed (4 decimals)", units="1"),
    ),
    "masscon": (
        np.float32,
        False,
        dict(
            long_name="column mass concentration",
            comment="in the units of the lookup tables' mass concentration coefficients",
        ),
    ),
    "err644": (np.float32, False, dict(long_name="relative fitting error at 0.65 um", units="1")),
    "eta_flag": (
        np.int8,
        False,
        dict(
            long_name="fine-mode weight clamped",
            flag_values=np.array([-1, 0], dtype=np.int8),
            flag_meanings="clamped not_clamped",
        ),
    ),
    "qa_flags": (
        np.uint32,
        False,
        dict(
            long_name="quality flags",
            flag_masks=np.array(QA_FLAG_BITS, dtype=np.uint32),
            flag_meanings=" ".join(QA_FLAG_NAMES),
        ),
    ),
    "aod": (np.float32, True, dict(standard_name=_AOD_NAME, long_name="aerosol optical depth", units="1")),
    "aodf": (np.float32, True, dict(long_name="fine-mode aerosol optical depth", units="1")),
    "aodc": (np.float32, True, dict(long_name="coarse-mode aerosol optical depth", units="1")),
    "rhosfc": (np.float32, True, dict(long_name="surface reflectance", units="1")),
}


# With an uncertainty asked for: its variables, as the core declares them
# (docs/uncertainty.md).
_UNCERTAINTY_VARIABLES = {
    name: (
        np.float32,
        False,
        {k: v for k, v in dict(standard_name=standard, long_name=long_name, units=units).items() if v},
    )
    for name, long_name, standard, units in _uncertainty.VARIABLES
}
# The per-pixel uncertainty inputs a Dataset may hold.
_OWN_UNCERTAINTIES = ("refw466_uncertainty", "refw644_uncertainty", "refw212_uncertainty")


def _retrieve_block(*arrays, data, threads, uncertainty=None, own=()):
    kw = dict(zip(INPUTS, arrays[: len(INPUTS)]))
    variables = dict(_VARIABLES)
    if uncertainty is not None:
        kw.update(uncertainty)
        kw.update(zip(own, arrays[len(INPUTS):]))
        variables.update(_UNCERTAINTY_VARIABLES)
    r = retrieve(data, **kw, threads=threads)
    return tuple(r[name] for name in variables)


def retrieve_dataset(data, ds, *, names=None, threads=None, uncertainty=None):
    """landaod.retrieve_dataset (see there)."""
    if isinstance(ds, xr.DataArray):
        raise TypeError("retrieve_dataset takes an xarray Dataset of the inputs, not a DataArray; "
                        "give the inputs as variables of one Dataset, or use landaod.retrieve "
                        "for arrays")
    if isinstance(ds, dict):
        raise TypeError("retrieve_dataset takes an xarray Dataset, not a dict; call "
                        "landaod.retrieve(data, **inputs) for a dict of arrays, or "
                        "xarray.Dataset(inputs)")
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"retrieve_dataset takes an xarray Dataset, not {type(ds).__name__}")
    names = dict(names or {})
    unknown = sorted(set(names) - set(INPUTS))
    if unknown:
        raise ValueError(f"names maps unknown inputs {unknown}; the inputs are {list(INPUTS)}")
    inputs = []
    for name in INPUTS:
        source = names.get(name, name)
        if isinstance(source, str):
            if source not in ds.variables:
                raise KeyError(f"the Dataset has no variable {source!r} for the input {name}")
            inputs.append(ds[source])
        else:
            inputs.append(source)
    for name, value in zip(INPUTS, inputs):
        if "band" in getattr(value, "dims", ()):
            raise ValueError(
                f"the input {name} has a dimension named 'band', which the results use for "
                "their per-band values (0.47, 0.55, 0.65, 2.1 um); rename it first, e.g. "
                "ds.rename({'band': 'channel'})")

    variables = dict(_VARIABLES)
    kwargs = dict(data=data, threads=threads)
    if uncertainty is not None and uncertainty is not False:
        options = {} if uncertainty is True else dict(uncertainty)
        options["uncertainty"] = True
        own = tuple(n for n in _OWN_UNCERTAINTIES if n in ds.variables)
        inputs += [ds[n] for n in own]
        kwargs.update(uncertainty=options, own=own)
        variables.update(_UNCERTAINTY_VARIABLES)

    results = xr.apply_ufunc(
        _retrieve_block,
        *inputs,
        kwargs=kwargs,
        output_core_dims=[["band"] if banded else [] for _, banded, _ in variables.values()],
        dask="parallelized",
        output_dtypes=[dtype for dtype, _, _ in variables.values()],
        dask_gufunc_kwargs=dict(output_sizes={"band": 4}),
    )
    out = xr.Dataset()
    for (name, (dtype, _, attrs)), da in zip(variables.items(), results):
        da = da.copy(deep=False)
        da.attrs = dict(attrs)
        if dtype == np.float32:
            da.encoding["_FillValue"] = _FILL
        out[name] = da
    out = out.assign_coords(
        band=(
            "band",
            np.array(BAND_UM[data.instrument], dtype=np.float32),
            dict(standard_name="radiation_wavelength", long_name="band centre", units="um"),
        )
    )
    out.attrs = dict(
        Conventions="CF-1.8",
        title="aerosol optical depth over land",
        instrument=data.instrument,
        source="landaod retrieval of the inputs' top-of-atmosphere reflectances",
    )
    return out
