#include "interp/angular_interp.h"

#include <cstddef>
#include <type_traits>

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

// The distance in elements between neighbouring nodes along dimension
// `dim` (0-based) of an FArray type: the product of the extents before it,
// the arrays being column-major.
template <class Array>
constexpr std::ptrdiff_t stride_of(int dim) {
  std::ptrdiff_t s = 1;
  for (int k = 0; k < dim; ++k) s *= Array::kExtents[static_cast<std::size_t>(k)];
  return s;
}

// The same as interpolate_slot<false> for brackets of neighbouring nodes
// (the upper node one above the lower, as set_index_inter_nl gives them):
// every corner is then a fixed distance from the lower corner, so one
// pointer per table walks the nodes.
template <class Weight>
void interpolate_slot_adjacent(const LookupTables& full, int model, int ksz, int kthe, int kphi,
                               const Weight& wphi, const Weight& wthe, const Weight& wsza,
                               AtGeometry& out, int isize) {
  using Int = decltype(full.int_nl0);
  using T = decltype(full.t_nl0);
  using S = decltype(full.fd_nl0);
  static_assert(std::is_same_v<S, decltype(full.sbar_nl0)>);
  constexpr std::ptrdiff_t kIntPhi = stride_of<Int>(0), kIntThe = stride_of<Int>(1),
                           kIntSza = stride_of<Int>(2), kIntNode = stride_of<Int>(3);
  constexpr std::ptrdiff_t kTThe = stride_of<T>(0), kTSza = stride_of<T>(1),
                           kTNode = stride_of<T>(2);
  constexpr std::ptrdiff_t kSSza = stride_of<S>(0), kSNode = stride_of<S>(1);
  // itau varies fastest, then iwav: node n = (itau - 1) + NLTAU (iwav - 1)
  // lies n node strides from node (1, 1) in every table and in `out`.
  static_assert(stride_of<Int>(4) == NLTAU * kIntNode && stride_of<T>(3) == NLTAU * kTNode &&
                stride_of<S>(2) == NLTAU * kSNode);
  static_assert(NodeArray::kExtents[0] == NLTAU && NodeArray::kExtents[1] == NLWAV);

  const auto lerp = [](const Weight& w, float y1, float y2) { return w.w * (y2 - y1) + y1; };
  const float* pint = full.int_nl0.at(kphi, kthe, ksz, 1, 1, model);
  const float* pt = full.t_nl0.at(kthe, ksz, 1, 1, model);
  const float* pfd = full.fd_nl0.at(ksz, 1, 1, model);
  const float* psbar = full.sbar_nl0.at(ksz, 1, 1, model);
  float* oint = out.int_nl.at(1, 1, isize);
  float* ot = out.t_nl.at(1, 1, isize);
  float* ofd = out.fd_nl.at(1, 1, isize);
  float* osbar = out.sbar_nl.at(1, 1, isize);
  float* ofdt = out.fdt_nl.at(1, 1, isize);
  for (int n = 0; n < NLTAU * NLWAV; ++n) {
    const float* c = pint + n * kIntNode;
    float int_sz[2];
    for (int a = 0; a < 2; ++a) {
      const float* ca = c + a * kIntSza;
      const float lo = lerp(wphi, ca[0], ca[kIntPhi]);
      const float hi = lerp(wphi, ca[kIntThe], ca[kIntThe + kIntPhi]);
      int_sz[a] = lerp(wthe, lo, hi);
    }
    const float* ct = pt + n * kTNode;
    const float t_lo = lerp(wthe, ct[0], ct[kTThe]);
    const float t_hi = lerp(wthe, ct[kTSza], ct[kTSza + kTThe]);
    const float* cfd = pfd + n * kSNode;
    const float* csbar = psbar + n * kSNode;
    const float int_v = lerp(wsza, int_sz[0], int_sz[1]);
    const float t_v = lerp(wsza, t_lo, t_hi);
    const float fd_v = lerp(wsza, cfd[0], cfd[kSSza]);
    const float sbar_v = lerp(wsza, csbar[0], csbar[kSSza]);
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
  const bool adjacent =
      complete && ksz[1] == ksz[0] + 1 && kthe[1] == kthe[0] + 1 && kphi[1] == kphi[0] + 1;
  for (int isize = 1; isize <= slots; ++isize) {
    const int model = sub.mtable_nl[static_cast<std::size_t>(isize - 1)];
    if (adjacent) {
      interpolate_slot_adjacent(*sub.full, model, ksz[0], kthe[0], kphi[0], wphi, wthe, wsza, out,
                                isize);
    } else if (complete) {
      interpolate_slot<false>(*sub.full, model, ksz, kthe, kphi, wphi, wthe, wsza, out, isize);
    } else {
      interpolate_slot<true>(*sub.full, model, ksz, kthe, kphi, wphi, wthe, wsza, out, isize);
    }
  }
}

}  // namespace aod
