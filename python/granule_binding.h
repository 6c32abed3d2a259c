// landaod._core's granule functions (granule_binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

// Adds run_granule, provenance_attributes and VERSION to the module (its
// errors are binding_errors.h's).
void add_granule_functions(pybind11::module_& m);
