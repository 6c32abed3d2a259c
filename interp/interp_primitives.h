// One-dimensional interpolation, bracketing of the observed geometry on the
// table axes, and the scattering angle.  All single precision.
#pragma once

#include "tables/lut.h"

namespace aod {

// pi / 180 and 180 / pi in single precision.
inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kRadToDeg = 57.295776f;

// Piecewise-linear interpolation through n nodes (x ascending), extended
// linearly beyond the first and last node.  A value equal to an inner node
// x(k) falls in segment (k-1, k).  Returns 0 for n < 2 or when no segment
// is found (x not ascending, or a not-a-number).  A segment of zero or
// negative width is taken as width 1.
// Inline: the inversions call it a few hundred times per pixel.
inline float interp_extrap(int n, float x0, const float* x, const float* y) {
  if (n < 2) return 0.0f;
  int a = 0;
  int b = 1;
  if (x0 <= x[0]) {
    a = 0;
  } else if (x0 >= x[n - 1]) {
    a = n - 2;
  } else {
    a = -1;
    for (int i = 0; i < n - 1; ++i) {
      if (x[i] <= x0 && x0 <= x[i + 1]) {
        a = i;
        break;
      }
    }
    if (a < 0) return 0.0f;
  }
  b = a + 1;
  float dx = x[b] - x[a];
  if (dx <= 0.0f) dx = 1.0f;
  return ((x0 - x[a]) / dx) * (y[b] - y[a]) + y[a];
}

// interp_extrap(n, x0, x, y) for many y over the same n, x0 and x: the
// segment is found and its weight worked out once, and each value comes
// out with the same bits as interp_extrap gives it.
class Segment {
 public:
  Segment() = default;  // no segment: every value 0
  Segment(int n, float x0, const float* x) {
    if (n < 2) return;
    if (x0 <= x[0]) {
      a_ = 0;
    } else if (x0 >= x[n - 1]) {
      a_ = n - 2;
    } else {
      a_ = -1;
      for (int i = 0; i < n - 1; ++i) {
        if (x[i] <= x0 && x0 <= x[i + 1]) {
          a_ = i;
          break;
        }
      }
      if (a_ < 0) return;
    }
    float dx = x[a_ + 1] - x[a_];
    if (dx <= 0.0f) dx = 1.0f;
    w_ = (x0 - x[a_]) / dx;
    defined_ = true;
  }
  float operator()(const float* y) const {
    return defined_ ? w_ * (y[a_ + 1] - y[a_]) + y[a_] : 0.0f;
  }
  // The same for ordinates given by y(k), k the 0-based node, called for
  // the segment's two nodes only.
  template <class Ordinate>
  float of(Ordinate y) const {
    if (!defined_) return 0.0f;
    const float y0 = y(a_);
    return w_ * (y(a_ + 1) - y0) + y0;
  }
  // The nodes an ordinate list is read at, bit k for node k + 1: the
  // segment's two, or none.
  unsigned nodes() const { return defined_ ? 3U << a_ : 0U; }

 private:
  bool defined_ = false;  // false where interp_extrap returns 0 (no segment)
  int a_ = 0;             // the segment (a_, a_ + 1), 0-based
  float w_ = 0.0f;
};

// interp_extrap(2, x0, x, y) for many y over the same x0 and x: the weight
// of the segment is worked out once, and each value comes out with the
// same bits as interp_extrap gives it.
class TwoNodeLine {
 public:
  TwoNodeLine(float x0, const float* x);
  float operator()(float y0, float y1) const { return defined_ ? w_ * (y1 - y0) + y0 : 0.0f; }
  // out[k] = (*this)(y0[k], y1[k]) for k < n, in one elementwise pass.
  void evaluate(int n, const float* __restrict y0, const float* __restrict y1,
                float* __restrict out) const {
    if (!defined_) {
      for (int k = 0; k < n; ++k) out[k] = 0.0f;
      return;
    }
    const float w = w_;
    for (int k = 0; k < n; ++k) out[k] = w * (y1[k] - y0[k]) + y0[k];
  }

 private:
  bool defined_ = false;  // false where interp_extrap finds no segment (0)
  float w_ = 0.0f;
};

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
