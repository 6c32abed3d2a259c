#include "tables/lut.h"

#include <cstdio>
#include <cstdlib>

namespace aod {

void select_nlookup(const LookupTables& full, int isize, TableSubset& subset, int model) {
  // Programming errors, not data errors: the pixel driver only passes
  // valid slots and models, so stop loudly rather than read out of bounds.
  if (isize < 1 || isize > NLSIZE || model < 1 || model > NLTABLE) {
    std::fprintf(stderr, "select_nlookup: slot %d or model %d out of range\n", isize, model);
    std::abort();
  }
  // Both slots are views into one set of full tables.
  if (subset.full != nullptr && subset.full != &full) {
    std::fprintf(stderr, "select_nlookup: the two slots would refer to different tables\n");
    std::abort();
  }
  subset.full = &full;
  subset.mtable_nl[static_cast<std::size_t>(isize - 1)] = model;
  for (int iwav = 1; iwav <= NLWAV; ++iwav) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      subset.opth_nl(itau, iwav, isize) = full.opth_nl0(itau, iwav, model);
      subset.masscoef_nl(itau, iwav, isize) = full.masscoef_nl0(itau, iwav, model);
      subset.extnorm_nl(itau, iwav, isize) = full.extnorm_nl0(itau, iwav, model);
      subset.log_opth_nl(itau, iwav, isize) = full.log_opth_nl0(itau, iwav, model);
    }
  }
}

}  // namespace aod
