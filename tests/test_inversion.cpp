// Surface model and simulated reflectances, the Shell sort and the two
// inversion procedures.
#include "driver/text_records.h"
#include "interp/interp_primitives.h"
#include "inversion/results.h"
#include "inversion/retrieval.h"
#include "inversion/toa_simulate.h"
#include "tables/lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace aod {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ------------------------------------------------- surface relations

struct Coefficients {
  float yint_644, slope_644, yint_466, slope_466;
};

void expect_relations(const SurfaceRelations& r, const Coefficients& want,
                      const std::string& what) {
  EXPECT_NEAR(r.yint_644, want.yint_644, 1e-6f) << what;
  EXPECT_NEAR(r.slope_644, want.slope_644, 1e-6f) << what;
  EXPECT_NEAR(r.yint_466, want.yint_466, 1e-6f) << what;
  EXPECT_NEAR(r.slope_466, want.slope_466, 1e-6f) << what;
}

TEST(SurfaceRelations, ModisScatteringAngleAdjustment) {
  // refw124 = 0 makes the vegetation index -1: the base row of slope 0.58.
  const struct {
    float theta;
    Coefficients want;
  } cases[] = {
      {120.0f, {0.003f, 0.55f, 0.005f, 0.49f}},
      {150.0f, {-0.0045f, 0.61f, 0.005f, 0.49f}},
      {180.0f, {-0.012f, 0.67f, 0.005f, 0.49f}},
  };
  for (const auto& c : cases) {
    expect_relations(surface_relations(Instrument::modis, 0.0f, 0.1f, 0.0f, c.theta), c.want,
                     "theta " + std::to_string(c.theta));
  }
}

TEST(SurfaceRelations, ModisUrbanRowsAndVegetationRows) {
  // At 150 degrees the adjustment adds -0.0045 to yint_644 and +0.03 to
  // slope_644 (from the 0.033 and -0.27 terms and the angle).
  const auto adjusted = [](float yint644, float slope644, float yint466, float slope466) {
    return Coefficients{yint644 - 0.0375f + 0.033f, slope644 + 0.3f - 0.27f, yint466, slope466};
  };
  const Coefficients none = adjusted(0.0f, 0.58f, 0.005f, 0.49f);
  const Coefficients row1 = adjusted(0.02f, 0.66f, 0.0f, 0.52f);
  const Coefficients row2 = adjusted(-0.02f, 0.78f, 0.0f, 0.51f);
  const Coefficients row3 = adjusted(0.0f, 0.62f, 0.01f, 0.47f);
  const Coefficients row4 = adjusted(0.0f, 0.65f, 0.01f, 0.48f);
  const struct {
    float refw124, refw212, urban;
    Coefficients want;
  } cases[] = {
      // vegetation index -1 (below 0.2)
      {0.0f, 0.1f, 0.0f, none},
      {0.0f, 0.1f, 19.99f, none},
      {0.0f, 0.1f, 20.0f, row2},
      {0.0f, 0.1f, 35.0f, row2},
      {0.0f, 0.1f, 50.0f, row2},
      {0.0f, 0.1f, 50.01f, row1},
      {0.0f, 0.1f, 100.0f, row1},
      // vegetation index 0.5 (above 0.2): base slope 0.58 - 0.2 * 0.25
      {0.3f, 0.1f, 10.0f, adjusted(0.0f, 0.53f, 0.005f, 0.49f)},
      {0.3f, 0.1f, 20.0f, row3},
      {0.3f, 0.1f, 70.0f, row3},
      {0.3f, 0.1f, 70.01f, row4},
      // vegetation index 0.8 (above 0.75)
      {0.9f, 0.1f, 0.0f, adjusted(0.0f, 0.48f, 0.005f, 0.49f)},
  };
  for (const auto& c : cases) {
    expect_relations(surface_relations(Instrument::modis, c.refw124, c.refw212, c.urban, 150.0f),
                     c.want,
                     "refw124 " + std::to_string(c.refw124) + " urban " + std::to_string(c.urban));
  }
}

