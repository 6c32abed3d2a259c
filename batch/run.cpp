#include "batch/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "batch/explain.h"
#include "batch/granule.h"
#include "batch/input.h"
#include "batch/output_file.h"
#include "batch/pipeline.h"
#include "batch/rows.h"
#include "driver/core.h"
#include "driver/text_records.h"
#include "granule/granule_reader.h"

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
  const auto warn_about = [&](const DataSet& data) {
    err << data_set_warnings(data, options.data_dir);
  };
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
    if (granule_input(options) && options.explain) {
      doing = "explaining the pixel";
      check_granule_isolated(options.input, cancel);
      const granule::GranuleReader granule(options.input);
      const DataSet data = load_data_set(options.data_dir, options.instrument);
      warn_about(data);
      const std::string json = explain_granule_pixel(data, granule, *options.explain);
      OutputFile out("-", cancel);
      out.write(json, cancel);
      out.commit();
      return 0;
    }
    if (granule_input(options)) {
      const Counts counts = run_granule(options, err, progress, cancel, output_started);
      clear_bar();
      if (!options.quiet) err << summary_text(counts, "pixel");
      return counts.all_bad() ? kAllRowsBad : 0;
    }
    if (netcdf_output(options)) {
      const Counts counts = run_csv_to_netcdf(options, err, progress, cancel, output_started);
      clear_bar();
      if (!options.quiet) err << summary_text(counts);
      return counts.all_bad() ? kAllRowsBad : 0;
    }
    InputFile input(options.input, cancel);
    const Layout layout = read_header_layout(input);

    doing = "loading the data set";
    const DataSet data = load_data_set(options.data_dir, options.instrument);
    warn_about(data);
    check(cancel);

    if (options.explain) {
      doing = "explaining the row";
      const std::string json =
          explain_row(data, input, layout, *options.explain, input.shown_name());
      OutputFile out("-", cancel);
      out.write(json, cancel);
      out.commit();
      return 0;
    }

    doing = "creating the output";
    OutputFile out(options.output, cancel);
    output_started = true;
    output_atomic = out.atomic();
    out.write(output_header(layout) + "\n", cancel);
    doing = "retrieving the rows";
    const Counts counts = process_rows(
        data, input, layout, options.threads,
        [&out, cancel](std::string_view t) { out.write(t, cancel); }, progress, cancel);
    doing = "putting the output in place";
    out.commit();
    clear_bar();
    if (!options.quiet) err << summary_text(counts);
    // The output is written, but a script must not take it for a success.
    return counts.all_bad() ? kAllRowsBad : 0;
  } catch (const Cancelled& e) {
    clear_bar();
    err << prefix << "interrupted"
        << (output_atomic    ? ": no output file written\n"
            : output_started ? ": the output is incomplete\n"
                             : "\n");
    return 128 + e.signal;
  } catch (const text::InputError& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const OutputError& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const granule::GranuleError& e) {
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
