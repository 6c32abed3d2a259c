// The demo granule: a swath of pixels whose reflectances are simulated by
// the retrieval's own forward stages from the demo tables, at a known
// optical depth and fine-mode weight per pixel.
#pragma once

#include <filesystem>

#include "tables/instrument.h"

namespace aod::demo {

// Pixels of the demo granule along and across the track.
inline constexpr int kGranuleRows = 320;
inline constexpr int kGranuleColumns = 256;

// What hides the surface of a pixel of the demo granule at (row, col) and
// position (degrees): its reflectances are then fill values.
enum class DemoMask { none, cloud, lake };
DemoMask demo_mask(int row, int col, double lat, double lon);

// Loads the data set just written into `dir` and writes `dir`/granule.nc.
// Throws (text::InputError, granule::GranuleError) on failure.
void write_demo_granule(const std::filesystem::path& dir, Instrument instrument);

}  // namespace aod::demo
