// The optical-depth uncertainty: its sensitivities against the whole
// retrieval run at the perturbed inputs, the sources of its sigmas, the
// flag of a discrete choice within a step, and a small Monte Carlo check
// that fails when a derivative's sign or step is wrong.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/core.h"
#include "core/qa_flags.h"
#include "core/trace.h"
#include "core/uncertainty.h"
#include "e2e_harness.h"
#include "tools/monte_carlo.h"
#include "tools/splitmix64.h"

namespace {

using aod::UncertainInput;

const aod::DataSet& data_of(aod::Instrument inst) {
  static const aod::DataSet modis =
      aod::load_data_set(e2e::shared_demo_data("MODIS"), aod::Instrument::modis);
  static const aod::DataSet viirs =
      aod::load_data_set(e2e::shared_demo_data("VIIRS"), aod::Instrument::viirs);
  return inst == aod::Instrument::modis ? modis : viirs;
}

aod::PixelInput pixel(float r466, float r644, float r212, float sz, float vz, float lon, float lat,
                      float h, int month) {
  return {r466, r644, r212, sz, 150.0f, vz, 30.0f, lon, lat, h, month};
}

float aod553(const aod::DataSet& d, aod::PixelInput p, std::size_t i, float x) {
  float* v[] = {&p.refw466, &p.refw644, &p.refw212, &p.height_km};
  *v[i] = x;
  const aod::PixelRetrieval r = aod::retrieve_pixel(d, p);
  return r.outcome == aod::Outcome::ok ? r.results.aod(2) : NAN;
}

// The variance of the retrieved optical depth over 4,000 realisations of
// Gaussian noise of the sigmas `s` on the three reflectances (the
// realisations the retrieval inverts).
// Of 4000 noisy realisations, at least `retrieved` must be inverted.
double observed_variance(const aod::DataSet& d, const aod::PixelInput& px,
                         const aod::InputUncertainty& s, int retrieved = 3000) {
  aod::SplitMix64 rng(5);
  double sum = 0.0, sum2 = 0.0;
  int n = 0;
  for (int k = 0; k < 4000; ++k) {
    aod::PixelInput q = px;
    float* refw[] = {&q.refw466, &q.refw644, &q.refw212};
    for (std::size_t b = 0; b < 3; ++b) {
      const double u1 = 1.0 - rng.uniform();
      const double u2 = rng.uniform();
      const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      *refw[b] += static_cast<float>(static_cast<double>(s.sigma[b]) * g);
    }
    const aod::PixelRetrieval r = aod::retrieve_pixel(d, q);
    if (r.outcome != aod::Outcome::ok) continue;
    const auto a = static_cast<double>(r.results.aod(2));
    sum += a;
    sum2 += a * a;
    ++n;
  }
  EXPECT_GT(n, retrieved);
  return (sum2 - sum * sum / n) / (n - 1);
}

struct Case {
  const char* what;
  aod::Instrument inst;
  aod::PixelInput px;
  float height_sigma;
  // The ratio of its sigma to the spread under the noise within [0.67,
  // 1.5], where the Monte Carlo holds 89 to 98 % of the pixels.  The hazy
  // pixel lies on a staircase of trial weights whose steps the ten sigma
  // points weigh short (0.63): one of the few outside.
  bool spread_within = true;
};

const Case kCases[] = {
    {"demo pixel, procedure 1", aod::Instrument::modis,
     pixel(0.1f, 0.08f, 0.12f, 35.0f, 20.0f, -60.3f, -10.2f, 0.2f, 8), 0.05f},
    {"hazy dark pixel, procedure 1", aod::Instrument::modis,
     pixel(0.2f, 0.15f, 0.10f, 30.0f, 10.0f, -60.3f, -10.2f, 0.5f, 8), 0.0f, false},
    {"bright pixel, procedure 2", aod::Instrument::modis,
     pixel(0.20f, 0.22f, 0.30f, 50.0f, 40.0f, 10.3f, 15.2f, 0.4f, 7), 0.02f},
    {"VIIRS dark pixel", aod::Instrument::viirs,
     pixel(0.12f, 0.09f, 0.11f, 40.0f, 25.0f, 20.5f, 45.2f, 0.3f, 5), 0.1f},
};

// Each sensitivity is the difference quotient of the whole retrieval,
// retrieve_pixel, at the inputs the step reached: central where no choice
// changed, one-sided where one did.  This holds the reuse of the stages
// that do not depend on the perturbed input to the full computation, bit
// for bit.
TEST(Uncertainty, SensitivitiesAreTheRetrievalsOwnDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const aod::DataSet& d = data_of(c.inst);
    const aod::PixelRetrieval r = aod::retrieve_pixel(d, c.px);
    ASSERT_EQ(r.outcome, aod::Outcome::ok);
    aod::UncertaintyOptions opt;
    opt.height_km = c.height_sigma;
    const aod::InputUncertainty s = aod::input_uncertainty(c.inst, c.px, opt);
    const aod::AodUncertainty u = aod::aod553_uncertainty(d, c.px, r, s);
    const float x0[] = {c.px.refw466, c.px.refw644, c.px.refw212, c.px.height_km};
    for (std::size_t i = 0; i < aod::kNumUncertainInputs; ++i) {
      SCOPED_TRACE(aod::kUncertainInputs[i].name);
      const float h = u.step[i];
      // The height's step is its sigma where one is given, the
      // reflectances' at least the smallest step.
      EXPECT_EQ(h, i == 3 ? (s.sigma[i] > 0.0f ? s.sigma[i] : aod::kMinHeightStepKm)
                          : std::max(s.sigma[i], aod::kMinReflectanceStep));
      const float xp = x0[i] + h;
      const float xm = x0[i] - h;
      const float fp = aod553(d, c.px, i, xp);
      const float fm = aod553(d, c.px, i, xm);
      const float f0 = r.results.aod(2);
      const float central = (fp - fm) / (xp - xm);
      const float above = (fp - f0) / (xp - x0[i]);
      const float below = (f0 - fm) / (x0[i] - xm);
      if (!u.nonlinear[i]) {
        EXPECT_EQ(u.sensitivity[i], central);
      } else {
        // One-sided, or central where the choice changes only beyond the step.
        EXPECT_TRUE(u.sensitivity[i] == above || u.sensitivity[i] == below ||
                    u.sensitivity[i] == central);
      }
    }
    // The sigma is the spread of the retrieval under the noise, the
    // height's linear term beside it.
    const float h = u.sensitivity[3] * s.sigma[3];
    const double want = std::sqrt(observed_variance(d, c.px, s) + static_cast<double>(h * h));
    const double ratio = static_cast<double>(u.aod553_uncertainty) / want;
    EXPECT_EQ(ratio >= 0.67 && ratio <= 1.5, c.spread_within) << ratio;
    float shares = 0.0f;
    for (const float sh : u.share) shares += sh;
    EXPECT_NEAR(shares, 1.0f, 1e-5f);
  }
}

