// granule_truth: how a retrieval of the demo granule compares with the
// optical depth its reflectances were simulated at.
//
//   granule_truth GRANULE.nc RESULT.nc
//
// GRANULE.nc is make_demo_data's granule (it holds aod553_true), RESULT.nc
// the batch program's NetCDF output for it.  Prints the pixels retrieved
// and the median and 95th percentile of |retrieved - true| optical depth at
// 0.55 um over the pixels that have a truth and were retrieved, in all and
// by procedure.
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "granule/netcdf_check.h"
#include "inversion/results.h"

namespace {

// Reads whole NetCDF variables into flat float arrays, pairs them by position and reduces the
// absolute differences to rank statistics. The reader opens and closes the file on each call and
// hands back the element count, which main uses to confirm that truth, status and retrieved values
// line up before it indexes them together. One pass then fills an overall error list and one list
// per procedure, and the percentile helper turns each list into the printed figures.
std::vector<float> read_floats(const std::string& path, const char* name, std::size_t& n) {
  using aod::granule::nc_check;
  int id = -1;
  nc_check(nc_open(path.c_str(), NC_NOWRITE, &id), path);
  int var = -1;
  nc_check(nc_inq_varid(id, name, &var), path + ": variable '" + name + "'");
  int nd = 0;
  int dims[NC_MAX_VAR_DIMS];
  nc_check(nc_inq_var(id, var, nullptr, nullptr, &nd, dims, nullptr), path);
  // Starting at 1 makes the product of the dimension lengths right for any rank: a scalar variable
  // gives one element, a 10 by 20 swath gives 200.
  n = 1;
  for (int d = 0; d < nd; ++d) {
    std::size_t len = 0;
    nc_inq_dimlen(id, dims[d], &len);
    n *= len;
  }
  std::vector<float> v(n);
  // The library converts the stored numeric type to float, so integer flags can go through this
  // same reader.
  nc_check(nc_get_var_float(id, var, v.data()), path + ": variable '" + name + "'");
  nc_close(id);
  return v;
}

// Nearest-rank percentile without interpolation. The list is taken by value because sorting
// reorders it. With 10 values, p = 0.5 gives 0.5 * 9 + 0.5 = 5, the upper of the two middle
// values, and p = 0.95 gives 9.05, cut to index 9, the largest.
float percentile(std::vector<float> v, double p) {
  // Also keeps size() - 1 from wrapping round on an empty list; such a group prints as nan with 0
  // pixels.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[k];
}

constexpr const char* kUsage =
    "usage: granule_truth GRANULE.nc RESULT.nc\n"
    "\n"
    "Compares the retrieval of a demo granule with the optical depth its\n"
    "reflectances were simulated at.  GRANULE.nc is make_demo_data's granule\n"
    "(it holds aod553_true), RESULT.nc the batch program's NetCDF output for it.\n"
    "Prints, on standard output, the pixels retrieved and the median and 95th\n"
    "percentile of |retrieved - true| optical depth at 0.55 um, in all and by\n"
    "procedure.\n"
    "\n"
    "  -h, --help                this text\n"
    "  --version                 the program's version\n"
    "\n"
    "Exit status: 0 when both files were read, 1 when one could not be read or\n"
    "they hold different numbers of pixels, 2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("granule_truth %s\n", AOD_VERSION);
      return 0;
    }
    // A lone "-" is not taken as an option and counts as a file name.
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "granule_truth: unknown option %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (argc != 3) {
    std::fprintf(stderr, "granule_truth: expected GRANULE.nc and RESULT.nc (try --help)\n");
    return 2;
  }
  try {
    std::size_t n = 0;
    std::size_t m = 0;
    const std::vector<float> truth = read_floats(argv[1], "aod553_true", n);
    const std::vector<float> status = read_floats(argv[2], "status", m);
    std::size_t na = 0;
    const std::vector<float> aod = read_floats(argv[2], "aod553", na);
    // Only total counts are compared, not shapes; pixels are matched by their flat index.
    if (m != n || na != n) {
      std::fprintf(stderr, "granule_truth: %s and %s hold different numbers of pixels\n", argv[1],
                   argv[2]);
      return 1;
    }
    std::size_t ni = 0;
    const std::vector<float> iproce = read_floats(argv[2], "iproce", ni);
    std::size_t with_truth = 0;
    std::size_t retrieved = 0;
    std::vector<float> err;
    // Indexed directly by procedure number, so slot 0 stays empty.
    std::vector<float> by_path[3];
    for (std::size_t i = 0; i < n; ++i) {
      const bool has_truth = truth[i] != aod::kFill;
      const bool ok = status[i] == 0.0f && aod[i] != aod::kFill;
      with_truth += has_truth ? 1 : 0;
      retrieved += ok ? 1 : 0;
      // Both counters are already updated here, so the retrieved total can include pixels without
      // a truth.
      if (!has_truth || !ok) continue;
      const float e = std::fabs(aod[i] - truth[i]);
      err.push_back(e);
      // Any other procedure value counts in the overall figures only, so the two group sizes may
      // add up to less than the overall sample.
      if (iproce[i] == 1.0f || iproce[i] == 2.0f) by_path[static_cast<int>(iproce[i])].push_back(e);
    }
    std::printf("pixels: %zu in the granule, %zu with a truth, %zu retrieved\n", n, with_truth,
                retrieved);
    std::printf("|retrieved - true| AOD at 0.55 um: median %.4f, 95th percentile %.4f\n",
                static_cast<double>(percentile(err, 0.5)),
                static_cast<double>(percentile(err, 0.95)));
    for (int p = 1; p <= 2; ++p) {
      std::printf("  procedure %d: %zu pixels, median %.4f, 95th percentile %.4f\n", p,
                  by_path[p].size(), static_cast<double>(percentile(by_path[p], 0.5)),
                  static_cast<double>(percentile(by_path[p], 0.95)));
    }
  } catch (const aod::granule::GranuleError& e) {
    std::fprintf(stderr, "granule_truth: %s\n", e.what());
    return 1;
  }
  return 0;
}
