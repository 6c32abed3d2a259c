// The demo granule's scene on the grid of a real granule: a MODIS 1 km
// granule of 2,030 x 1,354 pixels, a VIIRS M-band granule of 3,232 x 3,200
// pixels with its bow-tie-deleted pixels.  See tools/demo_l1b.h.
//
// The demo granule (320 x 256 pixels, simulated through the retrieval's
// forward stages) is spread over the whole grid: each full-size pixel takes
// the bilinear interpolation of the four demo pixels around its place, in
// the stored units (hundredths of a degree, metres, counts), rounded to the
// stored type.  Angles are interpolated along the shorter arc.  Where one
// of the four is not data (a fill or flag code), or the four differ in
// their land/water or cloud class, the pixel takes its nearest demo
// pixel's values whole, so that clouds and the lake keep their edges and
// their reflectances.  The reflectance factors stay those of a smooth
// simulated scene, not a new forward simulation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/demo_l1b.h"

namespace aod::demo {

namespace {

// The place of full-size pixel i (of n) on the demo grid of m pixels, and
// its two neighbours and weight.
struct Place {
  int lo;
  int hi;
  double w;  // of hi
  int nearest;
};
Place place(int i, int n, int m) {
  const double x = n > 1 ? static_cast<double>(i) * (m - 1) / (n - 1) : 0.0;
  Place p;
  p.lo = std::min(static_cast<int>(std::floor(x)), m - 1);
  p.hi = std::min(p.lo + 1, m - 1);
  p.w = x - p.lo;
  p.nearest = p.w < 0.5 ? p.lo : p.hi;
  return p;
}

// Integer_Cloud_Mask's _FillValue (no determination).
constexpr std::int8_t kViirsCloudFill = -1;

// Degrees (as hundredths) folded into [-18000, 18000].
double fold_hundredths(double a) {
  while (a > 18000.0) a -= 36000.0;
  while (a < -18000.0) a += 36000.0;
  return a;
}

L1bDemo resample(const L1bDemo& s, int lines, int pixels, bool bowtie) {
  L1bDemo d;
  d.resize(lines, pixels);

  std::vector<Place> across(static_cast<std::size_t>(pixels));
  for (int x = 0; x < pixels; ++x) across[static_cast<std::size_t>(x)] = place(x, pixels, s.pixels);
  for (int y = 0; y < lines; ++y) {
    const Place py = place(y, lines, s.lines);
    for (int x = 0; x < pixels; ++x) {
      const Place& px = across[static_cast<std::size_t>(x)];
      const auto at = [&](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(s.pixels) +
               static_cast<std::size_t>(c);
      };
      const std::size_t c00 = at(py.lo, px.lo);
      const std::size_t c01 = at(py.lo, px.hi);
      const std::size_t c10 = at(py.hi, px.lo);
      const std::size_t c11 = at(py.hi, px.hi);
      const std::size_t near = at(py.nearest, px.nearest);
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels) +
                            static_cast<std::size_t>(x);
      const double w00 = (1.0 - py.w) * (1.0 - px.w);
      const double w01 = (1.0 - py.w) * px.w;
      const double w10 = py.w * (1.0 - px.w);
      const double w11 = py.w * px.w;
      const auto blend = [&](auto& v) {
        return w00 * static_cast<double>(v[c00]) + w01 * static_cast<double>(v[c01]) +
               w10 * static_cast<double>(v[c10]) + w11 * static_cast<double>(v[c11]);
      };
      const auto arc = [&](const std::vector<std::int16_t>& v) {
        const double a0 = v[c00];
        const auto rel = [&](std::size_t c) { return fold_hundredths(v[c] - a0); };
        return static_cast<std::int16_t>(
            std::lround(fold_hundredths(a0 + w01 * rel(c01) + w10 * rel(c10) + w11 * rel(c11))));
      };
      const auto rounded = [&](const std::vector<std::int16_t>& v) {
        return static_cast<std::int16_t>(std::lround(blend(v)));
      };
      d.solar_zenith[i] = rounded(s.solar_zenith);
      d.view_zenith[i] = rounded(s.view_zenith);
      d.solar_azimuth[i] = arc(s.solar_azimuth);
      d.view_azimuth[i] = arc(s.view_azimuth);
      d.height_m[i] = rounded(s.height_m);
      d.latitude[i] = static_cast<float>(blend(s.latitude));
      d.longitude[i] = static_cast<float>(blend(s.longitude));
      d.land_water[i] = s.land_water[near];
      d.cloud[i] = s.cloud[near];
      d.flagged[i] = s.flagged[near];
      bool smooth = true;
      for (const std::size_t c : {c00, c01, c10, c11}) {
        smooth = smooth && s.land_water[c] == s.land_water[near] && s.cloud[c] == s.cloud[near] &&
                 s.flagged[c] == 0;
        for (const auto& b : s.band) smooth = smooth && b[c] <= kViirsValidMax;
      }
      for (int b = 0; b < 3; ++b) {
        d.band[b][i] =
            smooth ? static_cast<std::uint16_t>(std::lround(blend(s.band[b]))) : s.band[b][near];
      }
      if (bowtie && viirs_bowtie_deleted(y, x)) {
        // No radiance, so no cloud determination either: the cloud mask's
        // fill.  The geolocation is computed for every pixel.
        for (auto& b : d.band) b[i] = kBowtieDeleted;
        d.flagged[i] = 0;
        d.cloud[i] = kViirsCloudFill;
      }
    }
  }
  return d;
}

}  // namespace

std::vector<std::string> write_full_size_l1b(const std::filesystem::path& dir,
                                             const std::filesystem::path& out,
                                             Instrument instrument, const Coastline& coast) {
  const L1bDemo small = demo_l1b_values(dir, instrument, coast);
  std::filesystem::create_directories(out);
  if (instrument == Instrument::viirs) {
    return write_viirs_l1b(out, resample(small, kViirsFullLines, kViirsFullPixels, true));
  }
  return write_modis_l1b(out, resample(small, kModisFullLines, kModisFullPixels, false),
                         ModisLayout::hdf_eos);
}

}  // namespace aod::demo