// The physics' signs on the demo pixel: more 0.47 um reflectance is more
// aerosol; a brighter 2.1 um surface leaves less of the 0.47 um signal to
// the aerosol; a higher surface has less molecular scattering, so more
// aerosol.  The 0.65 um band only chooses the weight, so between choices it
// does not move the optical depth.
TEST(Uncertainty, SignsOfTheDemoPixel) {
  const Case& c = kCases[0];
  const aod::DataSet& d = data_of(c.inst);
  const aod::PixelRetrieval r = aod::retrieve_pixel(d, c.px);
  const aod::AodUncertainty u =
      aod::aod553_uncertainty(d, c.px, r, aod::input_uncertainty(c.inst, c.px, {}));
  EXPECT_GT(u.sensitivity[0], 0.0f);
  EXPECT_EQ(u.sensitivity[1], 0.0f);
  EXPECT_LT(u.sensitivity[2], 0.0f);
  EXPECT_GT(u.sensitivity[3], 0.0f);
  // The flag is the uncertainty's: the retrieval alone never sets it.
  EXPECT_EQ(aod::qa_flags(d, c.px, r) & aod::qa_bit(aod::QaFlag::uncertainty_nonlinear), 0u);
}

// Where the sigmas come from: a pixel's own value, else the relative
// option, else the instrument's 2 %; a missing own value (the fill value,
// NaN) is none.
TEST(Uncertainty, SigmaSources) {
  const aod::PixelInput p = kCases[0].px;  // 0.1, 0.08, 0.12
  struct Row {
    std::array<float, 3> relative;
    std::array<float, 3> own;
    float height;
    std::array<float, 4> want;
  };
  const Row rows[] = {
      {{-1.0f, -1.0f, -1.0f},
       {aod::kFill, aod::kFill, aod::kFill},
       0.0f,
       {0.02f * 0.1f, 0.02f * 0.08f, 0.02f * 0.12f, 0.0f}},
      {{0.05f, 0.01f, -1.0f},
       {aod::kFill, aod::kFill, aod::kFill},
       0.03f,
       {0.05f * 0.1f, 0.01f * 0.08f, 0.02f * 0.12f, 0.03f}},
      {{0.05f, 0.01f, 0.03f},
       {0.004f, NAN, aod::kFill},
       0.0f,
       {0.004f, 0.01f * 0.08f, 0.03f * 0.12f, 0.0f}},
      {{-1.0f, -1.0f, -1.0f}, {0.0f, 0.001f, 0.002f}, 0.0f, {0.0f, 0.001f, 0.002f, 0.0f}},
  };
  for (const Row& row : rows) {
    aod::UncertaintyOptions opt;
    opt.relative = row.relative;
    opt.height_km = row.height;
    aod::GivenUncertainty own;
    own.refw = row.own;
    const aod::InputUncertainty s = aod::input_uncertainty(aod::Instrument::viirs, p, opt, own);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.sigma[i], row.want[i]) << i;
  }
}

