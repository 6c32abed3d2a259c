// One-dimensional interpolation, bracketing of the observed geometry on the
// table axes, and the scattering angle.  All single precision.
#pragma once

#include "tables/lut.h"

namespace aod {

// pi / 180 in single precision.
inline constexpr float kDegToRad = 0.017453292f;

// Piecewise-linear interpolation through n nodes (x ascending), extended
// linearly beyond the first and last node.  A value equal to an inner node
// x(k) falls in segment (k-1, k).  Returns 0 for n < 2 or when no segment
// is found (x not ascending, or a not-a-number).  A segment of zero or
// negative width is taken as width 1.
float interp_extrap(int n, float x0, const float* x, const float* y);

// Bracketing nodes of the solar zenith, view zenith and relative azimuth
// on thet0_nl, the_nl and phi_nl; (0, 0) for an angle on no interval.
struct Brackets {
  int kszam1 = 0, kszap1 = 0;
  int kthem1 = 0, kthep1 = 0;
  int kphim1 = 0, kphip1 = 0;

  bool complete() const { return kszam1 > 0 && kthem1 > 0 && kphim1 > 0; }
};

// Angles in degrees.  An angle on an inner node takes the upper of its two
// intervals (the last matching interval wins).
Brackets set_index_inter_nl(float mthet0, float mthet, float mdphi, const Three& three);

// Scattering angle in degrees from solar zenith, view zenith and relative
// azimuth in degrees; a relative azimuth of 180 is the backscatter side.
// The cosine is not clamped, so rounding beyond +-1 gives not-a-number.
float compute_scattangle_land(float mthet0, float mthet, float mdphi);

}  // namespace aod
