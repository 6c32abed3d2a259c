// Rows by outcome, and the summary printed at the end of a batch run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "batch/rows.h"
#include "core/core.h"
#include "driver/outcome.h"
#include "core/qa_flags.h"

namespace aod::batch {

struct Counts {
  std::array<std::uint64_t, kNumOutcomes> by_outcome{};
  std::array<std::uint64_t, kBadRowKinds.size()> by_bad_row{};  // bad rows by kind
  std::array<std::uint64_t, kNumQaFlags> by_qa_flag{};          // rows with each flag set
  std::uint64_t rows() const;
  std::uint64_t count(Outcome o) const { return by_outcome[static_cast<std::size_t>(o)]; }
  void add(Outcome o) { ++by_outcome[static_cast<std::size_t>(o)]; }
  // Counts a pixel's outcome and its quality flags.
  void add(Outcome o, std::uint32_t qa_flags);
  void add(BadRow kind) { ++by_bad_row[static_cast<std::size_t>(kind)]; }
  Counts& operator+=(const Counts& other);
  // Every row of a non-empty input was a bad row.
  bool all_bad() const { return rows() > 0 && count(Outcome::bad_row) == rows(); }
};

// "retrieve_land_aod_batch: N rows: ... inverted, ... not inverted, ... bad
// rows", then the outcomes that were not inverted with their counts, the
// quality flags set with theirs, and when every row was a bad row, a line
// saying so with the most frequent kind of bad row.  `item` names what was
// counted: "row" for a CSV input, "pixel" for a granule.
std::string summary_text(const Counts& counts, std::string_view item = "row");

// The warnings of a data set's loading that did not stop it (a missing
// urban grid, data files that look truncated), one line each.
std::string data_set_warnings(const DataSet& data, const std::filesystem::path& data_dir);

}  // namespace aod::batch
