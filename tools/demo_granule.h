// The demo granule: a swath of pixels whose reflectances are simulated by
// the retrieval's own forward stages from the demo tables, at a known
// optical depth and fine-mode weight per pixel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "tables/instrument.h"
#include "tools/demo_coastline.h"

namespace aod::demo {

// Pixels of the demo granule along and across the track.
inline constexpr int kGranuleRows = 320;
inline constexpr int kGranuleColumns = 256;

// What hides the land surface of a pixel of the demo granule at (row, col)
// and position (degrees): its reflectances are then fill values.  Water
// is where the shore polygons of `coast` put it.
enum class DemoMask { none, cloud, lake, sea };
DemoMask demo_mask(const Coastline& coast, int row, int col, double lat, double lon);
inline bool is_water(DemoMask m) { return m == DemoMask::lake || m == DemoMask::sea; }

// The month of every demo scene (September).
inline constexpr int kDemoMonth = 9;

// The aerosol models (numbers of tables/lut.h) whose mixture the demo
// truth of a pixel at (lat, lon), degrees, holds: procedure 1 takes the
// model of the map's cell in the demo month with dust, procedure 2 the
// continental model alone (twice).  None where the map has no cell.
struct ModelPair {
  int fine;
  int coarse;
};
std::optional<ModelPair> demo_model_pair(const DataSet& data, float lat, float lon,
                                         bool procedure2);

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
void write_demo_granule(const std::filesystem::path& dir, Instrument instrument,
                        const Coastline& coast);

// A day of demo granules: `granules` passes of `rows` rows each, written
// into `dir`/day/ as demo_YYYYMMDDTHHMMSS.nc after their start time (UTC),
// successive segments of successive orbits.  Returns their paths.
std::vector<std::filesystem::path> write_demo_day(const std::filesystem::path& dir,
                                                  Instrument instrument, int granules, int rows,
                                                  const Coastline& coast);

}  // namespace aod::demo
