#include "batch/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <system_error>

#include "batch/csv_sink.h"
#include "batch/csv_source.h"
#include "batch/explain.h"
#include "batch/granule.h"
#include "batch/granule_source.h"
#include "batch/input.h"
#include "batch/l1b.h"
#include "batch/netcdf_sink.h"
#include "batch/output_file.h"
#include "batch/pipeline.h"
#include "batch/rows.h"
#include "batch/uncertainty_columns.h"
#include "core/core.h"
#include "driver/text/text_records.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"
#include "granule/pixel_source.h"
#include "granule/uncertainty_variables.h"
#include "sensors/l1b_scene.h"

namespace aod::batch {

namespace {

// Pixels per block of a granule read into a CSV output.
constexpr std::size_t kCsvBlockPixels = 8192;

// Whether the output file is the input file itself, under another path or
// through a link: writing it would destroy the input.
bool output_is_input(const Options& options) {
  // Standard output appended to the input file (">> in.csv") counts too.
  struct stat out {};
  const int out_rc =
      options.output == "-" ? ::fstat(STDOUT_FILENO, &out) : ::stat(options.output.c_str(), &out);
  if (out_rc != 0 || !S_ISREG(out.st_mode)) return false;  // not there yet, or no file
  struct stat in {};
  const int rc =
      options.input == "-" ? ::fstat(STDIN_FILENO, &in) : ::stat(options.input.c_str(), &in);
  return rc == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              CancelFlag* cancel) {
  const std::string prefix = std::string(kProgramName) + ": ";
  bool bar_shown = false;
  bool output_started = false;
  bool output_atomic = options.output != "-";
  // What the run is doing, for a failure of the system (threads, memory)
  // that would otherwise say only what went wrong.
  const char* doing = "reading the input";
  auto clear_bar = [&] {
    if (bar_shown) err << "\r\033[K" << std::flush;
    bar_shown = false;
  };
  if (output_is_input(options)) {
    err << prefix << "the output " << (options.output == "-" ? "(standard output)" : options.output)
        << " is the input file " << (options.input == "-" ? "(standard input)" : options.input)
        << ": refusing to write over it (choose another output name)\n";
    return kUsageStatus;
  }
  try {
    ProgressFn progress;
    if (stderr_is_terminal) {
      const auto start = std::chrono::steady_clock::now();
      progress = [&err, &bar_shown, start](const Progress& p) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        err << '\r' << progress_line(p, s) << "\033[K" << std::flush;
        bar_shown = true;
      };
    }
    // The input: a sensor's L1B files, a granule, or CSV rows after their
    // header line.
    const bool from_l1b = l1b_input(options);
    if (!from_l1b && options.inputs.size() > 1) {
      err << prefix << "more than one input file: " << options.inputs[1]
          << " (several files are read together only as a sensor's L1B granule)\n";
      return kUsageStatus;
    }
    const bool from_granule = from_l1b || granule_input(options);
    std::optional<sensors::L1bScene> scene;
    std::optional<granule::GranuleReader> granule;
    std::optional<granule::GranuleSource> granule_pixels;
    const granule::PixelSource* swath = nullptr;  // the pixels of a granule or of L1B files
    std::optional<InputFile> input;
    Layout layout;
    if (from_l1b) {
      doing = "reading the L1B granule";
      scene.emplace(options.inputs, options.cloud_mask, options.instrument);
      err << cloud_warning(options, *scene);
      swath = &*scene;
    } else if (from_granule) {
      check_granule_isolated(options.input, cancel);
      granule.emplace(options.input);
      granule_pixels.emplace(*granule);
      swath = &*granule_pixels;
    } else {
      input.emplace(options.input, cancel);
      layout = read_header_layout(*input);
      if (options.uncertainty) ask_uncertainty(layout, *options.uncertainty);
    }
    const std::string input_name = from_granule ? swath->path() : input->shown_name();

    doing = "loading the data set";
    const DataSet data = load_data_set(options.data_dir, options.instrument);
    err << data_set_warnings(data, options.data_dir);
    check(cancel);

    // The netCDF and HDF5 libraries are not thread-safe: one lock for every
    // call into them, by the source and the sink alike.
    std::mutex library;
    const bool netcdf = !options.explain && netcdf_output(options);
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
    std::unique_ptr<PixelSource> source;
    const auto make_source = [&] {
      if (from_granule) {
        auto s = std::make_unique<GranuleSource>(*swath, rows_per_block, library);
        s->give_uncertainties(&given);
        source = std::move(s);
      } else {
        source = std::make_unique<CsvSource>(*input, layout);
      }
    };

    if (options.explain) {
      doing = "explaining the pixel";
      make_source();
      std::optional<ExplainSink> sink;
      if (from_granule) {
        sink.emplace(data, *source, *options.explain, granule_pixel_index(*swath, *options.explain),
                     input_name);
      } else {
        sink.emplace(data, *source, *options.explain, layout.id == Layout::kNone, input_name);
      }
      sink->with_uncertainty(uncertainty);
      run_pipeline(data, *source, *sink, options.threads, {}, cancel);
      const std::string json = sink->json();
      OutputFile out("-", cancel);
      out.write(json, cancel);
      out.commit();
      return 0;
    }

    doing = "creating the output";
    OutputFile out(options.output, cancel, netcdf);
    output_started = true;
    output_atomic = out.atomic();
    Counts counts;
    std::vector<AodUncertainty> kept;  // a NetCDF output's uncertainties, in storage order
    if (netcdf) {
      // A granule's output is written by chunks: the data files are
      // checksummed on a thread of their own while the pixels are
      // retrieved, and their checksums written in at the end.
      const bool digests_later = from_granule && !swath->dims().empty();
      granule::OutputMetadata meta = output_metadata(options, data, digests_later);
      std::future<std::vector<granule::FileDigest>> data_digests;
      if (digests_later) {
        data_digests = std::async(std::launch::async, granule::digest_files, data.files());
      }
      if (from_granule) {
        if (scene) {
          meta.input_file = joined_inputs(scene->input_files());
          writer.emplace(out.temp_path(), scene->dims(), meta);
        } else {
          writer.emplace(out.temp_path(), *granule, meta);
        }
        rows_per_block = writer->chunk_rows();
        make_source();
        NetcdfSink sink(*writer, swath->row_pixels(), library);
        if (uncertainty != nullptr) sink.keep_uncertainty(&kept);
        doing = "retrieving the pixels";
        counts = run_pipeline(data, *source, sink, options.threads, progress, cancel, uncertainty);
      } else {
        make_source();
        const bool with_id = layout.id != Layout::kNone;
        writer.emplace(out.temp_path(), text_variables(*source, input_name, with_id), meta);
        NetcdfSink sink(*writer, 1, library, source.get(), with_id);
        if (uncertainty != nullptr) sink.keep_uncertainty(&kept);
        doing = "retrieving the rows";
        counts = run_pipeline(data, *source, sink, options.threads, progress, cancel, uncertainty);
        sink.flush();
        if (counts.rows() == 0) {
          throw text::InputError(input_name, 0, "no rows: a NetCDF output needs a pixel");
        }
      }
      doing = "writing the output";
      if (data_digests.valid()) writer->put_data_file_digests(data_digests.get());
      writer->close();
      if (uncertainty != nullptr) granule::add_uncertainty_variables(out.temp_path(), kept);
    } else {
      make_source();
      CsvSink sink(
          *source, [&out, cancel](std::string_view t) { out.write(t, cancel); },
          uncertainty != nullptr);
      out.write(sink.header() + "\n", cancel);
      doing = from_granule ? "retrieving the pixels" : "retrieving the rows";
      counts = run_pipeline(data, *source, sink, options.threads, progress, cancel, uncertainty);
    }
    if (from_granule) {
      // A granule's only bad rows are pixels whose month is no month.
      counts.by_bad_row[static_cast<std::size_t>(BadRow::month_range)] =
          counts.count(Outcome::bad_row);
    }
    doing = "putting the output in place";
    out.commit();
    clear_bar();
    if (!options.quiet) err << summary_text(counts, from_granule ? "pixel" : "row");
    // The output is written, but a script must not take it for a success.
    return counts.all_bad() ? kAllRowsBad : 0;
  } catch (const Cancelled& e) {
    clear_bar();
    err << prefix << "interrupted"
        << (output_atomic    ? ": no output file written\n"
            : output_started ? ": the output is incomplete\n"
                             : "\n");
    return 128 + e.signal;
  } catch (const Error& e) {
    // Data files, the input, a granule, the output: the message names it.
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const std::bad_alloc&) {
    clear_bar();
    err << prefix << "out of memory while " << doing << "\n";
  } catch (const std::exception& e) {
    // Threads that cannot be started, and other failures of the system.
    clear_bar();
    err << prefix << "failed while " << doing << ": " << e.what() << '\n';
  }
  return 1;
}

}  // namespace aod::batch
