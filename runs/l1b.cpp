#include "runs/l1b.h"

#include <sys/stat.h>

namespace aod::runs {

bool l1b_input(const RunOptions& options) {
  if (options.cloud_mask) return true;
  for (const std::string& in : options.inputs) {
    // Only a regular file is probed: a pipe's first bytes belong to the
    // one reader that follows.
    struct stat st {};
    if (in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        sensors::is_l1b_file(in)) {
      return true;
    }
  }
  return false;
}

std::string cloud_warning(const std::string& program, const RunOptions& options,
                          const sensors::L1bScene& scene) {
  if (scene.cloud_screened()) return {};
  return program + ": warning: no cloud mask given (--cloud-mask FILE): the " +
         "results include cloudy pixels; every pixel carries the qa flag not_cloud_screened (" +
         options.input + ")\n";
}

std::string joined_inputs(const std::vector<std::string>& files) {
  std::string s;
  for (const std::string& f : files) s += (s.empty() ? "" : ", ") + f;
  return s;
}

}  // namespace aod::runs
