/*
 * Finds the sibling program from the running executable's own path and execs it, with an
 * environment variable as the mark that a hand-over has already taken place; every failure comes
 * back to the caller as a plain return.
 */
#include "batch/hand_over.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "driver/text/shown_text.h"
#include "pipeline/formats.h"

namespace aod::batch {

bool needs_full_program(const Options& options) {
  return pipeline::needs_file_libraries(pipeline::kReaderSignatures, options.inputs,
                                        options.cloud_mask.has_value(), output_writer(options));
}

void run_full_program(char** argv) {
  std::error_code ec;
  // The kernel's link gives the executable itself, whatever argv[0] or PATH say.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << kProgramName << ": cannot find its own directory, where " << kFullProgramName
              << " reads granules and writes NetCDF: " << ec.message() << '\n';
    return;
  }
  const std::string program = (self.parent_path() / kFullProgramName).string();
  // When the program is missing, equivalent() sets ec and returns false, so that case falls
  // through to execv(), whose errno gives the message.
  if (std::getenv(kHandOverGuard) != nullptr ||
      std::filesystem::equivalent(self, program, ec)) {
    std::cerr << kProgramName << ": granules, L1B files and NetCDF output are read and written by "
              << kFullProgramName << ", but " << escape_name(program)
              << " is this CSV program itself (a copy or a link), not the whole program\n";
    return;
  }
  setenv(kHandOverGuard, "1", 1);
  execv(program.c_str(), argv);
  // Saved at once, as the stream output below may change errno.
  const int error = errno;
  std::cerr << kProgramName << ": granules, L1B files and NetCDF output are read and written by "
            << kFullProgramName << ", which cannot be run: " << escape_name(program) << ": "
            << std::strerror(error) << '\n';
}

}  // namespace aod::batch
