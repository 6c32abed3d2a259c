// Quality flags of a retrieval: plain facts about the values a pixel got,
// as a bitmask.  A flag never changes a value or an outcome; it says where
// a value lies outside what the tables or the surface can support, so that
// a user can choose what to keep.  Every front end writes the same bits.
//
//   const aod::PixelRetrieval r = aod::retrieve_pixel(data, pixel);
//   const std::uint32_t flags = aod::qa_flags(data, pixel, r);
//   if (flags & aod::qa_bit(aod::QaFlag::aod553_negative)) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/core.h"
#include "core/uncertainty.h"

namespace aod {

// The bit positions are stable: they are the bits of the `qa_flags`
// column of every output.
enum class QaFlag : std::uint8_t {
  aod553_negative,      // optical depth at 0.55 um below 0
  aod553_extrapolated,  // optical depth at 0.55 um above the tables' largest node
  eta_clamped,          // fine-mode weight clamped into 0..1 (eta_flag -1)
  rhosfc_negative,      // a retrieved surface reflectance below 0
  height_above_9km,     // surface height above 9 km: likely metres, not km
  not_cloud_screened,   // no cloud mask was given: the pixel may be cloudy
  // An uncertainty was asked for and a step of one of its inputs changed a
  // discrete choice of the retrieval (core/uncertainty.h).
  uncertainty_nonlinear,
  fit_err_large,        // relative fitting error at 0.65 um above kMaxFitErr (or NaN)
  // An uncertainty was asked for and it is large against the optical depth
  // (uncertainty_is_large).
  uncertainty_large,
};

struct QaFlagInfo {
  QaFlag flag;
  std::string_view code;     // one word with underscores
  std::string_view meaning;  // for the user
};

inline constexpr std::array kQaFlags{
    QaFlagInfo{QaFlag::aod553_negative, "aod553_negative",
               "the optical depth at 0.55 um is below 0"},
    QaFlagInfo{QaFlag::aod553_extrapolated, "aod553_extrapolated",
               "the optical depth at 0.55 um is above the largest optical-depth node of the "
               "tables of the models used, so it was extrapolated"},
    QaFlagInfo{QaFlag::eta_clamped, "eta_clamped",
               "the best trial fine-mode weight lay outside 0 to 1 and was clamped "
               "(eta_flag -1)"},
    QaFlagInfo{QaFlag::rhosfc_negative, "rhosfc_negative",
               "a retrieved surface reflectance is below 0 in at least one band"},
    QaFlagInfo{QaFlag::height_above_9km, "height_above_9km",
               "the surface height is above 9 km; no land surface is that high, so the "
               "height is likely in metres"},
    QaFlagInfo{QaFlag::not_cloud_screened, "not_cloud_screened",
               "no cloud mask was given with the sensor's files: the pixel was not screened "
               "for clouds and may be cloudy"},
    QaFlagInfo{QaFlag::uncertainty_nonlinear, "uncertainty_nonlinear",
               "an uncertainty was asked for and a pole or a far branch of the retrieval lies "
               "within the inputs' noise, so the optical depth's spread has tails its sigma "
               "does not describe"},
    QaFlagInfo{QaFlag::fit_err_large, "fit_err_large",
               "the relative fitting error at 0.65 um is above 0.1 (or not a number): the "
               "models do not reproduce the measured reflectances"},
    QaFlagInfo{QaFlag::uncertainty_large, "uncertainty_large",
               "an uncertainty was asked for and it is above twice 0.05 + 0.15 times the "
               "optical depth at 0.55 um (or could not be taken): the inputs' noise alone "
               "moves the optical depth by more than twice the retrieval's expected error "
               "over land"},
};
inline constexpr std::size_t kNumQaFlags = kQaFlags.size();

// The bit of a flag in the mask: 1 << its position.
constexpr std::uint32_t qa_bit(QaFlag flag) {
  return std::uint32_t{1} << static_cast<unsigned>(flag);
}

// The table lists the flags by increasing bit; a bit may be unused (one
// reserved for a flag not yet defined), so a flag's bit is qa_bit(flag),
// never its index in the table.
constexpr bool qa_flags_in_order() {
  for (std::size_t i = 1; i < kNumQaFlags; ++i) {
    if (kQaFlags[i].flag <= kQaFlags[i - 1].flag) return false;
  }
  return static_cast<unsigned>(kQaFlags[kNumQaFlags - 1].flag) < 32;
}
static_assert(qa_flags_in_order());

// Largest relative fitting error at 0.65 um, |measured - simulated| /
// measured, of a trustworthy fit.  Pixels simulated by the retrieval's own
// forward model and perturbed by 2 % random noise in each reflectance (a
// calibration-level error) exceed it in 0.4 % (MODIS demo granule) and
// 0.3 % (VIIRS) of cases, and their 99th percentile is 0.07; random
// reflectance triplets, which no aerosol explains, exceed it in 85 %.
// scripts/fit_err_distribution.py measures both.
inline constexpr float kMaxFitErr = 0.1f;

// Every bit the table defines.
constexpr std::uint32_t all_qa_bits() {
  std::uint32_t m = 0;
  for (const QaFlagInfo& f : kQaFlags) m |= qa_bit(f.flag);
  return m;
}

// Highest surface height, km, that a land surface reaches (the highest
// summit is below 8.9 km).  A height above it is most likely in metres.
inline constexpr float kMaxLandHeightKm = 9.0f;

// The expected error of an optical depth at 0.55 um over land, one sigma:
// kExpectedErrorAbsolute + kExpectedErrorRelative * tau, the envelope
// within which about two thirds of the retrievals over vegetated and dark
// land fall of the sun photometers' optical depth in published validations
// of multispectral retrievals.
inline constexpr float kExpectedErrorAbsolute = 0.05f;
inline constexpr float kExpectedErrorRelative = 0.15f;
// An uncertainty from the inputs' noise alone above this many expected
// errors makes the single value unusable, whatever the surface and the
// models add.  At the default 2 % reflectance noise about one pixel in ten
// of the MODIS demo granule is above it.
inline constexpr float kLargeUncertaintyFactor = 2.0f;

// Whether `sigma`, the standard uncertainty of the optical depth `aod553`
// at 0.55 um, is above kLargeUncertaintyFactor expected errors; an
// uncertainty that could not be taken (the fill value, or not a finite
// number) counts as large.
constexpr bool uncertainty_is_large(float sigma, float aod553) {
  if (!(sigma >= 0.0f && sigma <= std::numeric_limits<float>::max())) return true;
  const float tau = aod553 > 0.0f ? aod553 : 0.0f;
  return sigma > kLargeUncertaintyFactor * (kExpectedErrorAbsolute + kExpectedErrorRelative * tau);
}

// The flags the uncertainty `u` of retrieval `r` adds to the retrieval's
// own: uncertainty_nonlinear and uncertainty_large, for an inverted pixel.
inline std::uint32_t uncertainty_qa_flags(const PixelRetrieval& r, const AodUncertainty& u) {
  if (r.outcome != Outcome::ok) return 0;
  std::uint32_t flags = 0;
  if (u.any_nonlinear) flags |= qa_bit(QaFlag::uncertainty_nonlinear);
  if (uncertainty_is_large(u.aod553_uncertainty, r.results.aod(2))) {
    flags |= qa_bit(QaFlag::uncertainty_large);
  }
  return flags;
}

// The flags of a retrieval of `pixel` on `data`.  The value flags are set
// only when the outcome is ok (otherwise the values are fill values); the
// height flag is a fact of the input and is set whatever the outcome.
std::uint32_t qa_flags(const DataSet& data, const PixelInput& pixel, const PixelRetrieval& r);

// The largest 0.55 um optical-depth node of the tables of the models a
// retrieval on path `iproce` (1 or 2) used, with `fine_model` (1..5) the
// model of its fine slot.
float largest_aod553_node(const DataSet& data, int iproce, int fine_model);

}  // namespace aod
