// Surface model and simulated reflectances, the Shell sort and the two
// inversion procedures.
#include "driver/text/text_records.h"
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
  // Nodes with worked answers.  A measured 0.15625 at 2.1 um and, per node,
  // band 4's path reflectance I, transmission T and backscatter ratio S:
  // the surface reflectance rho solves 0.15625 = rho T / (1 - rho S) + I.
  // Bands 3 and 1 then couple 0.559 rho and 0.645 * 0.559 rho (VIIRS) with
  // I, T, S = 0.05, 0.75, 0.25 and 0.1, 0.5, 0.125.
  const struct {
    float i4, t4, s4;
    double rho, band3, band1;
  } nodes[] = {
      {0.0625f, 0.5f, 0.0f, 0.1875, 0.13072461210147138, 0.1340901099908063},
      {0.0f, 0.5f, 1.0f, 5.0 / 21.0, 0.1532571885967613, 0.14338881109477009},
      {0.125f, 0.25f, 0.5f, 2.0 / 17.0, 0.10014802188929758, 0.12132217377005386},
  };
  AtGeometry at = smooth_atmosphere();
  for (int isize = 1; isize <= NLSIZE; ++isize) {
    for (int n = 1; n <= 3; ++n) {
      at.int_nl(n, 4, isize) = nodes[n - 1].i4;
      at.fdt_nl(n, 4, isize) = nodes[n - 1].t4;
      at.sbar_nl(n, 4, isize) = nodes[n - 1].s4;
      at.int_nl(n, 3, isize) = 0.05f;
      at.fdt_nl(n, 3, isize) = 0.75f;
      at.sbar_nl(n, 3, isize) = 0.25f;
      at.int_nl(n, 1, isize) = 0.1f;
      at.fdt_nl(n, 1, isize) = 0.5f;
      at.sbar_nl(n, 1, isize) = 0.125f;
    }
  }
  Three three{};
  three.refw212 = 0.15625f;
  Simulation sim;
  sim.rhostar.fill(5.0f);
  toa_simulate(150.0f, at, three, 30.0f, Instrument::viirs, sim);

  EXPECT_EQ(sim.rel.slope_644, 0.559f);
  EXPECT_EQ(sim.rel.slope_466, 0.645f);
  for (int isize = 1; isize <= NLSIZE; ++isize)
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(testing::Message() << "node " << n << " slot " << isize);
      EXPECT_NEAR(sim.rho_s212(n, isize), nodes[n - 1].rho, 1e-7);
      EXPECT_NEAR(sim.rhostar(n, 4, isize), 0.15625, 1e-7);  // the measurement again
      EXPECT_NEAR(sim.rhostar(n, 3, isize), nodes[n - 1].band3, 2e-7);
      EXPECT_NEAR(sim.rhostar(n, 1, isize), nodes[n - 1].band1, 2e-7);
      EXPECT_EQ(sim.rhostar(n, 2, isize), 0.0f);
    }
  // Every other node: a surface reflectance in (0, 1] that reproduces the
  // measurement, whatever the atmosphere.
  for (int isize = 1; isize <= NLSIZE; ++isize)
    for (int n = 4; n <= NLTAU; ++n) {
      const double rho = static_cast<double>(sim.rho_s212(n, isize));
      EXPECT_GT(rho, 0.0);
      EXPECT_LE(rho, 1.0);
      EXPECT_NEAR(sim.rhostar(n, 4, isize), 0.15625, 1e-7) << "node " << n;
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
  // Band 3 of node 2 couples 0.559 m with I, T, S = 0.063, 0.81, 0.075.
  EXPECT_NEAR(sim.rhostar(2, 3, 1), -3.127122216574903, 1e-5);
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

TEST(ShellSort, TrialRankingTakesTheSortsOwnPasses) {
  EXPECT_EQ(shlsrt_passes(NLETA), kTrialSortPasses);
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
    // Surface reflectances at the trial's depth, 0.75: the mixture of the
    // slots' 0.3 and 0.1 with the trial's own (unclamped) weight.
    EXPECT_NEAR(res.rhosfc212, eta_temp * 0.3f + 0.1f * (1.0f - eta_temp), 1e-6f);
    EXPECT_EQ(res.rhosfc(4), res.rhosfc212);
    EXPECT_EQ(res.rhosfc(3), res.rhosfc212 * d.sim.rel.slope_644 + d.sim.rel.yint_644);
    EXPECT_EQ(res.rhosfc(1), res.rhosfc(3) * d.sim.rel.slope_466 + d.sim.rel.yint_466);
    EXPECT_EQ(res.rhosfc(2), kFill);

    // The depth found, split by the clamped weight; each part read on its
    // own slot's nodes.  Band 2's normalised extinction is 1, so its parts
    // are the split depths.
    const double aod = 0.75, f = aod * static_cast<double>(eta), co = aod - f;
    EXPECT_NEAR(res.aodf(2), f, 1e-6);
    EXPECT_NEAR(res.aodc(2), co, 1e-6);
    for (int b = 1; b <= NLWAV; ++b) {
      const double ef =
          b == 2 ? 1.0
                 : on_line(f, 0.5, static_cast<double>(Procedure1Data::kExtFine[b - 1]), 0.02);
      const double ec =
          b == 2 ? 1.0
                 : on_line(co, 0.4, static_cast<double>(Procedure1Data::kExtCoarse[b - 1]), 0.01);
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

  // The segment of each measurement and its weight along it, worked out
  // from r: nodes 1-2 at or below the first node and 6-7 at or above the
  // last (whose width, negative, counts as 1), otherwise the lowest
  // segment that brackets it.
  const struct {
    float refw466;
    int i;     // segment: nodes i and i + 1
    double w;  // (refw466 - r_i) / width
  } cases[] = {
      {0.01f, 1, -4.0 / 3.0}, {0.05f, 1, 0.0},      {0.1f, 2, 2.0 / 7.0},  {0.14f, 2, 6.0 / 7.0},
      {0.15f, 2, 1.0},        {0.2f, 4, 7.0 / 9.0}, {0.3f, 5, 8.0 / 23.0}, {0.41f, 6, -0.04},
      {0.43f, 6, -0.02},      {0.5f, 6, 0.05},
  };
  for (const auto& c : cases) {
    const float refw466 = c.refw466;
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

    // Band 2's depth nodes are 0.5 (n - 1); the others' c (n - 1) (0.8 +
    // 0.05 n) with c = 0.2 + 0.1 b.
    for (int b = 1; b <= NLWAV; ++b) {
      const auto node = [b](double n) {
        return b == 2 ? 0.5 * (n - 1.0) : (0.2 + 0.1 * b) * (n - 1.0) * (0.8 + 0.05 * n);
      };
      const double want = node(c.i) + c.w * (node(c.i + 1) - node(c.i));
      EXPECT_NEAR(res.aod(b), want, 1e-6) << "band " << b << " segment " << c.i;
    }

    const double a2 = static_cast<double>(res.aod(2));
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
