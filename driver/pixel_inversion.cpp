#include "driver/pixel_inversion.h"

#include <cmath>
#include <limits>

#include "driver/text/text_records.h"
#include "driver/stage_trace.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
#include "inversion/retrieval.h"

namespace aod {

namespace {

// Map cells: ilon = nint(lon + 1/2) + 181,  ilat = 91 - nint(lat + 1/2).
constexpr float kHalfCellDeg = 0.5f;  // the one-degree cells' centres lie on half degrees
constexpr int kColumnOffset = 181;    // column of the cell just west of the prime meridian
constexpr int kRowOffset = 91;        // row of the cell just south of the equator

}  // namespace

bool map_cell(float lat, float lon, int& ilon, int& ilat) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90.0f || lat > 90.0f || lon < -180.0f ||
      lon > 180.0f) {
    return false;
  }
  ilon = static_cast<int>(lroundf(lon + kHalfCellDeg)) + kColumnOffset;
  ilat = kRowOffset - static_cast<int>(lroundf(lat + kHalfCellDeg));
  if (ilon > kMapColumns) ilon -= kMapColumns;
  if (ilat < 1) ilat = 1;
  if (ilat > kMapRows) ilat = kMapRows;
  return true;
}

namespace {

// Reflectances at or above this (and not-a-number) are fill values: the
// pixel has no measurement and is dropped without a message.
constexpr float kReflectanceFillGuard = 99999.0f;

bool below_fill(float r) { return r < kReflectanceFillGuard; }

// ln(0.644 / 0.466): the Angstrom exponent's wavelength ratio, the same for
// both instruments.
constexpr float kLogAngstromWavelengthRatio = 0.32351312f;

// Corrects and simulates a node the first time an inversion asks for it.
class NodesCorrectedOnDemand final : public NodesOnDemand {
 public:
  NodesCorrectedOnDemand(const DeferredCorrection& correction, AtGeometry& at, Simulation& sim,
                         NodeArray& opth_nl, int slots)
      : correction_(correction), at_(at), sim_(sim), opth_nl_(opth_nl), slots_(slots) {}

  void band3(unsigned nodes) override {
    nodes &= ~band3_done_;
    band3_done_ |= nodes;
    for (int itau = 1; nodes != 0; ++itau, nodes >>= 1) {
      if ((nodes & 1U) == 0) continue;
      for (int isize = 1; isize <= slots_; ++isize) {
        correction_.correct_band3(at_, itau, isize);
        simulate_band3(at_, sim_, itau, isize);
      }
    }
  }

  void opth_bands_1_3(unsigned nodes) override {
    nodes &= ~opth_done_;
    opth_done_ |= nodes;
    for (int itau = 1; nodes != 0; ++itau, nodes >>= 1) {
      if ((nodes & 1U) != 0) correction_.correct_opth(opth_nl_, itau);
    }
  }

 private:
  const DeferredCorrection& correction_;
  AtGeometry& at_;
  Simulation& sim_;
  NodeArray& opth_nl_;
  int slots_;
  unsigned band3_done_ = 0;
  unsigned opth_done_ = 0;
};

}  // namespace

