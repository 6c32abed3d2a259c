/*
 * Runs a retrieval whose input or output is NetCDF and returns the counts for the summary.
 * run_granule reads a granule and writes NetCDF or CSV block by block, while run_csv_to_netcdf
 * holds the whole CSV in memory, since the length of the output's dimension must be known before
 * the writer is made. Both load the data set before they create the output, write through an
 * OutputFile and commit it as the last step on the file, so a run that throws on the way does not
 * reach the commit.
 */
#include "batch/granule.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "batch/csv.h"
#include "batch/input.h"
#include "batch/output_file.h"
#include "batch/rows.h"
#include "driver/core.h"
#include "driver/qa_flags.h"
#include "driver/text_records.h"
#include "driver/thread_count.h"
#include "granule/granule_reader.h"
#include "granule/granule_run.h"
#include "granule/granule_writer.h"
#include "granule/isolated_check.h"
#include "granule/provenance.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

namespace {

// gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
// The text has 20 characters, which fit the buffer with their terminator.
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

namespace {

granule::OutputMetadata metadata(const Options& options, const DataSet& data) {
  granule::OutputMetadata meta;
  meta.source = std::string(kProgramName) + " " + AOD_VERSION;
  meta.history = utc_now() + ": " + options.command_line;
  meta.instrument = std::string(instrument_name(options.instrument));
  meta.input_file = options.input == "-" ? "standard input" : options.input;
  // Bands are numbered from 1 in the tables and stored from 0 here: band 1 goes to element 0.
  for (int b = 1; b <= NLWAV; ++b) {
    meta.band_centres_um[static_cast<std::size_t>(b - 1)] = data.tables->axes.wav_nl(b);
  }
  meta.data_files = granule::digest_files(data.files);
  // The final name is recorded, because the writer itself is given the temporary path.
  meta.output_name = options.output;
  return meta;
}

}  // namespace

void check_granule_isolated(const std::string& path, CancelFlag* cancel) {
  // The callback treats a null cancel as no request to stop. A false result is handed to
  // check(cancel), so that a cancelled run ends there.
  if (!granule::check_granule_in_child(
          path, [cancel] { return cancel != nullptr && cancel->requested() != 0; })) {
    check(cancel);
  }
}

bool granule_input(const Options& options) {
  // Only a regular file is probed (the netCDF library reads granules by
  // seeking): a pipe's first bytes belong to the one reader that follows.
  struct stat st {};
  // The order matters: standard input is ruled out before stat, st is read only after stat
  // succeeded, and the file's content is looked at only when it is a regular file. A file that
  // cannot be found gives false.
  return options.input != "-" && ::stat(options.input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         granule::is_netcdf_file(options.input);
}

Counts run_granule(const Options& options, std::ostream& err, const ProgressFn& progress,
                   CancelFlag* cancel, bool& output_started) {
  // The child process checks the file before the reader below opens it in this one, so the two
  // lines must keep their order.
  check_granule_isolated(options.input, cancel);
  const granule::GranuleReader reader(options.input);
  const DataSet data = load_data_set(options.data_dir, options.instrument);
  err << data_set_warnings(data, options.data_dir);
  check(cancel);
  const auto stop = [cancel] { return cancel != nullptr && cancel->requested() != 0; };
  const granule::GranuleProgressFn pixels_done = [&](std::uint64_t done, std::uint64_t total) {
    // Pixels serve both as the rows done and as the position in the input, since a granule is not
    // measured in bytes here; run_csv_to_netcdf reports bytes for the last two.
    if (progress) progress(Progress{done, done, total});
  };

  OutputFile out(options.output, cancel, netcdf_output(options));
  // Set after the OutputFile exists: a failure up to that point leaves the flag as the caller
  // passed it.
  output_started = true;
  granule::GranuleRun run;
  if (netcdf_output(options)) {
    granule::GranuleWriter writer(out.temp_path(), reader, metadata(options, data));
    run = granule::retrieve_granule(data, reader, writer, options.threads, stop, pixels_done);
    // A stopped run leaves the writer unclosed, as its file is incomplete and is not to be
    // committed.
    if (!run.stopped) writer.close();
  } else {
    out.write(output_header() + "\n", cancel);
    std::string text;
    RowResult row;
    const Layout layout;  // no id column: the pixel's index is its id
    const csv::Record no_fields;
    // Whole rows of the granule, at least one: with 3200 pixels in a row, 8192 / 3200 gives 2
    // rows, and with 10000 the quotient 0 is raised to 1.
    const std::size_t block_rows = std::max<std::size_t>(1, kCsvBlockPixels / reader.row_pixels());
    run = granule::retrieve_granule(
        data, reader, block_rows, false,
        [&](const granule::RetrievedBlock& b) {
          // text and row are shared by the calls to save allocations, so this callback must not
          // run twice at the same time.
          text.clear();
          // Position of the block's first pixel in the granule: first_row 2 with 3200 pixels in a
          // row gives 6400, and the id written for i = 0 is 6401.
          const std::size_t first = b.out.first_row * reader.row_pixels();
          for (std::size_t i = 0; i < b.results.size(); ++i) {
            const PixelRetrieval& r = b.results[i];
            row.outcome = r.outcome;
            row.iproce = r.iproce;
            row.res = r.results;
            row.qa_flags = b.qa_flags[i];
            row.bad = BadRow::month_range;
            // Assigned for good pixels too, since row is reused and would otherwise keep the
            // reason of an earlier bad one.
            row.reason =
                r.outcome == Outcome::bad_row ? "month is not a whole number from 1 to 12" : "";
            char id[24];
            // to_chars writes no terminator, so the length is taken from res.ptr. The 24
            // characters hold the 20 digits of the largest 64-bit number.
            const auto res = std::to_chars(id, id + sizeof id, first + i + 1);
            append_row(text, layout, no_fields,
                       std::string_view(id, static_cast<std::size_t>(res.ptr - id)), row);
          }
          out.write(text, cancel);
        },
        options.threads, stop, pixels_done);
  }
  // The commit below has no test of its own, so a stopped run has to leave the function here.
  if (run.stopped) check(cancel);
  out.commit();
  Counts counts;
  counts.by_outcome = run.counts;
  counts.by_qa_flag = run.qa_counts;
  // A granule's only bad rows are pixels whose month is no month.
  counts.by_bad_row[static_cast<std::size_t>(BadRow::month_range)] = counts.count(Outcome::bad_row);
  return counts;
}

Counts run_csv_to_netcdf(const Options& options, std::ostream& err, const ProgressFn& progress,
                         CancelFlag* cancel, bool& output_started) {
  InputFile input(options.input, cancel);
  const Layout layout = read_header_layout(input);
  std::string body;
  char buf[1 << 16];
  for (std::size_t n; (n = input.read(buf, sizeof buf)) > 0;) body.append(buf, n);
  // Blank lines at the end are dropped, as in the CSV output.
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' ||
                           body.back() == '\n')) {
    body.pop_back();
  }
  std::vector<PixelInput> pixels;
  std::vector<std::uint8_t> bad;
  csv::Record fields;
  RowResult row;
  Counts counts;
  for (std::size_t pos = 0; pos < body.size();) {
    // The csv code finds the end, not a search for a newline, because RFC 4180 lets a quoted field
    // contain line breaks.
    const std::size_t end = csv::record_end_final(body, pos, kMaxQuotedBytes);
    std::string_view line(body.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    PixelInput px;
    bad.push_back(parse_row(line, layout, fields, px, row) ? 0 : 1);
    if (bad.back() != 0) {
      px.month = 0;  // retrieve_pixel then stops at once
      ++counts.by_bad_row[static_cast<std::size_t>(row.bad)];
    }
    // A bad row is stored as well, so that the pixel index in the output stays the index of the
    // input row.
    pixels.push_back(px);
    // Steps over the line break. A last record that ends at body.size() puts pos beyond the end,
    // and the loop stops.
    pos = end + 1;
    if (pixels.size() % (1 << 16) == 0) check(cancel);
  }
  // Refused before the data set is loaded and before an output file is created.
  if (pixels.empty()) {
    throw text::InputError(input.shown_name(), 0, "no rows: a NetCDF output needs a pixel");
  }
  check(cancel);

  const DataSet data = load_data_set(options.data_dir, options.instrument);
  err << data_set_warnings(data, options.data_dir);
  check(cancel);
  OutputFile out(options.output, cancel, netcdf_output(options));
  output_started = true;
  const std::vector<granule::Dimension> dims{{"pixel", pixels.size()}};
  granule::GranuleWriter writer(out.temp_path(), dims, metadata(options, data));
  std::vector<PixelRetrieval> results(pixels.size());
  // In slices, so that a request to stop is seen promptly.
  constexpr std::size_t kSlicePixels = 1 << 16;
  // 150000 pixels, for example, run as slices of 65536, 65536 and 18928.
  for (std::size_t first = 0; first < pixels.size(); first += kSlicePixels) {
    check(cancel);
    const std::size_t n = std::min(kSlicePixels, pixels.size() - first);
    retrieve_pixels(data, std::span(pixels).subspan(first, n), std::span(results).subspan(first, n),
                    options.threads);
  }
  std::vector<std::uint32_t> qa(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // A bad row gets no flags, so it adds nothing to the flag counts below.
    qa[i] = results[i].outcome == Outcome::bad_row ? 0 : qa_flags(data, pixels[i], results[i]);
    counts.add(results[i].outcome);
    // A pixel can carry several flags and is counted under each, so these counts may add up to
    // more than the number of pixels.
    for (std::size_t f = 0; f < kNumQaFlags; ++f) {
      if ((qa[i] & qa_bit(static_cast<QaFlag>(f))) != 0) ++counts.by_qa_flag[f];
    }
  }
  check(cancel);

  // Blocks of the writer's chunks, encoded on the threads, written in order.
  const std::size_t rows = writer.chunk_rows();
  // Rounded up, so that a partial last block is included: 10 pixels in chunks of 4 give 3 blocks,
  // the last with 2 pixels.
  std::vector<granule::OutputBlock> blocks((pixels.size() + rows - 1) / rows);
  const auto encode = [&] {
    // The vector has its final size and each task touches only blocks[k], so the tasks need no
    // lock among themselves; writer.encode is called from several threads at once.
    tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t k) {
      granule::OutputBlock& b = blocks[k];
      b.first_row = k * rows;
      b.rows = std::min(rows, pixels.size() - b.first_row);
      granule::fill_output_block(std::span(pixels).subspan(b.first_row, b.rows),
                                 std::span(results).subspan(b.first_row, b.rows),
                                 std::span(qa).subspan(b.first_row, b.rows), b);
      writer.encode(b);
    });
  };
  // With 0, the loop runs in the arena TBB uses by default; otherwise an arena of its own limits
  // how many threads take part.
  if (options.threads == 0) {
    encode();
  } else {
    tbb::task_arena arena(arena_threads(options.threads));
    arena.execute(encode);
  }
  for (const granule::OutputBlock& b : blocks) {
    check(cancel);
    writer.write(b);
  }
  // The writer has to finish its file before commit makes it the output.
  writer.close();
  out.commit();
  // Reported once, after the commit, with the input's size as both position and total, so it
  // stands for a finished run.
  if (progress) progress(Progress{pixels.size(), input.size(), input.size()});
  return counts;
}

}  // namespace aod::batch
