/*
 * Carries a run from its options to a finished output. plan_run picks the reader and writer rows,
 * settle_reader corrects the reader where it was chosen on a guess, and open_inputs opens the
 * input in one step or through start_inputs. write_csv or write_netcdf then draws pixels from
 * OutputRun::source, runs the pipeline and commits the output file last. Checksums of the data
 * files may be begun early by begin_data_digests and are collected in write_netcdf. RunProgress is
 * updated along the way with the current step and the state of the output.
 */
#include "runs/plan.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "driver/text/shown_text.h"
#include "driver/text/text_records.h"
#include "core/threads.h"
#include "granule/given_uncertainty.h"
#include "granule/granule_writer.h"
#include "pipeline/csv_output.h"
#include "pipeline/output_file.h"
#include "runs/metadata.h"
#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"

namespace aod::runs {

namespace {

// Points into the plan's own options, so it holds as long as the plan does; null means that no
// uncertainty is asked for.
const UncertaintyOptions* uncertainty_of(const RunPlan& plan) {
  return plan.options.uncertainty ? &*plan.options.uncertainty : nullptr;
}

// The checksums of `files`, in their order, from those begun for a set of
// files that holds them all; computed anew if the begun ones failed (a
// file gone meanwhile), so that the failure is the one a fresh pass meets.
std::vector<granule::FileDigest> taken_digests(BegunDigests begun,
                                               const std::vector<std::string>& files) {
  std::vector<granule::FileDigest> all;
  try {
    // get waits for the checksums and rethrows whatever stopped them.
    all = begun.digests.get();
  } catch (...) {
    return granule::digest_files_side_by_side(files);
  }
  std::vector<granule::FileDigest> out;
  out.reserve(files.size());
  for (const std::string& f : files) {
    // The digests lie in the order of begun.files, so a name's position there is its digest's
    // index: with a, b, c begun, the files c, a take digests 2 and 0. The result of find is not
    // tested, so each file must be among those begun; write_netcdf checks this first.
    const auto k = std::find(begun.files.begin(), begun.files.end(), f) - begun.files.begin();
    out.push_back(std::move(all[static_cast<std::size_t>(k)]));
  }
  return out;
}

}  // namespace

RunPlan plan_run(const Registry& registry, const RunOptions& options, std::string_view writer,
                 std::string source, std::string program) {
  // reader_for may begin reading the input while it chooses a row. What it began is kept in the
  // plan only if it holds a scene.
  auto started = std::make_shared<StartedInput>();
  const ReaderRow* reader = registry.reader_for(options, *started);
  RunPlan plan{options,
               reader,
               registry.writer(writer),
               std::move(source),
               std::move(program),
               started->scene ? std::move(started) : nullptr};
  return plan;
}

void settle_reader(RunPlan& plan, const Registry& registry) {
  if (!plan.started || !plan.started->probing) return;
  // Cleared before the answer is used, so a second call does nothing.
  plan.started->probing = false;
  if (plan.started->scene->first_is_viirs()) return;
  // The begun reading is dropped before the choice is made again, this time without a StartedInput
  // to begin one in. The new reader can be null, which the caller must test before opening.
  plan.started.reset();
  plan.reader = registry.reader_for(plan.options);
}

OpenedInput open_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state) {
  state.doing = plan.reader->doing;
  // A reading begun by plan_run is carried on, not begun a second time, provided that the reader
  // can finish a started one.
  if (plan.started && plan.started->scene && plan.reader->open_started != nullptr) {
    return open_inputs(plan, registry, state, start_inputs(plan, registry, state));
  }
  return plan.reader->open(plan.options, registry, state.cancel);
}

StartedInput start_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state) {
  if (plan.reader->start == nullptr) return {};
  state.doing = plan.reader->doing;
  StartedInput started;
  if (plan.started && plan.started->scene) {
    // The plan is const but what its shared pointer holds is not: the begun reading is moved out,
    // so it can be taken just once. plan_run had no cancel flag to give it, hence the watch.
    started = std::move(*plan.started);
    started.scene->watch(state.cancel);
  } else {
    started = plan.reader->start(plan.options, registry, state.cancel);
  }
  // The instrument comes from the started input first, then from the options, then from the
  // reader's product. It can still be empty, which begin_data_digests accepts.
  if (!started.instrument) started.instrument = plan.options.instrument;
  if (!started.instrument && plan.reader->product != nullptr) {
    started.instrument = instrument_of_name(plan.reader->product->instrument);
  }
  return started;
}

OpenedInput open_inputs(const RunPlan& plan, const Registry& registry, RunProgress& state,
                        StartedInput&& started) {
  // Nothing was begun, so the whole opening is done now.
  if (!started.scene) return open_inputs(plan, registry, state);
  state.doing = plan.reader->doing;
  return plan.reader->open_started(plan.options, std::move(started));
}

