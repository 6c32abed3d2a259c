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

// The interpolation of all NLTAU * NLWAV nodes of one slot from the
// node-major runs of the bracket's lower corner (`int0`, `t0`, `fd0`,
// `sbar0`; the other corners at the tables' strides): one elementwise pass,
// which the compiler turns into vector instructions, each element keeping
// its own operations in their order, hence its bits.  Built twice, the
// wider vectors chosen where the processor has them: the same operations
// on more elements at once, so the same bits (AOD_PLAIN_CLONES builds only
// the plain one, so that a machine with the wider vectors checks it too).
#if !defined(AOD_PLAIN_CLONES)
[[gnu::target_clones("avx2", "default")]]
#endif
void interpolate_nodes(
    const float* __restrict int0, const float* __restrict t0, const float* __restrict fd0,
    const float* __restrict sbar0, float wp, float wt, float ws, float* __restrict oint,
    float* __restrict ot, float* __restrict ofd, float* __restrict osbar, float* __restrict ofdt) {
  using Int = decltype(NodeMajorTables::int_nl);
  using T = decltype(NodeMajorTables::t_nl);
  using S = decltype(NodeMajorTables::fd_nl);
  static_assert(std::is_same_v<S, decltype(NodeMajorTables::sbar_nl)>);
  constexpr std::ptrdiff_t kIntPhi = stride_of<Int>(1), kIntThe = stride_of<Int>(2),
                           kIntSza = stride_of<Int>(3);
  constexpr std::ptrdiff_t kTThe = stride_of<T>(1), kTSza = stride_of<T>(2);
  constexpr std::ptrdiff_t kSSza = stride_of<S>(1);
  const auto lerp = [](float w, float y1, float y2) { return w * (y2 - y1) + y1; };
  for (int n = 0; n < NodeMajorTables::kNodes; ++n) {
    const float int_sz0 = lerp(wt, lerp(wp, int0[n], int0[n + kIntPhi]),
                               lerp(wp, int0[n + kIntThe], int0[n + kIntThe + kIntPhi]));
    const float int_sz1 =
        lerp(wt, lerp(wp, int0[n + kIntSza], int0[n + kIntSza + kIntPhi]),
             lerp(wp, int0[n + kIntSza + kIntThe], int0[n + kIntSza + kIntThe + kIntPhi]));
    const float t_lo = lerp(wt, t0[n], t0[n + kTThe]);
    const float t_hi = lerp(wt, t0[n + kTSza], t0[n + kTSza + kTThe]);
    const float int_v = lerp(ws, int_sz0, int_sz1);
    const float t_v = lerp(ws, t_lo, t_hi);
    const float fd_v = lerp(ws, fd0[n], fd0[n + kSSza]);
    const float sbar_v = lerp(ws, sbar0[n], sbar0[n + kSSza]);
    oint[n] = int_v;
    ot[n] = t_v;
    ofd[n] = fd_v;
    osbar[n] = sbar_v;
    ofdt[n] = fd_v * t_v;
  }
}

// The same as interpolate_slot_adjacent, from the node-major copy of the
// tables.
void interpolate_slot_node_major(const NodeMajorTables& tab, int model, int ksz, int kthe, int kphi,
                                 const AxisWeight& wphi, const AxisWeight& wthe,
                                 const AxisWeight& wsza, AtGeometry& out, int isize) {
  static_assert(NodeArray::kExtents[0] * NodeArray::kExtents[1] == NodeMajorTables::kNodes);
  interpolate_nodes(tab.int_nl.at(1, kphi, kthe, ksz, model), tab.t_nl.at(1, kthe, ksz, model),
                    tab.fd_nl.at(1, ksz, model), tab.sbar_nl.at(1, ksz, model), wphi.w, wthe.w,
                    wsza.w, out.int_nl.at(1, 1, isize), out.t_nl.at(1, 1, isize),
                    out.fd_nl.at(1, 1, isize), out.sbar_nl.at(1, 1, isize),
                    out.fdt_nl.at(1, 1, isize));
}

