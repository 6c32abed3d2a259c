// Run driver of the single-pixel program: reads "./land_input.dat" and the
// data files of the working directory, retrieves the pixel and writes
// "land_retrieval.csv".
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "inversion/toa_simulate.h"

namespace aod {

// Relative azimuth folded into 0..180 degrees from the solar and view
// azimuths: |(mphi0 - mphi) - 180|, reduced modulo 360 above 360, then
// mirrored above 180.
float relative_azimuth(float mphi0, float mphi);

// The geometry window: 0 <= mthet0 <= 84, 0 <= mthet <= 72,
// 0 <= mdphi <= 180 (degrees).
bool inside_window(float mthet0, float mthet, float mdphi);

// The 2.1 um gate: processing path 1 for 0.01 <= refw212 <= 0.25, 2 above
// that up to 0.25 times the air-mass factor of the geometry, 0 otherwise.
int processing_path(float refw212, float mthet0, float mthet);

// The instrument of a 10-character blank-padded flag; the comparison is
// exact and case-sensitive.
std::optional<Instrument> instrument_of_flag(std::string_view sat_flag);

// The band table file names of an instrument, in band order.
struct BandFiles {
  const char* names[4];
};
BandFiles band_files(Instrument instrument);

inline constexpr const char* kInputFile = "./land_input.dat";
inline constexpr const char* kOutputFile = "land_retrieval.csv";
inline constexpr const char* kMapFile = "./aerosol_land_map.v3";
inline constexpr const char* kUrbanFile = "urban_global.dat";

// One run in the working directory.  Progress lines go to `out`, errors to
// `err`.  Returns the exit status: 0 when the pixel was processed (whatever
// its outcome), 1 when a file or value could not be read or written.
int run_single_pixel(std::ostream& out, std::ostream& err);

}  // namespace aod
