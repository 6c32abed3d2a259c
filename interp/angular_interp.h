// Interpolation of the model pair to the observed sun and view geometry.
#pragma once

#include "interp/interp_primitives.h"
#include "tables/lut.h"

namespace aod {

// Interpolates the two-slot subset to (mthet0, mthet, mdphi), degrees, for
// every slot, band and optical depth node: the path reflectance over
// azimuth, then view zenith, then solar zenith; the upward transmission
// over view and solar zenith; the downward transmission and backscatter
// ratio over solar zenith; fdt_nl is the product of the two interpolated
// transmissions.  A quantity interpolated along an axis whose bracket is
// empty comes out 0.  Only slots 1 to `slots` are interpolated; the others
// of `out` are left as they are.
void intangle_nl(float mthet0, float mthet, float mdphi, const TableSubset& sub, const Three& three,
                 const Brackets& br, AtGeometry& out, int slots = NLSIZE);

}  // namespace aod
