#include "interp/angular_interp.h"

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

  for (int isize = 1; isize <= slots; ++isize) {
    for (int iwav = 1; iwav <= NLWAV; ++iwav) {
      for (int itau = 1; itau <= NLTAU; ++itau) {
        float int_sz[2], t_sz[2], fd_sz[2], sbar_sz[2];
        for (int a = 0; a < 2; ++a) {
          const int ithet0 = ksz[a];
          float int_the[2], t_the[2];
          for (int v = 0; v < 2; ++v) {
            const int ithe = kthe[v];
            int_the[v] = wphi(sub.int_nl1(kphi[0], ithe, ithet0, itau, iwav, isize),
                              sub.int_nl1(kphi[1], ithe, ithet0, itau, iwav, isize));
            t_the[v] = sub.t_nl1(ithe, ithet0, itau, iwav, isize);
          }
          int_sz[a] = wthe(int_the[0], int_the[1]);
          t_sz[a] = wthe(t_the[0], t_the[1]);
          fd_sz[a] = sub.fd_nl1(ithet0, itau, iwav, isize);
          sbar_sz[a] = sub.sbar_nl1(ithet0, itau, iwav, isize);
        }
        const float int_v = wsza(int_sz[0], int_sz[1]);
        const float t_v = wsza(t_sz[0], t_sz[1]);
        const float fd_v = wsza(fd_sz[0], fd_sz[1]);
        const float sbar_v = wsza(sbar_sz[0], sbar_sz[1]);
        out.int_nl(itau, iwav, isize) = int_v;
        out.t_nl(itau, iwav, isize) = t_v;
        out.fd_nl(itau, iwav, isize) = fd_v;
        out.sbar_nl(itau, iwav, isize) = sbar_v;
        out.fdt_nl(itau, iwav, isize) = fd_v * t_v;
      }
    }
  }
}

}  // namespace aod
