"""The inputs of a granule as the batch program's granule reader takes them.

An input variable of an xarray Dataset carries its CF attributes either in
``attrs`` (not applied) or, once xarray has decoded it, in ``encoding``:

- a pixel at the variable's ``_FillValue`` or ``missing_value`` is a missing
  input; xarray shows such a pixel as NaN, which must not reach the
  retrieval (a NaN 2.1 um reflectance would fail the gate instead); so a
  NaN in a variable that declares a fill is missing too, decoded or not;
- so is a pixel outside ``valid_min``, ``valid_max`` or ``valid_range``
  (each attribute on its own, ``valid_min``/``valid_max`` over the
  range's end), compared in stored (packed) units when the attribute has
  the stored type, otherwise in unpacked units;
- packed values (``scale_factor``, ``add_offset``) are unpacked in double
  precision and rounded once to float32.  xarray unpacks in float32; the
  stored integers are recovered from its values exactly (each is the one
  integer within the float32 unpacking's error) and unpacked again;
- a height in metres is divided by 1000 (``_core.METRES_PER_KILOMETRE``)
  in double precision.

Every step is numpy array arithmetic over a whole block of pixels.
"""

from dataclasses import dataclass

import numpy as np

from . import INPUT_FIELDS, _core

_FIELDS = {f["name"]: f for f in INPUT_FIELDS}

# xarray's unpacking (in float32 or float64) rounds the product and the sum
# once each, so its value is within 2 * eps/2 * (|x| + |add_offset|) of the
# exact one; twice that bounds the distance of (x - add_offset) /
# scale_factor from the stored integer.
_UNPACK_ERROR = 2.0


@dataclass(frozen=True)
class Decoding:
    """How to turn the values of one input variable into the core's input
    and its missing pixels."""

    name: str  # the variable, for messages
    nan_is_fill: bool  # xarray decoded the fills into NaN
    fills: tuple  # stored values that mark a missing pixel (not yet decoded)
    packed: bool
    unpacked: bool  # xarray unpacked the values (the stored ones are recovered)
    scale: float
    offset: float
    stored_dtype: np.dtype
    valid_min: float
    valid_max: float
    range_on_stored: bool
    metres: bool

    @property
    def checks_range(self):
        return np.isfinite(self.valid_min) or np.isfinite(self.valid_max)


def _attribute(da, key):
    """(value, decoded): the attribute in attrs, or in encoding where
    xarray has applied it; (None, False) when the variable has none."""
    if key in da.attrs:
        return da.attrs[key], False
    if key in da.encoding:
        return da.encoding[key], True
    return None, False


def _numbers(name, key, value, count=None):
    v = np.atleast_1d(np.asarray(value))
    if v.dtype.kind not in "fiu" or v.size == 0 or (count is not None and v.size != count):
        want = f"{count} numbers" if count and count > 1 else "a number"
        raise ValueError(f"variable {name!r}: attribute {key!r} is {value!r}, not {want}")
    return v


def decoding_of(input_name, source, da):
    """The Decoding of DataArray `da` (Dataset variable `source`) for the
    input `input_name`, or None where the values are the core's as they
    are; raises ValueError for units the input does not
    accept and for malformed CF attributes, as the batch program's reader
    does."""
    field = _FIELDS[input_name]
    units = da.attrs.get("units")
    metres = False
    if units is not None:
        u = str(units).strip(" \t\0")
        if u not in field["accepted_units"]:
            accepted = ", ".join(repr(a) for a in field["accepted_units"])
            raise ValueError(
                f"variable {source!r}: units {u!r} where the input {input_name} takes one of "
                f"{accepted}")
        metres = field["unit_kind"] == "height" and _core.height_in_metres(u)

    scale, scale_decoded = _attribute(da, "scale_factor")
    offset, offset_decoded = _attribute(da, "add_offset")
    packed = scale is not None or offset is not None
    unpacked = packed and (scale_decoded or offset_decoded)
    stored_dtype = np.dtype(da.encoding.get("dtype", da.dtype)) if unpacked else da.dtype
    scale = 1.0 if scale is None else float(_numbers(source, "scale_factor", scale, 1)[0])
    offset = 0.0 if offset is None else float(_numbers(source, "add_offset", offset, 1)[0])
    if not np.isfinite(scale) or scale == 0.0:
        raise ValueError(f"variable {source!r}: scale_factor {scale} is not a finite non-zero number")
    if not np.isfinite(offset):
        raise ValueError(f"variable {source!r}: add_offset is not a finite number")

    nan_is_fill = False
    fills = []
    for key in ("_FillValue", "missing_value"):
        value, decoded = _attribute(da, key)
        if value is None:
            continue
        if decoded:
            nan_is_fill = True
        else:
            fills.extend(float(f) for f in _numbers(source, key, value))

    # The last of valid_range, valid_min, valid_max present decides the
    # units of the range: stored ones when it has the stored type.
    valid_min, valid_max = -np.inf, np.inf
    range_dtype = None
    for key in ("valid_range", "valid_min", "valid_max"):
        value, _ = _attribute(da, key)
        if value is None:
            continue
        v = _numbers(source, key, value, 2 if key == "valid_range" else 1)
        if key == "valid_range":
            valid_min, valid_max = float(v[0]), float(v[1])
        elif key == "valid_min":
            valid_min = float(v[0])
        else:
            valid_max = float(v[0])
        range_dtype = v.dtype
    if np.isnan(valid_min) or np.isnan(valid_max):
        raise ValueError(f"variable {source!r}: the valid range is not a number")
    range_on_stored = not packed or range_dtype is None or range_dtype == stored_dtype

    d = Decoding(source, nan_is_fill, tuple(fills), packed, unpacked, scale, offset,
                 stored_dtype, valid_min, valid_max, range_on_stored, metres)
    return d if packed or nan_is_fill or fills or d.checks_range or metres else None


