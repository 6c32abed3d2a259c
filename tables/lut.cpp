#include "tables/lut.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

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
  // A model's NLTAU * NLWAV values follow each other in the full tables as
  // in a slot of the subset.
  static_assert(std::is_same_v<decltype(full.opth_nl0), FArray<float, NLTAU, NLWAV, NLTABLE>> &&
                std::is_same_v<decltype(subset.opth_nl), FArray<float, NLTAU, NLWAV, NLSIZE>>);
  constexpr std::size_t kRun = NLTAU * NLWAV;
  std::copy_n(full.opth_nl0.at(1, 1, model), kRun, subset.opth_nl.at(1, 1, isize));
  std::copy_n(full.masscoef_nl0.at(1, 1, model), kRun, subset.masscoef_nl.at(1, 1, isize));
  std::copy_n(full.extnorm_nl0.at(1, 1, model), kRun, subset.extnorm_nl.at(1, 1, isize));
  std::copy_n(full.log_opth_nl0.at(1, 1, model), kRun, subset.log_opth_nl.at(1, 1, isize));
}

}  // namespace aod
