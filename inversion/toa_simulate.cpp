#include "inversion/toa_simulate.h"

namespace aod {

SurfaceRelations surface_relations(Instrument instrument, float refw124, float refw212,
                                   float urban_per, float scat_angle_land) {
  SurfaceRelations r;
  if (instrument == Instrument::viirs) {
    r.slope_644 = 0.559f;
    r.yint_644 = 0.0f;
    r.slope_466 = 0.645f;
    r.yint_466 = 0.0f;
    return r;
  }

  const float mvi = (refw124 - refw212) / (refw212 + refw124);
  r.yint_644 = 0.0f;
  r.yint_466 = 0.005f;
  r.slope_466 = 0.49f;
  if (mvi > 0.75f) {
    r.slope_644 = 0.48f;
  } else if (mvi < 0.25f) {
    r.slope_644 = 0.58f;
  } else {
    r.slope_644 = 0.58f - 0.2f * (mvi - 0.25f);
  }

  // Urban surfaces are brighter in the visible relative to 2.1 um.
  if (mvi < 0.2f && urban_per > 50.0f) {
    r = {.yint_466 = 0.0f, .slope_466 = 0.52f, .yint_644 = 0.02f, .slope_644 = 0.66f};
  } else if (mvi < 0.2f && urban_per >= 20.0f && urban_per <= 50.0f) {
    r = {.yint_466 = 0.0f, .slope_466 = 0.51f, .yint_644 = -0.02f, .slope_644 = 0.78f};
  } else if (mvi > 0.2f && urban_per >= 20.0f && urban_per <= 70.0f) {
    r = {.yint_466 = 0.01f, .slope_466 = 0.47f, .yint_644 = 0.0f, .slope_644 = 0.62f};
  } else if (mvi > 0.2f && urban_per > 70.0f) {
    r = {.yint_466 = 0.01f, .slope_466 = 0.48f, .yint_644 = 0.0f, .slope_644 = 0.65f};
  }

  // The 0.65 / 2.1 um ratio grows towards backscatter.
  r.yint_644 = (r.yint_644 - 0.00025f * scat_angle_land) + 0.033f;
  r.slope_644 = (0.002f * scat_angle_land + r.slope_644) - 0.27f;
  return r;
}

void toa_simulate(float scat_angle_land, const AtGeometry& at, const Three& three, float urban_per,
                  Instrument instrument, Simulation& sim, int slots) {
  sim.rhostar.fill(0.0f);
  sim.rel = surface_relations(instrument, three.refw124, three.refw212, urban_per, scat_angle_land);
  const SurfaceRelations& r = sim.rel;
  const float refl = three.refw212;
  for (int isize = 1; isize <= slots; ++isize) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      const float i4 = at.int_nl(itau, 4, isize);
      const float t4 = at.fdt_nl(itau, 4, isize);
      const float s4 = at.sbar_nl(itau, 4, isize);
      float rho212 = (i4 - refl) / ((i4 - refl) * s4 - t4);
      if (rho212 > 1.0f) rho212 = kBrightSurface;
      sim.rho_s212(itau, isize) = rho212;

      const float rho644 = rho212 * r.slope_644 + r.yint_644;
      const float rho466 = rho644 * r.slope_466 + r.yint_466;
      sim.rhostar(itau, 1, isize) = couple(rho466, at.int_nl(itau, 1, isize),
                                           at.fdt_nl(itau, 1, isize), at.sbar_nl(itau, 1, isize));
      sim.rhostar(itau, 3, isize) = couple(rho644, at.int_nl(itau, 3, isize),
                                           at.fdt_nl(itau, 3, isize), at.sbar_nl(itau, 3, isize));
      sim.rhostar(itau, 4, isize) = couple(rho212, i4, t4, s4);
    }
  }
}

}  // namespace aod
