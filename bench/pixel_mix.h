// A seeded random mix of pixels over the whole input domain, the input of
// the representative benchmarks (bench_mix, and the batch program through
// the CSV that bench_mix writes of it).
//
// Each pixel draws, uniformly: the solar zenith over the whole window (0 to
// 84 degrees), the view zenith (0 to 72), both azimuths (0 to 360, so the
// relative azimuth covers 0 to 180), a position anywhere on the map
// (longitude -180 to 180, latitude -90 to 90), a surface height from -0.5
// to 5 km and a month from 1 to 12.  Half of the pixels are dark surfaces
// (2.1 um reflectance inside procedure 1's gate, 0.01 to 0.25), the other
// half brighter ones inside procedure 2's (above 0.25, up to 0.25 times the
// geometry's air-mass factor); the 0.47 and 0.65 um reflectances follow the
// 2.1 um one as over vegetation and soil, with an aerosol contribution.
// The mix depends on the seed alone, not on the instrument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "tools/splitmix64.h"

namespace aod::bench {

inline std::vector<PixelInput> make_pixel_mix(std::size_t n, std::uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<PixelInput> mix(n);
  for (std::size_t i = 0; i < n; ++i) {
    PixelInput& px = mix[i];
    const bool dark = i % 2 == 0;
    px.solar_zenith = rng.uniform(0.0f, 84.0f);
    px.view_zenith = rng.uniform(0.0f, 72.0f);
    px.solar_azimuth = rng.uniform(0.0f, 360.0f);
    px.view_azimuth = rng.uniform(0.0f, 360.0f);
    px.longitude = rng.uniform(-180.0f, 180.0f);
    px.latitude = rng.uniform(-90.0f, 90.0f);
    px.height_km = rng.uniform(-0.5f, 5.0f);
    px.month = rng.integer(1, 12);
    const float gate2 = kGate212Max * air_mass_factor(px.solar_zenith, px.view_zenith);
    px.refw212 = dark ? rng.uniform(kGate212Min, kGate212Max)
                      : rng.uniform(kGate212Max, gate2 > kGate212Max ? gate2 : kGate212Max);
    px.refw644 = px.refw212 * rng.uniform(0.4f, 0.7f) + rng.uniform(0.01f, 0.06f);
    px.refw466 = px.refw212 * rng.uniform(0.25f, 0.5f) + rng.uniform(0.03f, 0.15f);
  }
  return mix;
}

// The header of the mix as the batch program's CSV input.
inline constexpr const char* kMixCsvHeader =
    "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
    "longitude,latitude,height_km,month";

// One pixel as a CSV row without its line end, every real with 9
// significant digits, so that it reads back as the same float.
inline std::string mix_csv_row(const PixelInput& px) {
  char line[320];
  const auto d = [](float v) { return static_cast<double>(v); };
  std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d",
                d(px.refw466), d(px.refw644), d(px.refw212), d(px.solar_zenith),
                d(px.solar_azimuth), d(px.view_zenith), d(px.view_azimuth), d(px.longitude),
                d(px.latitude), d(px.height_km), px.month);
  return line;
}

}  // namespace aod::bench
