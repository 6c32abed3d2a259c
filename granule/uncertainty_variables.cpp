/*
 * Moves per-pixel uncertainties between netCDF files and memory, in two independent passes. The
 * reader unpacks up to three input variables into one record per pixel, leaving a band at its
 * default where the file has nothing for it. The writer reopens a finished output, borrows the
 * dimensions of qa_flags, defines its float variables, then fills them one by one from the result
 * records. Both rely on storage order: element i of a variable belongs to pixel i.
 */
#include "granule/uncertainty_variables.h"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "schema/output_variables.h"
#include "core/qa_flags.h"
#include "granule/netcdf_check.h"

namespace aod::granule {

namespace {

// Closes a netCDF id on every way out.
struct NcFile {
  int id = -1;
  ~NcFile() {
    if (id >= 0) nc_close(id);
  }
};

// Any failed read of the attribute, not only a missing one, gives `otherwise`.
double attribute(int nc, int var, const char* name, double otherwise) {
  double v = otherwise;
  if (nc_get_att_double(nc, var, name, &v) != NC_NOERR) return otherwise;
  return v;
}

}  // namespace

std::vector<GivenUncertainty> read_given_uncertainty(const std::string& path, std::size_t pixels) {
  std::vector<GivenUncertainty> given(pixels);
  NcFile f;
  nc_check(nc_open(path.c_str(), NC_NOWRITE, &f.id), path);
  for (std::size_t b = 0; b < 3; ++b) {
    const char* name = kUncertainInputs[b].uncertainty;
    int var = -1;
    if (nc_inq_varid(f.id, name, &var) != NC_NOERR) continue;
    const std::string what = path + ": variable '" + name + "'";
    int nd = 0;
    int dims[NC_MAX_VAR_DIMS];
    nc_check(nc_inq_var(f.id, var, nullptr, nullptr, &nd, dims, nullptr), what);
    // Starting at 1 makes a scalar count as one value; dimensions 10 x 20 give 200. The match with
    // `pixels` is what keeps given[i] in range below.
    std::size_t n = 1;
    for (int d = 0; d < nd; ++d) {
      std::size_t len = 0;
      nc_check(nc_inq_dimlen(f.id, dims[d], &len), what);
      n *= len;
    }
    if (n != pixels) {
      throw GranuleError(what + ": holds " + std::to_string(n) + " values for " +
                         std::to_string(pixels) + " pixels");
    }
    std::vector<double> v(n);
    nc_check(nc_get_var_double(f.id, var, v.data()), what);
    // Without the attribute the fill is NaN, which equals nothing, so no value is dropped by that
    // comparison.
    const double fill =
        attribute(f.id, var, "_FillValue", std::numeric_limits<double>::quiet_NaN());
    const double scale = attribute(f.id, var, "scale_factor", 1.0);
    const double offset = attribute(f.id, var, "add_offset", 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // The fill is compared in packed form, hence before scaling. A stored 50 with scale 0.001
      // and offset 0 becomes 0.05.
      if (v[i] == fill || std::isnan(v[i])) continue;
      given[i].refw[b] = static_cast<float>(v[i] * scale + offset);
    }
  }
  return given;
}

// `u` needs one entry per element of qa_flags: nc_put_var_float takes its count from the
// variable's dimensions, not from the buffer.
void add_uncertainty_variables(const std::string& path, std::span<const AodUncertainty> u) {
  NcFile f;
  nc_check(nc_open(path.c_str(), NC_WRITE, &f.id), path);
  int qa = -1;
  nc_check(nc_inq_varid(f.id, "qa_flags", &qa), path + ": variable 'qa_flags'");
  int nd = 0;
  int dims[NC_MAX_VAR_DIMS];
  nc_check(nc_inq_var(f.id, qa, nullptr, nullptr, &nd, dims, nullptr), path);

  nc_check(nc_redef(f.id), path);
  struct Var {
    std::string name;
    std::string long_name;
    std::string standard_name;
    std::string units;
    int id = -1;
  };
  // The order matters: entry 0 is the uncertainty and entry k the sensitivity to
  // kUncertainInputs[k - 1], which the write loop relies on.
  std::vector<Var> vars{
      {kAod553UncertaintyName, kAod553UncertaintyLongName, kAod553UncertaintyStandardName, "1"}};
  for (const UncertainInputInfo& in : kUncertainInputs) {
    vars.push_back({in.sensitivity, std::string(kSensitivityLongName) + in.what, "", in.units});
  }
  for (Var& v : vars) {
    const std::string what = path + ": variable '" + v.name + "'";
    nc_check(nc_def_var(f.id, v.name.c_str(), NC_FLOAT, nd, dims, &v.id), what);
    nc_check(nc_def_var_deflate(f.id, v.id, 1, 1, 4), what);
    nc_check(nc_put_att_float(f.id, v.id, "_FillValue", NC_FLOAT, 1, &kFill), what);
    const auto text = [&](const char* att, const std::string& s) {
      // An empty string leaves the attribute out, as for the sensitivities' standard_name.
      if (!s.empty()) nc_check(nc_put_att_text(f.id, v.id, att, s.size(), s.c_str()), what);
    };
    text("long_name", v.long_name);
    text("standard_name", v.standard_name);
    text("units", v.units);
    text("coordinates", "latitude longitude");
  }
  nc_check(nc_enddef(f.id), path);

  const std::size_t n = u.size();
  std::vector<float> values(n);
  for (std::size_t k = 0; k < vars.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = k == 0 ? u[i].aod553_uncertainty : u[i].sensitivity[k - 1];
    }
    nc_check(nc_put_var_float(f.id, vars[k].id, values.data()),
             path + ": variable '" + vars[k].name + "'");
  }
  // Closed explicitly because buffered data may fail to reach the file only now, and the
  // destructor ignores the status. The reset to -1 then stops it closing the id again.
  nc_check(nc_close(f.id), path);
  f.id = -1;
}

}  // namespace aod::granule
