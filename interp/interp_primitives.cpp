#include "interp/interp_primitives.h"

#include <cmath>

namespace aod {

float interp_extrap(int n, float x0, const float* x, const float* y) {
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
  return acosf(c) * 57.295776f;
}

}  // namespace aod
