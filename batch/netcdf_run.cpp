// The runs that read a granule or a sensor's L1B files, or write NetCDF:
// the part of the batch run that needs the netCDF and HDF4 libraries.
#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch/explain.h"
#include "runs/metadata.h"
#include "runs/l1b.h"
#include "runs/netcdf_sink.h"
#include "batch/run.h"
#include "batch/run_steps.h"
#include "runs/swath_source.h"
#include "core/core.h"
#include "driver/text/text_records.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"
#include "granule/swath.h"
#include "granule/uncertainty_variables.h"
#include "pipeline/csv_source.h"
#include "pipeline/input.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "sensors/l1b_scene.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

namespace {

// The `source` of a NetCDF output: the program and its version.
const std::string kSource = std::string(kProgramName) + " " + AOD_VERSION;

// Pixels per block of a granule read into a CSV output.
constexpr std::size_t kCsvBlockPixels = 8192;

std::optional<int> run_netcdf(RunState& s) {
  const Options& options = s.options;
  pipeline::CancelFlag* cancel = s.cancel;
  const bool from_l1b = runs::l1b_input(options);
  if (!from_l1b && options.inputs.size() > 1) return std::nullopt;  // refused by the frame
  const bool from_granule = from_l1b || runs::granule_input(options);
  const bool netcdf = !options.explain && netcdf_output(options);
  if (!from_granule && !netcdf) return std::nullopt;  // CSV in and out: run.cpp

  std::optional<sensors::L1bScene> scene;
  std::optional<granule::GranuleReader> granule;
  std::optional<granule::GranuleSwath> granule_pixels;
  const granule::Swath* swath = nullptr;  // the pixels of a granule or of L1B files
  std::optional<pipeline::InputFile> input;
  pipeline::Layout layout;
  if (from_l1b) {
    s.doing = "reading the L1B granule";
    scene.emplace(options.inputs, options.cloud_mask, options.instrument);
    s.err << runs::cloud_warning(kProgramName, options, *scene);
    swath = &*scene;
  } else if (from_granule) {
    runs::check_granule_isolated(options.input, cancel);
    granule.emplace(options.input);
    granule_pixels.emplace(*granule);
    swath = &*granule_pixels;
  } else {
    open_csv_input(s, input, layout);
  }
  const std::string input_name = from_granule ? swath->path() : input->shown_name();

  const DataSet data = load_run_data_set(s);

  // The netCDF and HDF5 libraries are not thread-safe: one lock for every
  // call into them, by the source and the sink alike.
  std::mutex library;
  std::optional<granule::GranuleWriter> writer;
  std::size_t rows_per_block = 1;
  if (from_granule) {
    rows_per_block = std::max<std::size_t>(1, kCsvBlockPixels / swath->row_pixels());
  }
  // A granule's own reflectance uncertainties, where it has them.
  const UncertaintyOptions* uncertainty = options.uncertainty ? &*options.uncertainty : nullptr;
  std::vector<GivenUncertainty> given;
  if (uncertainty != nullptr && granule) {
    given = granule::read_given_uncertainty(granule->path(), granule->pixels());
  }
  const auto make_source = [&]() -> std::unique_ptr<pipeline::PixelSource> {
    if (from_granule) {
      auto source = std::make_unique<runs::SwathSource>(*swath, rows_per_block, library);
      source->give_uncertainties(&given);
      return source;
    }
    return std::make_unique<pipeline::CsvSource>(*input, layout);
  };

  if (options.explain) {  // of a granule's pixel
    s.doing = "explaining the pixel";
    const std::unique_ptr<pipeline::PixelSource> source = make_source();
    ExplainSink sink(data, *source, *options.explain, granule_pixel_index(*swath, *options.explain),
                     input_name);
    return write_explanation(s, data, *source, sink);
  }
  if (!netcdf)
    return write_csv_output(s, data, make_source, true, s.options.threads);  // a granule's pixels

  s.doing = "creating the output";
  pipeline::OutputFile out(options.output, cancel, true);
  s.output_started = true;
  s.output_atomic = out.atomic();
  pipeline::Counts counts;
  std::vector<AodUncertainty> kept;  // a NetCDF output's uncertainties, in storage order
  // A granule's output is written by chunks: the data files are
  // checksummed on a thread of their own while the pixels are retrieved,
  // and their checksums written in at the end.
  const bool digests_later = from_granule && !swath->dims().empty();
  granule::OutputMetadata meta = runs::output_metadata(options, data, kSource, digests_later);
  std::future<std::vector<granule::FileDigest>> data_digests;
  if (digests_later) {
    data_digests = std::async(std::launch::async, granule::digest_files, data.files());
  }
  std::unique_ptr<pipeline::PixelSource> source;
  if (from_granule) {
    if (scene) {
      meta.input_file = runs::joined_inputs(scene->input_files());
      writer.emplace(out.temp_path(), scene->dims(), meta);
    } else {
      writer.emplace(out.temp_path(), *granule, meta);
    }
    rows_per_block = writer->chunk_rows();
    source = make_source();
    runs::NetcdfSink sink(*writer, swath->row_pixels(), library);
    if (uncertainty != nullptr) sink.keep_uncertainty(&kept);
    s.doing = "retrieving the pixels";
    counts = pipeline::run_pipeline(data, *source, sink, options.threads, s.progress, cancel,
                                    uncertainty);
  } else {
    source = make_source();
    const bool with_id = layout.id != pipeline::Layout::kNone;
    writer.emplace(out.temp_path(), runs::text_variables(*source, input_name, with_id), meta);
    runs::NetcdfSink sink(*writer, 1, library, source.get(), with_id);
    if (uncertainty != nullptr) sink.keep_uncertainty(&kept);
    s.doing = "retrieving the rows";
    counts = pipeline::run_pipeline(data, *source, sink, options.threads, s.progress, cancel,
                                    uncertainty);
    sink.flush();
    if (counts.rows() == 0) {
      throw text::InputError(input_name, 0, "no rows: a NetCDF output needs a pixel");
    }
  }
  s.doing = "writing the output";
  if (data_digests.valid()) writer->put_data_file_digests(data_digests.get());
  writer->close();
  if (uncertainty != nullptr) granule::add_uncertainty_variables(out.temp_path(), kept);
  return finish_output(s, out, counts, from_granule);
}

}  // namespace

int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              pipeline::CancelFlag* cancel) {
  return run_batch_with(options, err, stderr_is_terminal, cancel, run_netcdf);
}

}  // namespace aod::batch
