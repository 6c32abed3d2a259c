/*
 * Turns a directory of tables into a DataSet and retrieves pixels against it, singly or in
 * parallel. load_data_set must run first; the retrievals only read its result, so threads share it
 * without locks. Each pixel passes a month check, the angle window and the 2.1 um reflectance gate
 * before the inversion, and the first failure decides its outcome. The two explanation functions
 * repeat the window and gate tests to word a rejection.
 */
#include "driver/core.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "driver/text_records.h"
#include "interp/interp_primitives.h"
#include "tables/lut_reader.h"

namespace aod {

// ------------------------------------------------------------- data set

std::string data_file_path(const std::filesystem::path& dir, const char* name) {
  if (dir.empty()) return name;
  return (dir / name).lexically_normal().string();
}

DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument) {
  DataSet data;
  data.instrument = instrument;

  const BandFiles files = band_files(instrument);
  std::array<std::optional<text::LineReader>, NLWAV> bands;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    data.files.push_back(data_file_path(dir, files.names[b]));
    bands[b] = text::LineReader::open(data.files.back());
  }
  data.files.push_back(data_file_path(dir, kMapFile));
  text::LineReader map_file = text::LineReader::open(data.files.back());

  if (instrument == Instrument::modis) {
    const std::string urban = data_file_path(dir, kUrbanFile);
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the query itself fails, so
    // that also counts as missing. Only the entry in data.files depends on the answer: the grid is
    // allocated and read_urban_table called either way.
    data.urban_missing = !std::filesystem::exists(urban, ec);
    if (!data.urban_missing) data.files.push_back(urban);
    data.urban = std::make_unique<UrbanGrid>();
    read_urban_table(urban, *data.urban);
  }

  data.tables = std::make_unique<TableSet>();
  rnlookup({&*bands[0], &*bands[1], &*bands[2], &*bands[3]}, data.tables->tables,
           data.tables->axes);

  data.map = std::make_unique<SeasonalAerosolMap>();
  aerosol_map(map_file, *data.map);
  return data;
}

float urban_percent(const DataSet& data, float lat, float lon) {
  return data.urban ? compute_urban_percent(lat, lon, *data.urban) : 0.0f;
}

// ------------------------------------------------------------- geometry and gate

float relative_azimuth(float mphi0, float mphi) {
  // Yields 180 minus the separation of the azimuths: equal ones give 180, opposite ones 0. For 30
  // and 150, |-120 - 180| is 300, which the last fold turns into 60. An infinite azimuth becomes
  // NaN in fmodf.
  float mdphi = std::fabs((mphi0 - mphi) - 180.0f);
  if (mdphi > 360.0f) mdphi = fmodf(mdphi, 360.0f);
  if (mdphi > 180.0f) mdphi = 360.0f - mdphi;
  return mdphi;
}

bool inside_window(float mthet0, float mthet, float mdphi) {
  // NaN fails every comparison and is rejected here. The limits also keep both cosines in
  // air_mass_factor positive.
  return mthet0 >= 0.0f && mthet0 <= 84.0f && mthet >= 0.0f && mthet <= 72.0f && mdphi >= 0.0f &&
         mdphi <= 180.0f;
}

float air_mass_factor(float mthet0, float mthet) {
  // The solar term is the inverse square root of the cosine, the view term
  // the plain secant.
  return 0.5f * (1.0f / sqrtf(cosf(kDegToRad * mthet0)) + 1.0f / cosf(kDegToRad * mthet));
}

int processing_path(float refw212, float mthet0, float mthet) {
  const float g_factor = air_mass_factor(mthet0, mthet);
  // This test must come first: after it, a value under kGate212Max can only lie below kGate212Min.
  // Above the maximum, the limit widens with slant: with both zeniths at 60 degrees the factor is
  // 0.5 * (1.414 + 2), about 1.71, while at 0 degrees it is 1 and leaves no room for path 2.
  if (kGate212Min <= refw212 && refw212 <= kGate212Max) return 1;
  if (refw212 < kGate212Max || std::isnan(refw212)) return 0;
  if (refw212 > kGate212Max * g_factor) return 0;
  return 2;
}

// ------------------------------------------------------------- why not

namespace {

// A value as the user would write it: the shortest text that reads back to
// the same float, and NaN, Inf or -Inf.
std::string shown(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0.0f ? "-Inf" : "Inf";
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), res.ptr);
}

