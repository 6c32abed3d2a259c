// The whole batch run: input, header, data set, the pass over the rows,
// output, messages and exit status.  run_batch is in netcdf_run.cpp, with
// the runs of granules and NetCDF output; run_csv_batch in run.cpp.
#pragma once

#include <ostream>

#include "batch/command_line.h"
#include "pipeline/stop.h"

namespace aod::runs {
class Registry;
}

namespace aod::batch {

// Exit statuses besides 0, 1 and 128 + signal.
inline constexpr int kUsageStatus = 2;  // a usage error, or the output is the input
inline constexpr int kAllRowsBad = 3;   // the output was written, but every row was a bad row

// Reads the input's header, loads the data set, retrieves the rows and
// writes the output; messages, the progress bar (only when
// `stderr_is_terminal`) and the summary go to `err`.  Returns the exit
// status: 0 when the output was written (whatever the rows held), 1 when
// the run failed, kUsageStatus when the output is the input file (by any
// path or link; nothing is read or written), kAllRowsBad when the output
// was written but every row of the input was a bad row, 128 + signal when
// cancelled.
int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              pipeline::CancelFlag* cancel = nullptr);
// The registry of the batch program: the default rows (runs/registry.h)
// and the trace's writer (explain.h).
runs::Registry batch_registry();
// The same run with the readers and writers of `registry`.
int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              pipeline::CancelFlag* cancel, const runs::Registry& registry);

// The same for a run that reads and writes CSV, without the netCDF and
// HDF4 libraries (run.cpp): what the CSV program runs once it has handed
// every other run over (hand_over.h).
int run_csv_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
                  pipeline::CancelFlag* cancel = nullptr);

}  // namespace aod::batch
