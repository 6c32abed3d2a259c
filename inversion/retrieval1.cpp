/*
 * Ranks trial mixtures of the fine and dust slots by how well they fit 0.65 um once the 0.47 um
 * measurement has fixed their optical depth. invert first finds each trial's depth and the table
 * nodes around it, then has band 3 made final at those nodes if a NodesOnDemand is given, and
 * computes the errors last. The Shell sort carries the trial numbers along with the errors, so
 * position 1 names the winner. The winner's depth is then split between the two slots and spread
 * over the bands.
 */
#include <array>
#include <cmath>

#include "interp/interp_primitives.h"
#include "inversion/retrieval.h"

namespace aod {

namespace {

constexpr float kInvLn2 = 1.4426950f;      // 1 / ln 2: log2 from logf
constexpr float kPassRounding = 0.00001f;  // makes log2(8) give 3, not 2.99999
// Trial fine-mode weights eta = kEtaStep * ieta - kEtaOffset,
// for ieta = 1 .. 13: -0.1 to 1.1 in steps of 0.1.
constexpr float kEtaStep = 0.1f;
constexpr float kEtaOffset = 0.2f;

}  // namespace

// Truncates log2(n), the number of halvings that bring the gap down to 1; n must be at least 1.
// For 13 it is 3.70, so 3 passes with gaps 6, 3 and 1.
int shlsrt_passes(int n) {
  return static_cast<int>(logf(static_cast<float>(n)) * kInvLn2 + kPassRounding);
}

void shlsrt_nl(int n, float* a, float* b) { shlsrt_nl(n, shlsrt_passes(n), a, b); }

void shlsrt_nl(int n, int passes, float* a, float* b) {
  int m = n;
  for (int pass = 0; pass < passes; ++pass) {
    m /= 2;
    for (int j = 1; j <= n - m; ++j) {
      int i = j;
      // Carries a small key back in steps of m until its predecessor is not larger: with m = 3 and
      // j = 7, positions 7 and 10 are compared, then after exchanges 4 and 7, then 1 and 4.
      // Positions count from 1, hence the i - 1 index.
      do {
        const int l = i + m;
        if (!(a[i - 1] > a[l - 1])) break;
        std::swap(a[i - 1], a[l - 1]);
        std::swap(b[i - 1], b[l - 1]);
        i -= m;
      } while (i >= 1);
    }
  }
}

namespace {

// Keeps one trial's mixture and what was found with it.
void record_trial(InversionTrace& t, int ieta, float eta_temp, const FArray<float, NLTAU>& r466,
                  const FArray<float, NLTAU>& r644, const FArray<float, NLTAU>& s212,
                  float rho644) {
  t.eta_temp(ieta) = eta_temp;
  t.rho644_temp(ieta) = rho644;
  for (int itau = 1; itau <= NLTAU; ++itau) {
    t.mix_rhostar_466(itau, ieta) = r466(itau);
    t.mix_rhostar_644(itau, ieta) = r644(itau);
    t.mix_rho_s212(itau, ieta) = s212(itau);
  }
}

// Keeps the ranking and the chosen trial's mixture.
void record_choice(InversionTrace& t, const FArray<float, NLETA>& aod553_temp,
                   const FArray<float, NLETA>& rhosfc212_temp,
                   const FArray<float, NLETA>& err644_temp, const FArray<float, NLETA>& err644_sort,
                   const FArray<float, NLETA>& nleta_sort, int jeta, float eta) {
  t.aod553_temp = aod553_temp;
  t.rhosfc212_temp = rhosfc212_temp;
  t.err644_temp = err644_temp;
  t.err644_sort = err644_sort;
  t.nleta_sort = nleta_sort;
  t.jeta = jeta;
  t.eta_chosen = eta;
  // Copies columns that record_trial wrote, so the trials must be recorded before the choice is.
  for (int itau = 1; itau <= NLTAU; ++itau) {
    t.rhostar_466(itau) = t.mix_rhostar_466(itau, jeta);
    t.rhostar_644(itau) = t.mix_rhostar_644(itau, jeta);
    t.rho_s212(itau) = t.mix_rho_s212(itau, jeta);
  }
  t.aod553 = aod553_temp(jeta);
  t.rho644 = t.rho644_temp(jeta);
}

// The procedure, with the recording compiled in only when kTraced, so that
// a retrieval without a trace runs no test of it.  Each trial's optical
// depth comes first, then, with band 3 made final at the nodes they read
// (`on_demand`, if given), each trial's 0.65 um error.
template <bool kTraced>
void invert(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
            InversionTrace* trace, NodesOnDemand* on_demand) {
  res.eta = kFill;
  res.err644 = kFill;
  res.masscon = kFill;
  res.rhosfc.fill(kFill);
  res.aod.fill(kFill);

  const float* tau_fine = sub.opth_nl.at(1, 2, 1);  // 0.55 um nodes, fine slot
  const float* tau_coarse = sub.opth_nl.at(1, 2, 2);
  const SurfaceRelations& rel = sim.rel;

  const auto eta_of = [](int ieta) { return kEtaStep * static_cast<float>(ieta) - kEtaOffset; };
  // A trial's mixture of the fine and the dust slot's values.
  const auto mixed = [](float eta_temp, float fine, float dust) {
    // Outside 0 to 1 the weights extrapolate: at -0.1 the mixture is -0.1 * fine + 1.1 * dust.
    return eta_temp * fine + dust * (1.0f - eta_temp);
  };
  const auto mix = [&](float eta_temp, int band, FArray<float, NLTAU>& tot) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      tot(itau) = mixed(eta_temp, sim.rhostar(itau, band, 1), sim.rhostar(itau, band, 2));
    }
  };
  const auto mix_s212 = [&](float eta_temp, FArray<float, NLTAU>& tot) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      tot(itau) = mixed(eta_temp, sim.rho_s212(itau, 1), sim.rho_s212(itau, 2));
    }
  };

  FArray<float, NLETA> aod553_temp, rhosfc212_temp, err644_temp;
  std::array<Segment, NLETA> at_aod553;
  unsigned band3_nodes = 0;
  for (int ieta = 1; ieta <= NLETA; ++ieta) {
    const float eta_temp = eta_of(ieta);
    FArray<float, NLTAU> rhostar_tot1, rho_s212_tot;
    mix(eta_temp, 1, rhostar_tot1);
    mix_s212(eta_temp, rho_s212_tot);
    // Inverts the mixture: the simulated reflectances serve as abscissa and the fine slot's depths
    // as ordinate, so the measured 0.47 um reflectance yields a depth.
    const float aod553 = interp_extrap(NLTAU, three.refw466, rhostar_tot1.data(), tau_fine);
    aod553_temp(ieta) = aod553;
    // Kept per trial so that the second loop reads band 3 at the same nodes.
    const Segment& seg = at_aod553[static_cast<std::size_t>(ieta - 1)] =
        Segment(NLTAU, aod553, tau_fine);
    rhosfc212_temp(ieta) = seg(rho_s212_tot.data());
    band3_nodes |= seg.nodes();
  }
  // One request covers the union of the trials' nodes. It has to precede the next loop, which
  // reads band 3 through sim; toa_simulate_without_band3 leaves that band 0.
  if (on_demand != nullptr) on_demand->band3(band3_nodes);
  for (int ieta = 1; ieta <= NLETA; ++ieta) {
    const float eta_temp = eta_of(ieta);
    // The mixture at the two nodes the error reads.
    const float rho644 = at_aod553[static_cast<std::size_t>(ieta - 1)].of(
        [&](int k) { return mixed(eta_temp, sim.rhostar(k + 1, 3, 1), sim.rhostar(k + 1, 3, 2)); });
    err644_temp(ieta) = std::fabs(three.refw644 - rho644) / three.refw644;
    if constexpr (kTraced) {
      FArray<float, NLTAU> rhostar_tot1, rhostar_tot3, rho_s212_tot;
      mix(eta_temp, 1, rhostar_tot1);
      mix(eta_temp, 3, rhostar_tot3);
      mix_s212(eta_temp, rho_s212_tot);
      record_trial(*trace, ieta, eta_temp, rhostar_tot1, rhostar_tot3, rho_s212_tot, rho644);
    }
  }

  // Sorts a copy, because the trace wants err644_temp in trial order. The trial numbers are floats
  // since the sort exchanges two float arrays.
  FArray<float, NLETA> err644_sort = err644_temp;
  FArray<float, NLETA> nleta_sort;
  for (int k = 1; k <= NLETA; ++k) nleta_sort(k) = static_cast<float>(k);
  shlsrt_nl(NLETA, kTrialSortPasses, err644_sort.data(), nleta_sort.data());
  const int jeta = static_cast<int>(nleta_sort(1));

  res.eta = kEtaStep * nleta_sort(1) - kEtaOffset;
  if constexpr (kTraced) {
    record_choice(*trace, aod553_temp, rhosfc212_temp, err644_temp, err644_sort, nleta_sort, jeta,
                  res.eta);
  }
  res.err644 = err644_sort(1);
  res.rhosfc212 = rhosfc212_temp(jeta);
  const float aod553 = aod553_temp(jeta);
  res.ave_count = -1;

  // Band 3 must come before band 1, which is derived from it; band 2 has no relation and keeps the
  // fill value.
  res.rhosfc(4) = res.rhosfc212;
  res.rhosfc(3) = res.rhosfc212 * rel.slope_644 + rel.yint_644;
  res.rhosfc(1) = res.rhosfc(3) * rel.slope_466 + rel.yint_466;

  // Clamping comes after the depth and surface reflectances were taken from the trial, so it
  // changes the split but not the total: trial 1 (-0.1) becomes 0 and puts the whole depth in the
  // coarse slot.
  if (res.eta < 0.0f) {
    res.eta = 0.0f;
    res.eta_flag = -1;
  }
  if (res.eta > 1.0f) {
    res.eta = 1.0f;
    res.eta_flag = -1;
  }

  // With a weight of 0.3 and a depth of 0.5, 0.15 goes to fine and 0.35 to coarse; each part then
  // reads its tables at its own depth, not at the total.
  const float aodf553 = aod553 * res.eta;
  const float aodc553 = aod553 * (1.0f - res.eta);
  const Segment at_fine(NLTAU, aodf553, tau_fine);
  const Segment at_coarse(NLTAU, aodc553, tau_coarse);
  const float massconf = aodf553 * at_fine(sub.masscoef_nl.at(1, 2, 1));
  const float massconc = aodc553 * at_coarse(sub.masscoef_nl.at(1, 2, 2));
  res.masscon = massconc + massconf;

  for (int b = 1; b <= NLWAV; ++b) {
    res.aodf(b) = at_fine(sub.extnorm_nl.at(1, b, 1)) * aodf553;
  }
  for (int b = 1; b <= NLWAV; ++b) {
    res.aodc(b) = at_coarse(sub.extnorm_nl.at(1, b, 2)) * aodc553;
    res.aod(b) = res.aodc(b) + res.aodf(b);
  }
}

}  // namespace

void retrieval1(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                InversionTrace* trace) {
  if (trace) {
    invert<true>(sub, sim, three, res, trace, nullptr);
  } else {
    invert<false>(sub, sim, three, res, nullptr, nullptr);
  }
}

void retrieval1(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                NodesOnDemand& on_demand) {
  invert<false>(sub, sim, three, res, nullptr, &on_demand);
}

}  // namespace aod
