// Rows by outcome, and the summary printed at the end of a batch run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/outcome.h"

namespace aod::batch {

struct Counts {
  std::array<std::uint64_t, kNumOutcomes> by_outcome{};
  std::uint64_t rows() const;
  std::uint64_t count(Outcome o) const { return by_outcome[static_cast<std::size_t>(o)]; }
  void add(Outcome o) { ++by_outcome[static_cast<std::size_t>(o)]; }
  Counts& operator+=(const Counts& other);
};

// "retrieve_land_aod_batch: N rows: ... inverted, ... not inverted, ... bad
// rows", then the outcomes that were not inverted with their counts.
// `item` names what was counted: "row" for a CSV input, "pixel" for a
// granule.
std::string summary_text(const Counts& counts, std::string_view item = "row");

}  // namespace aod::batch
