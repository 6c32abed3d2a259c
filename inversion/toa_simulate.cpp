#include "inversion/toa_simulate.h"

namespace aod {

namespace {

// VIIRS: fixed ratios of the 0.670 to the 2.257 um and of the 0.488 to
// the 0.670 um surface reflectance, through the origin.
constexpr SurfaceRelations kViirs{
    .yint_466 = 0.0f, .slope_466 = 0.645f, .yint_644 = 0.0f, .slope_644 = 0.559f};

// MODIS, before the urban and scattering-angle adjustments: the 0.47 from
// the 0.65 um reflectance by a fixed line, and the 0.65 / 2.1 um slope
// from the vegetation index mvi = (r1.24 - r2.1) / (r1.24 + r2.1): the
// vegetated value above kVegetatedMvi, the bare value below kBareMvi,
// linear in between.
constexpr float kModisYint466 = 0.005f;
constexpr float kModisSlope466 = 0.49f;
constexpr float kModisYint644 = 0.0f;
constexpr float kVegetatedMvi = 0.75f;
constexpr float kBareMvi = 0.25f;
constexpr float kVegetatedSlope644 = 0.48f;
constexpr float kBareSlope644 = 0.58f;
constexpr float kSlope644PerMvi = 0.2f;  // decrease of the slope per unit of mvi

// Urban surfaces are brighter in the visible relative to 2.1 um: the
// vegetation index below or above kUrbanMvi and the urban percentage pick
// one of four sets of coefficients in place of the ones above.
constexpr float kUrbanMvi = 0.2f;
constexpr float kUrbanSomePercent = 20.0f;   // from here on a pixel counts as urban
constexpr float kUrbanDensePercent = 50.0f;  // bare urban: dense above this
constexpr float kUrbanCorePercent = 70.0f;   // vegetated urban: core above this
constexpr SurfaceRelations kUrbanDenseBare{
    .yint_466 = 0.0f, .slope_466 = 0.52f, .yint_644 = 0.02f, .slope_644 = 0.66f};
constexpr SurfaceRelations kUrbanBare{
    .yint_466 = 0.0f, .slope_466 = 0.51f, .yint_644 = -0.02f, .slope_644 = 0.78f};
constexpr SurfaceRelations kUrbanVegetated{
    .yint_466 = 0.01f, .slope_466 = 0.47f, .yint_644 = 0.0f, .slope_644 = 0.62f};
constexpr SurfaceRelations kUrbanCoreVegetated{
    .yint_466 = 0.01f, .slope_466 = 0.48f, .yint_644 = 0.0f, .slope_644 = 0.65f};

// The 0.65 / 2.1 um relation with the scattering angle Theta (degrees):
//   yint_644 += kYint644Offset - kYint644PerDeg * Theta
//   slope_644 += kSlope644PerDeg * Theta - kSlope644Offset
constexpr float kYint644PerDeg = 0.00025f;
constexpr float kYint644Offset = 0.033f;
constexpr float kSlope644PerDeg = 0.002f;
constexpr float kSlope644Offset = 0.27f;

}  // namespace

SurfaceRelations surface_relations(Instrument instrument, float refw124, float refw212,
                                   float urban_per, float scat_angle_land) {
  if (instrument == Instrument::viirs) return kViirs;

  SurfaceRelations r;
  const float mvi = (refw124 - refw212) / (refw212 + refw124);
  r.yint_644 = kModisYint644;
  r.yint_466 = kModisYint466;
  r.slope_466 = kModisSlope466;
  if (mvi > kVegetatedMvi) {
    r.slope_644 = kVegetatedSlope644;
  } else if (mvi < kBareMvi) {
    r.slope_644 = kBareSlope644;
  } else {
    r.slope_644 = kBareSlope644 - kSlope644PerMvi * (mvi - kBareMvi);
  }

  if (mvi < kUrbanMvi && urban_per > kUrbanDensePercent) {
    r = kUrbanDenseBare;
  } else if (mvi < kUrbanMvi && urban_per >= kUrbanSomePercent && urban_per <= kUrbanDensePercent) {
    r = kUrbanBare;
  } else if (mvi > kUrbanMvi && urban_per >= kUrbanSomePercent && urban_per <= kUrbanCorePercent) {
    r = kUrbanVegetated;
  } else if (mvi > kUrbanMvi && urban_per > kUrbanCorePercent) {
    r = kUrbanCoreVegetated;
  }

  // The 0.65 / 2.1 um ratio grows towards backscatter.
  r.yint_644 = (r.yint_644 - kYint644PerDeg * scat_angle_land) + kYint644Offset;
  r.slope_644 = (kSlope644PerDeg * scat_angle_land + r.slope_644) - kSlope644Offset;
  return r;
}

namespace {

// The nodes' 2.1 um surface reflectances and simulated reflectances, with
// the relations in sim.rel.  Inlined into both callers, so that
// toa_simulate is the one computation it always was.
[[gnu::always_inline]] inline void simulate_nodes(float refl, const AtGeometry& at, Simulation& sim,
                                                  int slots, bool band3 = true) {
  const SurfaceRelations& r = sim.rel;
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
      if (band3) {
        sim.rhostar(itau, 3, isize) = couple(rho644, at.int_nl(itau, 3, isize),
                                             at.fdt_nl(itau, 3, isize), at.sbar_nl(itau, 3, isize));
      }
      sim.rhostar(itau, 4, isize) = couple(rho212, i4, t4, s4);
    }
  }
}

}  // namespace

void toa_simulate(float scat_angle_land, const AtGeometry& at, const Three& three, float urban_per,
                  Instrument instrument, Simulation& sim, int slots) {
  sim.rhostar.fill(0.0f);
  sim.rel = surface_relations(instrument, three.refw124, three.refw212, urban_per, scat_angle_land);
  simulate_nodes(three.refw212, at, sim, slots);
}

void toa_simulate_without_band3(float scat_angle_land, const AtGeometry& at, const Three& three,
                                float urban_per, Instrument instrument, Simulation& sim,
                                int slots) {
  sim.rhostar.fill(0.0f);
  sim.rel = surface_relations(instrument, three.refw124, three.refw212, urban_per, scat_angle_land);
  simulate_nodes(three.refw212, at, sim, slots, false);
}

void simulate_band3(const AtGeometry& at, Simulation& sim, int itau, int isize) {
  const float rho644 = sim.rho_s212(itau, isize) * sim.rel.slope_644 + sim.rel.yint_644;
  sim.rhostar(itau, 3, isize) = couple(rho644, at.int_nl(itau, 3, isize), at.fdt_nl(itau, 3, isize),
                                       at.sbar_nl(itau, 3, isize));
}

void toa_simulate_with(const SurfaceRelations& rel, float refw212, const AtGeometry& at,
                       Simulation& sim, int slots) {
  sim.rhostar.fill(0.0f);
  sim.rel = rel;
  simulate_nodes(refw212, at, sim, slots);
}

}  // namespace aod
