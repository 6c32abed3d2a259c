/*
 * Runs one pixel through the land retrieval and holds the rules that decide whether and how it is
 * inverted. run writes the CSV header, reads the pixel, opens the band and map files, loads the
 * tables, then applies inside_window and processing_path in turn; a pixel that passes both goes to
 * process_land_inver with its path number. The window must come first, since processing_path
 * divides by terms in the cosines of the two zenith angles. An InputError ends in run_single_pixel
 * as a message and status 1.
 */
#include "driver/run_driver.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "driver/pixel_inversion.h"
#include "driver/text_records.h"
#include "interp/interp_primitives.h"
#include "tables/aerosol_map.h"
#include "tables/lut_reader.h"
#include "tables/urban_grid.h"

namespace aod {

// Folds the azimuth difference, offset by half a turn, into 0..180. Solar 10 and view 200 give
// |-190 - 180| = 370, then 10 after fmodf; solar 0 and view 100 give 280, then 360 - 280 = 80. A
// NaN passes through and is later refused by inside_window.
float relative_azimuth(float mphi0, float mphi) {
  float mdphi = std::fabs((mphi0 - mphi) - 180.0f);
  if (mdphi > 360.0f) mdphi = fmodf(mdphi, 360.0f);
  if (mdphi > 180.0f) mdphi = 360.0f - mdphi;
  return mdphi;
}

// A NaN angle fails its comparisons and so counts as outside. The limits of 84 and 72 degrees keep
// both cosines in processing_path above zero.
bool inside_window(float mthet0, float mthet, float mdphi) {
  return mthet0 >= 0.0f && mthet0 <= 84.0f && mthet >= 0.0f && mthet <= 72.0f && mdphi >= 0.0f &&
         mdphi <= 180.0f;
}

// Returns 1 for a reflectance of 0.01 to 0.25, 2 for one above that but within 0.25 * g_factor,
// and 0 otherwise. With both zeniths at 60 degrees g_factor is 0.5 * (1.414 + 2) = 1.707, so the
// limit is about 0.427: 0.3 gives 2 and 0.5 gives 0. With both at 0 the factor is 1 and no
// reflectance gives 2.
int processing_path(float refw212, float mthet0, float mthet) {
  const float thr213min = 0.01f;
  const float thr213max = 0.25f;
  // Air-mass factor: the solar term is the inverse square root of the
  // cosine, the view term the plain secant.
  const float g_factor =
      0.5f * (1.0f / sqrtf(cosf(kDegToRad * mthet0)) + 1.0f / cosf(kDegToRad * mthet));
  if (thr213min <= refw212 && refw212 <= thr213max) return 1;
  // Values from 0.01 to 0.25 have returned already, so the first test catches those below 0.01.
  if (refw212 < thr213max || std::isnan(refw212)) return 0;
  if (refw212 > thr213max * g_factor) return 0;
  return 2;
}

std::optional<Instrument> instrument_of_flag(std::string_view sat_flag) {
  if (sat_flag == "MODIS     ") return Instrument::modis;
  if (sat_flag == "VIIRS     ") return Instrument::viirs;
  return std::nullopt;
}

// The order matters: run opens the names by index and hands the readers to rnlookup in the same
// order.
BandFiles band_files(Instrument instrument) {
  if (instrument == Instrument::modis) {
    return {{"./lookup_land_w0466.v4", "./lookup_land_w0554.v4", "./lookup_land_w0645.v4",
             "./lookup_land_w2113.v4"}};
  }
  return {{"./lookup_land_w0488.npp3", "./lookup_land_w0554.v4", "./lookup_land_w0670.npp3",
           "./lookup_land_w2257.npp3"}};
}

namespace {

using text::FreeLine;
using text::FreeTarget;
using text::InputError;
using text::LineReader;

std::string_view trim_right(std::string_view s) {
  const std::size_t end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

void read_pixel(Pixel& px, std::string& sat_flag) {
  LineReader in = LineReader::open(kInputFile);
  in.skip();
  text::read_free(in, {px.refw466_l, px.refw644_l, px.refw212_l});
  in.skip();
  text::read_free(in, {px.mthet0, px.mphi0, px.mthet, px.mphi});
  in.skip();
  text::read_free(in, {px.lon_center, px.lat_center, px.mhght});
  in.skip();
  text::read_free(in, {px.imonth});
  in.skip();
  text::read_free(in, {FreeTarget(sat_flag, 10)});
}

void check_csv(std::ofstream& csv) {
  if (!csv) {
    throw InputError(std::string(kOutputFile) + ": cannot write: " + std::strerror(errno));
  }
}

int run(std::ostream& out, std::ostream& err) {
  std::ofstream csv(kOutputFile, std::ios::out | std::ios::trunc);
  if (!csv) {
    throw InputError(std::string(kOutputFile) + ": cannot create: " + std::strerror(errno));
  }
  csv << FreeLine().text("AER_TYPE,AOD553,ETA,AODFine,Angstrom,FitErr").str() << '\n';
  // Puts the header out before input is read, and lets the check below see a failed write that
  // buffering would hide.
  csv.flush();
  check_csv(csv);

  Pixel px;
  std::string sat_flag(10, ' ');
  read_pixel(px, sat_flag);
  out << FreeLine().text("Sat_flag").text(trim_right(sat_flag)).str() << '\n';
  px.mdphi = relative_azimuth(px.mphi0, px.mphi);

  const std::optional<Instrument> instrument = instrument_of_flag(sat_flag);
  std::array<std::optional<LineReader>, 4> bands;
  if (instrument) {
    // The reading line's text item carries a blank of its own, so the line
    // starts with two: the line's leading blank, then " Reading MODIS".
    out << FreeLine()
               .text(*instrument == Instrument::modis ? " Reading MODIS" : " Reading VIIRS")
               .str()
        << '\n';
    const BandFiles files = band_files(*instrument);
    for (std::size_t b = 0; b < bands.size(); ++b) bands[b] = LineReader::open(files.names[b]);
  }
  LineReader map_file = LineReader::open(kMapFile);

  std::unique_ptr<UrbanGrid> urban;
  if (instrument == Instrument::modis) {
    urban = std::make_unique<UrbanGrid>();
    read_urban_table(kUrbanFile, *urban);
  }
  if (!instrument) {
    throw InputError(std::string(kInputFile) + ": instrument flag \"" +
                     std::string(trim_right(sat_flag)) +
                     "\" is neither MODIS nor VIIRS (the flag is case-sensitive)");
  }

  auto ts = std::make_unique<TableSet>();
  // bands are filled only when instrument has a value, so these dereferences depend on the throw
  // above.
  rnlookup({&*bands[0], &*bands[1], &*bands[2], &*bands[3]}, ts->tables, ts->axes);
  // All four seasons are read whatever the month; a month outside 1 to 12
  // stops the run before the season line.
  auto map = std::make_unique<SeasonalAerosolMap>();
  read_seasonal_map(map_file, *map);
  const int season = season_of_month(px.imonth);
  if (season == 0) {
    throw InputError(std::string(kInputFile) + ": month " + std::to_string(px.imonth) +
                     " is outside 1 to 12; no season of the aerosol-type map applies");
  }
  print_season_line(season, out);
  // Refers into *map, which must stay alive until process_land_inver returns.
  const AerosolMap& aerosol = map->seasons[static_cast<std::size_t>(season - 1)];

  Results res;
  if (!inside_window(px.mthet0, px.mthet, px.mdphi)) return 0;  // outcome 1
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);

  // Stays 0 for VIIRS, for which no urban grid is loaded.
  float urban_per = 0.0f;
  if (instrument == Instrument::modis) {
    urban_per = compute_urban_percent(px.lat_center, px.lon_center, *urban);
    out << FreeLine().text("Urban_per").real(urban_per).str() << '\n';
  }
  const int iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  out << FreeLine().text("IPROCE ").integer(iproce).str() << '\n';
  if (iproce == 0) return 0;  // outcome 4

  const PixelStatus status =
      process_land_inver(iproce, px, *ts, aerosol, urban_per, *instrument, res, &out);
  if (status == PixelStatus::inverted) {
    csv << format_row(res) << '\n';
  } else if (status != PixelStatus::reflectance_guard) {
    err << "retrieve_land_aod: pixel not inverted: " << describe(status) << '\n';
  }
  // Closing flushes the buffered row, so the check after it is what reports a late write failure.
  csv.close();
  check_csv(csv);
  return 0;
}

}  // namespace

int run_single_pixel(std::ostream& out, std::ostream& err) {
  try {
    const int status = run(out, err);
    out.flush();
    return status;
  } catch (const InputError& e) {
    out.flush();
    err << "retrieve_land_aod: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace aod
