#include "driver/pixel_inversion.h"

#include <cmath>

#include "driver/text_records.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
#include "inversion/retrieval.h"

namespace aod {

const char* describe(PixelStatus status) {
  switch (status) {
    case PixelStatus::inverted:
      return "inverted";
    case PixelStatus::reflectance_guard:
      return "a reflectance is 99999 or above, or not a number";
    case PixelStatus::outside_map:
      return "the position is not finite or lies outside latitude -90..90 / longitude -180..180";
    case PixelStatus::bad_map_digit:
      return "the aerosol-type map holds a digit above 3 at the pixel's cell";
    case PixelStatus::angle_outside_table:
      return "an observed angle lies outside its lookup-table axis";
    case PixelStatus::height_outside_range:
      return "the surface height is not finite or too far from sea level for the height correction";
    case PixelStatus::nonpositive_table_value:
      return "an interpolated path reflectance, transmission or backscatter ratio is not positive";
  }
  return "unknown";
}

const char* status_code(PixelStatus status) {
  switch (status) {
    case PixelStatus::inverted:
      return "ok";
    case PixelStatus::reflectance_guard:
      return "reflectance_guard";
    case PixelStatus::outside_map:
      return "outside_map";
    case PixelStatus::bad_map_digit:
      return "bad_map_digit";
    case PixelStatus::angle_outside_table:
      return "angle_outside_table";
    case PixelStatus::height_outside_range:
      return "height_outside_range";
    case PixelStatus::nonpositive_table_value:
      return "nonpositive_table_value";
  }
  return "unknown";
}

namespace {

// Map cell of a position: column 1 starts at longitude -180, row 1 is the
// northernmost.  Longitudes from 179 to 180 wrap to the first columns and
// the poles fall into the edge rows.
bool map_cell(float lat, float lon, int& ilon, int& ilat) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90.0f || lat > 90.0f || lon < -180.0f ||
      lon > 180.0f) {
    return false;
  }
  ilon = static_cast<int>(lroundf(lon + 0.5f)) + 181;
  ilat = 91 - static_cast<int>(lroundf(lat + 0.5f));
  if (ilon > kMapColumns) ilon -= kMapColumns;
  if (ilat < 1) ilat = 1;
  if (ilat > kMapRows) ilat = kMapRows;
  return true;
}

bool below_fill(float r) { return r < 99999.0f; }

}  // namespace

PixelStatus process_land_inver(int iproce, const Pixel& px, const TableSet& ts,
                               const AerosolMap& aerosol, float urban_per, Instrument instrument,
                               Results& res, std::ostream* progress) {
  Three three = ts.axes;
  three.refw466 = px.refw466_l;
  three.refw644 = px.refw644_l;
  three.refw212 = px.refw212_l;
  three.refw550 = px.refw550_l;
  three.refw866 = px.refw866_l;
  three.refw164 = px.refw164_l;
  three.refw124 = px.refw124_l;

  if (!(below_fill(three.refw466) && below_fill(three.refw644) && below_fill(three.refw212))) {
    return PixelStatus::reflectance_guard;
  }

  int ilon = 0;
  int ilat = 0;
  if (!map_cell(px.lat_center, px.lon_center, ilon, ilat)) return PixelStatus::outside_map;
  const int ftable = aerosol(ilon, ilat) + 2;

  TableSubset sub;
  if (iproce == 1) {
    if (ftable > NLTABLE) return PixelStatus::bad_map_digit;
    sub.mtable_nl = {ftable, kModelDust};
  } else {
    sub.mtable_nl = {kModelContinental, kModelContinental};
  }
  res.ftable_nl = sub.mtable_nl[0];
  for (int isize = 1; isize <= NLSIZE; ++isize) {
    select_nlookup(ts.tables, isize, sub, sub.mtable_nl[static_cast<std::size_t>(isize - 1)]);
  }

  const Brackets br = set_index_inter_nl(px.mthet0, px.mthet, px.mdphi, three);
  if (!br.complete()) return PixelStatus::angle_outside_table;

  AtGeometry at;
  intangle_nl(px.mthet0, px.mthet, px.mdphi, sub, three, br, at);

  FArray<float, NLWAV> eqwav_nl;
  switch (int_elev(eqwav_nl, at, sub.opth_nl, px.mhght, three)) {
    case ElevationStatus::corrected:
      break;
    case ElevationStatus::height_outside_range:
      return PixelStatus::height_outside_range;
    case ElevationStatus::nonpositive_value:
      return PixelStatus::nonpositive_table_value;
  }

  Simulation sim;
  toa_simulate(px.scat_angle_land, at, three, urban_per, instrument, sim);

  res.eta_flag = 0;
  if (iproce == 1) {
    retrieval1(sub, sim, three, res, progress);
  } else {
    retrieval2(sub, sim, three, res);
  }

  if (res.aod(3) > 0.0f) {
    // ln(0.644 / 0.466) in single precision, for both instruments.
    const float angstrom = logf(res.aod(1) / res.aod(3)) / 0.32351312f;
    if (std::isfinite(angstrom)) res.angstrom = angstrom;
  }
  return PixelStatus::inverted;
}

std::string format_row(const Results& res) {
  std::string row = text::fixed_int(res.ftable_nl, 3) + ",";
  for (float v : {res.aod(2), res.eta, res.aodf(2), res.angstrom, res.err644}) {
    row += text::fixed_real(v, 7, 4);
    row += ',';
  }
  return row;
}

}  // namespace aod
