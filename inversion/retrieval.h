// The two inversion procedures.
#pragma once

#include "inversion/results.h"
#include "inversion/toa_simulate.h"
#include "inversion/trace.h"
#include "tables/lut.h"

namespace aod {

// Shell sort with halving gaps: sorts a(1..n) ascending and applies every
// exchange of a to b.  Equal keys, and keys that are not numbers, are never
// exchanged.
void shlsrt_nl(int n, float* a, float* b);
// The same with its log2(n) passes given: shlsrt_passes(n).
void shlsrt_nl(int n, int passes, float* a, float* b);
int shlsrt_passes(int n);
// shlsrt_passes(NLETA), which a test holds it to: procedure 1 ranks its
// trials without taking a logarithm each time.
inline constexpr int kTrialSortPasses = 3;

// Procedure 1, dark surfaces: mixes the fine slot with the dust slot for
// 13 trial fine-mode weights (-0.1 to 1.1), finds for each the 0.55 um
// optical depth that reproduces the measured 0.47 um reflectance, and keeps
// the weight with the smallest relative 0.65 um error.  Writes eta (clamped
// to [0, 1], eta_flag -1 when clamped), err644, aod/aodf/aodc per band,
// masscon, rhosfc and ave_count.  A non-null `trace` receives every trial
// and the ranking.
void retrieval1(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                InversionTrace* trace = nullptr);

// Values an inversion reads at only a few optical depth nodes, made final
// by the caller once the inversion says which: the simulated 0.65 um
// reflectance (band 3 of sim.rhostar, every slot simulated), and for
// procedure 2 the optical depths of bands 1 and 3 of slot 1
// (sub.opth_nl).  Bit k of a mask stands for node k + 1; a node may be
// asked for again.
class NodesOnDemand {
 public:
  virtual void band3(unsigned nodes) = 0;
  virtual void opth_bands_1_3(unsigned nodes) = 0;

 protected:
  ~NodesOnDemand() = default;
};

// retrieval1 and retrieval2 with what `on_demand` stands for made final
// as they go.
void retrieval1(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                NodesOnDemand& on_demand);
void retrieval2(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                NodesOnDemand& on_demand);

// Procedure 2, brighter surfaces: the model of slot 1 alone; every band's
// optical depth is read where the simulated 0.47 um reflectance equals the
// measured one.  eta is set to the fill value; aodf, aodc and eta_flag are
// left as they are.  A non-null `trace` receives the inverted reflectances
// and the solution.
void retrieval2(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                InversionTrace* trace = nullptr);

}  // namespace aod
