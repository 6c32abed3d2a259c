#include "batch/hand_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "pipeline/file_signature.h"

namespace aod::batch {

bool needs_full_program(const Options& options) {
  if (netcdf_output(options) || options.cloud_mask) return true;
  for (const std::string& in : options.inputs) {
    // Only a regular file is probed, as the whole program probes it: a
    // pipe's first bytes belong to the one reader that follows.
    struct stat st {};
    if (in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (pipeline::is_netcdf_file(in) || pipeline::is_hdf4_file(in))) {
      return true;
    }
  }
  return false;
}

void run_full_program(char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << kProgramName << ": cannot find its own directory, where " << kFullProgramName
              << " reads granules and writes NetCDF: " << ec.message() << '\n';
    return;
  }
  const std::string program = (self.parent_path() / kFullProgramName).string();
  execv(program.c_str(), argv);
  const int error = errno;
  std::cerr << kProgramName << ": granules, L1B files and NetCDF output are read and written by "
            << kFullProgramName << ", which cannot be run: " << program << ": "
            << std::strerror(error) << '\n';
}

}  // namespace aod::batch