// A step that crosses a discrete choice is flagged on that input alone and
// takes the other side: the 2.1 um gate between the procedures, and a
// 0.47 um reflectance that takes the optical depth beyond the table's
// first node.
TEST(Uncertainty, DiscreteChoiceWithinAStepIsFlagged) {
  struct Row {
    const char* what;
    aod::PixelInput px;
    std::size_t input;
    float sigma;
    bool above;  // the side left with the pixel's choices
  };
  const Row rows[] = {
      {"gate of procedure 1 just above",
       pixel(0.2f, 0.22f, 0.2499f, 50.0f, 40.0f, 10.3f, 15.2f, 0.4f, 7), 2, 0.002f, false},
      {"first optical-depth node", pixel(0.1f, 0.08f, 0.12f, 35.0f, 20.0f, -60.3f, -10.2f, 0.2f, 8),
       0, 0.0f, true},
  };
  const aod::DataSet& d = data_of(aod::Instrument::modis);
  for (Row row : rows) {
    SCOPED_TRACE(row.what);
    if (row.input == 0) {
      // Put the 0.47 um reflectance just above the one of optical depth 0
      // (the first node) of the chosen mixture, found from the retrieval.
      const aod::PixelTrace t = aod::explain_pixel(d, row.px);
      row.px.refw466 = t.inversion.rhostar_466(1) + 0.0005f;
      row.sigma = 0.001f;
    }
    const aod::PixelRetrieval r = aod::retrieve_pixel(d, row.px);
    ASSERT_EQ(r.outcome, aod::Outcome::ok);
    aod::InputUncertainty s;
    s.sigma[row.input] = row.sigma;
    const aod::AodUncertainty u = aod::aod553_uncertainty(d, row.px, r, s);
    // The input's flag marks the one-sided difference; the qa bit is the
    // spread's (PolesAndBranchesWithinTheNoiseAreFlagged).
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(u.nonlinear[i], i == row.input) << i;
    const float x0 = row.input == 0 ? row.px.refw466 : row.px.refw212;
    const float x1 = row.above ? x0 + row.sigma : x0 - row.sigma;
    const float one_sided = (aod553(d, row.px, row.input, x1) - r.results.aod(2)) / (x1 - x0);
    EXPECT_EQ(u.sensitivity[row.input], one_sided);
  }
}

