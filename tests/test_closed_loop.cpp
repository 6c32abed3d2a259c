// Closed-loop tests of the retrieval: measured reflectances are synthesised
// from the demo tables with the library's own forward stages (model pair
// extraction, bracketing, angular interpolation, height correction, surface
// model and TOA simulation), and the inversion must give back the optical
// depth and the fine-mode weight they were made with.
//
// Why the recovery is exact (to rounding): procedure 1 mixes the simulated
// reflectances of its two slots as eta * r(k,b,1) + r(k,b,2) * (1 - eta) for
// each trial eta, and interpolates piecewise linearly between optical depth
// nodes.  A measurement synthesised with the same expression for one trial
// weight, at a node or at a point of a straight segment between two nodes,
// lies exactly on that trial's curve, so the trial's 0.65 um error is zero up
// to rounding and every other trial's error is not.  Procedure 2 is the same
// with the continental model in slot 1 alone.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/data_set_impl.h"
#include "driver/pixel_inversion.h"
#include "driver/run/run_driver.h"
#include "e2e_harness.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
#include "inversion/toa_simulate.h"
#include "output_layout.h"
#include "tables/aerosol_map.h"
#include "tables/lut.h"

namespace {

using aod::NLTAU;

// Distance in units in the last place between two finite floats.
std::int64_t ulps(float a, float b) {
  auto key = [](float x) {
    const auto i = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(x));
    return i < 0 ? -(i & 0x7FFFFFFF) : i;
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

aod::Instrument instrument_of(const std::string& flag) {
  return flag == "MODIS" ? aod::Instrument::modis : aod::Instrument::viirs;
}

// Demo data set of an instrument, generated and loaded once per binary.
const aod::DataSet& demo(const std::string& flag) {
  static std::map<std::string, aod::DataSet> loaded;
  auto it = loaded.find(flag);
  if (it == loaded.end()) {
    it = loaded.emplace(flag, aod::load_data_set(e2e::shared_demo_data(flag), instrument_of(flag)))
             .first;
  }
  return it->second;
}

const aod::AerosolMap& season_map(const aod::DataSet& data, int month) {
  return data.impl().map->seasons[static_cast<std::size_t>(aod::season_of_month(month) - 1)];
}

// The pixel's observation, as the run driver would hold it.
aod::Pixel pixel(float sz, float saz, float vz, float vaz, float lon, float lat, float height,
                 float refw212) {
  aod::Pixel px;
  px.mthet0 = sz;
  px.mphi0 = saz;
  px.mthet = vz;
  px.mphi = vaz;
  px.lon_center = lon;
  px.lat_center = lat;
  px.mhght = height;
  px.refw212_l = refw212;
  px.imonth = 8;
  px.mdphi = aod::relative_azimuth(saz, vaz);
  px.scat_angle_land = aod::compute_scattangle_land(sz, vz, px.mdphi);
  return px;
}

// The demo pixel of the generator: procedure 1 geometry.
aod::Pixel demo_pixel() { return pixel(35.0f, 150.0f, 20.0f, 30.0f, -60.3f, -10.2f, 0.2f, 0.12f); }

// Oblique geometry where a 2.1 um reflectance of 0.30 takes procedure 2
// (0.25 * g_factor is about 0.32 here).
aod::Pixel bright_pixel() {
  return pixel(50.0f, 150.0f, 40.0f, 30.0f, -60.3f, -10.2f, 0.5f, 0.30f);
}

// The forward stages for one model pair at the pixel.
struct Forward {
  aod::TableSubset sub;  // opth_nl corrected for height
  aod::AtGeometry at;
  aod::Simulation sim;
  float urban_per = 0.0f;

  float r(int itau, int band, int slot) const { return sim.rhostar(itau, band, slot); }
  float tau(int itau, int band, int slot) const { return sub.opth_nl(itau, band, slot); }
};

std::unique_ptr<Forward> forward(const aod::DataSet& data, const aod::Pixel& px, int fine,
                                 int coarse) {
  auto f = std::make_unique<Forward>();
  aod::Three three = data.impl().tables->axes;
  three.refw212 = px.refw212_l;
  f->sub.mtable_nl = {fine, coarse};
  aod::select_nlookup(data.impl().tables->tables, 1, f->sub, fine);
  aod::select_nlookup(data.impl().tables->tables, 2, f->sub, coarse);
  const aod::Brackets br = aod::set_index_inter_nl(px.mthet0, px.mthet, px.mdphi, three);
  EXPECT_TRUE(br.complete());
  aod::intangle_nl(px.mthet0, px.mthet, px.mdphi, f->sub, three, br, f->at);
  aod::FArray<float, aod::NLWAV> eqwav;
  EXPECT_EQ(aod::int_elev(eqwav, f->at, f->sub.opth_nl, px.mhght, three),
            aod::ElevationStatus::corrected);
  f->urban_per = aod::urban_percent(data, px.lat_center, px.lon_center);
  aod::toa_simulate(px.scat_angle_land, f->at, three, f->urban_per, data.instrument(), f->sim);
  return f;
}

// Trial weight ieta of procedure 1, computed as the procedure computes it.
float trial_eta(int ieta) { return 0.1f * static_cast<float>(ieta) - 0.2f; }

float mix(float eta, float fine, float coarse) { return eta * fine + coarse * (1.0f - eta); }

struct Outcome {
  aod::Outcome status;
  aod::Results res;
};

// The pixel through the retrieval core, which must take it to `iproce` with
// the urban percentage the synthesis used.
Outcome invert(const aod::DataSet& data, const aod::Pixel& px, int iproce, float urban_per) {
  aod::PixelInput in;
  in.refw466 = px.refw466_l;
  in.refw644 = px.refw644_l;
  in.refw212 = px.refw212_l;
  in.solar_zenith = px.mthet0;
  in.solar_azimuth = px.mphi0;
  in.view_zenith = px.mthet;
  in.view_azimuth = px.mphi;
  in.longitude = px.lon_center;
  in.latitude = px.lat_center;
  in.height_km = px.mhght;
  in.month = px.imonth;
  const aod::PixelRetrieval r = aod::retrieve_pixel(data, in);
  EXPECT_EQ(r.iproce, iproce);
  EXPECT_EQ(r.urban_per, urban_per);
  return {r.outcome, r.results};
}

// The printed lines and the row agree with the results exactly.
void expect_consistent_output(const Outcome& o) {
  const aod::Results& res = o.res;
  if (res.aod(3) > 0.0f) {
    const float ang = std::log(res.aod(1) / res.aod(3)) / layout::kAngstromDivisor;
    if (std::isfinite(ang)) {
      EXPECT_EQ(res.angstrom, ang);
    }
  } else {
    EXPECT_EQ(res.angstrom, aod::kFill);
  }
  EXPECT_EQ(aod::format_row(res),
            layout::row(res.ftable_nl, res.aod(2), res.eta, res.aodf(2), res.angstrom, res.err644));
}

// The mixture of trial ieta rises with the node index in band 1, so that the
// inverse interpolation meets it on one segment only.
void assert_rising(const Forward& f, int ieta, int slots) {
  for (int k = 1; k < NLTAU; ++k) {
    const float e = trial_eta(ieta);
    const float lo = slots == 2 ? mix(e, f.r(k, 1, 1), f.r(k, 1, 2)) : f.r(k, 1, 1);
    const float hi = slots == 2 ? mix(e, f.r(k + 1, 1, 1), f.r(k + 1, 1, 2)) : f.r(k + 1, 1, 1);
    ASSERT_LT(lo, hi) << "band 1 mixture not rising at node " << k << ", trial " << ieta;
  }
}

class ClosedLoop : public ::testing::TestWithParam<std::string> {
 protected:
  const aod::DataSet& data() const { return demo(GetParam()); }
};

// ---------------------------------------------------------------------------
// Procedure 1.

// Synthesises procedure 1 measurements at node k for trial ieta and checks
// what the inversion gives back.
void check_procedure1_at_node(const aod::DataSet& data, aod::Pixel px, const Forward& f, int k,
                              int ieta, bool same_slots = false) {
  SCOPED_TRACE("node " + std::to_string(k) + ", trial " + std::to_string(ieta));
  const float eta0 = trial_eta(ieta);
  px.refw466_l = mix(eta0, f.r(k, 1, 1), f.r(k, 1, 2));
  px.refw644_l = mix(eta0, f.r(k, 3, 1), f.r(k, 3, 2));
  const Outcome o = invert(data, px, 1, f.urban_per);
  ASSERT_EQ(o.status, aod::Outcome::ok);
  const aod::Results& res = o.res;
  EXPECT_EQ(res.ftable_nl, f.sub.mtable_nl[0]);
  const float tau = f.tau(k, 2, 1);
  // The weight found, after clamping; trials -0.1 and 1.1 are clamped to 0
  // and 1 and flagged.  With the same model in both slots every trial fits
  // and the weight is not determined.
  const float want_eta = std::min(1.0f, std::max(0.0f, eta0));
  if (!same_slots) {
    EXPECT_EQ(res.eta, want_eta);
    EXPECT_EQ(res.eta_flag, (ieta == 1 || ieta == 13) ? -1 : 0);
  }
  // At the node the inverse interpolation has weight exactly 0 or 1; what
  // rounding remains is in (b - a) + a and in splitting and re-adding the
  // fine and coarse parts: a few ulps.
  if (!same_slots) {
    EXPECT_LE(ulps(res.aod(2), tau), 4) << res.aod(2) << " vs " << tau;
  } else {
    // Every trial's mixture of one model with itself equals the model to
    // within about 2 ulps, and whichever trial is ranked first places the
    // measurement that far off its node: the depth then moves by up to
    // 2 eps r / dR * dtau over the node's lower segment.
    const int lo = k > 1 ? k - 1 : 1;
    const int hi = k > 1 ? k : 2;
    const float d_r = f.r(hi, 1, 1) - f.r(lo, 1, 1);
    const float d_tau = f.tau(hi, 2, 1) - f.tau(lo, 2, 1);
    const float tol = FLT_EPSILON * (4.0f * px.refw466_l / d_r * d_tau + 4.0f * tau);
    EXPECT_NEAR(res.aod(2), tau, tol);
  }
  EXPECT_GE(res.err644, 0.0f);
  EXPECT_LT(res.err644, 1e-6f);
  if (!same_slots) {
    // The extinction normalised to 0.55 um is 1 in band 2, so the fine and
    // coarse parts there are the weight's shares of the total.
    EXPECT_NEAR(res.aodf(2), want_eta * tau, 4.0f * FLT_EPSILON * tau);
    EXPECT_NEAR(res.aodc(2), (1.0f - want_eta) * tau, 4.0f * FLT_EPSILON * tau);
    const float rho212 = mix(eta0, f.sim.rho_s212(k, 1), f.sim.rho_s212(k, 2));
    EXPECT_NEAR(res.rhosfc(4), rho212, 8.0f * FLT_EPSILON * std::fabs(rho212) + 1e-7f);
  }
  EXPECT_EQ(res.rhosfc(2), aod::kFill);
  expect_consistent_output(o);
}

// Map cell of a position, rounding half away from zero in single precision.
struct Cell {
  int col, row;
};
Cell cell_of(float lon, float lat) {
  return {static_cast<int>(std::round(lon + 0.5f)) + 181,
          91 - static_cast<int>(std::round(lat + 0.5f))};
}

int map_model(const aod::DataSet& data, const aod::Pixel& px) {
  const Cell c = cell_of(px.lon_center, px.lat_center);
  return season_map(data, px.imonth)(c.col, c.row) + 2;
}

TEST_P(ClosedLoop, ProcedureOneRecoversEveryNodeAndTrial) {
  const aod::Pixel px = demo_pixel();
  const int model = map_model(data(), px);
  ASSERT_GE(model, 2);
  ASSERT_LE(model, 4);
  const auto f = forward(data(), px, model, aod::kModelDust);
  for (int ieta = 1; ieta <= aod::NLETA; ++ieta) {
    assert_rising(*f, ieta, 2);
    // Node 1 is the aerosol-free atmosphere, the same for every model, so it
    // cannot tell weights apart.
    for (int k = 2; k <= NLTAU; ++k) check_procedure1_at_node(data(), px, *f, k, ieta);
  }
}

// Between two nodes: the measurement is taken on the straight segment of
// the trial's curve at fraction t, where the 0.55 um depth is
// tau_k + t (tau_k+1 - tau_k).
//
// Error bound: the synthesised refw466 = R_k + t (R_k+1 - R_k) carries up to
// three roundings (about 2 ulp of refw466 in all); the inversion's own
// weight (refw466 - R_k) / (R_k+1 - R_k) adds a subtraction and a division,
// so it differs from t by at most about 4 ulp(refw466) / (R_k+1 - R_k).
// Carried over to the depth this is 4 eps refw466 / dR * dtau, plus up to
// three roundings of the depth itself (the product, the sum, and the split
// into fine and coarse parts added back together).
void check_procedure1_between(const aod::DataSet& data, aod::Pixel px, const Forward& f, int k,
                              float t, int ieta) {
  SCOPED_TRACE("between nodes " + std::to_string(k) + " and " + std::to_string(k + 1) + " at " +
               std::to_string(t) + ", trial " + std::to_string(ieta));
  const float e = trial_eta(ieta);
  const float r1a = mix(e, f.r(k, 1, 1), f.r(k, 1, 2));
  const float r1b = mix(e, f.r(k + 1, 1, 1), f.r(k + 1, 1, 2));
  const float r3a = mix(e, f.r(k, 3, 1), f.r(k, 3, 2));
  const float r3b = mix(e, f.r(k + 1, 3, 1), f.r(k + 1, 3, 2));
  px.refw466_l = r1a + t * (r1b - r1a);
  px.refw644_l = r3a + t * (r3b - r3a);
  const float ta = f.tau(k, 2, 1);
  const float tb = f.tau(k + 1, 2, 1);
  const float want = ta + t * (tb - ta);
  const float tol = FLT_EPSILON * (4.0f * px.refw466_l / (r1b - r1a) * (tb - ta) + 3.0f * want);

  const Outcome o = invert(data, px, 1, f.urban_per);
  ASSERT_EQ(o.status, aod::Outcome::ok);
  EXPECT_EQ(o.res.eta, std::min(1.0f, std::max(0.0f, e)));
  EXPECT_NEAR(o.res.aod(2), want, tol);
  EXPECT_LT(o.res.err644, 1e-5f);
  expect_consistent_output(o);
}

TEST_P(ClosedLoop, ProcedureOneRecoversDepthsBetweenNodes) {
  const aod::Pixel px = demo_pixel();
  const auto f = forward(data(), px, map_model(data(), px), aod::kModelDust);
  for (int ieta : {2, 4, 7, 10, 12}) {
    assert_rising(*f, ieta, 2);
    for (int k = 1; k < NLTAU; ++k) {
      if (k == 1 && ieta != 7) continue;  // near node 1 the trials lie close together
      for (float t : {0.25f, 0.5f, 0.8f}) check_procedure1_between(data(), px, *f, k, t, ieta);
    }
  }
}

// Procedure 1 at places whose map cells select each fine model: digits 0, 1
// and 2 give the background, smoke and urban models with dust as coarse
// slot; digit 3 puts dust in both slots.
TEST_P(ClosedLoop, ProcedureOneUsesTheModelOfTheMapCell) {
  const aod::AerosolMap& map = season_map(data(), 8);
  for (int digit = 0; digit <= 3; ++digit) {
    SCOPED_TRACE("map digit " + std::to_string(digit));
    // A cell away from the map's edges holding the digit.
    std::optional<Cell> found;
    for (int row = 2; row < aod::kMapRows && !found; ++row) {
      for (int col = 2; col < aod::kMapColumns && !found; ++col) {
        if (map(col, row) == digit) found = Cell{col, row};
      }
    }
    ASSERT_TRUE(found);
    // A position 0.3 degree west and south of the cell's north-east corner
    // rule: nint(lon + 0.5) = col - 181, nint(lat + 0.5) = 91 - row.
    const float lon = static_cast<float>(found->col - 181) - 0.3f;
    const float lat = static_cast<float>(91 - found->row) - 0.3f;
    const Cell back = cell_of(lon, lat);
    ASSERT_EQ(back.col, found->col);
    ASSERT_EQ(back.row, found->row);

    aod::Pixel px = demo_pixel();
    px.lon_center = lon;
    px.lat_center = lat;
    const int model = digit + 2;
    const auto f = forward(data(), px, model, aod::kModelDust);
    const bool same_slots = model == aod::kModelDust;
    for (int ieta : {2, 5, 9, 12}) {
      if (!same_slots) assert_rising(*f, ieta, 2);
      for (int k : {2, 3, 5, 7}) check_procedure1_at_node(data(), px, *f, k, ieta, same_slots);
    }
    if (!same_slots) check_procedure1_between(data(), px, *f, 3, 0.4f, 6);
  }
}

// The surface height reaches the depth axis: the recovered depth at a node
// is the height-corrected one, not the table's.
TEST_P(ClosedLoop, RecoveredDepthIsTheHeightCorrectedNode) {
  for (float height : {0.0f, 1.5f, 3.0f}) {
    SCOPED_TRACE("height " + std::to_string(height));
    aod::Pixel px = demo_pixel();
    px.mhght = height;
    const int model = map_model(data(), px);
    const auto f = forward(data(), px, model, aod::kModelDust);
    check_procedure1_at_node(data(), px, *f, 4, 6);
    const float table_tau = data().impl().tables->tables.opth_nl0(4, 2, model);
    if (height > 0.0f) {
      EXPECT_NE(f->tau(4, 2, 1), table_tau) << "height correction left the depth unchanged";
    }

    // The corrected 0.55 um nodes, worked out here in double precision: the
    // equivalent wavelength at which the sea-level Rayleigh depth equals the
    // band's Rayleigh depth scaled by exp(-height / 7.5), found by bisection,
    // then the depth read on the straight line through bands 2 and 3 in
    // log(wavelength)-log(depth).  The program's search stops within 1e-5
    // of the Rayleigh depth (about 0.09 here, falling as the fourth power of
    // the wavelength), which moves the wavelength by some 3e-5 relative and
    // the depth, whose spectral slope is below 2, by less than 1e-4.
    const auto rayleigh = [](double l) { return 0.0088 * std::pow(l, 0.2 * l - 4.15); };
    const aod::Three& axes = data().impl().tables->axes;
    const double l2 = static_cast<double>(axes.wav_nl(2));
    const double l3 = static_cast<double>(axes.wav_nl(3));
    const double target = rayleigh(l2) * std::exp(-static_cast<double>(height) / 7.5);
    double lo = 0.1;
    double hi = 2.0;
    for (int i = 0; i < 100; ++i) {
      const double mid = 0.5 * (lo + hi);
      (rayleigh(mid) > target ? lo : hi) = mid;
    }
    const double leq = 0.5 * (lo + hi);
    for (int k = 2; k <= NLTAU; ++k) {
      const double t2 = static_cast<double>(data().impl().tables->tables.opth_nl0(k, 2, model));
      const double t3 = static_cast<double>(data().impl().tables->tables.opth_nl0(k, 3, model));
      const double want =
          std::exp(std::log(t2) + (std::log(leq) - std::log(l2)) / (std::log(l3) - std::log(l2)) *
                                      (std::log(t3) - std::log(t2)));
      EXPECT_NEAR(static_cast<double>(f->tau(k, 2, 1)), want, 1e-4 * want) << "node " << k;
    }
  }
}

// ---------------------------------------------------------------------------
// Procedure 2.

void check_procedure2(const aod::DataSet& data, aod::Pixel px, const Forward& f, int k, float t) {
  SCOPED_TRACE("node " + std::to_string(k) + " + " + std::to_string(t));
  const int k1 = t > 0.0f ? k + 1 : k;
  const float r1a = f.r(k, 1, 1);
  const float r1b = f.r(k1, 1, 1);
  const float r3a = f.r(k, 3, 1);
  const float r3b = f.r(k1, 3, 1);
  px.refw466_l = t > 0.0f ? r1a + t * (r1b - r1a) : r1a;
  px.refw644_l = t > 0.0f ? r3a + t * (r3b - r3a) : r3a;

  const Outcome o = invert(data, px, 2, f.urban_per);
  ASSERT_EQ(o.status, aod::Outcome::ok);
  const aod::Results& res = o.res;
  EXPECT_EQ(res.ftable_nl, aod::kModelContinental);
  EXPECT_EQ(res.eta, aod::kFill);
  EXPECT_EQ(res.eta_flag, 0);
  for (int b = 1; b <= 4; ++b) {
    EXPECT_EQ(res.aodf(b), aod::kFill) << "procedure 2 leaves the fine depths alone";
    EXPECT_EQ(res.aodc(b), aod::kFill) << "procedure 2 leaves the coarse depths alone";
  }
  EXPECT_LT(res.err644, 1e-5f);
  for (int b = 1; b <= 4; ++b) {
    const float ta = f.tau(k, b, 1);
    const float tb = f.tau(k1, b, 1);
    if (t == 0.0f) {
      // Weight exactly 0 or 1 at a node: (b - a) + a at worst.
      EXPECT_LE(ulps(res.aod(b), ta), 2) << "band " << b << ": " << res.aod(b) << " vs " << ta;
    } else {
      // As for procedure 1 (see check_procedure1_between).
      const float want = ta + t * (tb - ta);
      const float tol =
          FLT_EPSILON * (4.0f * px.refw466_l / (r1b - r1a) * std::fabs(tb - ta) + 3.0f * want);
      EXPECT_NEAR(res.aod(b), want, tol) << "band " << b;
    }
  }
  EXPECT_EQ(res.rhosfc(2), aod::kFill);
  expect_consistent_output(o);

  // A 0.65 um measurement 10 % above the model's leaves the depths alone and
  // shows as a relative error of 0.1 / 1.1 of the measured value.
  aod::Pixel off = px;
  off.refw644_l = px.refw644_l * 1.1f;
  const Outcome o2 = invert(data, off, 2, f.urban_per);
  ASSERT_EQ(o2.status, aod::Outcome::ok);
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(o2.res.aod(b), res.aod(b));
  EXPECT_NEAR(o2.res.err644, 0.1f / 1.1f, 1e-5f);
}

TEST_P(ClosedLoop, ProcedureTwoRecoversAllFourBands) {
  const aod::Pixel px = bright_pixel();
  ASSERT_EQ(aod::processing_path(px.refw212_l, px.mthet0, px.mthet), 2);
  const auto f = forward(data(), px, aod::kModelContinental, aod::kModelContinental);
  assert_rising(*f, 0, 1);
  for (int k = 1; k <= NLTAU; ++k) check_procedure2(data(), px, *f, k, 0.0f);
  for (int k = 1; k < NLTAU; ++k) {
    for (float t : {0.25f, 0.5f, 0.8f}) check_procedure2(data(), px, *f, k, t);
  }
}

// ---------------------------------------------------------------------------
// The same loop through the program: the synthesised reflectances written
// into land_input.dat with nine significant digits (enough to give back the
// same single-precision values), the run's row and lines checked against
// the node the reflectances were made at.

std::string g9(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

TEST_P(ClosedLoop, ProgramRecoversSynthesisedPixel) {
  struct Case {
    int iproce;
    int k;
    int ieta;
  };
  for (const Case c : {Case{1, 3, 6}, Case{1, 5, 12}, Case{2, 4, 0}}) {
    SCOPED_TRACE("procedure " + std::to_string(c.iproce) + ", node " + std::to_string(c.k));
    const aod::Pixel px = c.iproce == 1 ? demo_pixel() : bright_pixel();
    const int model = c.iproce == 1 ? map_model(data(), px) : aod::kModelContinental;
    const int coarse = c.iproce == 1 ? aod::kModelDust : aod::kModelContinental;
    const auto f = forward(data(), px, model, coarse);
    const float e = trial_eta(c.ieta);
    const float r466 = c.iproce == 1 ? mix(e, f->r(c.k, 1, 1), f->r(c.k, 1, 2)) : f->r(c.k, 1, 1);
    const float r644 = c.iproce == 1 ? mix(e, f->r(c.k, 3, 1), f->r(c.k, 3, 2)) : f->r(c.k, 3, 1);

    e2e::Sandbox box;
    box.stage_demo_data(GetParam());
    e2e::LandInput in;
    in.refw466 = g9(r466);
    in.refw644 = g9(r644);
    in.refw212 = g9(px.refw212_l);
    in.solar_zenith = g9(px.mthet0);
    in.solar_azimuth = g9(px.mphi0);
    in.view_zenith = g9(px.mthet);
    in.view_azimuth = g9(px.mphi);
    in.lon = g9(px.lon_center);
    in.lat = g9(px.lat_center);
    in.height_km = g9(px.mhght);
    in.month = std::to_string(px.imonth);
    in.flag = GetParam();
    box.write_land_input(in);
    const e2e::RunResult r = box.run_retrieval();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<std::string> lines = e2e::split_lines(r.out);
    const std::size_t path_at = GetParam() == "MODIS" ? 4 : 3;
    ASSERT_GT(lines.size(), path_at) << r.out;
    const std::string path_line =
        std::string(" IPROCE") + std::string(12, ' ') + static_cast<char>('0' + c.iproce);
    EXPECT_EQ(lines[path_at], path_line);
    const float tau = f->tau(c.k, 2, 1);
    const std::vector<std::string> csv = e2e::split_lines(box.csv());
    ASSERT_EQ(csv.size(), 2u) << box.csv();
    const auto row = layout::row_fields(csv[1]);
    ASSERT_TRUE(row) << csv[1];
    EXPECT_EQ((*row)[0], layout::fixed_int(model, 3));
    EXPECT_NEAR(std::strtof((*row)[1].c_str(), nullptr), tau, 0.00005f + 1e-6f);
    EXPECT_EQ((*row)[5], " 0.0000");
    if (c.iproce == 1) {
      ASSERT_EQ(lines.size(), path_at + 4) << r.out;
      const auto aod = layout::four_reals_line(lines[path_at + 1], "AOD ");
      ASSERT_TRUE(aod) << lines[path_at + 1];
      EXPECT_LE(ulps((*aod)[1], tau), 4) << (*aod)[1] << " vs " << tau;
      EXPECT_EQ((*row)[2], layout::fixed_real(e, 7, 4));
    } else {
      EXPECT_EQ(lines.size(), path_at + 1) << r.out;
      EXPECT_EQ((*row)[2], "*******");
      EXPECT_EQ((*row)[3], "*******");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Instruments, ClosedLoop, ::testing::Values("MODIS", "VIIRS"),
                         [](const auto& tp) { return tp.param; });

}  // namespace
