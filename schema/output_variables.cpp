#include "schema/output_variables.h"

#include <cmath>

namespace aod::output_detail {

bool shown_in_row(float v) {
  // The row's real fields are f7.4 (format_row, text::fixed_real): the
  // magnitude rounded to four decimals, a '-' for a negative value, and the
  // leading 0 of a magnitude below 1 dropped when the field needs the room.
  // Seven characters hold two integer digits, or a sign and one; NaN and the
  // infinities are written as words that fit.  The bounds are the
  // magnitudes that round to 100.0000 and 10.0000; no float lies within a
  // fraction of an ulp of them, so the comparison in double is exact.
  if (!std::isfinite(v)) return true;
  const double magnitude = std::fabs(static_cast<double>(v));
  return std::signbit(v) ? magnitude < 9.99995 : magnitude < 99.99995;
}

}  // namespace aod::output_detail
