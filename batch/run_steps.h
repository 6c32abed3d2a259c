// The steps of a batch run that its two parts share: the CSV run
// (run.cpp), which needs no file library, and the runs of granules, L1B
// files and NetCDF output (netcdf_run.cpp), which need the netCDF and HDF4
// libraries.  One frame (run_batch_with) takes every run's failures, so
// that each message and exit status is said in one place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "batch/command_line.h"
#include "batch/explain.h"
#include "core/core.h"
#include "pipeline/input.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "pipeline/stop.h"
#include "runs/run_progress.h"

namespace aod::batch {

// What a run has done so far (runs/run_progress.h), for the frame's
// messages.
struct RunState : runs::RunProgress {
  RunState(const Options& o, std::ostream& e, pipeline::CancelFlag* c)
      : runs::RunProgress(c, o.output != "-"), options(o), err(e) {}

  // Takes the progress bar off the terminal, when it is shown.
  void clear_bar();

  const Options& options;
  std::ostream& err;
  bool bar_shown = false;
};

// The part of the run that reads granules or L1B files or writes NetCDF:
// the exit status of such a run, or nothing when the run reads and writes
// CSV (or is refused by the frame for more than one input file).
using NetcdfRun = std::function<std::optional<int>(RunState& state)>;

// The whole run, its failures said and turned into exit statuses
// (run_batch); runs that need the file libraries go to `netcdf_run` (none:
// every run is taken as a CSV run).
int run_batch_with(const Options& options, std::ostream& err, bool stderr_is_terminal,
                   pipeline::CancelFlag* cancel, NetcdfRun netcdf_run);

// Opens the CSV input and reads its header line into `layout`, with the
// uncertainty columns asked for.
void open_csv_input(RunState& state, std::optional<pipeline::InputFile>& input,
                    pipeline::Layout& layout);

// The data set of the run's `instrument`, its warnings said.  Throws
// UsageError when there is none (CSV rows without --instrument).
DataSet load_run_data_set(RunState& state, std::optional<Instrument> instrument,
                          Preparation preparation = Preparation::many_pixels);

// Runs `source` into `sink` on `threads` threads and writes the explained
// pixel's JSON to standard output.
void write_explanation(const DataSet& data, pipeline::PixelSource& source, ExplainSink& sink,
                       unsigned threads, const UncertaintyOptions* uncertainty,
                       pipeline::CancelFlag* cancel);

// Creates the CSV output, then the source (`make_source`), and writes the
// retrieval of every row on `threads` threads (0: all): the run's exit
// status.
int write_csv_output(RunState& state, const DataSet& data,
                     const std::function<std::unique_ptr<pipeline::PixelSource>()>& make_source,
                     unsigned threads);

// Says the summary of an output put in place: the run's exit status.
int finish_output(RunState& state, pipeline::Counts& counts, bool pixels);

}  // namespace aod::batch