std::string cloud_warning(const RunPlan& plan, const OpenedInput& input) {
  if (input.cloud_screened) return {};
  return plan.program + ": warning: no cloud mask given (--cloud-mask FILE): the " +
         "results include cloudy pixels; every pixel carries the qa flag not_cloud_screened (" +
         escape_name(plan.options.input) + ")\n";
}

std::unique_ptr<pipeline::PixelSource> OutputRun::source(std::size_t rows_per_block,
                                                         std::mutex& library) {
  if (input == nullptr) return rows();
  // The reader of the granule's own uncertainties is a member because the source is handed a
  // pointer to it: this OutputRun must outlive the source. One that finds nothing is dropped, and
  // the source then gets null.
  if (plan.options.uncertainty && input->granule && !given_) {
    given_.emplace(*input->granule);
    if (given_->empty()) given_.reset();
  }
  auto s = std::make_unique<SwathSource>(*input->swath, rows_per_block, library);
  s->give_uncertainties(given_ ? &*given_ : nullptr);
  return s;
}

pipeline::Counts write_csv(OutputRun& run) {
  RunProgress& s = run.state;
  pipeline::CancelFlag* cancel = s.cancel;
  const UncertaintyOptions* uncertainty = uncertainty_of(run.plan);
  const bool pixels = run.input != nullptr;
  s.doing = "creating the output";
  pipeline::OutputFile out(run.plan.options.output, cancel);
  // Set once the OutputFile exists, so a failure before this point leaves the state saying that no
  // output was begun.
  s.output_started = true;
  s.output_atomic = out.atomic();
  std::mutex library;
  // As many whole rows as fit in kCsvBlockPixels, but at least one: rows of 1354 pixels give 6 per
  // block, and rows of 10000 give 1. For CSV rows the number goes unused.
  const std::size_t rows_per_block =
      pixels ? std::max<std::size_t>(1, kCsvBlockPixels / run.input->swath->row_pixels()) : 1;
  const std::unique_ptr<pipeline::PixelSource> source = run.source(rows_per_block, library);
  s.doing = pixels ? "retrieving the pixels" : "retrieving the rows";
  pipeline::Counts counts =
      pipeline::write_csv(out, run.data, *source, run.plan.options.threads, s.progress, cancel,
                          uncertainty, run.plan.options.csv_numbers);
  s.doing = "putting the output in place";
  // Reached only if nothing above threw, so a failed or cancelled run does not commit its output.
  out.commit();
  return counts;
}

