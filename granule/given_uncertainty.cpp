/*
 * Finds a granule's uncertainty variables, reads them in blocks of rows and unpacks them into
 * per-pixel values. The constructor checks each variable's shape and keeps its id and packing
 * attributes; read fills a caller's block with stored values, and decode turns that block into
 * reflectance uncertainties. One index ties together the name table, the variables, the block's
 * arrays and the pixel's refw. The reader holds a reference to the granule, which must outlive it.
 */
#include "granule/given_uncertainty.h"

#include <netcdf.h>

#include <cmath>

#include "granule/netcdf_check.h"

namespace aod::granule {

namespace {

double attribute(int nc, int var, const char* name, double otherwise, bool* found = nullptr) {
  double v = otherwise;
  const bool ok = nc_get_att_double(nc, var, name, &v) == NC_NOERR;
  if (found != nullptr) *found = ok;
  return ok ? v : otherwise;
}

}  // namespace

GivenUncertaintyReader::GivenUncertaintyReader(const GranuleReader& granule) : granule_(granule) {
  const int nc = granule.ncid();
  const std::string& path = granule.path();
  const std::vector<Dimension>& dims = granule.dims();
  for (std::size_t b = 0; b < variables_.size(); ++b) {
    const char* name = kUncertainInputs[b].uncertainty;
    Variable& v = variables_[b];
    if (nc_inq_varid(nc, name, &v.id) != NC_NOERR) {
      // An absent variable is no error: the id of -1 makes read leave its array empty.
      v.id = -1;
      continue;
    }
    const std::string what = path + ": variable '" + name + "'";
    int nd = 0;
    int ids[NC_MAX_VAR_DIMS];
    nc_check(nc_inq_var(nc, v.id, nullptr, nullptr, &nd, ids, nullptr), what);
    std::size_t n = 1;
    // A different rank makes same false from the start, and the && below then keeps d from
    // indexing past the end of dims.
    bool same = static_cast<std::size_t>(nd) == dims.size();
    for (int d = 0; d < nd; ++d) {
      std::size_t len = 0;
      nc_check(nc_inq_dimlen(nc, ids[d], &len), what);
      n *= len;
      same = same && len == dims[static_cast<std::size_t>(d)].length;
    }
    if (n != granule.pixels()) {
      throw GranuleError(what + ": holds " + std::to_string(n) + " values for " +
                         std::to_string(granule.pixels()) + " pixels");
    }
    // An equal count is not enough: a 20 x 10 variable matches the 200 pixels of a 10 x 20 granule
    // but would pair values with the wrong pixels.
    if (!same) {
      throw GranuleError(what + ": is not laid out on the pixels' dimensions");
    }
    v.fill = attribute(nc, v.id, "_FillValue", 0.0, &v.has_fill);
    v.scale = attribute(nc, v.id, "scale_factor", 1.0);
    v.offset = attribute(nc, v.id, "add_offset", 0.0);
  }
}

bool GivenUncertaintyReader::empty() const {
  for (const Variable& v : variables_) {
    if (v.id >= 0) return false;
  }
  return true;
}

void GivenUncertaintyReader::read(std::size_t first, std::size_t count,
                                  GivenUncertaintyRows& rows) const {
  const std::size_t rank = granule_.dims().size();
  std::vector<std::size_t> start(rank, 0);
  std::vector<std::size_t> counts(rank, 1);
  for (std::size_t d = 0; d < rank; ++d) counts[d] = granule_.dims()[d].length;
  // Only the leading dimension is cut: on 100 x 50 pixels, first 20 and count 10 give start {20,
  // 0} and counts {10, 50}.
  if (rank > 0) {
    start[0] = first;
    counts[0] = count;
  }
  for (std::size_t b = 0; b < variables_.size(); ++b) {
    std::vector<double>& values = rows.values[b];
    if (variables_[b].id < 0) {
      // Clearing also drops values left from an earlier use of rows, and decode takes an empty
      // array as not given.
      values.clear();
      continue;
    }
    values.resize(count * granule_.row_pixels());
    nc_check(nc_get_vara_double(granule_.ncid(), variables_[b].id, start.data(), counts.data(),
                                values.data()),
             granule_.path() + ": variable '" + kUncertainInputs[b].uncertainty + "'");
  }
}

void GivenUncertaintyReader::decode(const GivenUncertaintyRows& rows,
                                    std::span<GivenUncertainty> pixels) const {
  for (std::size_t b = 0; b < variables_.size(); ++b) {
    const Variable& v = variables_[b];
    const std::vector<double>& values = rows.values[b];
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      float& out = pixels[i].refw[b];
      out = kFill;
      if (values.empty()) continue;
      const double x = values[i];
      // The fill value is compared in stored units, before scaling. NaN needs its own test because
      // it equals nothing, not even a NaN fill value.
      if ((v.has_fill && x == v.fill) || std::isnan(x)) continue;
      out = static_cast<float>(x * v.scale + v.offset);
    }
  }
}

}  // namespace aod::granule
