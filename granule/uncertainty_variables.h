// The optical-depth uncertainty in a NetCDF output: the variables
// aod553_uncertainty (CF standard name with the standard_error modifier)
// and the four sensitivities, on the pixel dimensions of qa_flags, and the
// uncertainty_nonlinear bit in qa_flags.  They are added to a file the
// granule writer has written and closed, only when an uncertainty was
// asked for; a run that does not ask writes the file as before.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"

namespace aod::granule {

// The per-pixel reflectance uncertainties of the granule `path`, from its
// variables refw466_uncertainty, refw644_uncertainty and
// refw212_uncertainty where it has them (unpacked by scale_factor and
// add_offset; the _FillValue is "not given"), for its `pixels` pixels in
// storage order.  A variable of another size is an error naming it.
std::vector<GivenUncertainty> read_given_uncertainty(const std::string& path, std::size_t pixels);

// Adds the uncertainty variables of `u` (one per pixel, in storage order)
// to the NetCDF output `path` and sets the nonlinear bit in its qa_flags
// where u says so.  Throws GranuleError.
void add_uncertainty_variables(const std::string& path, std::span<const AodUncertainty> u);

}  // namespace aod::granule
