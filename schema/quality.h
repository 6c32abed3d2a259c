// The confidence a user can place in a pixel's optical depth at 0.55 um,
// the output variable aod553_quality: one number from 0 (no confidence) to
// 3 (high), for those who want "the good pixels" without composing a mask
// of quality flags.  It is taken by one table of rules: each rule names a
// fact of the pixel (a quality flag of core/qa_flags.h, or a fitting error
// above a bound) and the highest quality a pixel with that fact can have;
// a pixel's quality is the lowest of the bounds of the rules it meets, 3
// when it meets none, and 0 when it was not inverted.
//
// The uncertainty weighs in through its two flags (uncertainty_nonlinear,
// uncertainty_large), which a run sets only when it is asked for an
// uncertainty; without one, the quality rests on the other flags and the
// fitting error alone, and says nothing of the noise's reach.
// docs/science.md explains each rule.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/core.h"
#include "core/qa_flags.h"
#include "driver/outcome.h"

namespace aod {

enum class Quality : std::int8_t {
  none = 0,    // not inverted, or a value that is not an aerosol's
  low = 1,     // a value to look at, not to average
  medium = 2,  // fit for statistics: the daily grid's default
  high = 3,    // no rule lowers it
};

// What a rule looks at.
enum class QualityTest : std::uint8_t {
  flag,           // the quality flag `flag` is set
  fit_err_above,  // the relative fitting error at 0.65 um is above `fit_err`
};

struct QualityRule {
  QualityTest test;
  QaFlag flag;    // QualityTest::flag
  float fit_err;  // QualityTest::fit_err_above
  Quality highest;
  std::string_view why;  // for the user
};

// A fitting error above this, at most kMaxFitErr, is a fit that the noise
// of calibration alone reaches in about 1 % of simulated pixels (the 99th
// percentile of their error is 0.07; core/qa_flags.h).
inline constexpr float kFitErrMedium = 0.05f;

inline constexpr std::array kQualityRules{
    QualityRule{QualityTest::flag, QaFlag::height_above_9km, 0.0f, Quality::none,
                "the surface height is likely in metres: the retrieval ran at the wrong "
                "pressure, so its molecular scattering is wrong"},
    QualityRule{QualityTest::flag, QaFlag::fit_err_large, 0.0f, Quality::none,
                "no mixture of the models reproduces the measured reflectances: the value is "
                "not an aerosol's"},
    QualityRule{QualityTest::flag, QaFlag::aod553_negative, 0.0f, Quality::low,
                "an optical depth below 0 is not physical; it is noise over clean air and "
                "belongs only in statistics that keep the noise on both sides"},
    QualityRule{QualityTest::flag, QaFlag::aod553_extrapolated, 0.0f, Quality::low,
                "the optical depth lies beyond the tables' largest node: no model computed it"},
    QualityRule{QualityTest::flag, QaFlag::rhosfc_negative, 0.0f, Quality::low,
                "a surface reflectance below 0: the surface relations do not hold for the "
                "pixel, and the aerosol took the reflectance the surface could not"},
    QualityRule{QualityTest::flag, QaFlag::not_cloud_screened, 0.0f, Quality::low,
                "the pixel was not screened for clouds, which raise the optical depth by any "
                "amount"},
    QualityRule{QualityTest::flag, QaFlag::uncertainty_large, 0.0f, Quality::low,
                "the inputs' noise alone moves the optical depth by more than twice the "
                "retrieval's expected error over land"},
    QualityRule{QualityTest::flag, QaFlag::eta_clamped, 0.0f, Quality::medium,
                "the best fine-mode weight lay outside 0 to 1: the optical depth fits, its "
                "split into fine and coarse modes does not"},
    QualityRule{QualityTest::flag, QaFlag::uncertainty_nonlinear, 0.0f, Quality::medium,
                "a discrete choice of the retrieval lies within reach of the noise: the "
                "optical depth may jump, and its uncertainty is less certain"},
    QualityRule{QualityTest::fit_err_above, QaFlag::fit_err_large, kFitErrMedium, Quality::medium,
                "the fit is worse than the noise of calibration usually leaves it"},
};

// Every quality flag has its rule, so that a new flag is weighed here.
static_assert([] {
  for (const QaFlagInfo& f : kQaFlags) {
    int rules = 0;
    for (const QualityRule& q : kQualityRules) {
      rules += q.test == QualityTest::flag && q.flag == f.flag ? 1 : 0;
    }
    if (rules != 1) return false;
  }
  return true;
}());

// Whether the pixel with flags `qa_flags` and fitting error `err644` meets
// `rule`.
constexpr bool meets(const QualityRule& rule, std::uint32_t qa_flags, float err644) {
  switch (rule.test) {
    case QualityTest::flag:
      return (qa_flags & qa_bit(rule.flag)) != 0;
    case QualityTest::fit_err_above:
      return err644 > rule.fit_err;
  }
  return false;
}

// The quality of a pixel of outcome `outcome`, flags `qa_flags` (all of
// them: the uncertainty's too where it was asked for) and fitting error
// `err644`.
constexpr Quality aod553_quality(Outcome outcome, std::uint32_t qa_flags, float err644) {
  if (outcome != Outcome::ok) return Quality::none;
  Quality q = Quality::high;
  for (const QualityRule& rule : kQualityRules) {
    if (meets(rule, qa_flags, err644) && rule.highest < q) q = rule.highest;
  }
  return q;
}

inline Quality aod553_quality(const PixelRetrieval& r) {
  return aod553_quality(r.outcome, r.qa_flags, r.results.err644);
}

}  // namespace aod
