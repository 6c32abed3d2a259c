#include "interp/elevation_correction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "interp/interp_primitives.h"
#include "interp/library_logexp.h"

namespace aod {

namespace {

// Rayleigh optical depth of the standard atmosphere, lambda in um:
// kRayleighScale * lambda^(kRayleighExponentSlope * lambda - kRayleighExponentOffset).
constexpr float kRayleighScale = 0.0088f;         // optical depth at 1 um
constexpr float kRayleighExponentSlope = 0.2f;    // per um
constexpr float kRayleighExponentOffset = 4.15f;  // the exponent's lambda^-4 part

// Surface pressure from the height of an exponential atmosphere:
// p = p0 exp(-z / H).
constexpr float kStandardPressureHpa = 1013.0f;  // p0, at sea level, hPa
constexpr float kPressureScaleHeightKm = 7.5f;   // H, km

// The wavelength search runs over [0.1, 2.0] um and stops when the
// midpoint's optical depth is within kSearchTolerance of the target, or
// after kMaxPasses passes.
constexpr float kSearchShortUm = 0.1f;
constexpr float kSearchLongUm = 2.0f;
constexpr float kSearchTolerance = 0.00001f;
constexpr int kMaxPasses = 200;

// lambda^(0.2 lambda - 4.15), the wavelength dependence of tau_rayleigh.
float wavelength_power(float lb) {
  return powf(lb, kRayleighExponentSlope * lb - kRayleighExponentOffset);
}

}  // namespace

float tau_rayleigh(float lambda) {
  const float e = kRayleighExponentSlope * lambda - kRayleighExponentOffset;
  return kRayleighScale * powf(lambda, e);
}

SearchTree make_search_tree(int levels) {
  SearchTree t;
  t.levels = levels;
  if (levels <= 0) return t;
  const std::size_t nodes = (std::size_t{1} << levels) - 1;
  t.node_lambda.resize(nodes + 1);
  t.node_tau.resize(nodes + 1);
  t.node_lo.resize(nodes + 1);
  t.node_hi.resize(nodes + 1);
  t.node_log_lambda.resize(nodes + 1);
  // Each node's interval, from its parent's: child 2n keeps the long end,
  // 2n + 1 the short end.
  t.node_lo[1] = kSearchShortUm;
  t.node_hi[1] = kSearchLongUm;
  for (std::size_t k = 1; k <= nodes; ++k) {
    const float lambda0 = (t.node_lo[k] + t.node_hi[k]) / 2.0f;
    t.node_lambda[k] = lambda0;
    t.node_tau[k] = tau_rayleigh(lambda0);
    if (2 * k + 1 <= nodes) {
      t.node_lo[2 * k] = lambda0;
      t.node_hi[2 * k] = t.node_hi[k];
      t.node_lo[2 * k + 1] = t.node_lo[k];
      t.node_hi[2 * k + 1] = lambda0;
    }
  }
  // The correction's line through the bands starts at the equivalent
  // wavelength's logarithm: taken here once for every pixel.
  logf_run(t.node_lambda.data() + 1, t.node_log_lambda.data() + 1, static_cast<int>(nodes));
  return t;
}

ElevationTable make_elevation_table(const Three& three, SearchTree tree) {
  ElevationTable t;
  t.tau_lo = tau_rayleigh(kSearchLongUm);
  t.tau_hi = tau_rayleigh(kSearchShortUm);
  for (int b = 1; b <= 3; ++b) {
    t.wav_pow(b) = wavelength_power(three.wav_nl(b));
    t.log_wav(b) = logf(three.wav_nl(b));
  }
  t.tree = std::move(tree);
  return t;
}

namespace {

// Bisection for the wavelength, in [0.1, 2.0] um, whose Rayleigh optical
// depth is `rod_pres`; stops when the optical depth of the midpoint is
// within 1e-5 of it, or after kMaxPasses passes.  The midpoints of the
// first levels and their optical depths come from the table; deeper ones
// are computed the same way.
//
// The caller has checked tau_rayleigh(2.0) < rod_pres < tau_rayleigh(0.1):
// then the optical depths of the two ends always enclose rod_pres strictly
// while the search goes on (an end moves to a midpoint only on the side
// where its optical depth lies, and a midpoint that equals rod_pres ends
// the search), so each pass moves one end and only the ends' wavelengths
// need to be carried, and below the table only the wavelengths.
struct Wavelength {
  float lambda;      // um
  float log_lambda;  // logf(lambda)
};

Wavelength equivalent_wavelength(float rod_pres, const SearchTree& tree) {
  const std::size_t nodes = tree.nodes();
  float lambda1 = kSearchShortUm;
  float lambda2 = kSearchLongUm;
  if (nodes != 0) {
    std::size_t node = 1;
    do {
      const float tau0 = tree.node_tau[node];
      if (!(std::fabs(tau0 - rod_pres) > kSearchTolerance)) {
        return {tree.node_lambda[node], tree.node_log_lambda[node]};
      }
      node = 2 * node + (tau0 > rod_pres ? 0 : 1);
    } while (node <= nodes);
    // Below the tree: the interval of `node`, a child of a last-level node.
    const std::size_t parent = node / 2;
    const bool above = node % 2 == 0;
    lambda1 = above ? tree.node_lambda[parent] : tree.node_lo[parent];
    lambda2 = above ? tree.node_hi[parent] : tree.node_lambda[parent];
  }
  float lambda0 = 0.0f;
  for (int pass = tree.levels; pass < kMaxPasses; ++pass) {
    lambda0 = (lambda1 + lambda2) / 2.0f;
    const float tau0 = tau_rayleigh(lambda0);
    if (!(std::fabs(tau0 - rod_pres) > kSearchTolerance)) return {lambda0, logf(lambda0)};
    if (tau0 > rod_pres) {
      lambda1 = lambda0;
    } else {
      lambda2 = lambda0;
    }
  }
  return {lambda0, logf(lambda0)};
}

// Whether bands 1 to 3 of slots 1..slots of the five arrays of `at` are
// all finite and positive.  A float is finite and positive exactly when
// its bit pattern, read as an unsigned integer, lies in [1, bits of the
// largest float]: so each node is one unsigned comparison of its pattern
// minus one (which takes +0 to the top), the results or-ed together
// without a branch, in vectors (built twice, for the wider vectors where
// the processor has them; once, the plain way, with AOD_PLAIN_CLONES).
#if !defined(AOD_PLAIN_CLONES)
[[gnu::target_clones("avx2", "default")]]
#endif
bool bands_finite_positive(const AtGeometry& at, int slots) {
  constexpr std::uint32_t kLargest = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max());
  std::uint32_t bad = 0;
  for (const NodeArray* v : {&at.int_nl, &at.fdt_nl, &at.sbar_nl, &at.fd_nl, &at.t_nl}) {
    for (int isize = 1; isize <= slots; ++isize) {
      const float* run = v->at(1, 1, isize);  // bands 1 to 3: 3 * NLTAU nodes in a row
      for (int k = 0; k < 3 * NLTAU; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, run + k, sizeof bits);
        bad |= static_cast<std::uint32_t>(bits - 1U >= kLargest);
      }
    }
  }
  return bad == 0;
}

