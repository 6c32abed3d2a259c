// The L1B files' scan times as UTC: both instruments' files give each
// scan's start in TAI-93 seconds (SI seconds since 1993-01-01 00:00:00
// UTC, leap seconds included), while the CF standard calendar has days of
// 86400 s.  The seconds since the epoch on UTC days are the TAI-93 seconds
// less the leap seconds inserted since 1993.
#pragma once

#include <cstddef>
#include <vector>

namespace aod::sensors {

// The seconds since 1993-01-01 00:00:00 on UTC days (86400 s each) of the
// instant `tai93` TAI-93 seconds.  A time within a leap second repeats the
// last second of its day.
double utc_seconds_since_1993(double tai93);

// The time of each of `lines` rows, of scans of `lines_per_scan` rows
// that start at `scan_start_tai93` (the last scan may be short): the start
// of its scan, as utc_seconds_since_1993; NaN for a row of no scan, or of
// a scan whose start is not a time (a fill value).  Empty when there are
// no scan times.
std::vector<double> row_times(const std::vector<double>& scan_start_tai93, std::size_t lines,
                              std::size_t lines_per_scan);

}  // namespace aod::sensors