TEST(SurfaceRelations, ViirsIsFixed) {
  for (float urban : {0.0f, 30.0f, 90.0f}) {
    for (float theta : {100.0f, 150.0f, 180.0f}) {
      const SurfaceRelations r = surface_relations(Instrument::viirs, 0.0f, 0.1f, urban, theta);
      EXPECT_EQ(r.yint_644, 0.0f);
      EXPECT_EQ(r.slope_644, 0.559f);
      EXPECT_EQ(r.yint_466, 0.0f);
      EXPECT_EQ(r.slope_466, 0.645f);
    }
  }
}

// ---------------------------------------------------------- simulation

float coupled(float rho, float i, float t, float s) { return (rho * t) / (1.0f - rho * s) + i; }

// Smooth atmospheric quantities of every node, band and slot.
AtGeometry smooth_atmosphere() {
  AtGeometry at;
  for (int isize = 1; isize <= NLSIZE; ++isize)
    for (int iwav = 1; iwav <= NLWAV; ++iwav)
      for (int itau = 1; itau <= NLTAU; ++itau) {
        const float n = static_cast<float>(itau), b = static_cast<float>(iwav),
                    s = static_cast<float>(isize);
        at.int_nl(itau, iwav, isize) = 0.01f * n + 0.02f * (5.0f - b) + 0.003f * s;
        at.fdt_nl(itau, iwav, isize) = 0.85f - 0.03f * n + 0.01f * b - 0.01f * s;
        at.sbar_nl(itau, iwav, isize) = 0.05f + 0.01f * n + 0.005f * s;
        at.fd_nl(itau, iwav, isize) = 0.9f;
        at.t_nl(itau, iwav, isize) = 0.9f;
      }
  return at;
}

TEST(ToaSimulate, InvertsTheTwoMicronCouplingAndFillsBandsOneThreeFour) {
  const AtGeometry at = smooth_atmosphere();
  Three three{};
  three.refw212 = 0.15f;
  Simulation sim;
  sim.rhostar.fill(5.0f);
  toa_simulate(150.0f, at, three, 30.0f, Instrument::modis, sim);

  const SurfaceRelations want_rel =
      surface_relations(Instrument::modis, 0.0f, 0.15f, 30.0f, 150.0f);
  EXPECT_EQ(sim.rel.slope_644, want_rel.slope_644);
  EXPECT_EQ(sim.rel.yint_644, want_rel.yint_644);
  for (int isize = 1; isize <= NLSIZE; ++isize)
    for (int itau = 1; itau <= NLTAU; ++itau) {
      SCOPED_TRACE(testing::Message() << "itau " << itau << " isize " << isize);
      const float rho = sim.rho_s212(itau, isize);
      ASSERT_GT(rho, 0.0f);
      ASSERT_LE(rho, 1.0f);
      const float i4 = at.int_nl(itau, 4, isize), t4 = at.fdt_nl(itau, 4, isize),
                  s4 = at.sbar_nl(itau, 4, isize);
      EXPECT_NEAR(coupled(rho, i4, t4, s4), three.refw212, 4e-8f);  // the inverse
      EXPECT_EQ(sim.rhostar(itau, 4, isize), coupled(rho, i4, t4, s4));
      EXPECT_EQ(sim.rhostar(itau, 2, isize), 0.0f);
      const float rho644 = rho * sim.rel.slope_644 + sim.rel.yint_644;
      const float rho466 = rho644 * sim.rel.slope_466 + sim.rel.yint_466;
      EXPECT_EQ(sim.rhostar(itau, 3, isize),
                coupled(rho644, at.int_nl(itau, 3, isize), at.fdt_nl(itau, 3, isize),
                        at.sbar_nl(itau, 3, isize)));
      EXPECT_EQ(sim.rhostar(itau, 1, isize),
                coupled(rho466, at.int_nl(itau, 1, isize), at.fdt_nl(itau, 1, isize),
                        at.sbar_nl(itau, 1, isize)));
    }
}