Outcome process_land_inver(int iproce, const Pixel& px, const TableSet& ts,
                           const AerosolMap& aerosol, float urban_per, Instrument instrument,
                           Results& res, StageTrace* trace) {
  Three three = ts.axes;
  three.refw466 = px.refw466_l;
  three.refw644 = px.refw644_l;
  three.refw212 = px.refw212_l;
  three.refw550 = px.refw550_l;
  three.refw866 = px.refw866_l;
  three.refw164 = px.refw164_l;
  three.refw124 = px.refw124_l;

  if (!(below_fill(three.refw466) && below_fill(three.refw644) && below_fill(three.refw212))) {
    return Outcome::reflectance_guard;
  }

  int ilon = 0;
  int ilat = 0;
  if (!map_cell(px.lat_center, px.lon_center, ilon, ilat)) return Outcome::outside_map;
  const int ftable = aerosol(ilon, ilat) + kMapDigitToModel;
  if (trace) {
    trace->reached = TraceStage::map_cell;
    trace->ilon = ilon;
    trace->ilat = ilat;
    trace->ftable = ftable;
  }

  // Every slot read is selected, every value read interpolated, below.
  TableSubset sub(uninitialized);
  if (iproce == 1) {
    if (ftable > NLTABLE) return Outcome::bad_map_digit;
    sub.mtable_nl = {ftable, kModelDust};
  } else {
    sub.mtable_nl = {kModelContinental, kModelContinental};
  }
  res.ftable_nl = sub.mtable_nl[0];
  if (trace) {
    trace->reached = TraceStage::models;
    trace->mtable_nl = sub.mtable_nl;
  }
  // Procedure 2 puts the continental model in both slots, so slot 2 would
  // repeat slot 1 bit for bit, and it reads slot 1 only: slot 2 is left
  // out from here on (a trace shows both).
  const int slots = iproce == 1 ? NLSIZE : 1;
  for (int isize = 1; isize <= (trace ? NLSIZE : slots); ++isize) {
    select_nlookup(ts.tables, isize, sub, sub.mtable_nl[static_cast<std::size_t>(isize - 1)]);
  }

  const Brackets br = set_index_inter_nl(px.mthet0, px.mthet, px.mdphi, three);
  if (!br.complete()) return Outcome::angle_outside_table;

  AtGeometry at(uninitialized);
  if (ts.has_nodes) {
    intangle_nl(px.mthet0, px.mthet, px.mdphi, sub, three, br, ts.nodes, at, slots);
  } else {
    intangle_nl(px.mthet0, px.mthet, px.mdphi, sub, three, br, at, slots);
  }

  FArray<float, NLWAV> eqwav_nl;
  const CorrectedValues wanted =
      iproce == 1 ? CorrectedValues::procedure1 : CorrectedValues::procedure2;
  // Without a trace, what the inversion reads at only a few nodes is
  // corrected and simulated at those nodes alone, when it asks; a trace
  // records every value.
  DeferredCorrection deferred;
  switch (int_elev(eqwav_nl, at, sub.opth_nl, px.mhght, ts.elevation, wanted, &sub.log_opth_nl,
                   trace ? nullptr : &deferred)) {
    case ElevationStatus::corrected:
      break;
    case ElevationStatus::height_outside_range:
      return Outcome::height_outside_range;
    case ElevationStatus::nonpositive_value:
      return Outcome::nonpositive_table_value;
  }
  if (trace) {
    trace->reached = TraceStage::height;
    trace->eqwav_nl = eqwav_nl;
    trace->opth_nl = sub.opth_nl;
  }

  Simulation sim;
  res.eta_flag = 0;
  if (trace) {
    toa_simulate(px.scat_angle_land, at, three, urban_per, instrument, sim, slots);
    trace->reached = TraceStage::simulation;
    trace->slots = slots;
    trace->sim = sim;
    InversionTrace* inversion = &trace->inversion;
    if (iproce == 1) {
      retrieval1(sub, sim, three, res, inversion);
    } else {
      retrieval2(sub, sim, three, res, inversion);
    }
  } else {
    toa_simulate_without_band3(px.scat_angle_land, at, three, urban_per, instrument, sim, slots);
    NodesCorrectedOnDemand on_demand(deferred, at, sim, sub.opth_nl, slots);
    if (iproce == 1) {
      retrieval1(sub, sim, three, res, on_demand);
    } else {
      retrieval2(sub, sim, three, res, on_demand);
    }
  }
  if (trace) trace->reached = TraceStage::inversion;

  if (res.aod(3) > 0.0f) {
    const float angstrom = logf(res.aod(1) / res.aod(3)) / kLogAngstromWavelengthRatio;
    if (std::isfinite(angstrom)) res.angstrom = angstrom;
  }
  return Outcome::ok;
}

namespace {

// The row's fields: the model as I3, the five reals as F7.4.
constexpr int kTypeWidth = kRowTypeWidth;
constexpr int kRealWidth = kRowRealWidth;
constexpr int kRealDecimals = kRowRealDecimals;

// What a reader of the F7.4 field of `v` gets: the nearest float to the
// printed decimal, not a number for asterisks; NaN and Inf print as such.
// The field's decimal is |v| rounded to 4 decimals, half to even, as the
// formatter rounds the exact value: |v| * 10^4 is exact in double (24 + 14
// significant bits), so rint rounds exactly that.  Dividing back in double
// and rounding to float gives the nearest float to the decimal: a decimal
// of 4 places that fits the field (below 100) lies much farther from a
// float rounding boundary than one double rounding error.
float printed_value(float v) {
  if (!std::isfinite(v)) return v;
  constexpr double kScale = 1e4;  // 10^kRealDecimals
  static_assert(kRealDecimals == 4 && kRealWidth == 7);
  const bool negative = std::signbit(v);
  const double scaled = std::rint(std::fabs(static_cast<double>(v)) * kScale);
  // Digits that fit: "dd.dddd" (a leading 0 may go: ".dddd"), "-d.dddd".
  const double limit = negative ? 1e5 : 1e6;
  if (scaled >= limit) return std::numeric_limits<float>::quiet_NaN();
  const auto magnitude = static_cast<float>(scaled / kScale);
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::string format_row(const Results& res) {
  std::string row = text::fixed_int(res.ftable_nl, kTypeWidth) + ",";
  for (float v : {res.aod(2), res.eta, res.aodf(2), res.angstrom, res.err644}) {
    row += text::fixed_real(v, kRealWidth, kRealDecimals);
    row += ',';
  }
  return row;
}

RowValues row_values(const Results& res) {
  RowValues v;
  // I3: asterisks beyond three characters.
  v.aer_type = res.ftable_nl >= -99 && res.ftable_nl <= 999 ? res.ftable_nl : -1;
  v.aod553 = printed_value(res.aod(2));
  v.eta = printed_value(res.eta);
  v.aod_fine = printed_value(res.aodf(2));
  v.angstrom = printed_value(res.angstrom);
  v.fit_err = printed_value(res.err644);
  return v;
}

}  // namespace aod
