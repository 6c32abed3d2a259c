// The demo granule in a sensor's own L1B layout: the observation,
// geolocation and cloud mask files of VIIRS (NetCDF-4) or MODIS (HDF4),
// with the products' structure, packing, fills and flags, under the
// products' file names, and beside them l1b_truth.nc, the retrieval's
// inputs a reader must hand over for each pixel with the truth of the
// demo granule.
//
// The products store the angles as hundredths of a degree and the height
// in whole metres, so the L1B pixels are the demo granule's rounded to
// those steps; their reflectances are the demo granule's, packed as
// reflectance factors (times the cosine of the rounded solar zenith).
// Clouds and the water of the demo granule get reflectances of their own
// and are marked in the cloud mask and the land/water mask; a few cloud
// pixels carry a flagged (saturated) 0.47 um value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tables/instrument.h"
#include "tools/demo_coastline.h"
#include "tools/demo_l1b_values.h"

namespace aod::demo {

// Writes the L1B files of `instrument` and l1b_truth.nc into `dir`, from
// `dir`/granule.nc (written before).  Returns the file names written.
std::vector<std::string> write_demo_l1b(const std::filesystem::path& dir, Instrument instrument,
                                        const Coastline& coast);

// The stored values of the L1B files write_demo_l1b writes, from
// `dir`/granule.nc.
L1bDemo demo_l1b_values(const std::filesystem::path& dir, Instrument instrument,
                        const Coastline& coast);

// The VIIRS files (NetCDF-4, demo_l1b.cpp).
std::vector<std::string> write_viirs_l1b(const std::filesystem::path& dir, const L1bDemo& demo);

// The granules of the products' real sizes (demo_l1b_full.cpp; the sizes
// in demo_l1b_values.h), the demo granule's scene interpolated onto them:
// writes them into `out` from `dir`/granule.nc; returns the file names.
std::vector<std::string> write_full_size_l1b(const std::filesystem::path& dir,
                                             const std::filesystem::path& out,
                                             Instrument instrument, const Coastline& coast);

}  // namespace aod::demo
