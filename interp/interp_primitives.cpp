#include "interp/interp_primitives.h"

#include <cmath>

namespace aod {

TwoNodeLine::TwoNodeLine(float x0, const float* x) {
  // The segment tests of interp_extrap for two nodes: below the first,
  // above the last, or between them; none holds for a not-a-number.
  defined_ = x0 <= x[0] || x0 >= x[1] || (x[0] <= x0 && x0 <= x[1]);
  float dx = x[1] - x[0];
  if (dx <= 0.0f) dx = 1.0f;
  w_ = (x0 - x[0]) / dx;
}

namespace {

template <int N>
void bracket(float angle, const FArray<float, N>& axis, int& lo, int& hi) {
  for (int i = 1; i <= N - 1; ++i) {
    if (axis(i) <= angle && angle <= axis(i + 1)) {
      lo = i;
      hi = i + 1;
    }
  }
}

}  // namespace

Brackets set_index_inter_nl(float mthet0, float mthet, float mdphi, const Three& three) {
  Brackets b;
  bracket(mthet0, three.thet0_nl, b.kszam1, b.kszap1);
  bracket(mthet, three.the_nl, b.kthem1, b.kthep1);
  bracket(mdphi, three.phi_nl, b.kphim1, b.kphip1);
  return b;
}

float compute_scattangle_land(float mthet0, float mthet, float mdphi) {
  float s = sinf(kDegToRad * mthet0);
  s = sinf(kDegToRad * mthet) * s;
  s = cosf(kDegToRad * mdphi) * s;
  const float u = cosf(kDegToRad * mthet) * cosf(kDegToRad * mthet0);
  const float c = s - u;
  return acosf(c) * kRadToDeg;
}

}  // namespace aod
