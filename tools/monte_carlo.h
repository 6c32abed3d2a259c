// The Monte Carlo check of the propagated uncertainty: Gaussian noise of
// the stated sigma added to the reflectances of many pixels, each noisy
// realisation retrieved, and the spread of the retrieved optical depths
// compared with the predicted sigma.  Used by the uncertainty_check tool
// (on the demo granule) and, on a few hundred pixels, by a test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"

namespace aod::check {

struct MonteCarloPixel {
  int iproce = -1;
  bool nonlinear = false;  // the qa bit uncertainty_nonlinear
  float aod553 = 0.0f;     // noise-free retrieval
  float predicted = 0.0f;  // aod553_uncertainty
  double observed = 0.0;   // standard deviation over the realisations retrieved ok
  int realised = 0;        // realisations retrieved ok
  // Correlation over the realisations of the retrieved departure with the
  // linear prediction sum_i d_i * noise_i (0 where either does not vary).
  double correlation = 0.0;
  // The largest departure of the optical depth from the noise-free one
  // with the 2.1 um reflectance alone moved within +-6 % (25 points): a
  // pole or a branch within reach of the noise.
  float jump212 = 0.0f;
  PixelInput input;  // the pixel, to find it again
};

struct MonteCarlo {
  std::vector<MonteCarloPixel> pixels;  // the pixels retrieved ok without noise
  // (retrieved - noise-free) / predicted of every ok realisation of the
  // pixels without the nonlinear flag and with a positive predicted sigma.
  std::vector<float> z;
  std::vector<int> z_iproce;  // the procedure of each z
};

// Retrieves `pixels`, their uncertainty with `options` (no per-pixel
// sigmas) and `realisations` noisy copies of each (noise N(0, sigma_i) on
// refw466, refw644 and refw212, independent, from a splitmix64 source of
// `seed` split per pixel, so the result does not depend on `threads`).
MonteCarlo monte_carlo(const DataSet& data, std::span<const PixelInput> pixels,
                       const UncertaintyOptions& options, int realisations, std::uint64_t seed,
                       unsigned threads = 0);

// Figures over a set of pixels (iproce 0: all procedures).
struct MonteCarloFigures {
  std::size_t pixels = 0;     // ok, positive predicted sigma, not flagged
  std::size_t flagged = 0;    // ok with the nonlinear flag
  double median_ratio = 0.0;  // median of observed / predicted
  double z_std = 0.0;         // standard deviation of the z-scores
  double median_correlation = 0.0;
  // The flagged pixels' median observed / predicted: how far the one-sided
  // figure is from the spread there.
  double flagged_median_ratio = 0.0;
  // Over every pixel, flagged or not, with a positive predicted sigma:
  std::size_t all = 0;            // their number
  double all_median_ratio = 0.0;  // median of observed / predicted
  double share_within = 0.0;      // share with the ratio within [0.67, 1.5]
  double share_flagged = 0.0;     // share with the nonlinear flag
  std::size_t off2 = 0;           // ratio outside [0.5, 2]
  std::size_t off2_unflagged = 0;  // of those, without the flag
  std::size_t jumps = 0;           // jump212 above 0.5
  std::size_t jumps_unflagged = 0;  // of those, without the flag
};
MonteCarloFigures figures(const MonteCarlo& mc, int iproce = 0);

}  // namespace aod::check
