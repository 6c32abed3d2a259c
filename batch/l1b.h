// The batch program's runs on a sensor's L1B granule: the observation and
// geolocation files (and a cloud mask), read by the sensors' readers
// (sensors/l1b_scene.h) into the granule pipeline.
#pragma once

#include <ostream>
#include <string>

#include "batch/command_line.h"
#include "batch/pipeline.h"
#include "batch/stop.h"
#include "batch/summary.h"

namespace aod::batch {

// Whether the inputs are a sensor's L1B files: a cloud mask is given, or
// an input is an HDF4 file or a NetCDF-4 file of a VIIRS product.
bool l1b_input(const Options& options);

// Opens the L1B files, loads the data set (warnings go to `err`, and the
// warning that the pixels are not screened for clouds when no cloud mask
// is given), retrieves every pixel and writes the output, which appears
// only when complete.  Throws granule::GranuleError, text::InputError,
// OutputError or Cancelled.
Counts run_l1b(const Options& options, std::ostream& err, const ProgressFn& progress,
               CancelFlag* cancel, bool& output_started);

// The trace of the pixel at `id` ("line,pixel" from 0) of the L1B granule,
// as JSON.  Throws as explain_granule_pixel does.
std::string explain_l1b_pixel(const Options& options, std::ostream& err);

}  // namespace aod::batch