// "the NAME V is outside LO to HI degrees", or empty when V lies inside.
std::string zenith_outside(const char* name, float v, float hi) {
  if (v >= 0.0f && v <= hi) return {};
  return std::string("the ") + name + " " + shown(v) + " is outside 0 to " + shown(hi) + " degrees";
}

}  // namespace

std::string window_explanation(const PixelInput& p) {
  std::string why = zenith_outside("solar zenith", p.solar_zenith, 84.0f);
  const auto add = [&why](const std::string& part) {
    if (!part.empty()) why += (why.empty() ? "" : "; ") + part;
  };
  add(zenith_outside("view zenith", p.view_zenith, 72.0f));
  const float mdphi = relative_azimuth(p.solar_azimuth, p.view_azimuth);
  // relative_azimuth folds finite differences into 0 to 180, so this branch is for NaN, which only
  // the negated form of the test catches. Both azimuths are printed because the NaN alone would
  // not show which input caused it.
  if (!(mdphi >= 0.0f && mdphi <= 180.0f)) {
    add("the relative azimuth is " + shown(mdphi) + " (solar azimuth " + shown(p.solar_azimuth) +
        ", view azimuth " + shown(p.view_azimuth) + "), not within 0 to 180 degrees");
  }
  return "geometry outside the window: " + why;
}

// Expects a pixel whose processing_path is 0: the final return takes it as given that the
// reflectance exceeds the widened limit.
std::string gate_explanation(const PixelInput& p) {
  const float r = p.refw212;
  const std::string value = "the 2.1 um reflectance " + shown(r);
  if (std::isnan(r)) return value + " is not a number: outside the gate of both procedures";
  if (r < kGate212Min) {
    return value + " is below " + shown(kGate212Min) + ", the lower limit of procedure 1";
  }
  const float g = air_mass_factor(p.solar_zenith, p.view_zenith);
  return value + " is above " + shown(kGate212Max * g) + ", the limit of procedure 2 (" +
         shown(kGate212Max) + " times the air-mass factor " + shown(g) + " of this geometry)";
}

// ------------------------------------------------------------- retrieval

PixelRetrieval retrieve_pixel(const DataSet& data, const PixelInput& in) {
  PixelRetrieval out;
  const int season = season_of_month(in.month);
  if (season == 0) return out;  // bad_row

  Pixel px;
  px.refw466_l = in.refw466;
  px.refw644_l = in.refw644;
  px.refw212_l = in.refw212;
  px.mthet0 = in.solar_zenith;
  px.mphi0 = in.solar_azimuth;
  px.mthet = in.view_zenith;
  px.mphi = in.view_azimuth;
  px.lon_center = in.longitude;
  px.lat_center = in.latitude;
  px.mhght = in.height_km;
  px.imonth = in.month;

  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  if (!inside_window(px.mthet0, px.mthet, px.mdphi)) {
    out.outcome = Outcome::outside_window;
    return out;
  }
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);
  // Looked up before the gate, so an outside_gate result still carries its urban percentage.
  out.urban_per = urban_percent(data, px.lat_center, px.lon_center);
  out.iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  if (out.iproce == 0) {
    out.outcome = Outcome::outside_gate;
    return out;
  }
  // Seasons count from 1 and the array from 0; season 0 has already returned, so the index cannot
  // wrap.
  const AerosolMap& aerosol = data.map->seasons[static_cast<std::size_t>(season - 1)];
  out.outcome = process_land_inver(out.iproce, px, *data.tables, aerosol, out.urban_per,
                                   data.instrument, out.results);
  return out;
}

void retrieve_pixels(const DataSet& data, std::span<const PixelInput> pixels,
                     std::span<PixelRetrieval> out, unsigned threads) {
  if (out.size() != pixels.size()) {
    throw std::invalid_argument("retrieve_pixels: " + std::to_string(pixels.size()) +
                                " pixels but room for " + std::to_string(out.size()) + " results");
  }
  // Blocks of pixels large enough that scheduling costs nothing next to a
  // few microseconds of retrieval per pixel.
  constexpr std::size_t kGrain = 256;
  const auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          // Each index writes only its own element, so blocks need no lock and
                          // results keep the input order.
                          out[i] = retrieve_pixel(data, pixels[i]);
                        }
                      });
  };
  // More threads than the machine runs at once would only take turns.
  if (threads == 0 || static_cast<int>(threads) >= tbb::info::default_concurrency()) {
    body();
  } else {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute(body);
  }
}

}  // namespace aod
