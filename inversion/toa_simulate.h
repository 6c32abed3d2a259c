// Surface model and simulated top-of-atmosphere reflectances.
#pragma once

#include "inversion/results.h"
#include "tables/instrument.h"
#include "tables/lut.h"

namespace aod {

// Linear surface relations:
//   rho(0.65) = slope_644 * rho(2.1) + yint_644
//   rho(0.47) = slope_466 * rho(0.65) + yint_466
struct SurfaceRelations {
  float yint_466 = 0.0f;
  float slope_466 = 0.0f;
  float yint_644 = 0.0f;
  float slope_644 = 0.0f;
};

// Marker of a 2.1 um surface reflectance above 1.
inline constexpr float kBrightSurface = -9.999f;

struct Simulation {
  FArray<float, NLTAU, NLSIZE> rho_s212;  // 2.1 um surface reflectance per node
  NodeArray rhostar;                      // simulated TOA reflectance; band 2 is 0
  SurfaceRelations rel;
};

// Surface relation coefficients of the instrument.  For MODIS they depend
// on the vegetation index (from the 1.24 and 2.1 um reflectances), the
// urban percentage and the scattering angle (degrees); for VIIRS they are
// fixed.
SurfaceRelations surface_relations(Instrument instrument, float refw124, float refw212,
                                   float urban_per, float scat_angle_land);

// TOA reflectance over a Lambertian surface of reflectance rho, with path
// reflectance I, transmission product T and backscatter ratio S:
// (rho T) / (1 - rho S) + I.
inline float couple(float rho, float i, float t, float s) {
  return (rho * t) / (1.0f - rho * s) + i;
}

// For every node and slot: the 2.1 um surface reflectance that reproduces
// the measured 2.1 um reflectance (the marker -9.999 above 1), the 0.65
// and 0.47 um surface reflectances from the relations, and the simulated
// TOA reflectances of bands 1, 3 and 4.  Only slots 1 to `slots` are
// simulated; the others are left 0.
void toa_simulate(float scat_angle_land, const AtGeometry& at, const Three& three, float urban_per,
                  Instrument instrument, Simulation& sim, int slots = NLSIZE);

// toa_simulate without band 3, which is left 0: for a caller that
// simulates it node by node (simulate_band3) once it knows the nodes it
// reads.
void toa_simulate_without_band3(float scat_angle_land, const AtGeometry& at, const Three& three,
                                float urban_per, Instrument instrument, Simulation& sim, int slots);

// Band 3 of sim.rhostar at node itau of slot isize, as toa_simulate gives
// it, from sim.rho_s212 and sim.rel as it left them.
void simulate_band3(const AtGeometry& at, Simulation& sim, int itau, int isize);

// The same with the surface relations given rather than derived: what
// toa_simulate does once it has them (sim.rel becomes `rel`).  `refw212`
// is the measured 2.1 um reflectance.
void toa_simulate_with(const SurfaceRelations& rel, float refw212, const AtGeometry& at,
                       Simulation& sim, int slots = NLSIZE);

}  // namespace aod