// The three axes' weights and bracket nodes of a geometry.
struct Corners {
  AxisWeight wphi, wthe, wsza;
  int ksz[2], kthe[2], kphi[2];
  bool complete, adjacent;

  Corners(float mthet0, float mthet, float mdphi, const Three& three, const Brackets& br)
      : wphi(mdphi, three.phi_nl, br.kphim1, br.kphip1),
        wthe(mthet, three.the_nl, br.kthem1, br.kthep1),
        wsza(mthet0, three.thet0_nl, br.kszam1, br.kszap1),
        // The nodes of an empty bracket are never read: node 1 stands in.
        ksz{wsza.empty ? 1 : br.kszam1, wsza.empty ? 1 : br.kszap1},
        kthe{wthe.empty ? 1 : br.kthem1, wthe.empty ? 1 : br.kthep1},
        kphi{wphi.empty ? 1 : br.kphim1, wphi.empty ? 1 : br.kphip1},
        complete(!(wphi.empty || wthe.empty || wsza.empty)),
        adjacent(complete && ksz[1] == ksz[0] + 1 && kthe[1] == kthe[0] + 1 &&
                 kphi[1] == kphi[0] + 1) {}
};

// Any bracket, from the tables as read.
void interpolate_read_layout(const Corners& g, const TableSubset& sub, AtGeometry& out, int isize) {
  const int model = sub.mtable_nl[static_cast<std::size_t>(isize - 1)];
  if (g.adjacent) {
    interpolate_slot_adjacent(*sub.full, model, g.ksz[0], g.kthe[0], g.kphi[0], g.wphi, g.wthe,
                              g.wsza, out, isize);
  } else if (g.complete) {
    interpolate_slot<false>(*sub.full, model, g.ksz, g.kthe, g.kphi, g.wphi, g.wthe, g.wsza, out,
                            isize);
  } else {
    interpolate_slot<true>(*sub.full, model, g.ksz, g.kthe, g.kphi, g.wphi, g.wthe, g.wsza, out,
                           isize);
  }
}

}  // namespace

void make_node_major_tables(const LookupTables& full, int iwav, NodeMajorTables& out) {
  constexpr int kNodes = NodeMajorTables::kNodes;
  for (int m = 1; m <= NLTABLE; ++m) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      const int n = (itau - 1) + NLTAU * (iwav - 1);
      for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
        out.fd_nl(n + 1, ithet0, m) = full.fd_nl0(ithet0, itau, iwav, m);
        out.sbar_nl(n + 1, ithet0, m) = full.sbar_nl0(ithet0, itau, iwav, m);
        for (int ithe = 1; ithe <= NLTHE; ++ithe) {
          out.t_nl(n + 1, ithe, ithet0, m) = full.t_nl0(ithe, ithet0, itau, iwav, m);
          const float* row = full.int_nl0.at(1, ithe, ithet0, itau, iwav, m);
          float* to = out.int_nl.at(n + 1, 1, ithe, ithet0, m);
          for (int iphi = 0; iphi < NLPHI; ++iphi) to[iphi * kNodes] = row[iphi];
        }
      }
    }
  }
}

void intangle_nl(float mthet0, float mthet, float mdphi, const TableSubset& sub, const Three& three,
                 const Brackets& br, AtGeometry& out, int slots) {
  const Corners g(mthet0, mthet, mdphi, three, br);
  for (int isize = 1; isize <= slots; ++isize) interpolate_read_layout(g, sub, out, isize);
}

void intangle_nl(float mthet0, float mthet, float mdphi, const TableSubset& sub, const Three& three,
                 const Brackets& br, const NodeMajorTables& nodes, AtGeometry& out, int slots) {
  const Corners g(mthet0, mthet, mdphi, three, br);
  for (int isize = 1; isize <= slots; ++isize) {
    if (g.adjacent) {
      interpolate_slot_node_major(nodes, sub.mtable_nl[static_cast<std::size_t>(isize - 1)],
                                  g.ksz[0], g.kthe[0], g.kphi[0], g.wphi, g.wthe, g.wsza, out,
                                  isize);
    } else {
      interpolate_read_layout(g, sub, out, isize);
    }
  }
}

}  // namespace aod
