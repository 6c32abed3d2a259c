"""A NetCDF product's layout as stored, to compare the front ends' files."""

import netCDF4
import numpy as np


def raw_layout(path):
    """Per variable: dimensions, type and attributes as stored; the global
    attributes."""
    with netCDF4.Dataset(path) as f:
        variables = {
            name: (v.dimensions, v.dtype, {a: v.getncattr(a) for a in v.ncattrs()})
            for name, v in f.variables.items()
        }
        return variables, {a: f.getncattr(a) for a in f.ncattrs()}


def same_attribute(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and (a == b).all()


def assert_same_variables(batch_path, python_path):
    """The same variables, dimensions, types and attributes (in order) in
    both files."""
    batch_vars, _ = raw_layout(batch_path)
    python_vars, _ = raw_layout(python_path)
    assert batch_vars.keys() == python_vars.keys()
    for name, (dims, dtype, attrs) in batch_vars.items():
        p_dims, p_dtype, p_attrs = python_vars[name]
        assert (p_dims, p_dtype) == (dims, dtype), name
        assert list(p_attrs) == list(attrs), name
        for key, value in attrs.items():
            assert same_attribute(p_attrs[key], value), (name, key, p_attrs[key], value)
