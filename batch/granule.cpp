#include "batch/granule.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "batch/output_file.h"
#include "batch/rows.h"
#include "driver/core.h"
#include "granule/granule_reader.h"
#include "granule/granule_run.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

namespace {

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Pixels per block of a CSV output from a granule.
constexpr std::size_t kCsvBlockPixels = 8192;

}  // namespace

bool granule_input(const Options& options) {
  return options.input != "-" && granule::is_netcdf_file(options.input);
}

Counts run_granule(const Options& options, std::ostream& err, const ProgressFn& progress,
                   CancelFlag* cancel, bool& output_started) {
  const granule::GranuleReader reader(options.input);
  const DataSet data = load_data_set(options.data_dir, options.instrument);
  if (data.urban_missing) {
    err << kProgramName << ": warning: " << data_file_path(options.data_dir, kUrbanFile)
        << " not found: every urban percentage is 0, as in the single-pixel program\n";
  }
  check(cancel);
  const auto stop = [cancel] { return cancel != nullptr && cancel->requested() != 0; };
  const granule::GranuleProgressFn pixels_done = [&](std::uint64_t done, std::uint64_t total) {
    if (progress) progress(Progress{done, done, total});
  };

  OutputFile out(options.output);
  output_started = true;
  granule::GranuleRun run;
  if (netcdf_output(options)) {
    granule::OutputMetadata meta;
    meta.source = std::string(kProgramName) + " " + AOD_VERSION;
    meta.history = utc_now() + ": " + options.command_line;
    meta.instrument = std::string(instrument_name(options.instrument));
    meta.input_file = options.input;
    for (int b = 1; b <= NLWAV; ++b) {
      meta.band_centres_um[static_cast<std::size_t>(b - 1)] = data.tables->axes.wav_nl(b);
    }
    meta.data_files = granule::digest_files(data.files);
    granule::GranuleWriter writer(out.temp_path(), reader, meta);
    run = granule::retrieve_granule(data, reader, writer, options.threads, stop, pixels_done);
    if (!run.stopped) writer.close();
  } else {
    out.write(output_header() + "\n", cancel);
    std::string text;
    RowResult row;
    const std::size_t block_rows = std::max<std::size_t>(1, kCsvBlockPixels / reader.row_pixels());
    run = granule::retrieve_granule(
        data, reader, block_rows, false,
        [&](const granule::RetrievedBlock& b) {
          text.clear();
          const std::size_t first = b.out.first_row * reader.row_pixels();
          for (std::size_t i = 0; i < b.results.size(); ++i) {
            const PixelRetrieval& r = b.results[i];
            row.outcome = r.outcome;
            row.iproce = r.iproce;
            row.res = r.results;
            row.reason =
                r.outcome == Outcome::bad_row ? "month is not a whole number from 1 to 12" : "";
            char id[24];
            const auto res = std::to_chars(id, id + sizeof id, first + i + 1);
            append_row(text, std::string_view(id, static_cast<std::size_t>(res.ptr - id)), row);
          }
          out.write(text, cancel);
        },
        options.threads, stop, pixels_done);
  }
  if (run.stopped) check(cancel);
  out.commit();
  Counts counts;
  counts.by_outcome = run.counts;
  return counts;
}

}  // namespace aod::batch
