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
        raise ValueError(f"{name} must be a number of 0 or more{unit}")
    return v


def settings(relative, height, surface=None):
    """The core's uncertainty settings: the three relative reflectance
    uncertainties (-1: the instrument's), the height's (km) and the surface
    relations' (relative)."""
    if relative is None:
        relative = (-1.0, -1.0, -1.0)
    relative = tuple(float(r) for r in relative)
    if len(relative) != 3 or not all(np.isfinite(r) and r >= 0 for r in relative if r != -1.0):
        raise ValueError("reflectance_uncertainty must be three relative values of 0 or more")
    height = _non_negative("height_uncertainty", height, " (km)")
    surface = _non_negative("surface_uncertainty", surface)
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
