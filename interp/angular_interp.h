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

// The angular tables of every model again, with the NLTAU * NLWAV values
// of one geometry node next to each other (node n = (itau - 1) +
// NLTAU (iwav - 1), as in a NodeArray slot): the corners of a bracket are
// then runs of values that one pass interpolates at once.  Built once per
// data set from the tables as read (about 1.6 MB), each band by the thread
// that read it.
struct NodeMajorTables {
  static constexpr int kNodes = NLTAU * NLWAV;

  NodeMajorTables()
      : int_nl(uninitialized), t_nl(uninitialized), fd_nl(uninitialized), sbar_nl(uninitialized) {}

  FArray<float, kNodes, NLPHI, NLTHE, NLTHET0, NLTABLE> int_nl;
  FArray<float, kNodes, NLTHE, NLTHET0, NLTABLE> t_nl;
  FArray<float, kNodes, NLTHET0, NLTABLE> fd_nl;
  FArray<float, kNodes, NLTHET0, NLTABLE> sbar_nl;
};

// Fills band iwav (1..NLWAV) of `out` from the angular tables of `full`;
// the bands may be filled at the same time.
void make_node_major_tables(const LookupTables& full, int iwav, NodeMajorTables& out);

// The same interpolation, bit for bit, reading `nodes` (made from
// *sub.full) where the brackets are neighbouring nodes, as
// set_index_inter_nl gives them.
void intangle_nl(float mthet0, float mthet, float mdphi, const TableSubset& sub, const Three& three,
                 const Brackets& br, const NodeMajorTables& nodes, AtGeometry& out,
                 int slots = NLSIZE);

}  // namespace aod
