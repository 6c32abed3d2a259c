// The batch program's granule runs: a NetCDF input, retrieved through the
// granule pipeline into a NetCDF-4/CF output or the CSV output.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "batch/command_line.h"
#include "batch/pipeline.h"
#include "batch/progress.h"
#include "batch/stop.h"
#include "batch/summary.h"
#include "granule/granule_writer.h"
#include "granule/pixel_source.h"

namespace aod::batch {

// Whether the input is a granule: a file (not standard input) with the
// netCDF classic or HDF5 signature in its first bytes.
bool granule_input(const Options& options);

// Reads the granule, loads the data set (warnings go to `err`), retrieves
// every pixel and writes the output, which appears only when complete.
// Throws granule::GranuleError, text::InputError, OutputError or
// Cancelled.
Counts run_granule(const Options& options, std::ostream& err, const ProgressFn& progress,
                   CancelFlag* cancel, bool& output_started);

// Any source of pixels (granule/pixel_source.h: a granule, a sensor's L1B
// files) retrieved on `data` into the output; `make_writer` creates the
// NetCDF output at a path (a temporary file put in place when complete),
// `input_files` are named in its metadata.  Throws as run_granule does.
using WriterFactory = std::function<std::unique_ptr<granule::GranuleWriter>(
    const std::string& path, const granule::OutputMetadata& meta)>;
Counts run_pixel_source(const Options& options, const DataSet& data,
                        const granule::PixelSource& source, const WriterFactory& make_writer,
                        const std::vector<std::string>& input_files, const ProgressFn& progress,
                        CancelFlag* cancel, bool& output_started);

// A CSV input into a NetCDF output: one dimension of pixels, in row order
// (a bad row has the status bad_row).  Throws as run_granule does.
Counts run_csv_to_netcdf(const Options& options, std::ostream& err, const ProgressFn& progress,
                         CancelFlag* cancel, bool& output_started);

}  // namespace aod::batch
