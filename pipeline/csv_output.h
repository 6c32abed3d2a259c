// The CSV output of a run, whatever reads its pixels: the header line,
// then one line per pixel or row, into an output file.
#pragma once

#include "core/core.h"
#include "core/uncertainty.h"
#include "pipeline/counts.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "pipeline/stop.h"
#include "schema/output_variables.h"

namespace aod::pipeline {

// Writes the CSV output of `source` into `out` (which the caller commits),
// retrieved on `threads` threads (0: all); with `uncertainty`, each line
// ends with the uncertainty's columns; `numbers` says how the numbers are
// written.  The run's counts.
Counts write_csv(OutputFile& out, const DataSet& data, PixelSource& source, unsigned threads,
                 const ProgressFn& progress, CancelFlag* cancel,
                 const UncertaintyOptions* uncertainty, CsvNumbers numbers = CsvNumbers::fixed);

}  // namespace aod::pipeline
