// Batch retrieval, run level: the command line, the parallel pass over the
// rows of an input CSV, the output file that appears only when complete,
// the progress bar and the summary.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "driver/batch.h"
#include "driver/core.h"

namespace aod::batch {

inline constexpr const char* kProgramName = "retrieve_land_aod_batch";

// A command line that cannot be used: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  Instrument instrument = Instrument::modis;
  std::filesystem::path data_dir = ".";
  std::string input;         // "-": standard input
  std::string output = "-";  // "-": standard output
  unsigned threads = 0;      // 0: one per hardware thread
  bool quiet = false;        // no summary
  // The output's format: NetCDF for --format netcdf, or by default for an
  // output file whose name ends in ".nc"; CSV otherwise.
  enum class Format { automatic, csv, netcdf } format = Format::automatic;
  std::string command_line;  // for the history of a NetCDF output
};

// Whether `options` ask for NetCDF output.
bool netcdf_output(const Options& options);

enum class Command { run, help, version };
struct CommandLine {
  Command command = Command::run;
  Options options;
};

// Parses the arguments after the program name.  Throws UsageError.
CommandLine parse_command_line(std::span<const std::string_view> args);
std::string usage_text();
std::string version_text();

// Rows by outcome.
struct Counts {
  std::array<std::uint64_t, kNumOutcomes> by_outcome{};
  std::uint64_t rows() const;
  std::uint64_t count(Outcome o) const { return by_outcome[static_cast<std::size_t>(o)]; }
  Counts& operator+=(const Counts& other);
};

// Called from the writing thread, at most a few times a second and once at
// the end, with the rows done and the rows in all.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Receives the output text in order, a block of rows at a time.  May throw
// to stop the pass.
using SinkFn = std::function<void(std::string_view text)>;

// A request to stop, set from outside (the signal number, or nonzero).
using CancelFlag = std::atomic<int>;

// Thrown by process_rows when the cancel flag was raised.
class Cancelled : public std::runtime_error {
 public:
  explicit Cancelled(int signal_number)
      : std::runtime_error("interrupted"), signal(signal_number) {}
  int signal;
};

// Retrieves every row of `body` (the input after its header line; blank
// lines at its end are ignored) on `threads` worker threads and hands the
// output rows, in input order, to `sink`.  The result of a row does not
// depend on the number of threads.
Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const SinkFn& sink, const ProgressFn& progress = {},
                    const CancelFlag* cancel = nullptr);

// The summary printed at the end of a run.
// `item` names what was counted ("row" for a CSV input, "pixel" for a
// granule).
std::string summary_text(const Counts& counts, std::string_view item = "row");

// One progress bar line (without line end or carriage return).
std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds);

// The whole run: reads the input, checks its header, loads the data set,
// retrieves the rows and writes the output; messages, the progress bar
// (only when `stderr_is_terminal`) and the summary go to `err`.  Returns
// the exit status: 0 when the output was written (whatever the rows held),
// 1 when the run failed, 128 + signal when cancelled.
int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              const CancelFlag* cancel = nullptr);

}  // namespace aod::batch
