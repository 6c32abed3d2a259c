/*
 * Inverts a pixel with one aerosol model, without mixing, so eta stays at fill. The measured 0.47
 * um reflectance fixes the optical depths; the 0.55 um depth then locates the surface reflectance,
 * 0.65 um error and masscon. Both entry points share this path, with either an optional trace or
 * nodes filled on demand.
 */
#include <cmath>

#include "interp/interp_primitives.h"
#include "inversion/retrieval.h"

namespace aod {

namespace {

void invert(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
            InversionTrace* trace, NodesOnDemand* on_demand) {
  res.eta = kFill;
  res.err644 = kFill;
  res.masscon = kFill;

  // Slot 1 only: both slots hold the continental model.
  const float* rhostar_466 = sim.rhostar.at(1, 1, 1);
  const float* rhostar_644 = sim.rhostar.at(1, 3, 1);
  const float* rho_s212 = sim.rho_s212.at(1, 1);
  const float* tau553 = sub.opth_nl.at(1, 2, 1);

  const Segment at_refw466(NLTAU, three.refw466, rhostar_466);
  // Has to precede the loop, which reads the optical depths at these nodes.
  if (on_demand != nullptr) on_demand->opth_bands_1_3(at_refw466.nodes());
  for (int b = 1; b <= NLWAV; ++b) res.aod(b) = at_refw466(sub.opth_nl.at(1, b, 1));
  const float aod553 = res.aod(2);
  const Segment at_aod553(NLTAU, aod553, tau553);
  // rhostar_644 points into sim, so band 3 must be filled here before it is interpolated.
  if (on_demand != nullptr) on_demand->band3(at_aod553.nodes());
  const float rho644 = at_aod553(rhostar_644);
  res.rhosfc212 = at_aod553(rho_s212);
  res.err644 = std::fabs(three.refw644 - rho644) / three.refw644;
  res.ave_count = -1;
  if (trace) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      trace->rhostar_466(itau) = sim.rhostar(itau, 1, 1);
      trace->rhostar_644(itau) = sim.rhostar(itau, 3, 1);
      trace->rho_s212(itau) = sim.rho_s212(itau, 1);
    }
    trace->aod553 = aod553;
    trace->rho644 = rho644;
  }

  const SurfaceRelations& rel = sim.rel;
  res.rhosfc(4) = res.rhosfc212;
  res.rhosfc(2) = kFill;
  // Band 3 comes first because band 1 derives from it: with the VIIRS ratios, 0.1 at 2.1 um gives
  // 0.0559, then about 0.0361.
  res.rhosfc(3) = res.rhosfc212 * rel.slope_644 + rel.yint_644;
  res.rhosfc(1) = res.rhosfc(3) * rel.slope_466 + rel.yint_466;

  res.masscon = at_aod553(sub.masscoef_nl.at(1, 2, 1)) * aod553;
}

}  // namespace

// Needs band 3 simulated at every node beforehand, as nothing fills it here.
void retrieval2(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                InversionTrace* trace) {
  invert(sub, sim, three, res, trace, nullptr);
}

void retrieval2(const TableSubset& sub, const Simulation& sim, const Three& three, Results& res,
                NodesOnDemand& on_demand) {
  invert(sub, sim, three, res, nullptr, &on_demand);
}

}  // namespace aod
