// Surface-height correction by the equivalent-wavelength method.
#pragma once

#include "tables/lut.h"

namespace aod {

// Rayleigh optical depth at standard pressure, lambda in um:
// 0.0088 * lambda^(0.2 lambda - 4.15).
float tau_rayleigh(float lambda);

enum class ElevationStatus {
  corrected,
  // The height is not finite, or puts a band's Rayleigh optical depth at
  // the surface outside (tau_rayleigh(2.0), tau_rayleigh(0.1)), where no
  // equivalent wavelength exists.
  height_outside_range,
  // A path reflectance, transmission or backscatter ratio of bands 1 to 3
  // is not finite and positive, so its logarithm is undefined.
  nonpositive_value,
};

// Corrects bands 1 to 3 of `at` and of `opth_nl` for the surface height
// `mhght` (km): each band's quantities are replaced by their values at the
// wavelength whose standard-pressure Rayleigh optical depth equals the
// band's at the surface pressure, interpolated linearly in
// log(wavelength)-log(quantity) through two neighbouring bands (1-2, 2-3,
// 2-3).  Band 4 is untouched.  eqwav_nl(1..3) receive the equivalent
// wavelengths.  On a status other than `corrected` nothing is modified.
ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const Three& three);

}  // namespace aod
