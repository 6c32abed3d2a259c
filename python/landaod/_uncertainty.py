"""The optical depth's uncertainty for ``landaod.retrieve(..., uncertainty=True)``."""

import numpy as np

from . import _core

# Bit of qa_flags set where a step of an input changed a discrete choice.
UNCERTAINTY_NONLINEAR_BIT = 6
# (name, long_name, standard_name, units) of the uncertainty's outputs, from
# the core: the figure, then the four sensitivities.
VARIABLES = tuple(_core.UNCERTAINTY_VARIABLES)
SENSITIVITIES = tuple(v[0] for v in VARIABLES[1:])


def _month_codes(month, shape):
    """The core's month code (``_core.month_of``) of each pixel, flat."""
    m = np.broadcast_to(np.asarray(month), shape)
    return _core.month_codes(np.asarray(m, dtype=np.float64).ravel())


def _non_negative(name, v, unit=""):
    v = 0.0 if v is None else float(v)
    if not (np.isfinite(v) and v >= 0):
        raise ValueError(f"{name} must be a number of 0 or more{unit}")
    return v


def add_uncertainty(out, data, arrays, own, shape, relative, height, threads, surface=None):
    """Adds the uncertainty outputs of the pixels ``arrays`` (the inputs of
    retrieve, by name) to ``out``, retrieve's dict."""
    if relative is None:
        relative = (-1.0, -1.0, -1.0)
    relative = tuple(float(r) for r in relative)
    if len(relative) != 3 or not all(np.isfinite(r) and r >= 0 for r in relative if r != -1.0):
        raise ValueError("reflectance_uncertainty must be three relative values of 0 or more")
    height = _non_negative("height_uncertainty", height, " (km)")
    surface = _non_negative("surface_uncertainty", surface)
    names = list(arrays)
    reals = [
        np.ascontiguousarray(np.broadcast_to(arrays[n], shape), dtype=np.float32).ravel()
        for n in names[:10]
    ]
    month = _month_codes(arrays["month"], shape)
    given = []
    for name, v in own.items():
        if v is None:
            given.append(np.full(month.shape, np.nan, dtype=np.float32))
        else:
            a = np.asarray(v)
            if a.dtype.kind not in "fiu":
                raise TypeError(f"{name} must be numeric, not of dtype {a.dtype}")
            given.append(np.ascontiguousarray(np.broadcast_to(a, shape), dtype=np.float32).ravel())
    u = _core.uncertainty(data._core, reals, month, given, relative, height, surface, int(threads))
    out[VARIABLES[0][0]] = u[VARIABLES[0][0]].reshape(shape)
    for name in SENSITIVITIES:
        out[name] = u[name].reshape(shape)
    nonlinear = u["uncertainty_nonlinear"].reshape(shape)
    out["qa_flags"] = out["qa_flags"] | np.where(
        nonlinear, np.uint32(1 << UNCERTAINTY_NONLINEAR_BIT), np.uint32(0)
    ).astype(np.uint32)