pipeline::Counts write_netcdf(OutputRun& run) {
  const RunOptions& options = run.plan.options;
  RunProgress& s = run.state;
  pipeline::CancelFlag* cancel = s.cancel;
  const UncertaintyOptions* uncertainty = uncertainty_of(run.plan);
  const granule::Swath* swath = run.input != nullptr ? run.input->swath.get() : nullptr;
  s.doing = "creating the output";
  pipeline::OutputFile out(options.output, cancel, true);
  s.output_started = true;
  s.output_atomic = out.atomic();
  // The netCDF and HDF5 libraries are not thread-safe: one lock for every
  // call into them, by the source and the sink alike.
  std::mutex library;
  pipeline::Counts counts;
  // A swath's output is written by chunks, and a CSV input's made at the
  // end: the data files are checksummed on threads of their own while the
  // pixels are retrieved (in a run of one thread, once they are), and
  // their checksums written in at the end.
  const bool digests_later =
      (swath == nullptr || !swath->dims().empty()) && run.data_digests.empty();
  // A CSV input's output is made at the end: the input's checksum too is
  // computed beside the retrieval (the input read meanwhile, a second time).
  const std::vector<std::string> inputs = checksummed_inputs(options);
  // An opened swath's inputs are checksummed inside output_metadata instead, unless the front end
  // gave the checksums.
  const bool input_digests_later = swath == nullptr && run.input_digests.empty() && !inputs.empty();
  granule::OutputMetadata meta =
      output_metadata(options, run.data, run.plan.source, digests_later,
                      input_digests_later ? granule::undigested_files(inputs) : run.input_digests,
                      run.data_digests);
  // Must be set before the writer is made from `meta`, since the sink asks the writer whether it
  // has the uncertainty variables.
  meta.uncertainty = uncertainty != nullptr;
  // With one worker thread the checksums are deferred: they run inside get, after the retrieval,
  // and take no time from it on a second thread.
  const auto launch =
      worker_threads(options.threads) == 1 ? std::launch::deferred : std::launch::async;
  std::future<std::vector<granule::FileDigest>> data_digests;
  BegunDigests& begun = run.begun_data_digests;
  const std::vector<std::string>& files = run.data.files();
  const auto begun_for = [&](const std::string& f) {
    return std::find(begun.files.begin(), begun.files.end(), f) != begun.files.end();
  };
  // The begun checksums serve only if they cover every file the data set read. Files begun but not
  // read do no harm, as taken_digests picks by name.
  if (digests_later && begun.digests.valid() &&
      std::all_of(files.begin(), files.end(), begun_for)) {
    // Deferred because the work is already running elsewhere; this only waits for it and sorts it
    // out when get is called.
    data_digests = std::async(std::launch::deferred, taken_digests, std::move(begun), files);
  } else if (digests_later) {
    data_digests = std::async(
        launch,
        launch == std::launch::async ? granule::digest_files_side_by_side : granule::digest_files,
        run.data.files());
  }
  std::future<std::vector<granule::FileDigest>> input_digests;
  // std::async copies its arguments, so the thread has its own list. If the run throws, the
  // destructor of an async future still waits for its thread to end.
  if (input_digests_later) input_digests = std::async(launch, granule::digest_files, inputs);
  std::optional<granule::GranuleWriter> writer;
  std::unique_ptr<pipeline::PixelSource> source;
  if (swath != nullptr) {
    meta.input_file = run.input->input_file;
    // Replaces the attributes that output_metadata put in from an empty Acquisition.
    put_acquisition(meta, run.input->acquisition, run.data.instrument());
    meta.row_times = swath->row_times();
    if (run.input->granule) {
      writer.emplace(out.temp_path(), *run.input->granule, meta);
    } else {
      writer.emplace(out.temp_path(), swath->dims(), meta);
    }
    // The writer is made first because its chunk height sets the block size: each block then fills
    // whole chunks, and the sink can compress it without holding anything back.
    source = run.source(writer->chunk_rows(), library);
    NetcdfSink sink(*writer, swath->row_pixels(), library);
    s.doing = "retrieving the pixels";
    counts = pipeline::run_pipeline(run.data, *source, sink, options.threads, s.progress, cancel,
                                    uncertainty);
  } else {
    // Here the source comes first, since its columns name the writer's text variables. A row is
    // one pixel, so the sink gets a row width of 1.
    source = run.source(1, library);
    writer.emplace(out.temp_path(), text_variables(*source, run.input_name, run.rows_have_ids,
                                                  meta.uncertainty),
                   meta);
    NetcdfSink sink(*writer, 1, library, source.get(), run.rows_have_ids);
    s.doing = "retrieving the rows";
    counts = pipeline::run_pipeline(run.data, *source, sink, options.threads, s.progress, cancel,
                                    uncertainty);
    // Writes the last, partial chunk, which has to happen before the writer is closed.
    sink.flush();
    // Thrown before the commit, so a run without rows puts no output in place.
    if (counts.rows() == 0) {
      throw text::InputError(run.input_name, 0, "no rows: a NetCDF output needs a pixel");
    }
  }
  s.doing = "writing the output";
  // The real checksums replace the placeholders while the writer is still open. get waits for
  // them, and a file that could not be read fails the run here.
  if (data_digests.valid()) writer->put_data_file_digests(data_digests.get());
  if (input_digests.valid()) writer->put_input_file_digests(input_digests.get());
  // The file is closed before the commit, so that what is put in place is complete.
  writer->close();
  s.doing = "putting the output in place";
  out.commit();
  return counts;
}

BegunDigests begin_data_digests(const RunPlan& plan, const std::filesystem::path& data_dir,
                                std::optional<Instrument> instrument) {
  BegunDigests begun;
  // The returned future is not valid, which write_netcdf reads as nothing begun.
  if (plan.writer == nullptr || plan.writer->write != write_netcdf) return begun;
  if (worker_threads(plan.options.threads) == 1) return begun;
  if (instrument) {
    // These names are not tested for existence. If one cannot be read, the failure stays in the
    // future until taken_digests computes the checksums anew.
    begun.files = data_set_files(data_dir, *instrument);
  } else {
    // Before the input says its instrument: every data file either could
    // read that is there, each once (a table both share is one file).
    for (const Instrument i : {Instrument::modis, Instrument::viirs}) {
      for (std::string& f : data_set_files(data_dir, i)) {
        std::error_code ec;
        if (std::find(begun.files.begin(), begun.files.end(), f) == begun.files.end() &&
            std::filesystem::is_regular_file(f, ec)) {
          begun.files.push_back(std::move(f));
        }
      }
    }
  }
  // The thread works on its own copy of the list, so `begun` can be returned and moved while it
  // runs.
  begun.digests = std::async(std::launch::async, granule::digest_files_side_by_side, begun.files);
  return begun;
}

}  // namespace aod::runs
