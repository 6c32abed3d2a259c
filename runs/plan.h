// One run plan for every front end: what reads the inputs, what writes the
// output, what the output says of its making, and the options the run
// takes.  The batch program (batch/netcdf_run.cpp) and Python's
// landaod.process (python/granule_binding.cpp) build their runs from it,
// so that both read, screen, retrieve and write a granule alike.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "granule/given_uncertainty.h"
#include "granule/provenance.h"
#include "pipeline/counts.h"
#include "pipeline/pipeline.h"
#include "pipeline/stop.h"
#include "runs/registry.h"
#include "runs/run_options.h"
#include "runs/run_progress.h"

namespace aod::runs {

struct RunPlan {
  RunOptions options;
  const ReaderRow* reader = nullptr;
  const WriterRow* writer = nullptr;
  std::string source;   // who writes the output, with its version: an output's `source`
  std::string program;  // the name the run's warnings begin with
  // Its inputs' reading, when begun while the reader was chosen (taken by
  // start_inputs).
  std::shared_ptr<StartedInput> started;
};

// The plan of a run of `options` written by the row `writer` of
// `registry`.  Its reader is null when the run names more than one input
// file that is not a sensor's, its writer when the registry has no such
// row.
RunPlan plan_run(const Registry& registry, const RunOptions& options, std::string_view writer,
                 std::string source, std::string program);

// Takes the answer of a reader process started by plan_run to tell whether
// the first file is a VIIRS file: when it is not, the plan's reader is the
// one reader_for chooses without it (null when none).  Does nothing for a
// plan without such a reader; open_inputs and start_inputs need it done.
void settle_reader(RunPlan& plan, const Registry& registry);

// Opens the plan's inputs with its reader (which must open them).
OpenedInput open_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state);
// The same in two steps, so that the run can load its data set between
// them while the inputs are being opened elsewhere: start_inputs begins
// (and may leave the input empty: open_inputs then does it all).
StartedInput start_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state);
OpenedInput open_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state,
                        StartedInput&& started);

// The warning that the pixels of `input` are not screened for clouds
// (empty when they are).
std::string cloud_warning(const RunPlan& plan, const OpenedInput& input);

// The data files' checksums begun before the data set is loaded, and the
// files they cover: write_netcdf takes them when those hold every file the
// data set read (DataSet::files), and computes them anew otherwise.
struct BegunDigests {
  std::vector<std::string> files;
  std::future<std::vector<granule::FileDigest>> digests;  // not valid: none begun
};

// One run's output being written: what its writer's row is given.
struct OutputRun {
  OutputRun(const RunPlan& p, const DataSet& d, RunProgress& s) : plan(p), data(d), state(s) {}

  const RunPlan& plan;
  const DataSet& data;
  RunProgress& state;
  // The opened input; null for CSV rows, read from `rows`.
  OpenedInput* input = nullptr;
  std::function<std::unique_ptr<pipeline::PixelSource>()> rows;
  bool rows_have_ids = true;  // the rows have an id column
  std::string input_name;     // as messages name the input
  // The provenance an output carries, when the front end has it already;
  // empty: checksummed here.
  std::vector<granule::FileDigest> input_digests;
  std::vector<granule::FileDigest> data_digests;
  // The data files' checksums if begun before the data set was loaded.
  BegunDigests begun_data_digests;

  // The source of the run's pixels, in blocks of `rows_per_block` rows of
  // a swath; `library` guards the file libraries.
  std::unique_ptr<pipeline::PixelSource> source(std::size_t rows_per_block, std::mutex& library);

 private:
  std::optional<granule::GivenUncertaintyReader> given_;  // a granule's own reflectance uncertainties
};

// Begins, on threads of their own, the checksums of the data files that
// `data_dir` holds for `instrument` (core's data_set_files), or for either
// instrument when it is not yet known, for a run of `plan`: only when its
// writer is the NetCDF one and it has more than one thread, the case in
// which write_netcdf computes them beside the retrieval.  The run's largest
// fixed cost, the urban grid's 26 MB, then overlaps the opening of the
// input and the loading of the tables too.  The run gives the result to
// OutputRun::begun_data_digests.
BegunDigests begin_data_digests(const RunPlan& plan, const std::filesystem::path& data_dir,
                                std::optional<Instrument> instrument);

// Pixels per block of a swath read into a CSV output or a trace.
inline constexpr std::size_t kCsvBlockPixels = 8192;

// The writers' rows: the NetCDF-4/CF output, and CSV.
pipeline::Counts write_netcdf(OutputRun& run);
pipeline::Counts write_csv(OutputRun& run);

}  // namespace aod::runs