// Pixels of a Monte Carlo over every geometry and height: two of
// procedure 2 with a pole of the inversion within three sigmas of their
// 2.1 um reflectance (the optical depth falls towards -40 and below there)
// carry the qa bit, as do four whose sigma is more than a factor 2 from
// the spread of the noisy retrievals: a far trial weight (procedure 1), the
// gate to procedure 1 within two sigmas (procedure 2), a spread that one
// sigma point makes, and a simulated 0.47 um reflectance that turns within
// the noise; pixels of procedure 1 on the staircase of the trial weights,
// and a smooth one of procedure 2, do not, and their sigma is the spread
// of the retrieval under the noise.
TEST(Uncertainty, PolesAndBranchesWithinTheNoiseAreFlagged) {
  struct Row {
    const char* what;
    aod::Instrument inst;
    aod::PixelInput px;
    bool flagged;
    bool sigma_off = false;  // its sigma is off by more than a factor 2
  };
  const Row rows[] = {
      {"pole below the 2.1 um reflectance",
       aod::Instrument::viirs,
       {0.171698526f, 0.251714468f, 0.327583283f, 66.4517365f, -81.6900635f, 28.2373657f,
        -115.028549f, 68.7564545f, 35.373764f, 1.68345702f, 4},
       true},
      {"pole, bright surface",
       aod::Instrument::viirs,
       {0.10778743f, 0.168760777f, 0.273152649f, 46.6778793f, -172.777023f, 12.4884996f,
        -108.640602f, -22.741333f, 50.3532028f, 1.89962566f, 5},
       true},
      // Its optical depth is flat in every reflectance out to 3 sigmas,
      // with a sigma of 0.0008; 3.25 sigmas below its 2.1 um reflectance
      // the slope the inversion divides by passes zero, and the optical
      // depth runs to -30 and beyond.
      {"pole beyond the probes, flat optical depth",
       aod::Instrument::viirs,
       {0.13951312f, 0.193365097f, 0.283527315f, 40.8863487f, 11.3666382f, 44.0178719f,
        -18.4411469f, 166.454071f, 46.6118774f, 0.0220020115f, 4},
       true},
      // The weight clamped at 1 and the optical depth at -0.33 (sigma
      // 0.022): 3.25 sigmas above its 0.65 um reflectance, or nearer with
      // the 2.1 um one, the trial that is then chosen gives -0.8.
      {"far trial weight along the 0.65 um reflectance",
       aod::Instrument::modis,
       {0.0787766948f, 0.114119008f, 0.207347453f, 9.55415058f, -61.6526337f, 59.3430023f,
        113.133545f, -82.6704254f, -53.4866905f, 1.72997844f, 5},
       true,
       true},
      // 1.73 sigmas above the gate: below it, procedure 1 gives 0.85 more
      // (7.6 sigmas), on one noisy realisation in 24.
      {"gate to procedure 1 within two sigmas",
       aod::Instrument::modis,
       {0.16573447f, 0.225162461f, 0.258968234f, 29.6387005f, -82.0462418f, 0.164669156f,
        81.6036682f, -114.9674f, 6.18021393f, 0.829819441f, 7},
       true,
       true},
      // A branch 1.6 sigmas above its 2.1 um reflectance that one sigma
      // point meets: the spread is three times the noise's.
      {"spread of one sigma point",
       aod::Instrument::modis,
       {0.147047818f, 0.195599809f, 0.24174358f, 74.9166412f, -3.60202026f, 14.973052f,
        -35.1793823f, -88.5476837f, 71.9064026f, 0.248599052f, 11},
       true,
       true},
      // Of the demo granule: the simulated 0.47 um reflectance turns within
      // two sigmas of the measured one, and below it the optical depth runs
      // to -100 and beyond.
      {"turning 0.47 um simulation",
       aod::Instrument::viirs,
       {0.130319998f, 0.142079994f, 0.252399981f, 31.9199219f, 43.4827805f, 10.688633f, -82.0f,
        23.4511185f, -21.960268f, 1.14878225f, 9},
       true,
       true},
      {"trial weights within the noise, negative optical depth",
       aod::Instrument::viirs,
       {0.119048804f, 0.0853776485f, 0.112234205f, 44.5975342f, 54.1751556f, 65.6567535f,
        96.9955444f, 179.552124f, 16.174263f, 2.18503833f, 2},
       false},
      {"trial weights within the noise, hazy",
       aod::Instrument::viirs,
       {0.165724739f, 0.180909038f, 0.239574939f, 20.8296585f, -2.99476624f, 57.8820229f,
        -45.0431671f, 164.968475f, 41.2171631f, 2.40501976f, 11},
       false},
      {"bright pixel, procedure 2", aod::Instrument::modis,
       pixel(0.20f, 0.22f, 0.30f, 50.0f, 40.0f, 10.3f, 15.2f, 0.4f, 7), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const aod::DataSet& d = data_of(row.inst);
    const aod::PixelRetrieval r = aod::retrieve_pixel(d, row.px);
    ASSERT_EQ(r.outcome, aod::Outcome::ok);
    const aod::InputUncertainty s = aod::input_uncertainty(row.inst, row.px, {});
    const aod::AodUncertainty u = aod::aod553_uncertainty(d, row.px, r, s);
    EXPECT_EQ(u.any_nonlinear, row.flagged);
    EXPECT_EQ(aod::qa_flags(d, row.px, r) & aod::qa_bit(aod::QaFlag::uncertainty_nonlinear), 0u);
    if (!row.flagged) {
      const double want = std::sqrt(observed_variance(d, row.px, s));
      EXPECT_GT(u.aod553_uncertainty, 0.8 * want);
      EXPECT_LT(u.aod553_uncertainty, 1.25 * want);
    }
    if (row.sigma_off) {
      // Half the noise takes the gate's pixel beyond procedure 2.
      const double ratio = std::sqrt(observed_variance(d, row.px, s, 1500)) /
                           static_cast<double>(u.aod553_uncertainty);
      EXPECT_TRUE(ratio > 2.0 || ratio < 0.5) << ratio;
    }
  }
}


// The surface relations: counted only when their uncertainty is given,
// then as one more term of the variance, with the sign of the physics (a
// surface taken brighter at 0.47 and 0.65 um leaves less of the measured
// reflectance to the aerosol).
TEST(Uncertainty, SurfaceRelationsAddATermWhenGiven) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const aod::DataSet& d = data_of(c.inst);
    const aod::PixelRetrieval r = aod::retrieve_pixel(d, c.px);
    aod::UncertaintyOptions opt;
    const aod::AodUncertainty without =
        aod::aod553_uncertainty(d, c.px, r, aod::input_uncertainty(c.inst, c.px, opt));
    EXPECT_FALSE(without.surface);
    opt.surface_relative = 0.1f;
    const aod::AodUncertainty with =
        aod::aod553_uncertainty(d, c.px, r, aod::input_uncertainty(c.inst, c.px, opt));
    ASSERT_TRUE(with.surface);
    EXPECT_LT(with.surface_sensitivity, 0.0f);
    EXPECT_EQ(with.surface_step, 0.1f);
    EXPECT_EQ(with.sensitivity, without.sensitivity);
    const float t = with.surface_sensitivity * with.surface_sigma;
    const float s0 = without.aod553_uncertainty;
    EXPECT_NEAR(with.aod553_uncertainty, std::sqrt(s0 * s0 + t * t), 1e-6f);
    float shares = with.surface_share;
    for (const float sh : with.share) shares += sh;
    EXPECT_NEAR(shares, 1.0f, 1e-5f);
  }
}

