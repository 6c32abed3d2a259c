// The batch program's granule runs: a NetCDF input, retrieved through the
// granule pipeline into a NetCDF-4/CF output or the CSV output.
#pragma once

#include <ostream>
#include <string>

#include "batch/command_line.h"
#include "batch/pipeline.h"
#include "batch/progress.h"
#include "batch/stop.h"
#include "batch/summary.h"

namespace aod::batch {

// Whether the input is a granule: a file (not standard input) with the
// netCDF classic or HDF5 signature in its first bytes.
bool granule_input(const Options& options);

// Reads the granule `path` whole in a child process (granule/isolated_check.h)
// before the run opens it, so that a library crash or hang on a damaged file
// is one message.  Throws granule::GranuleError or Cancelled.
void check_granule_isolated(const std::string& path, CancelFlag* cancel);

// Reads the granule, loads the data set (warnings go to `err`), retrieves
// every pixel and writes the output, which appears only when complete.
// Throws granule::GranuleError, text::InputError, OutputError or
// Cancelled.
Counts run_granule(const Options& options, std::ostream& err, const ProgressFn& progress,
                   CancelFlag* cancel, bool& output_started);

// A CSV input into a NetCDF output: one dimension of pixels, in row order
// (a bad row has the status bad_row).  Throws as run_granule does.
Counts run_csv_to_netcdf(const Options& options, std::ostream& err, const ProgressFn& progress,
                         CancelFlag* cancel, bool& output_started);

}  // namespace aod::batch
