// Quality flags on the demo tables: pixels built to trigger each fact, one
// at a time where the retrieval allows, and the values beside each flag
// checked to be the fact it states.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/core.h"
#include "core/qa_flags.h"
#include "e2e_harness.h"
#include "schema/quality.h"

namespace {

using aod::Outcome;
using aod::qa_bit;
using aod::QaFlag;

const aod::DataSet& modis() {
  static const aod::DataSet data =
      aod::load_data_set(e2e::shared_demo_data("MODIS"), aod::Instrument::modis);
  return data;
}

// The demo pixel (procedure 1, SMOKE with DUST, August) with other
// reflectances, height or zenith.
aod::PixelInput dark(float r466, float r644, float r212, float height = 0.2f, float sz = 35.0f) {
  return {r466, r644, r212, sz, 150.0f, 20.0f, 30.0f, -60.3f, -10.2f, height, 8};
}
// A bright desert pixel (procedure 2, CONTN, July).
aod::PixelInput bright(float r466, float r644 = 0.22f) {
  return {r466, r644, 0.30f, 50.0f, 40.0f, 40.0f, 130.0f, 10.3f, 15.2f, 0.4f, 7};
}

constexpr std::uint32_t kNegative = qa_bit(QaFlag::aod553_negative);
constexpr std::uint32_t kAbove = qa_bit(QaFlag::aod553_extrapolated);
constexpr std::uint32_t kClamped = qa_bit(QaFlag::eta_clamped);
constexpr std::uint32_t kRhoNegative = qa_bit(QaFlag::rhosfc_negative);
constexpr std::uint32_t kHigh = qa_bit(QaFlag::height_above_9km);
constexpr std::uint32_t kMisfit = qa_bit(QaFlag::fit_err_large);

// The bits are those every output has written since each flag was added.
TEST(QaFlags, EachFlagKeepsItsBit) {
  const struct {
    QaFlag flag;
    std::uint32_t bit;
    const char* code;
  } cases[] = {
      {QaFlag::aod553_negative, 1, "aod553_negative"},
      {QaFlag::aod553_extrapolated, 2, "aod553_extrapolated"},
      {QaFlag::eta_clamped, 4, "eta_clamped"},
      {QaFlag::rhosfc_negative, 8, "rhosfc_negative"},
      {QaFlag::height_above_9km, 16, "height_above_9km"},
      {QaFlag::not_cloud_screened, 32, "not_cloud_screened"},
      {QaFlag::uncertainty_nonlinear, 64, "uncertainty_nonlinear"},
      {QaFlag::fit_err_large, 128, "fit_err_large"},
      {QaFlag::uncertainty_large, 256, "uncertainty_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(qa_bit(c.flag), c.bit);
    bool listed = false;
    for (const aod::QaFlagInfo& f : aod::kQaFlags) listed |= f.flag == c.flag && f.code == c.code;
    EXPECT_TRUE(listed);
  }
  // Every bit of the table is defined once.
  EXPECT_EQ(aod::all_qa_bits(), 0x1FFu);
}

TEST(QaFlags, EachFactOnAPixelBuiltForIt) {
  const aod::DataSet& data = modis();
  // The demo tables end at an optical depth of 5 for every model.
  EXPECT_EQ(aod::largest_aod553_node(data, 1, 3), 5.0f);
  EXPECT_EQ(aod::largest_aod553_node(data, 2, 1), 5.0f);

  struct Case {
    const char* name;
    aod::PixelInput pixel;
    Outcome outcome;
    std::uint32_t flags;
  } cases[] = {
      {"BrightPixelWellFitHasNone", bright(0.20f, 0.18f), Outcome::ok, 0},
      {"DarkPixelWellFitHasNone", dark(0.11475f, 0.09f, 0.12f), Outcome::ok, 0},
      // FitErr 0.1879: the models miss the 0.65 um reflectance by 19 %.
      {"BrightPixelMisfitAt644", bright(0.20f), Outcome::ok, kMisfit},
      {"BrightPixelJustAboveTheLimit", bright(0.20f, 0.20f), Outcome::ok, kMisfit},
      {"DarkPixelMisfitAndClamped", dark(0.11475f, 0.07f, 0.12f), Outcome::ok, kMisfit | kClamped},
      {"DemoPixelWeightClamped", dark(0.11475f, 0.0862f, 0.12f), Outcome::ok, kClamped},
      {"BrightDimBlueNegativeDepth", bright(0.05f), Outcome::ok, kNegative},
      {"BrightBlueDepthAboveTheTables", bright(0.60f), Outcome::ok, kAbove | kMisfit},
      {"DarkVeryBrightBlueNegativeSurface", dark(0.6f, 0.5f, 0.12f), Outcome::ok,
       kAbove | kRhoNegative},
      {"HeightOf9Point5Km", dark(0.11475f, 0.0862f, 0.12f, 9.5f), Outcome::ok,
       kHigh | kClamped | kMisfit},
      {"HeightInMetresNotInverted", dark(0.11475f, 0.0862f, 0.12f, 200.0f),
       Outcome::height_outside_range, kHigh},
      {"HeightInMetresOutsideTheWindow", dark(0.11475f, 0.0862f, 0.12f, 200.0f, 85.0f),
       Outcome::outside_window, kHigh},
      {"HeightOf9KmIsNotAbove", dark(0.11475f, 0.0862f, 0.12f, 9.0f), Outcome::ok,
       kClamped | kMisfit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const aod::PixelRetrieval r = aod::retrieve_pixel(data, c.pixel);
    ASSERT_EQ(r.outcome, c.outcome);
    const std::uint32_t flags = aod::qa_flags(data, c.pixel, r);
    EXPECT_EQ(flags, c.flags);
    if (r.outcome != Outcome::ok) continue;
    // Each flag is the fact it states about the values beside it.
    const aod::Results& res = r.results;
    EXPECT_EQ((flags & kNegative) != 0, res.aod(2) < 0.0f) << res.aod(2);
    EXPECT_EQ((flags & kAbove) != 0, res.aod(2) > 5.0f) << res.aod(2);
    EXPECT_EQ((flags & kClamped) != 0, res.eta_flag == -1);
    EXPECT_EQ((flags & kMisfit) != 0, !(res.err644 <= 0.1f)) << res.err644;
    bool negative_surface = false;
    for (int b = 1; b <= aod::NLWAV; ++b) {
      negative_surface |= res.rhosfc(b) != aod::kFill && res.rhosfc(b) < 0.0f;
    }
    EXPECT_EQ((flags & kRhoNegative) != 0, negative_surface);
  }
}

// The quality: the lowest bound of the rules a pixel meets, 3 when none,
// 0 when it was not inverted; the fitting error's bound is "above".
TEST(Quality, IsTheLowestBoundOfTheRulesMet) {
  using aod::Quality;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr std::uint32_t kCloud = qa_bit(QaFlag::not_cloud_screened);
  constexpr std::uint32_t kNonlinear = qa_bit(QaFlag::uncertainty_nonlinear);
  constexpr std::uint32_t kLarge = qa_bit(QaFlag::uncertainty_large);
  const struct {
    const char* name;
    Outcome outcome;
    std::uint32_t flags;
    float err644;
    Quality want;
  } cases[] = {
      {"Clean", Outcome::ok, 0, 0.01f, Quality::high},
      {"FitAtTheMediumBound", Outcome::ok, 0, 0.05f, Quality::high},
      {"FitAboveTheMediumBound", Outcome::ok, 0, 0.051f, Quality::medium},
      {"Clamped", Outcome::ok, kClamped, 0.01f, Quality::medium},
      {"Nonlinear", Outcome::ok, kNonlinear, 0.01f, Quality::medium},
      {"Negative", Outcome::ok, kNegative, 0.01f, Quality::low},
      {"Extrapolated", Outcome::ok, kAbove, 0.01f, Quality::low},
      {"NegativeSurface", Outcome::ok, kRhoNegative, 0.01f, Quality::low},
      {"NotCloudScreened", Outcome::ok, kCloud, 0.01f, Quality::low},
      {"LargeUncertainty", Outcome::ok, kLarge, 0.01f, Quality::low},
      {"HeightInMetres", Outcome::ok, kHigh, 0.01f, Quality::none},
      {"Misfit", Outcome::ok, kMisfit, 0.2f, Quality::none},
      {"MisfitNaN", Outcome::ok, kMisfit, kNaN, Quality::none},
      {"LowestWins", Outcome::ok, kClamped | kNegative | kNonlinear, 0.06f, Quality::low},
      {"NotInverted", Outcome::outside_gate, 0, 0.01f, Quality::none},
      {"BadRow", Outcome::bad_row, 0, aod::kFill, Quality::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aod::aod553_quality(c.outcome, c.flags, c.err644), c.want);
  }
}

// The uncertainty is large above twice 0.05 + 0.15 tau (tau below 0 taken
// as 0), and where it could not be taken.
TEST(Quality, LargeUncertaintyIsTwiceTheExpectedError) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float sigma, aod553;
    bool large;
  } cases[] = {
      {0.0f, 0.0f, false},  {0.1f, 0.0f, false},      {0.1001f, 0.0f, true},
      {0.39f, 1.0f, false}, {0.41f, 1.0f, true},      {0.09f, -0.5f, false},
      {0.11f, -0.5f, true}, {aod::kFill, 0.3f, true}, {std::nanf(""), 0.3f, true},
      {kInf, 0.3f, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aod::uncertainty_is_large(c.sigma, c.aod553), c.large)
        << c.sigma << " at " << c.aod553;
  }
  // Only an inverted pixel gets the uncertainty's flags.
  aod::PixelRetrieval r;
  r.outcome = Outcome::ok;
  r.results.aod.fill(0.2f);
  aod::AodUncertainty u;
  u.aod553_uncertainty = 0.5f;
  u.any_nonlinear = true;
  EXPECT_EQ(aod::uncertainty_qa_flags(r, u),
            qa_bit(QaFlag::uncertainty_nonlinear) | qa_bit(QaFlag::uncertainty_large));
  u.aod553_uncertainty = 0.02f;
  u.any_nonlinear = false;
  EXPECT_EQ(aod::uncertainty_qa_flags(r, u), 0u);
  r.outcome = Outcome::outside_window;
  u.aod553_uncertainty = aod::kFill;
  EXPECT_EQ(aod::uncertainty_qa_flags(r, u), 0u);
}

}  // namespace
