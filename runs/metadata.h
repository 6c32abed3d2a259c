// What a run needs to know of granules: whether the input is one, and
// what a NetCDF output says of its making.
#pragma once

#include <string>
#include <vector>

#include "core/core.h"
#include "granule/granule_writer.h"
#include "pipeline/stop.h"
#include "runs/run_options.h"
#include "schema/acquisition.h"

namespace aod::runs {

// The time now, UTC, as ISO 8601 ("2026-12-20T12:51:03Z"): how an output's
// history says when it was made.
std::string utc_now();

// The global attributes of a NetCDF output of this run: `source` (the
// program and its version), time and command line, instrument (the data
// set's) and sensor, input, the
// tables' band centres, and the data files and input files with their
// checksums.  With `data_digests_later`,
// the data files' checksums are placeholders, for the writer to be given
// while the pixels are retrieved (GranuleWriter::put_data_file_digests).
// The checksums a front end has already computed are given as
// `known_inputs` and `known_data` (empty: computed here).
granule::OutputMetadata output_metadata(const RunOptions& options, const DataSet& data,
                                        const std::string& source,
                                        bool data_digests_later = false,
                                        const std::vector<granule::FileDigest>& known_inputs = {},
                                        const std::vector<granule::FileDigest>& known_data = {});

// The input files whose checksums an output carries: the regular files
// among the inputs (a pipe or device was read once and is gone) and the
// cloud mask.
std::vector<std::string> checksummed_inputs(const RunOptions& options);

// The attributes of what the input says of its observation
// (schema/acquisition.h), for a run of `instrument`.
void put_acquisition(granule::OutputMetadata& meta, const Acquisition& acquisition,
                     Instrument instrument);

// Reads the granule `path` whole in a child process (granule/isolated_check.h)
// before the run opens it, so that a library crash or hang on a damaged file
// is one message.  Throws granule::GranuleError or pipeline::Cancelled.
void check_granule_isolated(const std::string& path, pipeline::CancelFlag* cancel);

}  // namespace aod::runs
