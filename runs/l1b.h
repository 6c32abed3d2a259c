// A run's inputs from a sensor's L1B granule: the observation
// and geolocation files (and a cloud mask), read by the sensors' readers
// (sensors/l1b_scene.h) as one more swath of the pipeline.
#pragma once

#include <string>
#include <vector>

#include "runs/run_options.h"
#include "sensors/l1b_scene.h"

namespace aod::runs {

// Whether the inputs are a sensor's L1B files: a cloud mask is given, or
// an input is an HDF4 file or a NetCDF-4 file of a VIIRS product.
bool l1b_input(const RunOptions& options);

// The warning of `program` that the pixels are not screened for clouds,
// when no cloud mask is given (empty otherwise).
std::string cloud_warning(const std::string& program, const RunOptions& options,
                          const sensors::L1bScene& scene);

// The input files named in an output's metadata.
std::string joined_inputs(const std::vector<std::string>& files);

}  // namespace aod::runs
