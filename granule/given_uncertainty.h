// A granule's own reflectance uncertainties, for a run that asks for the
// optical depth's uncertainty: its variables refw466_uncertainty,
// refw644_uncertainty and refw212_uncertainty where it has them, on the
// pixel dimensions, read a block of rows at a time as the pixels are.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/uncertainty.h"
#include "granule/granule_reader.h"

namespace aod::granule {

// A block of rows of those variables as stored (doubles), read through
// the library; none for a variable the granule lacks.
struct GivenUncertaintyRows {
  std::array<std::vector<double>, 3> values;
};

class GivenUncertaintyReader {
 public:
  // Finds the variables in `granule`.  A variable that is not on the
  // granule's pixel dimensions is an error naming it (GranuleError).
  explicit GivenUncertaintyReader(const GranuleReader& granule);

  // Whether the granule has any of them.
  bool empty() const;
  // Reads rows [first, first + count) of the pixels' leading dimension
  // through the netCDF library (one call at a time, as every call into
  // it).  Throws GranuleError.
  void read(std::size_t first, std::size_t count, GivenUncertaintyRows& rows) const;
  // The pixels' uncertainties of a block read: unpacked by scale_factor and
  // add_offset; the _FillValue and NaN are "not given" (kFill).  Touches
  // nothing shared.
  void decode(const GivenUncertaintyRows& rows, std::span<GivenUncertainty> pixels) const;

 private:
  struct Variable {
    int id = -1;  // -1: not in the granule
    double fill = 0.0;
    bool has_fill = false;
    double scale = 1.0;
    double offset = 0.0;
  };
  const GranuleReader& granule_;
  std::array<Variable, 3> variables_;
};

}  // namespace aod::granule
