// Pixel inversion driver: carries one admitted pixel from its map cell and
// model pair through extraction, angular interpolation, height correction,
// simulation and inversion to its results.
#pragma once

#include <string>

#include "driver/outcome.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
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
struct InversionTrace;

// The inversion of one pixel admitted to procedure `iproce` (1 or 2), stage
// by stage, holding what each stage makes: the model pair's subset of the
// tables and the values at the geometry (then corrected for the height, in
// place); simulate() returns the simulation.
// process_land_inver (below) is the retrieval: every stage in its order.
// The stages may also be run one by one, in the same order, to run the
// later ones again on a copy (another height, another 2.1 um reflectance,
// other reflectances to invert): each gives the bits process_land_inver
// gives for those inputs.  `px` and `ts` must outlive the object; `px`
// carries its derived geometry.
class PixelInversion {
 public:
  PixelInversion(int iproce, const Pixel& px, const TableSet& ts, float urban_per,
                 Instrument instrument, StageTrace* trace = nullptr);

  // 1. The fill guard of the reflectances, the map cell, its model pair
  // (res.ftable_nl, the fine slot's model) and the pair's subset of the
  // tables.
  Outcome select_models(const AerosolMap& aerosol, Results& res);
  // 2. The brackets of the geometry and the values at it.
  Outcome interpolate_angles();
  // 3. The values at the geometry corrected, in place, for the surface
  // height `height_km` (km); `deferred` (null: none) keeps what the
  // inversion reads at only a few nodes, uncorrected until it asks.
  Outcome correct_height(float height_km, DeferredCorrection* deferred = nullptr);
  // The same with every value corrected, keeping the logarithms it takes
  // in `keep` for invert_at_height.
  Outcome correct_height(float height_km, UncorrectedLogs& keep);
  // 4. The simulation at the measured 2.1 um reflectance `refw212`, with the
  // surface relations of the pixel or those given.
  Simulation simulate(float refw212) const;
  Simulation simulate(const SurfaceRelations& rel, float refw212) const;
  // 5. The inversion of the reflectances `refw466`, `refw644` and
  // `refw212` against `sim` into `res` (eta_flag, eta, the optical depths,
  // fitting error ...).
  void invert(const Simulation& sim, float refw466, float refw644, float refw212,
              Results& res) const;
  // The same, keeping in `trace` what the inversion found with each trial
  // weight (procedure 1) and the solution; `res` is the same to the bit.
  void invert(const Simulation& sim, float refw466, float refw644, float refw212, Results& res,
              InversionTrace& trace) const;
  // 3 to 5 on a copy of stages that stand after 2: the correction for the
  // height `height_km` and the inversion of `refw466`, `refw644` and
  // `refw212`, with only the nodes the inversion reads corrected and
  // simulated, as the retrieval itself runs them.  `res` is the same to the
  // bit as that of correct_height, simulate and invert in turn; of `sim`,
  // only the 0.47 um band is whole.  `known` (null: none) holds the
  // logarithms a correction of these stages kept.
  Outcome invert_at_height(float height_km, float refw466, float refw644, float refw212,
                           const UncorrectedLogs* known, Simulation& sim, Results& res) const;

  int iproce() const { return iproce_; }

 private:
  friend Outcome process_land_inver(int iproce, const Pixel& px, const TableSet& ts,
                                    const AerosolMap& aerosol, float urban_per,
                                    Instrument instrument, Results& res, StageTrace* trace);

  // The work of the stages above, inlined into process_land_inver so that
  // the retrieval pays no call per stage.
  Outcome do_select_models(const AerosolMap& aerosol, Results& res);
  Outcome do_interpolate_angles();
  Outcome do_correct_height(float height_km, DeferredCorrection* deferred,
                            const UncorrectedLogs* known = nullptr,
                            UncorrectedLogs* keep = nullptr);
  void simulate(const Three& three, Simulation& sim) const;
  void invert(const Simulation& sim, const Three& three, Results& res,
              InversionTrace* inversion) const;
  // kKnownLogs: the band 3 corrections read `known`'s logarithms.
  template <bool kKnownLogs>
  void invert_on_demand(const DeferredCorrection& deferred, Simulation& sim, Results& res,
                        const UncorrectedLogs* known = nullptr);

  int iproce_;
  // Procedure 2 puts the continental model in both slots, so slot 2 would
  // repeat slot 1 bit for bit, and it reads slot 1 only: slot 2 is left out
  // (a trace shows both).
  int slots_;
  const Pixel* px_;
  const TableSet* ts_;
  float urban_per_;
  Instrument instrument_;
  StageTrace* trace_;
  Three three_;  // the tables' axes and the pixel's reflectances
  TableSubset sub_;
  AtGeometry at_;
};

// Inverts one pixel admitted to procedure `iproce` (1 or 2): every stage
// of PixelInversion in its order, at the pixel's own reflectances and
// height.  `res` must hold its starting values.  Returns ok, or why the
// pixel was not inverted.  A non-null `trace` receives each stage's values
// (driver/stage_trace.h); without one, the values the inversion reads at
// only a few nodes are corrected and simulated when it asks for them.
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
