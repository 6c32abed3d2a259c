// The demo granule: a swath of pixels whose reflectances are simulated by
// the retrieval's own forward stages from the demo tables, at a known
// optical depth and fine-mode weight per pixel.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tables/instrument.h"

namespace aod::demo {

// Pixels of the demo granule along and across the track.
inline constexpr int kGranuleRows = 320;
inline constexpr int kGranuleColumns = 256;

// What hides the surface of a pixel of the demo granule at (row, col) and
// position (degrees): its reflectances are then fill values.
enum class DemoMask { none, cloud, lake };
DemoMask demo_mask(int row, int col, double lat, double lon);

// One pass of the demo orbiter: where its first row's nadir point is, in
// degrees north and east, how many rows it has, and its start (ISO 8601
// UTC; empty: not said).
struct DemoPass {
  double start_lat = 0.0;
  double start_lon = 0.0;
  int rows = kGranuleRows;
  // ISO 8601; empty: the scene's (demo_l1b.h), which its L1B files share.
  std::string start_time;
  std::string end_time;
};

// Loads the data set just written into `dir` and writes `dir`/granule.nc.
// Throws (text::InputError, granule::GranuleError) on failure.
void write_demo_granule(const std::filesystem::path& dir, Instrument instrument);

// A day of demo granules: `granules` passes of `rows` rows each, written
// into `dir`/day/ as demo_YYYYMMDDTHHMMSS.nc after their start time (UTC),
// successive segments of successive orbits.  Returns their paths.
std::vector<std::filesystem::path> write_demo_day(const std::filesystem::path& dir,
                                                  Instrument instrument, int granules, int rows);

}  // namespace aod::demo
