#include "driver/pixel_inversion.h"

#include <cmath>
#include <limits>
#include <type_traits>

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
// No logarithms kept: nothing stored, so that the retrieval's own
// correction is what it was without them.
struct NoKnownLogs {
  explicit NoKnownLogs(const UncorrectedLogs* /*known*/) {}
};

// With kKnownLogs, the logarithms of the uncorrected values come from
// `known` where it holds them.
template <bool kKnownLogs>
class NodesCorrectedOnDemand final : public NodesOnDemand {
  using Known = std::conditional_t<kKnownLogs, const UncorrectedLogs*, NoKnownLogs>;

 public:
  NodesCorrectedOnDemand(const DeferredCorrection& correction, AtGeometry& at, Simulation& sim,
                         NodeArray& opth_nl, int slots, const UncorrectedLogs* known)
      : correction_(correction),
        at_(at),
        sim_(sim),
        opth_nl_(opth_nl),
        slots_(slots),
        known_(Known(known)) {}

  void band3(unsigned nodes) override {
    nodes &= ~band3_done_;
    band3_done_ |= nodes;
    for (int itau = 1; nodes != 0; ++itau, nodes >>= 1) {
      if ((nodes & 1U) == 0) continue;
      for (int isize = 1; isize <= slots_; ++isize) {
        if constexpr (kKnownLogs) {
          correction_.correct_band3(at_, itau, isize, *known_);
        } else {
          correction_.correct_band3(at_, itau, isize);
        }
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
  [[no_unique_address]] Known known_;
  unsigned band3_done_ = 0;
  unsigned opth_done_ = 0;
};

}  // namespace

PixelInversion::PixelInversion(int iproce, const Pixel& px, const TableSet& ts, float urban_per,
                               Instrument instrument, StageTrace* trace)
    : iproce_(iproce),
      slots_(iproce == 1 ? NLSIZE : 1),
      px_(&px),
      ts_(&ts),
      urban_per_(urban_per),
      instrument_(instrument),
      trace_(trace),
      three_(ts.axes),
      // Every slot read is selected, every value read interpolated, by the
      // stages.
      sub_(uninitialized),
      at_(uninitialized) {
  three_.refw466 = px.refw466_l;
  three_.refw644 = px.refw644_l;
  three_.refw212 = px.refw212_l;
  three_.refw550 = px.refw550_l;
  three_.refw866 = px.refw866_l;
  three_.refw164 = px.refw164_l;
  three_.refw124 = px.refw124_l;
}

inline Outcome PixelInversion::do_select_models(const AerosolMap& aerosol, Results& res) {
  if (!(below_fill(three_.refw466) && below_fill(three_.refw644) && below_fill(three_.refw212))) {
    return Outcome::reflectance_guard;
  }

  int ilon = 0;
  int ilat = 0;
  if (!map_cell(px_->lat_center, px_->lon_center, ilon, ilat)) return Outcome::outside_map;
  const int ftable = aerosol(ilon, ilat) + kMapDigitToModel;
  if (trace_) {
    trace_->reached = TraceStage::map_cell;
    trace_->ilon = ilon;
    trace_->ilat = ilat;
    trace_->ftable = ftable;
  }

  if (iproce_ == 1) {
    if (ftable > NLTABLE) return Outcome::bad_map_digit;
    sub_.mtable_nl = {ftable, kModelDust};
  } else {
    sub_.mtable_nl = {kModelContinental, kModelContinental};
  }
  res.ftable_nl = sub_.mtable_nl[0];
  if (trace_) {
    trace_->reached = TraceStage::models;
    trace_->mtable_nl = sub_.mtable_nl;
  }
  const int selected = trace_ ? NLSIZE : slots_;
  const LookupTables& tables = ts_->tables;
  for (int isize = 1; isize <= selected; ++isize) {
    select_nlookup(tables, isize, sub_, sub_.mtable_nl[static_cast<std::size_t>(isize - 1)]);
  }
  return Outcome::ok;
}

inline Outcome PixelInversion::do_interpolate_angles() {
  const Pixel& px = *px_;
  const Brackets br = set_index_inter_nl(px.mthet0, px.mthet, px.mdphi, three_);
  if (!br.complete()) return Outcome::angle_outside_table;
  if (ts_->has_nodes) {
    intangle_nl(px.mthet0, px.mthet, px.mdphi, sub_, three_, br, ts_->nodes, at_, slots_);
  } else {
    intangle_nl(px.mthet0, px.mthet, px.mdphi, sub_, three_, br, at_, slots_);
  }
  return Outcome::ok;
}

inline Outcome PixelInversion::do_correct_height(float height_km, DeferredCorrection* deferred,
                                                  const UncorrectedLogs* known,
                                                  UncorrectedLogs* keep) {
  FArray<float, NLWAV> eqwav_nl;
  const CorrectedValues wanted =
      iproce_ == 1 ? CorrectedValues::procedure1 : CorrectedValues::procedure2;
  const ElevationStatus status =
      known == nullptr && keep == nullptr
          ? int_elev(eqwav_nl, at_, sub_.opth_nl, height_km, ts_->elevation, wanted,
                     &sub_.log_opth_nl, deferred)
          : int_elev(eqwav_nl, at_, sub_.opth_nl, height_km, ts_->elevation, wanted,
                     &sub_.log_opth_nl, deferred, known, keep);
  switch (status) {
    case ElevationStatus::corrected:
      break;
    case ElevationStatus::height_outside_range:
      return Outcome::height_outside_range;
    case ElevationStatus::nonpositive_value:
      return Outcome::nonpositive_table_value;
  }
  if (trace_) {
    trace_->reached = TraceStage::height;
    trace_->eqwav_nl = eqwav_nl;
    trace_->opth_nl = sub_.opth_nl;
  }
  return Outcome::ok;
}

void PixelInversion::simulate(const Three& three, Simulation& sim) const {
  toa_simulate(px_->scat_angle_land, at_, three, urban_per_, instrument_, sim, slots_);
  if (trace_) {
    trace_->reached = TraceStage::simulation;
    trace_->slots = slots_;
    trace_->sim = sim;
  }
}

Simulation PixelInversion::simulate(float refw212) const {
  Simulation sim;
  if (refw212 == three_.refw212) {
    simulate(three_, sim);
  } else {
    Three three = three_;
    three.refw212 = refw212;
    simulate(three, sim);
  }
  return sim;
}

Simulation PixelInversion::simulate(const SurfaceRelations& rel, float refw212) const {
  Simulation sim;
  toa_simulate_with(rel, refw212, at_, sim, slots_);
  return sim;
}

void PixelInversion::invert(const Simulation& sim, const Three& three, Results& res,
                            InversionTrace* inversion) const {
  res.eta_flag = 0;
  if (iproce_ == 1) {
    retrieval1(sub_, sim, three, res, inversion);
  } else {
    retrieval2(sub_, sim, three, res, inversion);
  }
}

void PixelInversion::invert(const Simulation& sim, float refw466, float refw644, float refw212,
                            Results& res) const {
  Three three = three_;
  three.refw466 = refw466;
  three.refw644 = refw644;
  three.refw212 = refw212;
  invert(sim, three, res, nullptr);
}

void PixelInversion::invert(const Simulation& sim, float refw466, float refw644, float refw212,
                            Results& res, InversionTrace& trace) const {
  Three three = three_;
  three.refw466 = refw466;
  three.refw644 = refw644;
  three.refw212 = refw212;
  invert(sim, three, res, &trace);
}

template <bool kKnownLogs>
inline void PixelInversion::invert_on_demand(const DeferredCorrection& deferred, Simulation& sim,
                                             Results& res, const UncorrectedLogs* known) {
  const int slots = slots_;
  const bool procedure1 = iproce_ == 1;
  toa_simulate_without_band3(px_->scat_angle_land, at_, three_, urban_per_, instrument_, sim,
                             slots);
  NodesCorrectedOnDemand<kKnownLogs> on_demand(deferred, at_, sim, sub_.opth_nl, slots, known);
  res.eta_flag = 0;
  if (procedure1) {
    retrieval1(sub_, sim, three_, res, on_demand);
  } else {
    retrieval2(sub_, sim, three_, res, on_demand);
  }
}

Outcome PixelInversion::correct_height(float height_km, UncorrectedLogs& keep) {
  return do_correct_height(height_km, nullptr, nullptr, &keep);
}

Outcome PixelInversion::invert_at_height(float height_km, float refw466, float refw644,
                                         float refw212, const UncorrectedLogs* known,
                                         Simulation& sim, Results& res) const {
  PixelInversion stages = *this;
  stages.three_.refw466 = refw466;
  stages.three_.refw644 = refw644;
  stages.three_.refw212 = refw212;
  DeferredCorrection deferred;
  const Outcome outcome = stages.do_correct_height(height_km, &deferred, known, nullptr);
  if (outcome != Outcome::ok) return outcome;
  if (known != nullptr) {
    stages.invert_on_demand<true>(deferred, sim, res, known);
  } else {
    stages.invert_on_demand<false>(deferred, sim, res);
  }
  return Outcome::ok;
}

Outcome PixelInversion::select_models(const AerosolMap& aerosol, Results& res) {
  return do_select_models(aerosol, res);
}

Outcome PixelInversion::interpolate_angles() { return do_interpolate_angles(); }

Outcome PixelInversion::correct_height(float height_km, DeferredCorrection* deferred) {
  return do_correct_height(height_km, deferred);
}

Outcome process_land_inver(int iproce, const Pixel& px, const TableSet& ts,
                           const AerosolMap& aerosol, float urban_per, Instrument instrument,
                           Results& res, StageTrace* trace) {
  PixelInversion stages(iproce, px, ts, urban_per, instrument, trace);
  Outcome outcome = stages.do_select_models(aerosol, res);
  if (outcome != Outcome::ok) return outcome;
  outcome = stages.do_interpolate_angles();
  if (outcome != Outcome::ok) return outcome;
  // A trace records every value; without one, what the inversion reads at
  // only a few nodes is corrected and simulated at those nodes alone.
  DeferredCorrection deferred;
  outcome = stages.do_correct_height(px.mhght, trace ? nullptr : &deferred);
  if (outcome != Outcome::ok) return outcome;
  if (trace) {
    const Simulation sim = stages.simulate(px.refw212_l);
    stages.invert(sim, stages.three_, res, &trace->inversion);
    trace->reached = TraceStage::inversion;
  } else {
    Simulation sim;
    stages.invert_on_demand<false>(deferred, sim, res);
  }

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