// The six quantities corrected per node, in interpolation order.
enum Quantity { kInt, kFdt, kSbar, kOpth, kFd, kT, kQuantities };
// DeferredCorrection keeps band 2 of the first three, in this order.
static_assert(kInt == 0 && kFdt == 1 && kSbar == 2);

// Whether quantity q of band iwav (1..3) is corrected for `which`.
bool wanted(CorrectedValues which, int q, int iwav) {
  if (which == CorrectedValues::all) return true;
  switch (q) {
    case kInt:
    case kFdt:
    case kSbar:
      return iwav != 2;
    case kOpth:
      return which == CorrectedValues::procedure2 || iwav == 2;
    default:
      return false;  // fd and t: only their product is read
  }
}

}  // namespace

ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl) {
  return int_elev(eqwav_nl, at, opth_nl, mhght, table, which, log_opth_nl, nullptr);
}

static_assert(UncorrectedLogs::kQuantities == kQuantities);

// int_elev's body; kLogs compiles in the reading of `known` and the
// keeping in `keep`, so that the retrieval's own correction runs no test
// of them.
template <bool kLogs>
ElevationStatus correct_for_height(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                        float mhght, const ElevationTable& table, CorrectedValues which,
                        const NodeArray* log_opth_nl, DeferredCorrection* deferred,
                        [[maybe_unused]] const UncorrectedLogs* known,
                        [[maybe_unused]] UncorrectedLogs* keep) {
  const float p = kStandardPressureHpa * expf(-(mhght / kPressureScaleHeightKm));

  FArray<float, NLWAV> eqwav;
  FArray<float, 3> logeq;
  for (int b = 1; b <= 3; ++b) {
    const float rod_pres = (p / kStandardPressureHpa * kRayleighScale) * table.wav_pow(b);
    if (!std::isfinite(mhght) || !(table.tau_lo < rod_pres && rod_pres < table.tau_hi)) {
      return ElevationStatus::height_outside_range;
    }
    const Wavelength w = equivalent_wavelength(rod_pres, table.tree);
    eqwav(b) = w.lambda;
    logeq(b) = w.log_lambda;
  }

  const int slots = which == CorrectedValues::procedure2 ? 1 : NLSIZE;
  if (!bands_finite_positive(at, slots)) return ElevationStatus::nonpositive_value;

  // Band iwav interpolates in log(wavelength) through bands lo and lo + 1
  // (1-2, 2-3, 2-3): one line per band, the same for every quantity.
  const auto lo_band = [](int iwav) { return iwav == 3 ? 2 : iwav; };
  const TwoNodeLine line[3] = {
      TwoNodeLine(logeq(1), table.log_wav.at(lo_band(1))),
      TwoNodeLine(logeq(2), table.log_wav.at(lo_band(2))),
      TwoNodeLine(logeq(3), table.log_wav.at(lo_band(3))),
  };

  // Quantity by quantity and slot by slot: the logarithms of its
  // uncorrected bands 1 to 3 first, since every correction reads two of
  // them, then its corrected bands, written in place.  Each step is a loop
  // of its own over the nodes: the lines are one vector pass, and the
  // logarithms and exponentials are runs of logf_run and expf_run (the
  // library's bits, eight at a time where the processor allows).
  NodeArray* const quantity[kQuantities] = {&at.int_nl, &at.fdt_nl, &at.sbar_nl,
                                            &opth_nl,   &at.fd_nl,  &at.t_nl};
  const bool defer = deferred != nullptr;
  for (int q = 0; q < kQuantities; ++q) {
    bool band_wanted[3] = {wanted(which, q, 1), wanted(which, q, 2), wanted(which, q, 3)};
    if (defer && q != kOpth) band_wanted[2] = false;
    if (defer && q == kOpth && which == CorrectedValues::procedure2) {
      band_wanted[0] = band_wanted[2] = false;
    }
    if (!(band_wanted[0] || band_wanted[1] || band_wanted[2])) continue;
    NodeArray& v = *quantity[q];
    for (int isize = 1; isize <= slots; ++isize) {
      const float* x = v.at(1, 1, isize);  // bands 1 to 3: 3 * NLTAU nodes in a row
      float lg[3 * NLTAU];
      const float* logs = lg;
      if (q != kOpth) {
        // Band 3's logarithms only where band 3 is corrected here.
        const int n = band_wanted[2] ? 3 * NLTAU : 2 * NLTAU;
        if constexpr (kLogs) {
          const int slot = isize - 1;
          if (known != nullptr && known->count[q][slot] >= n) {
            logs = known->lg[q][slot];
          } else {
            logf_run(x, lg, n);
            if (keep != nullptr) {
              std::copy_n(lg, n, keep->lg[q][slot]);
              keep->count[q][slot] = n;
            }
          }
          if (defer) std::copy_n(logs + NLTAU, NLTAU, deferred->log_band2_[q][slot]);
        } else {
          logf_run(x, lg, n);
          if (defer) {
            std::copy_n(lg + NLTAU, NLTAU, deferred->log_band2_[q][isize - 1]);
          }
        }
      } else if (log_opth_nl != nullptr) {
        logs = log_opth_nl->at(1, 1, isize);
      } else {
        for (int k = 0; k < 3 * NLTAU; ++k) lg[k] = x[k] > 0.0f ? logf(x[k]) : x[k];
      }
      // The wanted bands' interpolated logarithms side by side, their
      // exponentials in one run, and then each band to its place.
      float c[3 * NLTAU];
      float e[3 * NLTAU];
      int bands = 0;
      for (int iwav = 1; iwav <= 3; ++iwav) {
        if (!band_wanted[iwav - 1]) continue;
        const float* y0 = logs + NLTAU * (lo_band(iwav) - 1);
        line[iwav - 1].evaluate(NLTAU, y0, y0 + NLTAU, c + NLTAU * bands++);
      }
      expf_run(c, e, NLTAU * bands);
      if (q == kOpth) {
        // An optical depth that interpolates to exactly 0 (0 in both
        // bands) stays 0 rather than becoming exp(0) = 1.
        for (int k = 0; k < NLTAU * bands; ++k) e[k] = c[k] == 0.0f ? 0.0f : e[k];
      }
      const float* next = e;
      for (int iwav = 1; iwav <= 3; ++iwav) {
        if (!band_wanted[iwav - 1]) continue;
        std::copy_n(next, NLTAU, v.at(1, iwav, isize));
        next += NLTAU;
      }
    }
  }

  if (defer) {
    deferred->line1_ = line[0];
    deferred->line3_ = line[2];
    deferred->log_opth_nl_ = log_opth_nl;
  }
  for (int iwav = 1; iwav <= 3; ++iwav) eqwav_nl(iwav) = eqwav(iwav);
  return ElevationStatus::corrected;
}

ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl, DeferredCorrection* deferred) {
  return correct_for_height<false>(eqwav_nl, at, opth_nl, mhght, table, which, log_opth_nl, deferred,
                        nullptr, nullptr);
}

ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl, DeferredCorrection* deferred,
                         const UncorrectedLogs* known, UncorrectedLogs* keep) {
  return correct_for_height<true>(eqwav_nl, at, opth_nl, mhght, table, which, log_opth_nl, deferred, known,
                       keep);
}

