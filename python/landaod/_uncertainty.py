"""The optical depth's uncertainty for ``landaod.retrieve(..., uncertainty=True)``:
the settings checked here, the propagation done in the core's pipeline with
the retrieval (which also sets the quality flag ``uncertainty_nonlinear``)."""

import numpy as np

from . import _core

# The uncertainty's outputs, from the core's output schema (dicts as those of
# landaod.OUTPUT_VARIABLES): the figure, the four sensitivities, then the
# source of the reflectance sigmas.
VARIABLES = tuple(_core.UNCERTAINTY_VARIABLES)
SENSITIVITIES = tuple(v["name"] for v in VARIABLES if v["name"].startswith("daod553_d"))


def _non_negative(name, v, unit=""):
    v = 0.0 if v is None else float(v)
    if not (np.isfinite(v) and v >= 0):
        raise ValueError(f"{name} must be a number of 0 or more{unit}, not {v!r}")
    return v


def _relative(name, v):
    """A relative uncertainty: 0 or more and below 1, for a step of one sigma
    below a value must leave it positive (core/uncertainty.h)."""
    v = float(v)
    if not (np.isfinite(v) and 0 <= v < _core.MAX_RELATIVE_UNCERTAINTY):
        raise ValueError(f"{name} must be of 0 or more and below 1 (relative), not {v!r}")
    return v


def settings(relative, height, surface=None):
    """The core's uncertainty settings: the three relative reflectance
    uncertainties (None: the instrument's), the height's (km) and the
    surface relations' (relative).  Any value no step can take is refused
    with a ValueError naming it."""
    if relative is None:
        relative = (_core.INSTRUMENT_DEFAULT_UNCERTAINTY,) * 3
    else:
        relative = tuple(relative)
        if len(relative) != 3:
            raise ValueError("reflectance_uncertainty needs three values (relative sigmas), "
                             f"not {relative!r}")
        relative = tuple(_relative("reflectance_uncertainty", r) for r in relative)
    height = _non_negative("height_uncertainty", height, " (km)")
    surface = _relative("surface_uncertainty", 0.0 if surface is None else surface)
    return relative, height, surface


def given_arrays(own, shape):
    """The pixels' own reflectance uncertainties ``own`` (name -> array-like
    or None, in the order refw466, refw644, refw212) as views of ``shape``
    for the core; None where not given."""
    given = []
    for name, v in own.items():
        if v is None:
            given.append(None)
            continue
        a = np.asarray(v)
        if a.dtype.kind not in "fiu":
            raise TypeError(f"{name} must be numeric, not of dtype {a.dtype}")
        if a.dtype.kind == "f" and a.dtype.itemsize not in (4, 8):
            a = a.astype(np.float32)  # the core reads float32, float64 and integers
        elif not a.dtype.isnative:
            a = a.astype(a.dtype.newbyteorder("="))
        given.append(np.broadcast_to(a, shape))
    return given
