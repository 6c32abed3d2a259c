#include "interp/elevation_correction.h"

#include <cmath>

#include "interp/interp_primitives.h"

namespace aod {

float tau_rayleigh(float lambda) {
  const float e = 0.2f * lambda - 4.15f;
  return 0.0088f * powf(lambda, e);
}

namespace {

// Bisection for the wavelength, in [0.1, 2.0] um, whose Rayleigh optical
// depth is `rod_pres`; stops when the optical depth of the midpoint is
// within 1e-5 of it, or after kMaxPasses passes.
float equivalent_wavelength(float rod_pres) {
  constexpr int kMaxPasses = 200;
  float lambda1 = 0.1f;
  float lambda2 = 2.0f;
  // tau_rayleigh of the current ends, carried along as the ends move.
  float tau1 = tau_rayleigh(lambda1);
  float tau2 = tau_rayleigh(lambda2);
  float lambda0 = 0.0f;
  float diff0 = 99.0f;
  for (int pass = 0; diff0 > 0.00001f && pass < kMaxPasses; ++pass) {
    lambda0 = (lambda1 + lambda2) / 2.0f;
    const float tau0 = tau_rayleigh(lambda0);
    if (tau1 > rod_pres && rod_pres > tau2) {
      if (tau0 > rod_pres) {
        lambda1 = lambda0;
        tau1 = tau0;
      } else {
        lambda2 = lambda0;
        tau2 = tau0;
      }
    }
    diff0 = std::fabs(tau0 - rod_pres);
  }
  return lambda0;
}

bool finite_positive(float v) { return v > 0.0f && std::isfinite(v); }

// The six quantities corrected per node, in interpolation order.
enum Quantity { kInt, kFdt, kSbar, kOpth, kFd, kT, kQuantities };

}  // namespace

ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const Three& three) {
  const float p = 1013.0f * expf(-(mhght / 7.5f));
  const float tau_lo = tau_rayleigh(2.0f);
  const float tau_hi = tau_rayleigh(0.1f);

  FArray<float, NLWAV> eqwav;
  for (int b = 1; b <= 3; ++b) {
    const float lb = three.wav_nl(b);
    const float rod_pres = (p / 1013.0f * 0.0088f) * powf(lb, 0.2f * lb - 4.15f);
    if (!std::isfinite(mhght) || !(tau_lo < rod_pres && rod_pres < tau_hi)) {
      return ElevationStatus::height_outside_range;
    }
    eqwav(b) = equivalent_wavelength(rod_pres);
  }

  for (int isize = 1; isize <= NLSIZE; ++isize) {
    for (int iwav = 1; iwav <= 3; ++iwav) {
      for (int itau = 1; itau <= NLTAU; ++itau) {
        if (!finite_positive(at.int_nl(itau, iwav, isize)) ||
            !finite_positive(at.fdt_nl(itau, iwav, isize)) ||
            !finite_positive(at.sbar_nl(itau, iwav, isize)) ||
            !finite_positive(at.fd_nl(itau, iwav, isize)) ||
            !finite_positive(at.t_nl(itau, iwav, isize))) {
          return ElevationStatus::nonpositive_value;
        }
      }
    }
  }

  // Logarithms of the uncorrected values of bands 1 to 3, each taken once:
  // every interpolation reads the uncorrected values of both its bands.
  FArray<float, kQuantities, NLTAU, 3, NLSIZE> logv;
  for (int isize = 1; isize <= NLSIZE; ++isize) {
    for (int j = 1; j <= 3; ++j) {
      for (int itau = 1; itau <= NLTAU; ++itau) {
        const float opth = opth_nl(itau, j, isize);
        logv(kInt + 1, itau, j, isize) = logf(at.int_nl(itau, j, isize));
        logv(kFdt + 1, itau, j, isize) = logf(at.fdt_nl(itau, j, isize));
        logv(kSbar + 1, itau, j, isize) = logf(at.sbar_nl(itau, j, isize));
        logv(kOpth + 1, itau, j, isize) = opth > 0.0f ? logf(opth) : opth;
        logv(kFd + 1, itau, j, isize) = logf(at.fd_nl(itau, j, isize));
        logv(kT + 1, itau, j, isize) = logf(at.t_nl(itau, j, isize));
      }
    }
  }
  const float logwav[3] = {logf(three.wav_nl(1)), logf(three.wav_nl(2)), logf(three.wav_nl(3))};

  FArray<float, kQuantities, NLTAU, 3, NLSIZE> corrected;
  for (int isize = 1; isize <= NLSIZE; ++isize) {
    for (int iwav = 1; iwav <= 3; ++iwav) {
      const int lo = iwav == 3 ? 2 : iwav;  // bands lo and lo + 1
      const float x[2] = {logwav[lo - 1], logwav[lo]};
      const float x0 = logf(eqwav(iwav));
      for (int itau = 1; itau <= NLTAU; ++itau) {
        for (int q = 1; q <= kQuantities; ++q) {
          const float y[2] = {logv(q, itau, lo, isize), logv(q, itau, lo + 1, isize)};
          const float v = interp_extrap(2, x0, x, y);
          // An optical depth that interpolates to exactly 0 (0 in both
          // bands) stays 0 rather than becoming exp(0) = 1.
          corrected(q, itau, iwav, isize) = (q == kOpth + 1 && v == 0.0f) ? 0.0f : expf(v);
        }
      }
    }
  }

  for (int isize = 1; isize <= NLSIZE; ++isize) {
    for (int iwav = 1; iwav <= 3; ++iwav) {
      eqwav_nl(iwav) = eqwav(iwav);
      for (int itau = 1; itau <= NLTAU; ++itau) {
        at.int_nl(itau, iwav, isize) = corrected(kInt + 1, itau, iwav, isize);
        at.fdt_nl(itau, iwav, isize) = corrected(kFdt + 1, itau, iwav, isize);
        at.sbar_nl(itau, iwav, isize) = corrected(kSbar + 1, itau, iwav, isize);
        opth_nl(itau, iwav, isize) = corrected(kOpth + 1, itau, iwav, isize);
        at.fd_nl(itau, iwav, isize) = corrected(kFd + 1, itau, iwav, isize);
        at.t_nl(itau, iwav, isize) = corrected(kT + 1, itau, iwav, isize);
      }
    }
  }
  return ElevationStatus::corrected;
}

}  // namespace aod
