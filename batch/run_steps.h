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

namespace aod::batch {

// What a run has done so far, for the frame's messages.
struct RunState {
  RunState(const Options& o, std::ostream& e, pipeline::CancelFlag* c)
      : options(o), err(e), cancel(c), output_atomic(o.output != "-") {}

  // Takes the progress bar off the terminal, when it is shown.
  void clear_bar();

  const Options& options;
  std::ostream& err;
  pipeline::CancelFlag* cancel;
  pipeline::ProgressFn progress;  // the progress bar, when standard error is a terminal
  // What the run is doing, for a failure of the system (threads, memory)
  // that would otherwise say only what went wrong.
  const char* doing = "reading the input";
  bool bar_shown = false;
  bool output_started = false;
  bool output_atomic;
};

// The part of the run that reads granules or L1B files or writes NetCDF:
// the exit status of such a run, or nothing when the run reads and writes
// CSV (or is refused by the frame for more than one input file).
using NetcdfRun = std::optional<int> (*)(RunState& state);

// The whole run, its failures said and turned into exit statuses
// (run_batch); runs that need the file libraries go to `netcdf_run` (none:
// every run is taken as a CSV run).
int run_batch_with(const Options& options, std::ostream& err, bool stderr_is_terminal,
                   pipeline::CancelFlag* cancel, NetcdfRun netcdf_run);

// Opens the CSV input and reads its header line into `layout`, with the
// uncertainty columns asked for.
void open_csv_input(RunState& state, std::optional<pipeline::InputFile>& input,
                    pipeline::Layout& layout);

// The data set of the run, its warnings said.
DataSet load_run_data_set(RunState& state, Preparation preparation = Preparation::many_pixels);

// Runs `source` into `sink` and writes the explained pixel's JSON to
// standard output: exit status 0.
int write_explanation(RunState& state, const DataSet& data, pipeline::PixelSource& source,
                      ExplainSink& sink);

// Creates the CSV output, then the source (`make_source`), and writes the
// retrieval of every pixel (`pixels`: of a granule) or row on `threads`
// threads (0: all): the run's exit status.
int write_csv_output(RunState& state, const DataSet& data,
                     const std::function<std::unique_ptr<pipeline::PixelSource>()>& make_source,
                     bool pixels, unsigned threads);

// Puts the written output in place and says the summary: the run's exit
// status.
int finish_output(RunState& state, pipeline::OutputFile& out, pipeline::Counts& counts,
                  bool pixels);

}  // namespace aod::batch
