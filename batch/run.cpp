#include "batch/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "batch/explain.h"
#include "driver/text/shown_text.h"
#include "batch/run_steps.h"
#include "batch/summary.h"
#include "core/core.h"
#include "core/threads.h"
#include "driver/text/text_records.h"
#include "pipeline/csv_output.h"
#include "pipeline/csv_source.h"
#include "pipeline/input.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "pipeline/uncertainty_columns.h"

namespace aod::batch {

namespace {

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

const UncertaintyOptions* uncertainty_of(const Options& options) {
  return options.uncertainty ? &*options.uncertainty : nullptr;
}

// The size of a CSV input that is a regular file (standard input too,
// when it is redirected from one); none for a pipe, which may hold any
// number of rows.
std::optional<off_t> regular_file_size(const Options& options) {
  struct stat in {};
  const int rc =
      options.input == "-" ? ::fstat(STDIN_FILENO, &in) : ::stat(options.input.c_str(), &in);
  if (rc != 0 || !S_ISREG(in.st_mode)) return std::nullopt;
  return in.st_size;
}

// A CSV file of fewer rows than the many-pixel tables pay for (about 900
// rows of some 110 bytes), or the trace of one row, is retrieved without
// them; the results are the same.
constexpr off_t kFewPixelsBytes = 100'000;
// Nor would more threads than one for every 16 kB of a file (about 150
// rows) do more than start and wait.
constexpr off_t kBytesPerThread = 16'384;

// CSV rows in, CSV out, or the trace of one row.
int run_csv(RunState& s) {
  const Options& options = s.options;
  std::optional<pipeline::InputFile> input;
  pipeline::Layout layout;
  open_csv_input(s, input, layout);
  const std::string input_name = input->shown_name();
  const std::optional<off_t> size = regular_file_size(options);
  const bool few = options.explain || (size && *size < kFewPixelsBytes);
  const DataSet data = load_run_data_set(s, options.instrument,
                                         few ? Preparation::few_pixels : Preparation::many_pixels);
  if (options.explain) {
    s.doing = "explaining the pixel";
    pipeline::CsvSource source(*input, layout);
    ExplainSink sink(data, source, *options.explain, layout.id == pipeline::Layout::kNone,
                     input_name);
    write_explanation(data, source, sink, options.threads, uncertainty_of(options), s.cancel);
    return 0;
  }
  unsigned threads = options.threads;
  if (size) {
    const auto useful = static_cast<unsigned>(std::min<off_t>(
        std::max<off_t>(1, *size / kBytesPerThread), static_cast<off_t>(kMaxThreads)));
    threads = std::min(worker_threads(threads), useful);
  }
  return write_csv_output(
      s, data, [&] { return std::make_unique<pipeline::CsvSource>(*input, layout); }, threads);
}

}  // namespace

void RunState::clear_bar() {
  if (bar_shown) err << "\r\033[K" << std::flush;
  bar_shown = false;
}

void open_csv_input(RunState& s, std::optional<pipeline::InputFile>& input,
                    pipeline::Layout& layout) {
  input.emplace(s.options.input, s.cancel);
  layout = pipeline::read_header_layout(*input);
  if (s.options.uncertainty) pipeline::ask_uncertainty(layout, *s.options.uncertainty);
}

DataSet load_run_data_set(RunState& s, std::optional<Instrument> instrument,
                          Preparation preparation) {
  if (!instrument) {
    throw UsageError("--instrument MODIS|VIIRS is required: CSV rows do not say their instrument");
  }
  s.doing = "loading the data set";
  DataSet data = [&] {
    try {
      return load_data_set(s.options.data_dir, *instrument, preparation,
                           worker_threads(s.options.threads));
    } catch (const text::InputError& e) {
      // Without --data the tables are looked for where the program runs,
      // which is rarely where they are.
      std::error_code ec;
      if (s.options.data_dir != "." || e.line() != 0 || std::filesystem::exists(e.file(), ec)) {
        throw;
      }
      throw text::InputError(e.file(), e.line(),
                             std::string(std::string_view(e.what()).substr(e.file().size() + 2)) +
                                 " (without --data DIR the data files are read from the "
                                 "working directory)");
    }
  }();
  s.err << data_set_warnings(data, s.options.data_dir);
  check(s.cancel);
  return data;
}

void write_explanation(const DataSet& data, pipeline::PixelSource& source, ExplainSink& sink,
                       unsigned threads, const UncertaintyOptions* uncertainty,
                       pipeline::CancelFlag* cancel) {
  sink.with_uncertainty(uncertainty);
  pipeline::run_pipeline(data, source, sink, threads, {}, cancel);
  const std::string json = sink.json();
  pipeline::OutputFile out("-", cancel);
  out.write(json, cancel);
  out.commit();
}

int write_csv_output(RunState& s, const DataSet& data,
                     const std::function<std::unique_ptr<pipeline::PixelSource>()>& make_source,
                     unsigned threads) {
  pipeline::CancelFlag* cancel = s.cancel;
  s.doing = "creating the output";
  pipeline::OutputFile out(s.options.output, cancel);
  s.output_started = true;
  s.output_atomic = out.atomic();
  const std::unique_ptr<pipeline::PixelSource> source = make_source();
  s.doing = "retrieving the rows";
  pipeline::Counts counts = pipeline::write_csv(out, data, *source, threads, s.progress, cancel,
                                                uncertainty_of(s.options), s.options.csv_numbers);
  s.doing = "putting the output in place";
  out.commit();
  return finish_output(s, counts, false);
}

int finish_output(RunState& s, pipeline::Counts& counts, bool pixels) {
  if (pixels) {
    // A granule's only bad rows are pixels whose month is no month.
    counts.by_bad_row[static_cast<std::size_t>(pipeline::BadRow::month_range)] =
        counts.count(Outcome::bad_row);
  }
  s.clear_bar();
  if (!s.options.quiet) s.err << summary_text(counts, pixels ? "pixel" : "row");
  // The output is written, but a script must not take it for a success.
  return counts.all_bad() ? kAllRowsBad : 0;
}

int run_batch_with(const Options& options, std::ostream& err, bool stderr_is_terminal,
                   pipeline::CancelFlag* cancel, NetcdfRun netcdf_run) {
  // Every message in one line, the file names it holds escaped.
  const auto say = [&err](const std::string& message) {
    err << kProgramName << ": " << escape_name(message) << '\n';
  };
  RunState s(options, err, cancel);
  if (output_is_input(options)) {
    say("the output " + (options.output == "-" ? "(standard output)" : options.output) +
        " is the input file " + (options.input == "-" ? "(standard input)" : options.input) +
        ": refusing to write over it (choose another output name)");
    return kUsageStatus;
  }
  try {
    if (stderr_is_terminal) {
      const auto start = std::chrono::steady_clock::now();
      s.progress = [&s, start](const pipeline::Progress& p) {
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        s.err << '\r' << pipeline::progress_line(p, t) << "\033[K" << std::flush;
        s.bar_shown = true;
      };
    }
    // The input: a sensor's L1B files, a granule (netcdf_run), or CSV rows
    // after their header line.
    if (netcdf_run) {
      if (const std::optional<int> status = netcdf_run(s)) return *status;
    }
    if (options.inputs.size() > 1) {
      say("more than one input file: " + options.inputs[1] +
          " (several files are read together only as a sensor's L1B granule)");
      return kUsageStatus;
    }
    return run_csv(s);
  } catch (const pipeline::Cancelled& e) {
    s.clear_bar();
    say(std::string("interrupted") + (s.output_atomic    ? ": no output file written"
                                      : s.output_started ? ": the output is incomplete"
                                                         : ""));
    return 128 + e.signal;
  } catch (const UsageError& e) {
    // What the command line leaves out and the input does not say.
    s.clear_bar();
    say(std::string(e.what()) + " (try --help)");
    return kUsageStatus;
  } catch (const Error& e) {
    // Data files, the input, a granule, the output: the message names it.
    s.clear_bar();
    say(e.what());
  } catch (const std::bad_alloc&) {
    s.clear_bar();
    say(std::string("out of memory while ") + s.doing);
  } catch (const std::exception& e) {
    // Threads that cannot be started, and other failures of the system.
    s.clear_bar();
    say(std::string("failed while ") + s.doing + ": " + e.what());
  }
  return 1;
}

int run_csv_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
                  pipeline::CancelFlag* cancel) {
  return run_batch_with(options, err, stderr_is_terminal, cancel, {});
}

}  // namespace aod::batch
