// The runs that read a granule or a sensor's L1B files, or write NetCDF:
// the part of the batch run that needs the netCDF and HDF4 libraries, on
// the run plan (runs/plan.h) with the registry's readers and writers.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "batch/explain.h"
#include "batch/run.h"
#include "batch/run_steps.h"
#include "core/core.h"
#include "pipeline/csv_source.h"
#include "pipeline/input.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "runs/plan.h"
#include "runs/registry.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

namespace {

// The trace of a swath's pixel (--explain ID, ID its indices): JSON on
// standard output, and nothing to summarise.
pipeline::Counts write_trace(runs::OutputRun& run) {
  const runs::RunOptions& options = run.plan.options;
  run.state.doing = "explaining the pixel";
  const granule::Swath& swath = *run.input->swath;
  std::mutex library;
  const std::unique_ptr<pipeline::PixelSource> source =
      run.source(std::max<std::size_t>(1, runs::kCsvBlockPixels / swath.row_pixels()), library);
  ExplainSink sink(run.data, *source, *options.explain,
                   granule_pixel_index(swath, *options.explain), run.input_name);
  write_explanation(run.data, *source, sink, options.threads,
                    options.uncertainty ? &*options.uncertainty : nullptr, run.state.cancel);
  return {};
}

std::optional<int> run_netcdf(RunState& s, const runs::Registry& registry) {
  const Options& options = s.options;
  runs::RunPlan plan = runs::plan_run(registry, options, output_writer(options).name,
                                      std::string(kProgramName) + " " + AOD_VERSION, kProgramName);
  // While the reader process tells whether the first of several files is
  // a VIIRS file, the VIIRS data set loads (kept for the run if it is).
  std::optional<DataSet> loaded;
  std::optional<Instrument> loaded_instrument;
  std::exception_ptr load_failure;
  const auto load_ahead = [&](std::optional<Instrument> instrument) {
    loaded_instrument = instrument;
    try {
      loaded.emplace(load_run_data_set(s, instrument));
    } catch (const std::exception&) {
      load_failure = std::current_exception();
    }
  };
  if (plan.started && plan.started->probing) {
    load_ahead(options.instrument ? options.instrument
                                  : instrument_of_name(plan.reader->product->instrument));
    runs::settle_reader(plan, registry);
  }
  if (plan.reader == nullptr) return std::nullopt;  // refused by the frame
  if (plan.writer == nullptr) {
    throw UsageError("no writer of the format " + std::string(output_writer(options).name));
  }
  // CSV rows in, CSV or a trace out: run.cpp.
  if (plan.reader->open == nullptr && !plan.writer->signature.file_libraries) return std::nullopt;

  runs::OpenedInput opened;
  std::optional<pipeline::InputFile> input;
  pipeline::Layout layout;
  // L1B files are opened by a reader process while the data set loads of
  // the instrument they will say; a failure of either is told after the
  // inputs' own, as when the one follows the other.
  if (plan.reader->open != nullptr) {
    runs::StartedInput started = runs::start_inputs(plan, registry, s);
    if (started.scene && started.instrument && !loaded_instrument) load_ahead(started.instrument);
    opened = runs::open_inputs(plan, registry, s, std::move(started));
  } else {
    open_csv_input(s, input, layout);
  }
  // The data files' checksums, the run's largest fixed cost, begin once the
  // input is open: those of the given instrument, or of either when the
  // input will say which (CSV rows without one are refused).  Not before:
  // a granule is first read in a forked child, and a process that forks
  // must not have threads of its own running (a lock one of them holds
  // would stay held in the child).
  runs::BegunDigests digests;
  if (options.instrument || plan.reader->open != nullptr) {
    digests = runs::begin_data_digests(plan, options.data_dir, options.instrument);
  }
  const bool pixels = opened.swath != nullptr;
  const std::optional<Instrument> instrument = pixels ? opened.instrument : options.instrument;
  if (load_failure && instrument == loaded_instrument) {
    std::rethrow_exception(load_failure);
  }
  const DataSet data = loaded && instrument == loaded_instrument ? std::move(*loaded)
                                                                 : load_run_data_set(s, instrument);
  // Only once the data set is there: a run refused for its data files
  // says nothing of clouds.
  if (plan.reader->open != nullptr) s.err << runs::cloud_warning(plan, opened);
  runs::OutputRun run{plan, data, s};
  run.begun_data_digests = std::move(digests);
  if (pixels) {
    run.input = &opened;
    run.input_name = opened.swath->path();
  } else {
    run.rows = [&] { return std::make_unique<pipeline::CsvSource>(*input, layout); };
    run.rows_have_ids = layout.id != pipeline::Layout::kNone;
    run.input_name = input->shown_name();
  }
  pipeline::Counts counts = plan.writer->write(run);
  if (!plan.writer->summarised) return 0;
  return finish_output(s, counts, pixels);
}

}  // namespace

int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              pipeline::CancelFlag* cancel, const runs::Registry& registry) {
  return run_batch_with(options, err, stderr_is_terminal, cancel,
                        [&registry](RunState& s) { return run_netcdf(s, registry); });
}

runs::Registry batch_registry() {
  runs::Registry registry;
  registry.add_writer({pipeline::writer_signature("explain"), write_trace, false});
  return registry;
}

int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              pipeline::CancelFlag* cancel) {
  return run_batch(options, err, stderr_is_terminal, cancel, batch_registry());
}

}  // namespace aod::batch