TEST(ToaSimulate, BrightSurfaceMarker) {
  // Band 4 of node n of slot 1 is built so that rho_s212 = (I - R) / ((I - R) S - T)
  // takes a chosen value.
  const float r = 0.2f;
  const struct {
    float i, t, s, want;
  } cases[] = {
      {0.0f, 0.2f, 0.0f, 1.0f},             // exactly 1 stays
      {0.0f, 0.1f, 0.0f, kBrightSurface},   // 2 becomes the marker
      {0.05f, 0.0f, 0.0f, kBrightSurface},  // +infinity becomes the marker
      {0.2f, 0.0f, 0.0f, kNaN},             // 0 / 0 stays not a number
      {0.0f, 0.4f, 0.0f, 0.5f},
  };
  AtGeometry at = smooth_atmosphere();
  for (int n = 0; n < 5; ++n) {
    at.int_nl(n + 1, 4, 1) = cases[n].i;
    at.fdt_nl(n + 1, 4, 1) = cases[n].t;
    at.sbar_nl(n + 1, 4, 1) = cases[n].s;
  }
  Three three{};
  three.refw212 = r;
  Simulation sim;
  toa_simulate(150.0f, at, three, 0.0f, Instrument::viirs, sim);
  EXPECT_EQ(kBrightSurface, -9.999f);
  for (int n = 0; n < 5; ++n) {
    const float got = sim.rho_s212(n + 1, 1);
    if (std::isnan(cases[n].want)) {
      EXPECT_TRUE(std::isnan(got)) << "node " << n + 1;
    } else {
      EXPECT_EQ(got, cases[n].want) << "node " << n + 1;
    }
  }
  // The marker enters the band-4 simulation and the surface relations.
  const float m = kBrightSurface;
  EXPECT_EQ(sim.rhostar(2, 4, 1), (m * 0.1f) / (1.0f - m * 0.0f) + 0.0f);
  const float rho644 = m * 0.559f + 0.0f;
  EXPECT_EQ(sim.rhostar(2, 3, 1),
            coupled(rho644, at.int_nl(2, 3, 1), at.fdt_nl(2, 3, 1), at.sbar_nl(2, 3, 1)));
}

