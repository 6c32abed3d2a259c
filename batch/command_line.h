// The batch program's command line: options, usage and version texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/formats.h"
#include "runs/run_options.h"

namespace aod::batch {

inline constexpr const char* kProgramName = "retrieve_land_aod_batch";

// A command line that cannot be used: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run's options (runs/run_options.h) and what only the batch program
// takes.
struct Options : runs::RunOptions {
  std::filesystem::path data_dir = ".";
  bool quiet = false;  // no summary
  // --format NAME: the writer row (pipeline/formats.h) of the output;
  // empty: by the output file's name (NetCDF for a name ending in ".nc"),
  // CSV otherwise.
  std::string format;
};

// The row of pipeline::kWriterSignatures that writes the run's output:
// the trace for --explain, else the --format asked, else the row of the
// output file's extension (NetCDF for ".nc", in any case), else CSV.
const pipeline::WriterSignature& output_writer(const Options& options);
// Whether that row is the NetCDF output's.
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

}  // namespace aod::batch