def _largest(a):
    """The largest value of `a` that is not NaN, and 0 (NaN ignored)."""
    return float(np.fmax.reduce(a, axis=None, initial=0.0))


def _smallest(a):
    """The smallest value of `a` that is not NaN, and 0 (NaN ignored)."""
    return float(np.fmin.reduce(a, axis=None, initial=0.0))


def _stored_integers(d, values):
    """The stored integers behind xarray's unpacked values, as float64
    (NaN where the values are NaN)."""
    r = values.astype(np.float64)
    # One bound for the block: the unpacking error at its largest value.
    largest = max(_largest(r), -_smallest(r))
    eps = float(np.finfo(values.dtype).eps)
    bound = _UNPACK_ERROR * eps * (largest + abs(d.offset)) / abs(d.scale)
    r -= d.offset
    r /= d.scale
    n = np.round(r)
    np.subtract(r, n, out=r)
    np.abs(r, out=r)
    info = np.iinfo(d.stored_dtype)
    if bound >= 0.25 or _largest(r) > bound or _smallest(n) < info.min or _largest(n) > info.max:
        raise ValueError(
            f"variable {d.name!r}: values that are not its packed {d.stored_dtype} integers "
            f"unpacked (scale_factor {d.scale!r}, add_offset {d.offset!r}); changed after "
            "reading?")
    return n


def _unpacked(stored, d):
    value = stored * d.scale
    value += d.offset
    return value


def decode(d, values):
    """(input values for the core, boolean array of missing pixels or None)
    for the block `values` of the variable described by Decoding `d`."""
    x = np.asarray(values)
    missing = np.isnan(x) if d.nan_is_fill and x.dtype.kind == "f" else np.zeros(x.shape, bool)
    if d.packed:
        if not d.unpacked:
            stored = x.astype(np.float64)
            value = _unpacked(stored, d)
        elif d.stored_dtype.kind in "iu":
            stored = _stored_integers(d, x)
            value = _unpacked(stored, d)
        else:
            # Packed reals: xarray's unpacked values stand (the stored
            # ones cannot be told from them).
            value = x.astype(np.float64)
            stored = (value - d.offset) / d.scale
    else:
        stored = value = x
    if d.fills:
        stored64 = stored.astype(np.float64, copy=False)
        # A NaN is the fill where the variable declares one (NaN itself, or
        # another value xarray would decode into NaN).
        missing |= np.isin(stored64, d.fills) | np.isnan(stored64)
    if d.checks_range:
        checked = (stored if d.range_on_stored else value).astype(np.float64, copy=False)
        if d.valid_min > -np.inf:
            missing |= checked < d.valid_min
        if d.valid_max < np.inf:
            missing |= checked > d.valid_max
    if d.metres:
        value = value.astype(np.float64, copy=False) / _core.METRES_PER_KILOMETRE
    # float64 values round once to float32 in the core, as the batch
    # program's reader rounds its doubles (the month is taken as a number).
    return value, (missing if missing.any() else None)