// ---------------------------------------------------------- Shell sort

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(ShellSort, ExchangesAndPassCounts) {
  struct Case {
    std::vector<float> keys, want_keys;
    std::vector<float> want_companions;
  };
  const Case cases[] = {
      // The tie example: not stable, trial 8 ends ahead of trial 6.
      {{4, 3, 3, 1, 2, 0, 1, 0, 3, 2, 1, 3, 3},
       {0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 4},
       {8, 6, 7, 4, 11, 10, 5, 3, 9, 13, 2, 12, 1}},
      // Only a gap-1 pass sorts these: n = 8 needs three passes, n = 16 four.
      {{2, 1, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 3, 4, 5, 6, 7, 8}},
      {{2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{2, 1}, {1, 2}, {2, 1}},
      {{7}, {7}, {1}},
      // Equal keys are never exchanged.
      {{5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}, {1, 2, 3, 4, 5}},
      // A comparison with a not-a-number key is false.
      {{3, kNaN, 1}, {3, kNaN, 1}, {1, 2, 3}},
      {{kNaN, 2, 1}, {kNaN, 1, 2}, {1, 3, 2}},
      {{kInf, kInf, kInf}, {kInf, kInf, kInf}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<float> a = c.keys;
    std::vector<float> b(a.size());
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<float>(k + 1);
    shlsrt_nl(static_cast<int>(a.size()), a.data(), b.data());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_TRUE(same_value(a[k], c.want_keys[k]))
          << "n " << a.size() << " position " << k + 1 << ": key " << a[k];
      EXPECT_EQ(b[k], c.want_companions[k]) << "n " << a.size() << " position " << k + 1;
    }
  }
}

// ------------------------------------------------------- procedure 1

// f(itau) = c0 + slope * itau on nodes tau(itau) = step * (itau - 1), read
// at x (exact in real arithmetic, extrapolation included).
double on_line(double x, double step, double c0, double slope) {
  return c0 + slope * (1.0 + x / step);
}

// Two slots with the same 0.47 um simulation, so every trial weight finds
// about the same 0.55 um optical depth (0.75), and 0.65 um simulations that
// mix linearly: 0.2 in the fine slot, 0.1 in the dust slot, so trial weight
// eta gives 0.1 + 0.1 eta.
struct Procedure1Data {
  static constexpr double kStepFine = 0.5, kStepCoarse = 0.4;
  static constexpr float kExtFine[NLWAV] = {1.3f, 1.0f, 0.8f, 0.3f};
  static constexpr float kExtCoarse[NLWAV] = {1.1f, 1.0f, 0.95f, 0.7f};
  TableSubset sub;
  Simulation sim;
  Three three{};

  Procedure1Data() {
    for (int b = 1; b <= NLWAV; ++b)
      for (int itau = 1; itau <= NLTAU; ++itau) {
        const float n = static_cast<float>(itau);
        for (int s = 1; s <= NLSIZE; ++s) {
          const float step = static_cast<float>(s == 1 ? kStepFine : kStepCoarse);
          sub.opth_nl(itau, b, s) = step * (n - 1.0f) * (b == 2 ? 1.0f : 1.5f);
          sub.masscoef_nl(itau, b, s) = (s == 1 ? 3.0f : 2.0f) + 0.1f * n;
        }
        sub.extnorm_nl(itau, b, 1) = kExtFine[b - 1] + (b == 2 ? 0.0f : 0.02f * n);
        sub.extnorm_nl(itau, b, 2) = kExtCoarse[b - 1] + (b == 2 ? 0.0f : 0.01f * n);
      }
    for (int itau = 1; itau <= NLTAU; ++itau) {
      for (int s = 1; s <= NLSIZE; ++s) {
        sim.rhostar(itau, 1, s) = 0.1f * static_cast<float>(itau);
        sim.rhostar(itau, 2, s) = 0.0f;
        sim.rhostar(itau, 3, s) = s == 1 ? 0.2f : 0.1f;
        sim.rhostar(itau, 4, s) = 0.3f;
      }
      sim.rho_s212(itau, 1) = 0.3f;
      sim.rho_s212(itau, 2) = 0.1f;
    }
    sim.rel = surface_relations(Instrument::modis, 0.0f, 0.1f, 0.0f, 150.0f);
    three.refw466 = 0.25f;
  }
};

TEST(Retrieval1, ChosenTrialClampingAndSplit) {
  const struct {
    float refw644;
    int trial;
    int flag;  // eta_flag after the call; the caller sets 5
  } cases[] = {
      {0.08f, 1, -1}, {0.1f, 2, 5},  {0.11f, 3, 5},   {0.14f, 6, 5}, {0.15f, 7, 5},
      {0.17f, 9, 5},  {0.2f, 12, 5}, {0.25f, 13, -1}, {0.0f, 1, -1},  // every error infinite:
                                                                      // nothing is exchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "refw644 " << c.refw644);
    Procedure1Data d;
    d.three.refw644 = c.refw644;
    Results res;
    res.eta_flag = 5;
    res.rhosfc.fill(1.0f);
    retrieval1(d.sub, d.sim, d.three, res);

    const float eta_temp = 0.1f * static_cast<float>(c.trial) - 0.2f;
    const float eta = std::fmin(std::fmax(eta_temp, 0.0f), 1.0f);
    EXPECT_EQ(res.eta, eta);
    EXPECT_EQ(res.eta_flag, c.flag);
    EXPECT_EQ(res.ave_count, -1);
    if (c.refw644 == 0.0f) {
      EXPECT_EQ(res.err644, kInf);
    } else {
      EXPECT_NEAR(res.err644, std::fabs(c.refw644 - (0.1f + 0.1f * eta_temp)) / c.refw644, 1e-5f);
    }
    // The trial's mixtures, with its own (unclamped) weight.
    FArray<float, NLTAU> mix, rho_mix;
    for (int itau = 1; itau <= NLTAU; ++itau) {
      mix(itau) =
          eta_temp * d.sim.rhostar(itau, 1, 1) + d.sim.rhostar(itau, 1, 2) * (1.0f - eta_temp);
      rho_mix(itau) =
          eta_temp * d.sim.rho_s212(itau, 1) + d.sim.rho_s212(itau, 2) * (1.0f - eta_temp);
    }
    const float* tau_fine = d.sub.opth_nl.at(1, 2, 1);
    const float aod553 = interp_extrap(NLTAU, d.three.refw466, mix.data(), tau_fine);
    EXPECT_NEAR(aod553, 0.75f, 1e-6f);

    // Surface reflectances at the trial's depth.
    EXPECT_NEAR(res.rhosfc212, eta_temp * 0.3f + 0.1f * (1.0f - eta_temp), 1e-6f);
    EXPECT_EQ(res.rhosfc212, interp_extrap(NLTAU, aod553, tau_fine, rho_mix.data()));
    EXPECT_EQ(res.rhosfc(4), res.rhosfc212);
    EXPECT_EQ(res.rhosfc(3), res.rhosfc212 * d.sim.rel.slope_644 + d.sim.rel.yint_644);
    EXPECT_EQ(res.rhosfc(1), res.rhosfc(3) * d.sim.rel.slope_466 + d.sim.rel.yint_466);
    EXPECT_EQ(res.rhosfc(2), kFill);

    // The depth found, split by the clamped weight; each part read on its
    // own slot's nodes.  Band 2's normalised extinction is 1, so its parts
    // are the split depths.
    EXPECT_EQ(res.aodf(2), aod553 * eta);
    EXPECT_EQ(res.aodc(2), aod553 * (1.0f - eta));
    const double aod = 0.75, f = aod * static_cast<double>(eta), co = aod - f;
    for (int b = 1; b <= NLWAV; ++b) {
      const double ef = b == 2 ? 1.0 : on_line(f, 0.5, Procedure1Data::kExtFine[b - 1], 0.02);
      const double ec = b == 2 ? 1.0 : on_line(co, 0.4, Procedure1Data::kExtCoarse[b - 1], 0.01);
      EXPECT_NEAR(res.aodf(b), ef * f, 2e-6) << "band " << b;
      EXPECT_NEAR(res.aodc(b), ec * co, 2e-6) << "band " << b;
      EXPECT_EQ(res.aod(b), res.aodc(b) + res.aodf(b));
      if (eta == 0.0f) {
        EXPECT_EQ(res.aodf(b), 0.0f);
      }
      if (eta == 1.0f) {
        EXPECT_EQ(res.aodc(b), 0.0f);
      }
    }
    EXPECT_NEAR(res.masscon, f * on_line(f, 0.5, 3.0, 0.1) + co * on_line(co, 0.4, 2.0, 0.1), 1e-5);
  }
}

// ------------------------------------------------------- procedure 2

TEST(Retrieval2, FourBandsShareOneWeightAndSlotTwoIsUnused) {
  // A 0.47 um simulation that is not monotonic, and a last segment that
  // falls.
  const float r[NLTAU] = {0.05f, 0.08f, 0.15f, 0.13f, 0.22f, 0.45f, 0.41f};
  TableSubset sub;
  Simulation sim;
  sub.opth_nl.fill(kNaN);  // slot 2 must not be read
  sub.masscoef_nl.fill(kNaN);
  sim.rhostar.fill(kNaN);
  sim.rho_s212.fill(kNaN);
  for (int itau = 1; itau <= NLTAU; ++itau) {
    const float n = static_cast<float>(itau);
    for (int b = 1; b <= NLWAV; ++b) {
      sub.opth_nl(itau, b, 1) =
          b == 2 ? 0.5f * (n - 1.0f)
                 : (0.2f + 0.1f * static_cast<float>(b)) * (n - 1.0f) * (0.8f + 0.05f * n);
    }
    sub.masscoef_nl(itau, 2, 1) = 3.0f + 0.2f * n;
    sim.rhostar(itau, 1, 1) = r[itau - 1];
    sim.rhostar(itau, 3, 1) = 0.2f + 0.02f * n;
    sim.rho_s212(itau, 1) = 0.1f + 0.01f * n;
  }
  sim.rel = surface_relations(Instrument::viirs, 0.0f, 0.3f, 0.0f, 150.0f);

  for (float refw466 : {0.01f, 0.05f, 0.1f, 0.14f, 0.15f, 0.2f, 0.3f, 0.41f, 0.43f, 0.5f}) {
    SCOPED_TRACE(testing::Message() << "refw466 " << refw466);
    Three three{};
    three.refw466 = refw466;
    three.refw644 = 0.3f;
    Results res;
    res.eta = 0.5f;
    res.eta_flag = 3;
    res.rhosfc.fill(1.0f);
    res.aodf.fill(0.125f);
    res.aodc.fill(0.375f);
    retrieval2(sub, sim, three, res);

    // Segment: nodes 1-2 at or below the first node, 6-7 at or above the
    // last, otherwise the lowest bracketing segment.
    int i = 0;
    if (refw466 <= r[0]) {
      i = 1;
    } else if (refw466 >= r[6]) {
      i = 6;
    } else {
      for (i = 1; !(r[i - 1] <= refw466 && refw466 <= r[i]); ++i) {
      }
    }
    float d = r[i] - r[i - 1];
    if (d <= 0.0f) d = 1.0f;
    const float w = (refw466 - r[i - 1]) / d;
    for (int b = 1; b <= NLWAV; ++b) {
      EXPECT_EQ(res.aod(b),
                w * (sub.opth_nl(i + 1, b, 1) - sub.opth_nl(i, b, 1)) + sub.opth_nl(i, b, 1))
          << "band " << b << " segment " << i;
    }

    const double a2 = res.aod(2);
    const double pos = 1.0 + a2 / 0.5;  // node position of aod(2) on band 2's nodes
    EXPECT_NEAR(res.rhosfc212, 0.1 + 0.01 * pos, 1e-6);
    EXPECT_NEAR(res.err644, std::fabs(0.3 - (0.2 + 0.02 * pos)) / 0.3, 1e-5);
    EXPECT_NEAR(res.masscon, a2 * (3.0 + 0.2 * pos), 1e-5 * (1.0 + std::fabs(a2 * 4.0)));
    EXPECT_EQ(res.rhosfc(4), res.rhosfc212);
    EXPECT_EQ(res.rhosfc(3), res.rhosfc212 * 0.559f);
    EXPECT_EQ(res.rhosfc(1), res.rhosfc(3) * 0.645f);
    EXPECT_EQ(res.rhosfc(2), kFill);
    EXPECT_EQ(res.ave_count, -1);
    EXPECT_EQ(res.eta, kFill);
    EXPECT_EQ(res.eta_flag, 3);
    for (int b = 1; b <= NLWAV; ++b) {
      EXPECT_EQ(res.aodf(b), 0.125f);
      EXPECT_EQ(res.aodc(b), 0.375f);
    }
  }
}

}  // namespace
}  // namespace aod