void DeferredCorrection::correct_band3(AtGeometry& at, int itau, int isize) const {
  NodeArray* const quantity[3] = {&at.int_nl, &at.fdt_nl, &at.sbar_nl};
  for (int q = 0; q < 3; ++q) {
    float& v = (*quantity[q])(itau, 3, isize);
    v = expf(line3_(log_band2_[q][isize - 1][itau - 1], logf(v)));
  }
}

void DeferredCorrection::correct_band3(AtGeometry& at, int itau, int isize,
                                       const UncorrectedLogs& known) const {
  NodeArray* const quantity[3] = {&at.int_nl, &at.fdt_nl, &at.sbar_nl};
  const int slot = isize - 1;
  for (int q = 0; q < 3; ++q) {
    float& v = (*quantity[q])(itau, 3, isize);
    const float lv =
        known.count[q][slot] == 3 * NLTAU ? known.lg[q][slot][2 * NLTAU + itau - 1] : logf(v);
    v = expf(line3_(log_band2_[q][slot][itau - 1], lv));
  }
}

void DeferredCorrection::correct_opth(NodeArray& opth_nl, int itau) const {
  const NodeArray& lg = *log_opth_nl_;
  const float c1 = line1_(lg(itau, 1, 1), lg(itau, 2, 1));
  const float c3 = line3_(lg(itau, 2, 1), lg(itau, 3, 1));
  // As in the whole correction: an optical depth that interpolates to
  // exactly 0 stays 0.
  opth_nl(itau, 1, 1) = c1 == 0.0f ? 0.0f : expf(c1);
  opth_nl(itau, 3, 1) = c3 == 0.0f ? 0.0f : expf(c3);
}

ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const Three& three) {
  return int_elev(eqwav_nl, at, opth_nl, mhght, make_elevation_table(three), CorrectedValues::all);
}

}  // namespace aod
