// The batch program's command line: options, usage and version texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/uncertainty.h"
#include "tables/instrument.h"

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
  std::string input;         // "-": standard input; the first of `inputs`
  // Every input file named: more than one only for a sensor's L1B files
  // (the observation and geolocation files, and a cloud mask), which the
  // run tells apart by their content.
  std::vector<std::string> inputs;
  // --cloud-mask FILE: the cloud mask of a sensor's L1B granule.
  std::optional<std::string> cloud_mask;
  std::string output = "-";  // "-": standard output
  unsigned threads = 0;      // 0: one per hardware thread
  bool quiet = false;        // no summary
  // The output's format: NetCDF for --format netcdf, or by default for an
  // output file whose name ends in ".nc"; CSV otherwise.
  enum class Format { automatic, csv, netcdf } format = Format::automatic;
  std::string command_line;  // for the history of a NetCDF output
  // --explain ID: the trace of that row as JSON on standard output, in
  // place of the output CSV.
  std::optional<std::string> explain;
  // --uncertainty (or one of its settings): each row also gets the
  // optical depth's standard uncertainty and sensitivities.
  std::optional<UncertaintyOptions> uncertainty;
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

}  // namespace aod::batch
