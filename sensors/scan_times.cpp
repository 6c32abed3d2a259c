#include "sensors/scan_times.h"

#include <array>
#include <limits>

namespace aod::sensors {

namespace {

// The UTC days (since 1993-01-01) at whose start a leap second had just
// been inserted: 1993-07-01, 1994-07-01, 1996-01-01, 1997-07-01,
// 1999-01-01, 2006-01-01, 2009-01-01, 2012-07-01, 2015-07-01,
// 2017-01-01.  None has been announced since.
constexpr std::array<double, 10> kLeapDays{181.0,  546.0,  1095.0, 1642.0, 2191.0,
                                           4748.0, 5844.0, 7121.0, 8216.0, 8766.0};
constexpr double kDay = 86400.0;

}  // namespace

double utc_seconds_since_1993(double tai93) {
  double leaps = 0.0;
  for (const double day : kLeapDays) {
    // The leap second that ends the day before `day` is TAI-93 second
    // day * 86400 + leaps (those before it), and day `day` starts one later.
    if (tai93 >= day * kDay + leaps) leaps += 1.0;
  }
  return tai93 - leaps;
}

std::vector<double> row_times(const std::vector<double>& scan_start_tai93, std::size_t lines,
                              std::size_t lines_per_scan) {
  if (scan_start_tai93.empty() || lines_per_scan == 0) return {};
  std::vector<double> out(lines, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t row = 0; row < lines; ++row) {
    const std::size_t scan = row / lines_per_scan;
    if (scan >= scan_start_tai93.size()) break;
    // Real files mark a scan without a time by a negative fill (-999.9).
    const double t = scan_start_tai93[scan];
    if (t >= 0.0) out[row] = utc_seconds_since_1993(t);
  }
  return out;
}

}  // namespace aod::sensors