// A pixel's own sigma that no step can take (negative, not finite, or not
// below its reflectance, so that a step of one sigma leaves no positive
// reflectance), and run sigmas that overflow the propagation, leave the
// pixel without an uncertainty (the fill value, every value finite) and
// flagged uncertainty_large; a usable own sigma beside them is propagated.
TEST(Uncertainty, SigmasBeyondTheirBoundsAreNotPropagated) {
  const aod::DataSet& d = data_of(aod::Instrument::modis);
  const aod::PixelInput p = kCases[0].px;  // 0.1, 0.08, 0.12
  const aod::PixelRetrieval r = aod::retrieve_pixel(d, p);
  ASSERT_EQ(r.outcome, aod::Outcome::ok);
  struct Row {
    const char* what;
    std::array<float, 3> own;
    float height_km;
    bool taken;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"usable own sigmas", {0.002f, 0.0016f, 0.0024f}, 0.0f, true},
      {"own sigma of 0", {0.0f, aod::kFill, aod::kFill}, 0.0f, true},
      {"own sigma just below the reflectance", {0.0999f, aod::kFill, aod::kFill}, 0.0f, true},
      {"own sigma of 1e30", {1e30f, aod::kFill, aod::kFill}, 0.0f, false},
      {"own sigma of 3e38", {aod::kFill, 3e38f, aod::kFill}, 0.0f, false},
      {"own sigma equal to the reflectance", {aod::kFill, aod::kFill, 0.12f}, 0.0f, false},
      {"own sigma infinite", {inf, aod::kFill, aod::kFill}, 0.0f, false},
      {"own sigma negative", {aod::kFill, -0.002f, aod::kFill}, 0.0f, false},
      {"height sigma of 1e30 km", {aod::kFill, aod::kFill, aod::kFill}, 1e30f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    aod::UncertaintyOptions opt;
    opt.height_km = row.height_km;
    aod::GivenUncertainty own;
    own.refw = row.own;
    const aod::AodUncertainty u = aod::pixel_uncertainty(d, p, r, opt, own);
    EXPECT_TRUE(aod::finite_uncertainty(u));
    EXPECT_EQ(u.aod553_uncertainty != aod::kFill, row.taken) << u.aod553_uncertainty;
    const bool large =
        (aod::uncertainty_qa_flags(r, u) & aod::qa_bit(aod::QaFlag::uncertainty_large)) != 0;
    EXPECT_TRUE(row.taken || large);
  }
}

