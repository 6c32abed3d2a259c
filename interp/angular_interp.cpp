#include "interp/angular_interp.h"

#include <cstddef>

namespace aod {

namespace {

// Interpolation along one axis between the two nodes of a bracket.  With
// two nodes interp_extrap always takes segment (1, 2), so the weight
// (x0 - x1) / dx is the same for every quantity on that axis; computing it
// once gives bit-identical results.  An empty bracket yields 0.
struct AxisWeight {
  bool empty = true;
  float w = 0.0f;

  template <int N>
  AxisWeight(float x0, const FArray<float, N>& axis, int lo, int hi) {
    if (lo == 0) return;
    empty = false;
    const float x1 = axis(lo);
    float dx = axis(hi) - x1;
    if (dx <= 0.0f) dx = 1.0f;
    w = (x0 - x1) / dx;
  }

  float operator()(float y1, float y2) const { return empty ? 0.0f : w * (y2 - y1) + y1; }
};

// The loop over every band and optical depth node of one slot.  The
// nodes (itau, iwav) of one model follow each other at a fixed stride in
// each table (itau varies fastest, then iwav), so each corner of the
// bracket is one pointer moved by that stride.  kMayBeEmpty selects the
// weights that give 0 on an empty bracket; with every bracket complete
// the plain ones give the same bits.
template <bool kMayBeEmpty, class Weight>
void interpolate_slot(const LookupTables& full, int model, const int ksz[2], const int kthe[2],
                      const int kphi[2], const Weight& wphi, const Weight& wthe,
                      const Weight& wsza, AtGeometry& out, int isize) {
  const auto lerp = [](const Weight& w, float y1, float y2) {
    if constexpr (kMayBeEmpty) {
      return w(y1, y2);
    } else {
      return w.w * (y2 - y1) + y1;
    }
  };
  const std::ptrdiff_t int_step = full.int_nl0.at(1, 1, 1, 2, 1, model) -
                                  full.int_nl0.at(1, 1, 1, 1, 1, model);
  const std::ptrdiff_t t_step = full.t_nl0.at(1, 1, 2, 1, model) - full.t_nl0.at(1, 1, 1, 1, model);
  const std::ptrdiff_t s_step = full.fd_nl0.at(1, 2, 1, model) - full.fd_nl0.at(1, 1, 1, model);
  // Corner [a][v][h]: solar zenith node ksz[a], view zenith kthe[v],
  // azimuth kphi[h].
  const float* pint[2][2][2];
  const float* pt[2][2];
  const float* pfd[2];
  const float* psbar[2];
  for (int a = 0; a < 2; ++a) {
    for (int v = 0; v < 2; ++v) {
      for (int h = 0; h < 2; ++h) pint[a][v][h] = full.int_nl0.at(kphi[h], kthe[v], ksz[a], 1, 1, model);
      pt[a][v] = full.t_nl0.at(kthe[v], ksz[a], 1, 1, model);
    }
    pfd[a] = full.fd_nl0.at(ksz[a], 1, 1, model);
    psbar[a] = full.sbar_nl0.at(ksz[a], 1, 1, model);
  }
  float* oint = out.int_nl.at(1, 1, isize);
  float* ot = out.t_nl.at(1, 1, isize);
  float* ofd = out.fd_nl.at(1, 1, isize);
  float* osbar = out.sbar_nl.at(1, 1, isize);
  float* ofdt = out.fdt_nl.at(1, 1, isize);
  static_assert(NodeArray::kExtents[0] == NLTAU && NodeArray::kExtents[1] == NLWAV);
  for (std::ptrdiff_t n = 0; n < NLTAU * NLWAV; ++n) {
    float int_sz[2], t_sz[2], fd_sz[2], sbar_sz[2];
    for (int a = 0; a < 2; ++a) {
      float int_the[2], t_the[2];
      for (int v = 0; v < 2; ++v) {
        int_the[v] = lerp(wphi, pint[a][v][0][n * int_step], pint[a][v][1][n * int_step]);
        t_the[v] = pt[a][v][n * t_step];
      }
      int_sz[a] = lerp(wthe, int_the[0], int_the[1]);
      t_sz[a] = lerp(wthe, t_the[0], t_the[1]);
      fd_sz[a] = pfd[a][n * s_step];
      sbar_sz[a] = psbar[a][n * s_step];
    }
    const float int_v = lerp(wsza, int_sz[0], int_sz[1]);
    const float t_v = lerp(wsza, t_sz[0], t_sz[1]);
    const float fd_v = lerp(wsza, fd_sz[0], fd_sz[1]);
    const float sbar_v = lerp(wsza, sbar_sz[0], sbar_sz[1]);
    oint[n] = int_v;
    ot[n] = t_v;
    ofd[n] = fd_v;
    osbar[n] = sbar_v;
    ofdt[n] = fd_v * t_v;
  }
}

}  // namespace

void intangle_nl(float mthet0, float mthet, float mdphi, const TableSubset& sub, const Three& three,
                 const Brackets& br, AtGeometry& out, int slots) {
  const AxisWeight wphi(mdphi, three.phi_nl, br.kphim1, br.kphip1);
  const AxisWeight wthe(mthet, three.the_nl, br.kthem1, br.kthep1);
  const AxisWeight wsza(mthet0, three.thet0_nl, br.kszam1, br.kszap1);

  // The nodes of an empty bracket are never read: use node 1 in their place.
  const int ksz[2] = {wsza.empty ? 1 : br.kszam1, wsza.empty ? 1 : br.kszap1};
  const int kthe[2] = {wthe.empty ? 1 : br.kthem1, wthe.empty ? 1 : br.kthep1};
  const int kphi[2] = {wphi.empty ? 1 : br.kphim1, wphi.empty ? 1 : br.kphip1};

  const bool complete = !(wphi.empty || wthe.empty || wsza.empty);
  for (int isize = 1; isize <= slots; ++isize) {
    const int model = sub.mtable_nl[static_cast<std::size_t>(isize - 1)];
    if (complete) {
      interpolate_slot<false>(*sub.full, model, ksz, kthe, kphi, wphi, wthe, wsza, out, isize);
    } else {
      interpolate_slot<true>(*sub.full, model, ksz, kthe, kphi, wphi, wthe, wsza, out, isize);
    }
  }
}

}  // namespace aod
