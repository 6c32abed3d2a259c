// The options a run takes, whatever front end composes it (the batch
// program's command line, Python's landaod.process): what it reads, what
// it writes, on how many threads, and what it adds to each pixel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/uncertainty.h"
#include "schema/output_variables.h"
#include "tables/instrument.h"

namespace aod::runs {

struct RunOptions {
  // The instrument of the pixels and of the tables; none: the one the
  // input says (runs/registry.h: OpenedInput::instrument).
  std::optional<Instrument> instrument;
  std::string input;  // "-": standard input; the first of `inputs`
  // Every input file named: more than one only for a sensor's L1B files
  // (the observation and geolocation files, and a cloud mask), which the
  // run tells apart by their content.
  std::vector<std::string> inputs;
  // The cloud mask of a sensor's L1B granule.
  std::optional<std::string> cloud_mask;
  std::string output = "-";  // "-": standard output
  unsigned threads = 0;      // 0: one per hardware thread
  std::string command_line;  // for the history of a NetCDF output
  // The trace of the pixel or row of this id as JSON on standard output,
  // in place of the output.
  std::optional<std::string> explain;
  // Each pixel also gets the optical depth's standard uncertainty and
  // sensitivities.
  std::optional<UncertaintyOptions> uncertainty;
  // How a CSV output writes its numbers (plain: for data frames).
  CsvNumbers csv_numbers = CsvNumbers::fixed;
  // A granule is read whole in a child process before the run opens it, so
  // that a crash or hang of the file library on a damaged file is one
  // message.  A front end whose own process may die at no cost (a Dask
  // worker, restarted by its scheduler) does without.
  bool granule_read_apart = true;
  // A sensor's L1B files are parsed by the file libraries in this process
  // rather than in a reader process (sensors/scene_apart.h): for files a
  // pipeline trusts (--trusted-input, LANDAOD_TRUSTED_INPUT=1).
  bool trusted_input = false;
};

}  // namespace aod::runs