// The bounds every front end puts on a relative uncertainty and a height's.
TEST(Uncertainty, BoundsOfTheRunsSigmas) {
  struct Row {
    float value;
    bool relative;  // usable as a relative uncertainty
    bool height;    // usable as the height's, km
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {0.0f, true, true},     {0.02f, true, true},    {0.999f, true, true},
      {1.0f, false, true},    {2.0f, false, true},    {3e38f, false, true},
      {-0.02f, false, false}, {-1.0f, false, false},  {inf, false, false},
      {NAN, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(aod::usable_relative_uncertainty(row.value), row.relative) << row.value;
    EXPECT_EQ(aod::usable_height_uncertainty(row.value), row.height) << row.value;
  }
}

TEST(Uncertainty, NothingForAPixelNotInverted) {
  const aod::DataSet& d = data_of(aod::Instrument::modis);
  const aod::PixelInput p = pixel(0.1f, 0.08f, 0.6f, 35.0f, 20.0f, -60.3f, -10.2f, 0.2f, 8);
  const aod::PixelRetrieval r = aod::retrieve_pixel(d, p);
  ASSERT_EQ(r.outcome, aod::Outcome::outside_gate);
  const aod::AodUncertainty u =
      aod::aod553_uncertainty(d, p, r, aod::input_uncertainty(d.instrument(), p, {}));
  EXPECT_EQ(u.aod553_uncertainty, aod::kFill);
  EXPECT_FALSE(u.any_nonlinear);
}

// A few hundred pixels of procedure 2 (whose weight is not a choice) and
// 60 noisy realisations each, with noise on all three reflectances and on
// each alone: the observed spread matches the predicted sigma, and the
// retrieved departures follow the linear prediction.  A wrong step breaks
// the ratio, a wrong sign the correlation (the single-band rows catch the
// sign of an input with a small share of the variance).
TEST(Uncertainty, MonteCarloAgreesWithThePrediction) {
  const aod::DataSet& d = data_of(aod::Instrument::modis);
  aod::SplitMix64 rng(7);
  std::vector<aod::PixelInput> px;
  while (px.size() < 300) {
    const float r212 = rng.uniform(0.28f, 0.30f);
    px.push_back(pixel(rng.uniform(0.15f, 0.30f), rng.uniform(0.20f, 0.26f), r212,
                       rng.uniform(55.0f, 60.0f), rng.uniform(35.0f, 45.0f),
                       rng.uniform(-20.0f, 40.0f), rng.uniform(10.0f, 30.0f),
                       rng.uniform(0.0f, 1.0f), 7));
  }
  struct Row {
    const char* what;
    std::array<float, 3> relative;
  };
  const Row rows[] = {
      {"all reflectances, the default 2 %", {-1.0f, -1.0f, -1.0f}},
      {"0.47 um alone", {0.02f, 0.0f, 0.0f}},
      {"2.1 um alone", {0.0f, 0.0f, 0.02f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    aod::UncertaintyOptions opt;
    opt.relative = row.relative;
    const aod::check::MonteCarlo mc = aod::check::monte_carlo(d, px, opt, 60, 3, 2);
    const aod::check::MonteCarloFigures f = aod::check::figures(mc, 2);
    ASSERT_GE(f.pixels, 150u);
    EXPECT_GT(f.median_ratio, 0.85);
    EXPECT_LT(f.median_ratio, 1.15);
    EXPECT_GT(f.z_std, 0.85);
    EXPECT_LT(f.z_std, 1.15);
    EXPECT_GT(f.median_correlation, 0.9);
  }
}

}  // namespace
