// What an inversion procedure computed on its way to the results, kept for
// a caller that asked to see it (the pixel trace of core/trace.h).  The
// procedures fill it only when handed one; every value is the one the
// procedure itself used.
#pragma once

#include "tables/lut.h"

namespace aod {

struct InversionTrace {
  // Procedure 1, per trial weight ieta = 1..NLETA, in trial order.
  FArray<float, NLETA> eta_temp;        // trial fine-mode weight, -0.1 to 1.1
  FArray<float, NLETA> aod553_temp;     // 0.55 um optical depth meeting the 0.47 um measurement
  FArray<float, NLETA> rho644_temp;     // mixture's simulated 0.65 um reflectance there
  FArray<float, NLETA> rhosfc212_temp;  // mixture's 2.1 um surface reflectance there
  FArray<float, NLETA> err644_temp;     // relative 0.65 um error
  // The ranking: the errors and the trial numbers as the Shell sort left
  // them; position 1 holds the chosen trial.
  FArray<float, NLETA> err644_sort;
  FArray<float, NLETA> nleta_sort;
  // The mixed reflectances of every trial per optical-depth node (procedure
  // 1), placed on the fine slot's 0.55 um nodes.
  FArray<float, NLTAU, NLETA> mix_rhostar_466;
  FArray<float, NLTAU, NLETA> mix_rhostar_644;
  FArray<float, NLTAU, NLETA> mix_rho_s212;

  // Both procedures: the reflectances inverted per node (procedure 1: the
  // chosen trial's mixture; procedure 2: slot 1), and the solution.
  int jeta = 0;             // chosen trial, 1..NLETA (procedure 1); 0 for procedure 2
  float eta_chosen = 0.0f;  // its weight before clamping into [0, 1] (procedure 1)
  FArray<float, NLTAU> rhostar_466;
  FArray<float, NLTAU> rhostar_644;
  FArray<float, NLTAU> rho_s212;
  float aod553 = 0.0f;  // 0.55 um optical depth where the 0.47 um measurement is met
  float rho644 = 0.0f;  // simulated 0.65 um reflectance at that optical depth
};

}  // namespace aod
