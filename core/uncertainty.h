// The standard uncertainty of a retrieved 0.55 um optical depth, and its
// sensitivities to the measured reflectances and to the surface height,
// computed by running the retrieval again at perturbed inputs.
//
//   const aod::PixelRetrieval r = aod::retrieve_pixel(data, pixel);
//   const aod::InputUncertainty s = aod::input_uncertainty(data.instrument(), pixel, {});
//   const aod::AodUncertainty u = aod::aod553_uncertainty(data, pixel, r, s);
//   if (u.any_nonlinear) ...   // a pole or a far branch lies within the noise
//
// Nothing here is computed by retrieve_pixel: a run that does not ask for
// an uncertainty is the same computation, to the instruction, as one
// before this file existed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/core.h"
#include "tables/instrument.h"

namespace aod {

// The inputs an optical depth is differentiated against, in this order in
// every array below and in every front end.
enum class UncertainInput : std::uint8_t { refw466, refw644, refw212, height };
inline constexpr std::size_t kNumUncertainInputs = 4;

struct UncertainInputInfo {
  UncertainInput input;
  const char* name;         // the input's name (CSV column, trace)
  const char* uncertainty;  // name of the input's per-pixel uncertainty (empty: none)
};
inline constexpr std::array<UncertainInputInfo, kNumUncertainInputs> kUncertainInputs{{
    {UncertainInput::refw466, "refw466", "refw466_uncertainty"},
    {UncertainInput::refw644, "refw644", "refw644_uncertainty"},
    {UncertainInput::refw212, "refw212", "refw212_uncertainty"},
    {UncertainInput::height, "height_km", ""},
}};
// The outputs of the uncertainty (names, units, attributes) are rows of the
// output schema: schema/output_variables.h, kUncertaintyVariables.

// Standard uncertainties (one sigma) of a pixel's inputs, absolute:
// reflectances without unit, the height in km.  They are taken as
// independent of one another.
struct InputUncertainty {
  std::array<float, kNumUncertainInputs> sigma{};  // by UncertainInput order
  // Relative standard uncertainty of the surface relations: both ratios
  // that carry the 2.1 um surface reflectance to 0.65 and 0.47 um (their
  // slopes) off by the same fraction.  0: not counted.
  float surface_relative = 0.0f;
  // Bit b (1 << b, b in refw466, refw644, refw212 order) set: that
  // reflectance's sigma is the pixel's own (GivenUncertainty); clear: the
  // run's relative one.
  std::uint8_t own_sigma = 0;
  // A pixel's own sigma that cannot be propagated (GivenUncertainty).
  bool unusable = false;
};

// The relative radiometric uncertainty of the instruments' reflective solar
// bands, one sigma, the same for the three bands the retrieval reads: 2 %
// of the reflectance for both instruments (their on-orbit calibration
// requirement and reported accuracy; docs/uncertainty.md names the source).
inline constexpr float kDefaultRelativeReflectanceUncertainty = 0.02f;

// A relative uncertainty (of a reflectance, or of the surface relations)
// is below 1: a step of one sigma below the value must leave it positive,
// or the retrieval at the perturbed input is of a reflectance that cannot
// be measured.  So is a pixel's own sigma below its reflectance.
inline constexpr float kMaxRelativeUncertainty = 1.0f;

// Whether `r` can be propagated as a relative uncertainty: a finite number
// of 0 or more, below kMaxRelativeUncertainty.  Every front end refuses
// any other value the user gives.
constexpr bool usable_relative_uncertainty(float r) {
  return r >= 0.0f && r < kMaxRelativeUncertainty;  // false for NaN
}

// Whether `km` can be propagated as the height's standard uncertainty: a
// finite number of 0 or more.
constexpr bool usable_height_uncertainty(float km) {
  return km >= 0.0f && km <= std::numeric_limits<float>::max();  // false for NaN and inf
}

// What the user chose for the pixels that carry no uncertainty of their own.
struct UncertaintyOptions {
  // Relative uncertainty of refw466, refw644 and refw212 (a fraction of the
  // reflectance, usable_relative_uncertainty); kInstrumentDefault (which no
  // front end takes from the user): the instrument's default.
  static constexpr float kInstrumentDefault = -1.0f;
  std::array<float, 3> relative{kInstrumentDefault, kInstrumentDefault, kInstrumentDefault};
  float height_km = 0.0f;         // standard uncertainty of the surface height, km
  float surface_relative = 0.0f;  // of the surface relations (InputUncertainty); 0: none
};

// A pixel's own uncertainties of its reflectances, where its input carries
// them (refw466_uncertainty ...): the fill value -9999 or NaN (what an
// array's or a file's missing value becomes) means "not given".  Any other
// value is propagated only when it is a finite number of 0 or more and
// below the reflectance (kMaxRelativeUncertainty); otherwise the pixel's
// uncertainty is not taken (InputUncertainty::unusable): it gets the fill
// value, and the quality flag uncertainty_large says it could not be taken.
// A file's pixels are retrieved whatever one pixel's sigma is.
struct GivenUncertainty {
  std::array<float, 3> refw{kFill, kFill, kFill};
};

// The relative reflectance uncertainty the instrument states for its
// reflective solar bands.
float default_relative_reflectance_uncertainty(Instrument instrument);

// The sigmas of a pixel: for each reflectance the pixel's own value where
// given, otherwise the option's relative value (or the instrument's
// default) times the reflectance's magnitude; the height's from the
// options.
InputUncertainty input_uncertainty(Instrument instrument, const PixelInput& pixel,
                                   const UncertaintyOptions& options,
                                   const GivenUncertainty& given = {});

// What the propagation gives for one pixel.  Every value is the fill value
// unless the retrieval's outcome is ok.
struct AodUncertainty {
  // The standard uncertainty of aod(2): the spread over the sigma points of
  // the reflectances, with (d_height * sigma_height)^2 and the surface's
  // term added to its square.
  float aod553_uncertainty = kFill;
  // d aod(2) / d input: per unit reflectance, per km of height.
  std::array<float, kNumUncertainInputs> sensitivity{kFill, kFill, kFill, kFill};
  // Each input's share of the variance, 0 to 1 (all 0 when it is 0); the
  // reflectances share the spread of the sigma points as they share its
  // linear part.
  std::array<float, kNumUncertainInputs> share{kFill, kFill, kFill, kFill};
  // The sigmas used and the steps taken (input units).
  std::array<float, kNumUncertainInputs> sigma{kFill, kFill, kFill, kFill};
  std::array<float, kNumUncertainInputs> step{kFill, kFill, kFill, kFill};
  // Per input: a step changed a discrete choice (the procedure, the chosen
  // trial weight, the clamp of the weight, or the 0.47 um inversion's
  // passing beyond the first or the last optical-depth node of the table),
  // so its sensitivity is one-sided; or a pole lies along it within the
  // noise.
  std::array<bool, kNumUncertainInputs> nonlinear{};
  // The qa bit uncertainty_nonlinear: the sigma is not to be trusted (a
  // pole or a far branch within the noise, as aod553_uncertainty says).
  bool any_nonlinear = false;
  // The surface relations, where their uncertainty was given: the
  // derivative of aod(2) with respect to the relative change of both
  // ratios, its sigma, step, share of the variance and flag.
  bool surface = false;
  float surface_sensitivity = kFill;
  float surface_sigma = kFill;
  float surface_step = kFill;
  float surface_share = kFill;
  bool surface_nonlinear = false;
  // InputUncertainty::own_sigma of the sigmas propagated (pixel_uncertainty).
  std::uint8_t own_sigma = 0;
};

// The smallest step, in input units, below which float rounding of the
// retrieved optical depth (a few 1e-8) would weigh in the difference.
inline constexpr float kMinReflectanceStep = 1.0e-4f;
// The height's step where no height sigma is given: the retrieval's
// optical depth moves in steps of about 1e-4 at centimetre-scale heights,
// so a smaller step differentiates that rounding rather than the slope.
inline constexpr float kMinHeightStepKm = 0.010f;
inline constexpr float kMinRelativeStep = 1.0e-3f;  // of the surface relations

// The uncertainty of the retrieval `r` of `pixel` (retrieve_pixel's, on
// `data`).  The sensitivities are central differences with a step of one
// sigma of each input (at least the minimum steps above; the height's step
// is its sigma where one is given); where the step to one side changes a
// discrete choice, the difference on the other side is taken and the input
// is flagged; where both sides change, the side above.  The reflectances'
// part of the sigma is the spread of the retrieval's own optical depths
// over ten fixed sigma points of their noise, which takes in the discrete
// choices the noise reaches (trial weight, clamp, procedure, extrapolation
// side); the height and the surface relations add their linear terms.  The
// pixel gets `any_nonlinear` where that spread cannot be trusted: most
// sigma points not retrieved, a spread above one, or a pole met by a step
// of one sigma or by the 2.1 or the 0.47 um reflectance at three sigmas.
AodUncertainty aod553_uncertainty(const DataSet& data, const PixelInput& pixel,
                                  const PixelRetrieval& r, const InputUncertainty& sigmas);

// Whether every value `u` carries is a finite number (the fill value
// among them).  aod553_uncertainty never gives another; the writers check
// it of every pixel they write, so that no output holds an infinite or NaN
// sigma.
bool finite_uncertainty(const AodUncertainty& u);

// What every front end propagates for a pixel: the sigmas of
// input_uncertainty (the pixel's own where `given`, the options' otherwise)
// through aod553_uncertainty, with the record of which sigmas were the
// pixel's own.
AodUncertainty pixel_uncertainty(const DataSet& data, const PixelInput& pixel,
                                 const PixelRetrieval& r, const UncertaintyOptions& options,
                                 const GivenUncertainty& given = {});

}  // namespace aod
