// Pixel inversion driver: carries one admitted pixel from its map cell and
// model pair through extraction, angular interpolation, height correction,
// simulation and inversion to its results.
#pragma once

#include <string>

#include "driver/outcome.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "inversion/results.h"
#include "inversion/toa_simulate.h"
#include "tables/aerosol_map.h"
#include "tables/instrument.h"
#include "tables/lut.h"

namespace aod {

// The pixel as read from the input, with the geometry the run driver
// derived from it.  Angles in degrees, height in km.
struct Pixel {
  float refw466_l = 0.0f;  // 0.47 um TOA reflectance
  float refw550_l = 0.0f;  // bands the input does not carry: always 0
  float refw644_l = 0.0f;  // 0.65 um
  float refw866_l = 0.0f;
  float refw124_l = 0.0f;
  float refw164_l = 0.0f;
  float refw212_l = 0.0f;  // 2.1 um
  float mthet0 = 0.0f;     // solar zenith
  float mphi0 = 0.0f;      // solar azimuth
  float mthet = 0.0f;      // view zenith
  float mphi = 0.0f;       // view azimuth
  float lon_center = 0.0f;
  float lat_center = 0.0f;
  float mhght = 0.0f;
  int imonth = 0;
  // Derived by the run driver.
  float mdphi = 0.0f;            // relative azimuth folded into 0..180
  float scat_angle_land = 0.0f;  // scattering angle
};

// The tables, read once and shared read-only by every pixel.
struct TableSet {
  TableSet() = default;
  // Tables left unset, for the reader that writes every value.
  explicit TableSet(Uninitialized u) : tables(u) {}

  LookupTables tables;
  Three axes;                // the axis members of block `three`
  ElevationTable elevation;  // make_elevation_table(axes), once the axes are read
  NodeMajorTables nodes;     // make_node_major_tables(tables), if has_nodes
  bool has_nodes = false;
};

// The map cell (column `ilon`, row `ilat`) of a position in degrees:
// ilon = nint(lon + 0.5) + 181 and ilat = 91 - nint(lat + 0.5), halves
// rounded away from zero.  Column 1 starts at longitude -180 and row 1 is
// the northernmost.  Longitudes from 179 to 180 (column 361) wrap to column
// 1; latitudes 90 and -90 (rows 0 and 181) fall into the edge rows.  False
// for a position that is not finite or lies outside -90..90 / -180..180.
bool map_cell(float lat, float lon, int& ilon, int& ilat);

// Map digit d selects model d + 2 for the fine slot (0 background ... 3
// dust); digits above 3 name no model.
inline constexpr int kMapDigitToModel = 2;

struct StageTrace;

// Inverts one pixel admitted to procedure `iproce` (1 or 2).  `res` must
// hold its starting values.  Returns ok, or why the pixel was not inverted.
// A non-null `trace` receives each stage's values (driver/stage_trace.h).
Outcome process_land_inver(int iproce, const Pixel& px, const TableSet& ts,
                           const AerosolMap& aerosol, float urban_per, Instrument instrument,
                           Results& res, StageTrace* trace = nullptr);

// The row's fields: the model as i3, the five reals as f7.4.
inline constexpr int kRowTypeWidth = 3;
inline constexpr int kRowRealWidth = 7;
inline constexpr int kRowRealDecimals = 4;

// The output row, "(i3,",",5(f7.4,","))": model, AOD at 0.55 um, eta,
// fine AOD at 0.55 um, Angstrom exponent and fitting error.
std::string format_row(const Results& res);

// The output row read back into numbers: what a reader of the row gets.
// `aer_type` is -1 and a real not a number where its field is asterisks.
struct RowValues {
  int aer_type = -1;
  float aod553 = 0.0f;
  float eta = 0.0f;
  float aod_fine = 0.0f;
  float angstrom = 0.0f;
  float fit_err = 0.0f;
};
RowValues row_values(const Results& res);

}  // namespace aod
